/*
 * Checks the exact JSON line the enrollment-time subcommand prints for sample opening times, and
 * checks that a missing or extra argument gives kExitUsage with nothing on stdout.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inspect.h"

namespace tav::inspect {
void AddCommands_time(Commands& commands);
namespace {

Captured RunArgs(const Args& args) { return RunCaptured(AddCommands_time, args); }

TEST(InspectTimeTest, EnrollmentTime) {
  // Vienna is at UTC+1 in February, so 14:00 becomes 13:00Z. On 2025-10-26 the time 02:30 occurs
  // twice, and on 2025-03-30 it does not occur at all, which gives the ambiguous and invalid
  // errors. The last case checks that a quote in the input is escaped in the JSON output.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2025-02-10 14:00", R"({"ok":true,"utc":"2025-02-10T13:00:00Z"})"},
      {"2025-02-10 14:00:00", R"({"ok":true,"utc":"2025-02-10T13:00:00Z"})"},
      {"2025-10-26 02:30", R"({"ok":false,"error":"ambiguous Vienna enrollment time: 2025-10-26 02:30"})"},
      {"2025-03-30 02:30", R"({"ok":false,"error":"invalid Vienna enrollment time: 2025-03-30 02:30"})"},
      {"2025-2-10 \"14:00", R"({"ok":false,"error":"invalid Vienna enrollment time: 2025-2-10 \"14:00"})"},
  };
  for (const auto& [text, want] : cases) {
    Captured r = RunArgs({"enrollment-time", text});
    EXPECT_EQ(r.status, kExitOk) << text;
    EXPECT_EQ(r.out, want + "\n") << text;
  }
}

TEST(InspectTimeTest, UsageErrors) {
  for (const Args& args : {Args{"enrollment-time"}, Args{"enrollment-time", "2025-02-10 14:00", "x"}}) {
    Captured r = RunArgs(args);
    EXPECT_EQ(r.status, kExitUsage);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
}

}  // namespace
}  // namespace tav::inspect
