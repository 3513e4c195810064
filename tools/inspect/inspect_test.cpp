// The subcommand frame: dispatch, help and flag parsing.
#include "inspect.h"

#include <gtest/gtest.h>

#include <sstream>

namespace tav::inspect {
namespace {

TEST(Run, DispatchesByNameAndReportsUsageErrors) {
  Args seen;
  // The handler records what it receives and prints an empty JSON object, so the checks can see
  // that dispatch happened and what was passed.
  Commands commands = {{"echo", "[args]", "Echoes.", [&](const Args& a, std::ostream& out, std::ostream&) {
                          seen = a;
                          out << "{}\n";
                          return kExitOk;
                        }}};
  std::ostringstream out, err;
  EXPECT_EQ(inspect::Run(commands, {"echo", "--x", "1"}, out, err), kExitOk);
  // The command name is stripped; only the arguments after it reach the handler.
  EXPECT_EQ(seen, (Args{"--x", "1"}));
  EXPECT_EQ(out.str(), "{}\n");

  std::ostringstream out2, err2;
  // With no arguments the command list, which holds each synopsis, goes to err while out stays
  // empty.
  EXPECT_EQ(inspect::Run(commands, {}, out2, err2), kExitUsage);
  EXPECT_TRUE(out2.str().empty());
  EXPECT_NE(err2.str().find("echo [args]"), std::string::npos);

  std::ostringstream out3, err3;
  EXPECT_EQ(inspect::Run(commands, {"nope"}, out3, err3), kExitUsage);
  EXPECT_NE(err3.str().find("unknown command \"nope\""), std::string::npos);

  std::ostringstream out4, err4;
  // "--help" prints the list to out and succeeds, unlike the no-argument case.
  EXPECT_EQ(inspect::Run(commands, {"--help"}, out4, err4), kExitOk);
  EXPECT_NE(out4.str().find("Echoes."), std::string::npos);
}

TEST(ParseFlags, AcceptsKnownFlagsOnce) {
  // The spaced and the "=" forms are both accepted in one call.
  auto ok = ParseFlags({"--dir", "/x", "--owner=u"}, {"dir", "owner"});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->at("dir"), "/x");
  EXPECT_EQ(ok->at("owner"), "u");

  struct Case {
    Args args;
    std::string message;
  };
  // Each case pairs arguments with the exact user-facing message; "--" alone counts as a
  // positional argument, not an empty flag name.
  for (const auto& c : std::vector<Case>{{{"x"}, "unexpected argument \"x\""},
                                         {{"--dir"}, "flag --dir needs a value"},
                                         {{"--plan", "p"}, "unknown flag --plan"},
                                         {{"--dir", "a", "--dir=b"}, "flag --dir given twice"},
                                         {{"--"}, "unexpected argument \"--\""}}) {
    auto r = ParseFlags(c.args, {"dir", "owner"});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

}  // namespace
}  // namespace tav::inspect
