/*
 * Checks "report-sanitize" and "report-endpoint" by calling Run on a command list with only the
 * report commands and capturing both streams. The event files are written to the system temp
 * folder under the process id and removed at the end of each test. The expected outputs spell out
 * exactly what the sanitiser keeps, rewrites or drops, and which endpoints a profile accepts.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "inspect.h"

namespace tav::inspect {
void AddCommands_reports(Commands& commands);
namespace {

// The expected sdk version 0.3.9 in the sanitised output matches the part of this label between
// '@' and '+'.
const std::string kRelease = "tavolenda-desktop@0.3.9+0123456789abcdef0123456789abcdef01234567";

struct Out {
  int status;
  std::string out, err;
};

// Builds a fresh command list for each run, so the runs share no state.
Out RunArgs(const Args& args) {
  Commands commands;
  AddCommands_reports(commands);
  std::ostringstream out, err;
  int status = Run(commands, args, out, err);
  return {status, out.str(), err.str()};
}

std::string WriteFile(const std::string& name, const std::string& text) {
  // The process id in the name keeps concurrent test processes from sharing files.
  const auto path = std::filesystem::temp_directory_path() / ("tav-inspect-" + std::to_string(::getpid()) + name);
  std::ofstream(path) << text;
  return path.string();
}

TEST(InspectReportsTest, Sanitize) {
  // The event carries secret text in message and exception value. It has one app frame with an
  // absolute path and one library frame.
  const std::string event = WriteFile("event.json", R"({"event_id":"0123456789abcdef0123456789abcdef",
    "timestamp":"2026-10-07T10:00:00Z","message":"secret","tags":{"operation":"portal_watch"},
    "exception":{"values":[{"type":"E","value":"secret","stacktrace":{"frames":[
      {"function":"main","abs_path":"/home/x/src/app/main.cpp","lineno":5},
      {"function":"g_main_loop_run","filename":"gmain.c","lineno":9}]}}]}})");
  Out r = RunArgs({"report-sanitize", "--release", kRelease, "--environment", "test", event});
  EXPECT_EQ(r.status, kExitOk) << r.err;
  // Expected result: message gone, type and value replaced by NativeInternalError, the app path
  // cut to main.cpp with in_app, the gmain.c frame dropped, tags added, and keys in sorted order.
  EXPECT_EQ(r.out, R"({"environment":"test","event_id":"0123456789abcdef0123456789abcdef","exception":{"values":[)"
                   R"({"stacktrace":{"frames":[{"filename":"main.cpp","in_app":true,"lineno":5}]},)"
                   R"("type":"NativeInternalError","value":"NativeInternalError"}]},"level":"error",)"
                   R"("platform":"native","release":")" +
                       kRelease +
                       R"(","sdk":{"name":"tavolenda.native","version":"0.3.9"},"tags":{"app_layer":"native",)"
                       R"("operation":"portal_watch","outcome":"failed","platform":"linux"},)"
                       R"("timestamp":"2026-10-07T10:00:00Z"})"
                       "\n");
  // A numeric timestamp with operation "grades" must be dropped rather than sent.
  const std::string other = WriteFile("other.json", R"({"event_id":"0123456789abcdef0123456789abcdef",
    "timestamp":1,"tags":{"operation":"grades"}})");
  // Checks the "--flag=value" spelling.
  r = RunArgs({"report-sanitize", "--release=" + kRelease, "--environment=test", other});
  EXPECT_EQ(r.status, kExitOk);
  EXPECT_EQ(r.out, "{\"dropped\":true}\n");
  std::filesystem::remove(event);
  std::filesystem::remove(other);
}

TEST(InspectReportsTest, Endpoint) {
  struct Case {
    Args args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"--env", "staging", "--endpoint", "https://eee65f53@127.0.0.1:18477/3"}, "{\"accepted\":true}\n"},
      {{"--env", "production", "--endpoint", "https://eee65f53@127.0.0.1:18477/3"}, "{\"accepted\":false}\n"},
      {{"--env", "staging", "--endpoint", "http://eee65f53@127.0.0.1:18477/3"}, "{\"accepted\":false}\n"},
  };
  for (const Case& c : cases) {
    // The release and environment labels are the same in every case, so they are put first.
    Args args = {"report-endpoint", "--release", kRelease, "--environment", "test"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Out r = RunArgs(args);
    EXPECT_EQ(r.status, kExitOk) << r.err;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(InspectReportsTest, UsageErrorsAndUnreadableInput) {
  const std::string broken = WriteFile("broken.json", "{not json");
  // Each must exit 2 with no output. The cases are no file, a last argument taken as the file, a
  // missing --environment, an unreadable file, broken JSON, an unknown flag, missing endpoint
  // flags, an unknown profile and a stray positional argument.
  const std::vector<Args> cases = {
      {"report-sanitize"},
      {"report-sanitize", "--release", kRelease, "--environment", "test"},
      {"report-sanitize", "--release", kRelease, "/nonexistent/event.json"},
      {"report-sanitize", "--release", kRelease, "--environment", "test", "/nonexistent/event.json"},
      {"report-sanitize", "--release", kRelease, "--environment", "test", broken},
      {"report-sanitize", "--release", kRelease, "--environment", "test", "--color", "x", broken},
      {"report-endpoint", "--env", "staging"},
      {"report-endpoint", "--env", "qa", "--endpoint", "https://k@127.0.0.1/3", "--release", kRelease, "--environment",
       "test"},
      {"report-endpoint", "extra", "--env", "staging", "--endpoint", "https://k@127.0.0.1/3", "--release", kRelease,
       "--environment", "test"},
  };
  for (const Args& args : cases) {
    Out r = RunArgs(args);
    EXPECT_EQ(r.status, kExitUsage) << args.back();
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  std::filesystem::remove(broken);
}

}  // namespace
}  // namespace tav::inspect
