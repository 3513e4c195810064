/*
 * Unit tests for the pure report rules: the sanitiser, the endpoint parser, the release and
 * environment labels, the per-profile settings and the notice allow-list. Incoming builds a valid
 * event stuffed with personal and secret-looking fields around a given frame list. The sanitiser
 * tests then check exactly what Sanitize keeps or drops. Most tests are tables of named cases run
 * under SCOPED_TRACE, so a failure names its case.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "environment/environment.h"
#include "telemetry/telemetry.h"

namespace tav::telemetry {
namespace {

using nlohmann::json;

// Forty lower-case hex digits, the form ValidRelease demands after the plus.
const std::string kRevision = "0123456789abcdef0123456789abcdef01234567";
const std::string kRelease = "tavolenda-desktop@0.3.9+" + kRevision;
// Thirty-two lower-case hex digits, the only event id form Sanitize accepts.
const std::string kId = "0123456789abcdef0123456789abcdef";

// A valid event that carries fields which must never leave: message, user, request, contexts,
// breadcrumbs, extra, a user tag, and the real exception type and text. Only the frames vary per
// test.
json Incoming(json frames) {
  return json{{"event_id", kId},
              {"timestamp", 1760000000.25},
              {"message", "token=secret"},
              {"user", {{"id", "h12345678"}}},
              {"request", {{"url", "https://lpis.example/"}}},
              {"contexts", {{"os", {{"name", "Linux"}}}}},
              {"breadcrumbs", json::array({{{"message", "clicked"}}})},
              {"extra", {{"home", "/home/annamaria"}}},
              {"tags", {{"operation", "enrollment"}, {"user", "annamaria"}}},
              {"exception",
               {{"values", json::array({{{"type", "std::runtime_error"},
                                         {"value", "course 4711 of h12345678"},
                                         {"stacktrace", {{"frames", std::move(frames)}}}}})}}}};
}

// The libc frame is dropped as not own code. main and the project function keep only base name,
// line and in_app, so the frame's vars vanish. The exception becomes the fixed type with the same
// text as its value.
TEST(SanitizeTest, KeepsOnlyTheAllowedShape) {
  json frames = json::array({
      {{"function", "__libc_start_main"}, {"abs_path", "/usr/src/libc-start.c"}, {"lineno", 3}},
      {{"function", "main"}, {"abs_path", "/home/annamaria/src/app/main.cpp"}, {"lineno", 61}},
      {{"function", "tav::app::App::ExecuteEnrollmentRun(int)"},
       {"abs_path", "/home/annamaria/src/app/app_events.cpp"},
       {"lineno", 214},
       {"vars", {{"token", "secret"}}}},
  });
  // Release and environment come from the arguments, not from the event, and the output copies
  // them as given.
  auto out = Sanitize(Incoming(frames), kRelease, "test");
  ASSERT_TRUE(out.has_value());
  const json want = {
      {"event_id", kId},
      {"timestamp", 1760000000.25},
      {"level", "error"},
      {"platform", "native"},
      {"sdk", {{"name", "tavolenda.native"}, {"version", environment::AppVersion()}}},
      {"release", kRelease},
      {"environment", "test"},
      {"tags", {{"app_layer", "native"}, {"outcome", "failed"}, {"platform", "linux"}, {"operation", "enrollment"}}},
      {"exception",
       {{"values",
         json::array({{{"type", "NativeInternalError"},
                       {"value", "NativeInternalError"},
                       {"stacktrace",
                        {{"frames",
                          json::array({{{"filename", "main.cpp"}, {"lineno", 61}, {"in_app", true}},
                                       {{"filename", "app_events.cpp"}, {"lineno", 214}, {"in_app", true}}})}}}}})}}}};
  // The output is compared whole, so any extra key fails the test.
  EXPECT_EQ(*out, want) << out->dump(2);
}

// Each case sends a single frame. want is the one frame expected in the output, or null when the
// frame must be dropped.
TEST(SanitizeTest, FrameRules) {
  struct Case {
    const char* name;
    json frame;
    json want;  // null: dropped
  };
  const std::vector<Case> cases = {
      {"windows path",
       {{"function", "tav::x()"}, {"abs_path", "C:\\src\\app\\app.cpp"}, {"lineno", 7}},
       {{"filename", "app.cpp"}, {"lineno", 7}, {"in_app", true}}},
      {"trailing slashes",
       {{"function", "tav::x()"}, {"abs_path", "/src/app.h//"}, {"lineno", 1}},
       {{"filename", "app.h"}, {"lineno", 1}, {"in_app", true}}},
      {"filename when no abs_path",
       {{"function", "tav::x()"}, {"filename", "src/run.cpp"}, {"lineno", 9}},
       {{"filename", "run.cpp"}, {"lineno", 9}, {"in_app", true}}},
      {"abs_path wins",
       {{"function", "tav::x()"}, {"abs_path", "/a/one.cpp"}, {"filename", "two.cpp"}},
       {{"filename", "one.cpp"}, {"in_app", true}}},
      {"zero line left out",
       {{"function", "main"}, {"filename", "main.cpp"}, {"lineno", 0}},
       {{"filename", "main.cpp"}, {"in_app", true}}},
      {"negative line left out",
       {{"function", "main"}, {"filename", "main.cpp"}, {"lineno", -4}},
       {{"filename", "main.cpp"}, {"in_app", true}}},
      {"text line left out",
       {{"function", "main"}, {"filename", "main.cpp"}, {"lineno", "12"}},
       {{"filename", "main.cpp"}, {"in_app", true}}},
      {"template with return type",
       {{"function", "void tav::F<int>(int)"}, {"filename", "a.cpp"}},
       {{"filename", "a.cpp"}, {"in_app", true}}},
      {"own type inside a library template",
       {{"function", "std::_Function_handler<void (), tav::X>::_M_invoke"}, {"filename", "std_function.h"}},
       nullptr},
      {"library function", {{"function", "std::thread::_M_run()"}, {"filename", "thread.cpp"}}, nullptr},
      {"no function", {{"filename", "app.cpp"}, {"lineno", 3}}, nullptr},
      {"similar namespace", {{"function", "tavx::f()"}, {"filename", "a.cpp"}}, nullptr},
      {"dotted base name", {{"function", "tav::x()"}, {"filename", "app.test.cpp"}}, nullptr},
      {"other extension", {{"function", "tav::x()"}, {"filename", "app.cc"}}, nullptr},
      {"blank in base name", {{"function", "tav::x()"}, {"filename", "my app.cpp"}}, nullptr},
      {"no path", {{"function", "tav::x()"}, {"lineno", 3}}, nullptr},
      {"path is a folder", {{"function", "tav::x()"}, {"abs_path", "/"}}, nullptr},
  };
  // Frame handling does not depend on the environment label passed here.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = Sanitize(Incoming(json::array({c.frame})), kRelease, "production");
    // The event itself survives in every case; only the frame is in question.
    ASSERT_TRUE(out.has_value());
    const json& exception = out->at("exception").at("values").at(0);
    if (c.want.is_null()) {
      EXPECT_FALSE(exception.contains("stacktrace")) << exception.dump();  // no empty stack is sent
    } else {
      EXPECT_EQ(exception.at("stacktrace").at("frames"), json::array({c.want}));
    }
  }
}

// Applies one edit per case to a valid event and checks whether Sanitize still returns an event.
TEST(SanitizeTest, DropsEventsThatBreakTheRules) {
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"as is", [](json&) {}, true},
      {"portal_login", [](json& e) { e["tags"]["operation"] = "portal_login"; }, true},
      {"portal_session", [](json& e) { e["tags"]["operation"] = "portal_session"; }, true},
      {"portal_watch", [](json& e) { e["tags"]["operation"] = "portal_watch"; }, true},
      {"auth_return", [](json& e) { e["tags"]["operation"] = "auth_return"; }, true},
      {"portal_navigation", [](json& e) { e["tags"]["operation"] = "portal_navigation"; }, true},
      {"RFC 3339 timestamp", [](json& e) { e["timestamp"] = "2026-10-07T10:00:00.5Z"; }, true},
      {"integer timestamp", [](json& e) { e["timestamp"] = 1760000000; }, true},
      {"unknown operation", [](json& e) { e["tags"]["operation"] = "grades"; }, false},
      {"operation not a text", [](json& e) { e["tags"]["operation"] = 1; }, false},
      {"tags as a list",
       [](json& e) {
         e["tags"] = json::array({"operation", "enrollment"});
       },
       false},
      {"no tags", [](json& e) { e.erase("tags"); }, false},
      {"upper-case id", [](json& e) { e["event_id"] = "0123456789ABCDEF0123456789ABCDEF"; }, false},
      {"short id", [](json& e) { e["event_id"] = "0123456789abcdef"; }, false},
      {"uuid with dashes", [](json& e) { e["event_id"] = "01234567-89ab-cdef-0123-456789abcdef"; }, false},
      {"no id", [](json& e) { e.erase("event_id"); }, false},
      {"timestamp text", [](json& e) { e["timestamp"] = "yesterday"; }, false},
      {"timestamp without zone", [](json& e) { e["timestamp"] = "2026-10-07T10:00:00"; }, false},
      {"timestamp null", [](json& e) { e["timestamp"] = nullptr; }, false},
      {"no timestamp", [](json& e) { e.erase("timestamp"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts from an event with no frames, so only the edited field decides the outcome.
    json e = Incoming(json::array());
    c.edit(e);
    EXPECT_EQ(Sanitize(e, kRelease, "test").has_value(), c.kept);
  }
  // Input that is not an object is refused outright.
  EXPECT_FALSE(Sanitize(json::array(), kRelease, "test").has_value());
  EXPECT_FALSE(Sanitize(json("text"), kRelease, "test").has_value());
}

// Serialises the sanitised event and checks that no canary from the input survives. The real
// exception type and the function name are among the canaries, since Sanitize uses the function
// name only to choose frames.
TEST(SanitizeTest, NothingOfTheIncomingEventLeaks) {
  json frames = json::array({{{"function", "tav::F(std::string)"},
                              {"abs_path", "/home/annamaria/secret_dir/app.cpp"},
                              {"lineno", 3},
                              {"vars", {{"password", "hunter22"}}},
                              {"context_line", "h12345678"}}});
  // The event itself is kept here; only its contents are checked.
  const std::string text = Sanitize(Incoming(frames), kRelease, "test")->dump();
  for (const char* canary : {"secret", "annamaria", "h12345678", "4711", "lpis", "clicked", "Linux", "hunter22",
                             "runtime_error", "tav::F"}) {
    EXPECT_EQ(text.find(canary), std::string::npos) << canary << " in " << text;
  }
}

// Covers both shipped host patterns. Every rejection comes from a different check in
// ParseEndpoint.
TEST(EndpointTest, Rules) {
  const std::string staging = "127\\.0\\.0\\.1";
  const std::string production = "o[0-9]+\\.ingest\\.de\\.example\\.io";
  struct Case {
    std::string endpoint;
    std::string hosts;
    bool ok;
  };
  // The first two cases are valid staging and production forms; each other case breaks one rule,
  // noted beside it.
  const std::vector<Case> cases = {
      {"https://eee65f53e9421ce50211670eae679f02@127.0.0.1:18477/3", staging, true},
      {"https://abcDEF123@o4508812.ingest.de.example.io/4508812100003", production, true},
      {"http://eee65f53@127.0.0.1:18477/3", staging, false},     // not https
      {"https://127.0.0.1:18477/3", staging, false},             // no key
      {"https://@127.0.0.1:18477/3", staging, false},            // empty key
      {"https://key:pw@127.0.0.1:18477/3", staging, false},      // password
      {"https://key-1@127.0.0.1:18477/3", staging, false},       // key character
      {"https://key@127.0.0.2:18477/3", staging, false},         // other host
      {"https://key@127.0.0.1.evil.example/3", staging, false},  // host must match in full
      {"https://key@evil.example/3", staging, false},            // other host
      {"https://key@o1.ingest.de.example.io.evil.io/3", production, false},
      {"https://key@127.0.0.1:18477/3?x=1", staging, false},  // query
      {"https://key@127.0.0.1:18477/3?", staging, false},     // empty query
      {"https://key@127.0.0.1:18477/3#f", staging, false},    // fragment
      {"https://key@127.0.0.1:18477/", staging, false},       // no project
      {"https://key@127.0.0.1:18477/3/", staging, false},     // trailing slash
      {"https://key@127.0.0.1:18477/a3", staging, false},     // project not digits
      {"https://key@127.0.0.1:18477/api/3", staging, false},  // deeper path
      {"https://key@127.0.0.1:18477/3", "", false},           // no pattern
      {"https://key@127.0.0.1:18477/3", "(", false},          // broken pattern
      {"not a url", staging, false},
      {"", staging, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.endpoint);
    auto e = ParseEndpoint(c.endpoint, c.hosts);
    // On failure the parser's message is printed, showing which check refused the endpoint.
    EXPECT_EQ(e.ok(), c.ok) << (e.ok() ? "" : e.error().Message());
  }
  // Key, project and origin are split out, and the key does not appear in the envelope URL.
  auto e = ParseEndpoint("https://eee65f53@127.0.0.1:18477/3", staging);
  ASSERT_TRUE(e.ok());
  EXPECT_EQ(e->key, "eee65f53");
  EXPECT_EQ(e->EnvelopeURL(), "https://127.0.0.1:18477/api/3/envelope/");
}

TEST(EndpointTest, ReleaseAndEnvironmentLabels) {
  EXPECT_EQ(ReleaseLabel("0.3.9", kRevision), kRelease);
  EXPECT_TRUE(ValidRelease(kRelease));
  // Refused: an empty, short or upper-case revision, a two-part version, a trailing newline and a
  // leading extra character.
  for (const std::string& bad :
       {ReleaseLabel("0.3.9", ""), ReleaseLabel("0.3.9", kRevision.substr(1)), ReleaseLabel("0.3", kRevision),
        ReleaseLabel("0.3.9", "0123456789ABCDEF0123456789ABCDEF01234567"), kRelease + "\n", "x" + kRelease}) {
    EXPECT_FALSE(ValidRelease(bad)) << bad;
  }
  // EnvironmentLabel maps every name other than production to test. ValidEnvironment accepts only
  // the two exact labels and is case-sensitive.
  EXPECT_EQ(EnvironmentLabel("production"), "production");
  EXPECT_EQ(EnvironmentLabel("staging"), "test");
  EXPECT_EQ(EnvironmentLabel(""), "test");
  EXPECT_TRUE(ValidEnvironment("production"));
  EXPECT_TRUE(ValidEnvironment("test"));
  EXPECT_FALSE(ValidEnvironment("staging"));
  EXPECT_FALSE(ValidEnvironment("Test"));
  const std::string endpoint = "https://k1@127.0.0.1/3";
  // EndpointAccepted needs all three parts valid; a bad environment or an empty revision alone is
  // enough to refuse.
  EXPECT_TRUE(EndpointAccepted(endpoint, "127\\.0\\.0\\.1", kRelease, "test"));
  EXPECT_FALSE(EndpointAccepted(endpoint, "127\\.0\\.0\\.1", kRelease, "staging"));
  EXPECT_FALSE(EndpointAccepted(endpoint, "127\\.0\\.0\\.1", ReleaseLabel("0.3.9", ""), "test"));
}

// Both shipped profiles must carry an endpoint that ParseEndpoint accepts under their own ingest
// pattern.
TEST(SettingsTest, EveryProfileHasAnAcceptedEndpoint) {
  for (const char* name : {"staging", "production"}) {
    SCOPED_TRACE(name);
    auto s = ReportSettingsIn(environment::EmbeddedConfig(), name);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    EXPECT_TRUE(ParseEndpoint(s->endpoint, s->ingest_hosts).ok()) << s->endpoint;
  }
  auto staging = ReportSettingsIn(environment::EmbeddedConfig(), "staging");
  ASSERT_TRUE(staging.ok());
  // Staging reaches the loopback collector only.
  EXPECT_FALSE(ParseEndpoint("https://k@localhost:18477/3", staging->ingest_hosts).ok());
  // An unknown profile name is an error.
  EXPECT_FALSE(ReportSettingsIn(environment::EmbeddedConfig(), "qa").ok());
  // This profile has an endpoint but no ingest hosts, so the settings are refused.
  EXPECT_FALSE(ReportSettingsIn(R"({"qa": {"name": "qa", "telemetry": {"sentryNativeDsn": "x"}}})", "qa").ok());
}

// Only exactly listed versions pass; a neighbouring version number and the empty string fail.
TEST(AllowListTest, NoticeVersions) {
  EXPECT_TRUE(AcceptedNoticeVersion("2026-10-07.telemetry-1"));
  EXPECT_TRUE(AcceptedNoticeVersion("2026-10-09.telemetry-2"));
  EXPECT_TRUE(AcceptedNoticeVersion("2026-10-25.app-telemetry-5"));
  EXPECT_FALSE(AcceptedNoticeVersion("2026-10-25.app-telemetry-4"));
  EXPECT_FALSE(AcceptedNoticeVersion(""));
}

}  // namespace
}  // namespace tav::telemetry
