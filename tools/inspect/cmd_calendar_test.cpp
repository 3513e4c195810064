/*
 * Runs the "ics" and "ics-write" subcommands in-process through RunCaptured and checks their
 * stdout JSON, stderr and exit codes. Committed fixtures under TAV_CALENDAR_FIXTURES pair plan
 * lists with expected calendar texts; each case is rebuilt, compared byte for byte, checked for
 * mode 0644 and read back. Other tests pin the exact refusal messages, show that a refused write
 * leaves an existing output file and no other files behind, and show that usage errors print
 * nothing to stdout.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/atomicfile/atomicfile.h"
#include "base/testsupport/testsupport.h"
#include "base/timeutil/timeutil.h"
#include "calendaraccount/calendaraccount.h"
#include "inspect.h"

namespace tav::inspect {
// Defined in cmd_calendar.cpp; declared here to pass it to RunCaptured.
void AddCommands_calendar(Commands& commands);
namespace {

using json = nlohmann::json;

Captured RunArgs(const Args& args) { return RunCaptured(AddCommands_calendar, args); }

std::string Fixture(const std::string& name) {
  // Reads a committed fixture, up to 1 << 20 bytes.
  return atomicfile::ReadFile(std::string(TAV_CALENDAR_FIXTURES) + "/" + name, 1 << 20).value();
}

class InspectCalendarTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = tmp_.File(name);
    // Opened in binary mode so the text is written unchanged; the stream closes at the end of the
    // statement.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  testsupport::TempDir tmp_;
};

// Every committed case is rebuilt byte for byte, and the inspector reads it back.
TEST_F(InspectCalendarTest, FixturesRebuildAndReadBack) {
  const json cases = json::parse(Fixture("cases.json"));
  // Guards against an empty cases.json passing the loop without checking anything.
  ASSERT_GE(cases.size(), 2u);
  for (const auto& c : cases) {
    const std::string name = c["name"];
    const std::string out = tmp_.File(name + ".ics");
    Captured w = RunArgs({"ics-write", "--now", c["now"], "--lang", c["lang"], "--plans",
                          std::string(TAV_CALENDAR_FIXTURES) + "/" + c["plans"].get<std::string>(), "--out", out});
    ASSERT_EQ(w.status, kExitOk) << name << w.err;
    const json written = json::parse(w.out);
    ASSERT_EQ(written["ok"], true) << name << w.out;
    EXPECT_EQ(written["file_name"], c["file_name"]) << name;
    EXPECT_EQ(written["uid_domain"], std::string(calendaraccount::UIDDomain()));
    const std::string text = atomicfile::ReadFile(out, 1 << 20).value();
    // The written text must equal the committed fixture byte for byte.
    EXPECT_EQ(text, Fixture(c["ics"])) << name;
    EXPECT_EQ(written["bytes"], text.size());
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    // Only the permission bits are compared, against the 0644 that ics-write sets.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    Captured r = RunArgs({"ics", "--now", c["now"], out});
    ASSERT_EQ(r.status, kExitOk) << r.err;
    const json read = json::parse(r.out);
    ASSERT_EQ(read["ok"], true);
    ASSERT_EQ(read["events"].size(), written["events"].size());
    for (std::size_t i = 0; i < read["events"].size(); ++i) {
      const json& e = read["events"][i];
      EXPECT_EQ(e["uid"], written["events"][i]["uid"]);
      EXPECT_EQ(e["start"], written["events"][i]["start"]);
      EXPECT_EQ(e["reminders"], written["events"][i]["reminders"]);
      // What "ics" reads back must agree event by event with what "ics-write" reported, and
      // google_event_id must be the EventID of the read uid.
      EXPECT_EQ(e["google_event_id"], calendaraccount::EventID(e["uid"].get<std::string>()));
    }
  }
}

TEST_F(InspectCalendarTest, IcsFields) {
  const std::string path = Write("one.ics", Fixture("one-de.ics"));
  Captured r = RunArgs({"ics", "--now", "2026-02-01T10:00:00Z", path});
  ASSERT_EQ(r.status, kExitOk);
  const json e = json::parse(r.out)["events"][0];
  // The UID is "lv-", the course number, the opening time in UTC, "@" and the UID domain.
  const std::string uid = "lv-4242-20260210T130000Z@" + std::string(calendaraccount::UIDDomain());
  EXPECT_EQ(e["uid"], uid);
  EXPECT_EQ(e["start"], "2026-02-10T13:00:00Z");
  EXPECT_EQ(e["summary"], "Anmeldestart LV 4242 · Grundzüge der Mikroökonomie");
  // Four reminders in minutes, largest first; the single reminder field reports 1440.
  EXPECT_EQ(e["reminders"], json::array({1440, 60, 15, 5}));
  EXPECT_EQ(e["reminder"], 1440);
  EXPECT_EQ(e["ics"], Fixture("one-de.ics"));
  // The digest must equal EventDigest of an event rebuilt from just these fields.
  calendaraccount::Event ev;
  ev.uid = uid;
  ev.summary = e["summary"];
  ev.description = e["description"];
  ev.start = timeutil::ParseRFC3339("2026-02-10T13:00:00Z").value();
  ev.reminders = {1440, 60, 15, 5};
  EXPECT_EQ(e["digest"], calendaraccount::EventDigest(ev));

  // A day later the one-day alarm lies in the past: the whole text is refused.
  Captured late = RunArgs({"ics", "--now", "2026-02-09T13:00:00Z", path});
  // A refusal still exits with kExitOk; only the JSON tells it apart.
  EXPECT_EQ(late.status, kExitOk);
  EXPECT_EQ(late.out, "{\"ok\":false,\"error\":\"invalid enrollment calendar\"}\n");
}

TEST_F(InspectCalendarTest, WriteRefusals) {
  // This file must still read "keep me" after every refused write.
  const std::string out = Write("existing.ics", "keep me");
  struct Case {
    std::string plans;
    std::string error;
  };
  // Fields of a minimal valid plan, combined below into lists that break one rule each.
  const std::string ok = R"("number":"1234","title":"K","opens":"2026-02-03T08:00:00Z")";
  const std::vector<Case> cases = {
      {"[]", "no plans"},
      {"{}", "plans must be a JSON array"},
      {R"([{"title":"K","opens":"2026-02-03T08:00:00Z"}])", "plans[0]: number is missing"},
      {"[{" + ok + "},{" + ok + R"(,"alarms":[15,"5"]}])",
       "plans[1]: alarm \"5\" is not one of 5, 15, 60, 1440 minutes"},
      {"[{" + ok + "},{" + ok + "}]",
       "plans[1]: repeated UID lv-1234-20260203T080000Z@" + std::string(calendaraccount::UIDDomain())},
      {R"([{"number":"1234","title":"K","opens":"2026-03-29 02:30"}])",
       "plans[0]: opening \"2026-03-29 02:30\" is neither an RFC 3339 time nor a Vienna enrollment time"},
      {R"([{"number":"1234","title":"K","opens":"2026-02-01T09:00:00Z"}])", "plans[0]: opening is not after now"},
      {R"([{"number":"1234","title":"K","opens":"2026-02-03T08:00:00.5Z"}])",
       "plans[0]: opening must be a whole second"},
      {"[{" + ok + R"(,"backup":{"number":"1","title":"B"}}])", "plans[0].backup: number must be four digits"},
  };
  for (const auto& c : cases) {
    Captured r =
        RunArgs({"ics-write", "--now", "2026-02-01T10:00:00Z", "--plans", Write("plans.json", c.plans), "--out", out});
    EXPECT_EQ(r.status, kExitOk) << c.plans;
    const nlohmann::ordered_json want = {{"ok", false}, {"error", c.error}};
    EXPECT_EQ(r.out, want.dump() + "\n") << c.plans;
    // Read with a 100-byte limit, enough for "keep me".
    EXPECT_EQ(atomicfile::ReadFile(out, 100).value(), "keep me");
  }
  // Only the two files this test wrote remain, so no refused write left a temporary file behind.
  EXPECT_EQ(tmp_.Names(), (std::set<std::string>{"existing.ics", "plans.json"}));
}

TEST_F(InspectCalendarTest, UsageErrors) {
  const std::string plans = Write("plans.json", R"([{"number":"1234","title":"K","opens":"2026-02-03T08:00:00Z"}])");
  const std::string bad = Write("bad.json", "[{");
  const std::string out = tmp_.File("out.ics");
  // Each case is a usage error: a missing flag or FILE, an unparsable --now, an unreadable file or
  // a directory, an unsupported language, or malformed JSON.
  const std::vector<Args> cases = {
      {"ics", "--now", "2026-02-01T10:00:00Z"},
      {"ics", tmp_.File("calendar.ics")},
      {"ics", "--now", "yesterday", plans},
      {"ics", "--now", "2026-02-01T10:00:00Z", tmp_.File("missing.ics")},
      {"ics", "--now", "2026-02-01T10:00:00Z", tmp_.Path()},
      {"ics-write", "--plans", plans, "--out", out},
      {"ics-write", "--now", "2026-02-01T10:00:00Z", "--out", out},
      {"ics-write", "--now", "2026-02-01T10:00:00Z", "--plans", plans},
      {"ics-write", "--now", "2026-02-01T10:00:00Z", "--plans", plans, "--out", out, "--lang", "fr"},
      {"ics-write", "--now", "2026-02-01T10:00:00Z", "--plans", bad, "--out", out},
      {"ics-write", "--now", "2026-02-01T10:00:00Z", "--plans", tmp_.File("none.json"), "--out", out},
  };
  for (const auto& args : cases) {
    Captured r = RunArgs(args);
    // Usage errors go to `err` only; `out` stays empty.
    EXPECT_EQ(r.status, kExitUsage) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_NE(r.err, "");
  }
  // No case creates the output file.
  EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
}  // namespace tav::inspect
