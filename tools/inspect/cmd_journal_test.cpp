// The "journal" subcommand over a real folder.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "inspect.h"
#include "runjournal/runjournal.h"
#include "runjournal/test_support.h"

namespace tav::inspect {

// Declared here so only the journal command is registered.
void AddCommands_journal(Commands& commands);

namespace {

// Prepends "journal", so each case lists only the flags.
Captured Journal(const Args& args) {
  Args all = {"journal"};
  all.insert(all.end(), args.begin(), args.end());
  return RunCaptured(AddCommands_journal, all);
}

// The plan is stored as the idempotency key. The owned read of owner "u" and plan "p" finds this
// entry with that key.
runjournal::Entry Make(const std::string& user, const std::string& plan) {
  runjournal::Entry e;
  e.user_id = user;
  e.idempotency_key = plan;
  e.state = "finished";
  e.outcome = "success";
  e.waitlisted_lvs = {"1234"};
  return e;
}

// Sets up one valid entry, one undecodable run file and one half-written .tmp file.
TEST(InspectJournal, ListsEntriesAndQuarantinesBadFiles) {
  runjournal::testing::TempFolder folder;
  runjournal::Store store(runjournal::StoreOptions{runjournal::FixedDir(folder.Path()), nullptr, nullptr});
  ASSERT_FALSE(store.Write(Make("u", "p")));
  runjournal::testing::WriteAll(folder.Path() + "/run-u-q.json", "{broken");
  // The .tmp file is expected not to appear under "quarantined". Only run-u-q.json is.
  runjournal::testing::WriteAll(folder.Path() + "/run-1234abcd.tmp", "{half");

  Captured o = Journal({"--dir", folder.Path()});
  ASSERT_EQ(o.status, 0) << o.err;
  auto j = nlohmann::ordered_json::parse(o.out);
  ASSERT_EQ(j["entries"].size(), 1u);
  EXPECT_EQ(j["entries"][0]["user_id"], "u");
  EXPECT_EQ(j["entries"][0]["waitlisted_lvs"], nlohmann::ordered_json::array({"1234"}));
  // The first key is "schema_version" because the command prints the stored text parsed into
  // ordered_json.
  EXPECT_EQ(j["entries"][0].begin().key(), "schema_version");  // stored key order
  EXPECT_EQ(j["quarantined"], nlohmann::ordered_json::array({"run-u-q.json"}));
  EXPECT_TRUE(runjournal::testing::Exists(folder.Path() + "/quarantine/run-u-q.json"));
  EXPECT_EQ(o.out.back(), '\n');
  // The only newline is the final character, which proves the output is a single line.
  EXPECT_EQ(o.out.find('\n'), o.out.size() - 1);  // one line
}

TEST(InspectJournal, ReadsOneOwnedEntry) {
  runjournal::testing::TempFolder folder;
  runjournal::Store store(runjournal::StoreOptions{runjournal::FixedDir(folder.Path()), nullptr, nullptr});
  ASSERT_FALSE(store.Write(Make("u", "p")));
  // The file name suggests owner "u", but its content names user "v". The read of owner u and plan
  // x reports it as an invalid snapshot.
  runjournal::testing::WriteAll(folder.Path() + "/run-u-x.json",
                                R"({"schema_version":2,"user_id":"v","idempotency_key":"x"})");

  struct Case {
    std::string owner, plan;
    bool found;
    std::string error;
  };
  // The cases are an existing entry, a plan with no file (not found, no error), the mismatched
  // file, and an owner with a slash plus a plan with a space (refused as an identity). Every case
  // exits 0.
  for (const auto& c : std::vector<Case>{{"u", "p", true, ""},
                                         {"u", "none", false, ""},
                                         {"u", "x", false, "runjournal: invalid snapshot"},
                                         {"a/b", "x y", false, "runjournal: invalid snapshot identity"}}) {
    Captured o = Journal({"--dir", folder.Path(), "--owner", c.owner, "--plan", c.plan});
    ASSERT_EQ(o.status, 0) << o.err;
    auto j = nlohmann::ordered_json::parse(o.out);
    EXPECT_EQ(j["found"], c.found) << c.plan;
    EXPECT_EQ(j["error"], c.error) << c.plan;
    if (c.found) {
      EXPECT_EQ(j["entry"]["idempotency_key"], c.plan);
    } else {
      EXPECT_TRUE(j["entry"].is_null());
    }
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    // The key order stays fixed whatever the outcome.
    EXPECT_EQ(keys, (std::vector<std::string>{"found", "entry", "error"}));
  }
  // Reading never quarantines.
  EXPECT_TRUE(runjournal::testing::Exists(folder.Path() + "/run-u-x.json"));
}

// Every case must exit 2 with nothing on out and a message on err. The cases are no flags, --dir
// without a value, no --dir, a lone --owner, a lone --plan, an unknown flag, a missing folder and
// a regular file.
TEST(InspectJournal, UsageErrorsAndUnreadableFoldersExitTwo) {
  runjournal::testing::TempFolder folder;
  runjournal::testing::WriteAll(folder.Path() + "/file", "x");
  const std::vector<Args> cases = {
      {},
      {"--dir"},
      {"--owner", "u", "--plan", "p"},
      {"--dir", folder.Path(), "--owner", "u"},
      {"--dir", folder.Path(), "--plan", "p"},
      {"--dir", folder.Path(), "--bogus", "1"},
      {"--dir", folder.Path() + "/missing"},
      {"--dir", folder.Path() + "/file"},
  };
  for (const auto& args : cases) {
    Captured o = Journal(args);
    EXPECT_EQ(o.status, 2) << (args.empty() ? "" : args.back());
    EXPECT_TRUE(o.out.empty());
    EXPECT_FALSE(o.err.empty());
  }
}

}  // namespace
}  // namespace tav::inspect
