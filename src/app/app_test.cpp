/*
 * Tests for the App's close confirmation, launch identity, seeded generator, plan id check, event
 * routing and bound bridge methods. A Fixture builds an App over a fixed FakeClock and a journal
 * folder under the temp directory. It puts FakeDialogs into a ShellContext and then calls Startup
 * with that context. Close tests first make a plan armed (Install) or starting (SetPlanStarting),
 * then call BeforeClose. Its return value is true when the close is to be prevented, and
 * FakeDialogs records every question shown so its wording and buttons can be checked.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "base/testsupport/testsupport.h"
#include "platform/fakes/fakes.h"

namespace tav::app {
namespace {

using nlohmann::json;
using std::chrono::nanoseconds;

// The profile name is what GetEnvironment reports, so the launch test expects "staging".
environment::Profile StagingProfile() {
  environment::Profile p;
  p.name = "staging";
  p.app_name = "Tavolenda Staging";
  return p;
}

// An application whose journal folder is a fresh temporary path (never the user's own folder).
std::unique_ptr<App> NewTestApp(Clock& clock) {
  AppOptions options;
  // The folder is keyed only by the process id, so separate test processes write to separate
  // folders while every App built in one process shares the same one.
  options.journal_dir = runjournal::FixedDir(std::filesystem::temp_directory_path() /
                                             ("tav-app-test-" + std::to_string(::getpid())) / "runs");
  return NewApp(StagingProfile(), clock, std::move(options));
}

// Members are initialized in declaration order, and NewTestApp keeps a reference to clock, so
// clock must stay declared before app.
struct Fixture {
  // This fixed start time becomes the launch ID suffix: 1'700'000'000'123'456'789 ns prints as
  // "1700000000123456789".
  FakeClock clock{WallTime(nanoseconds(1'700'000'000'123'456'789))};
  std::unique_ptr<App> app = NewTestApp(clock);
  std::shared_ptr<platform::fakes::FakeDialogs> dialogs = std::make_shared<platform::fakes::FakeDialogs>();
  std::shared_ptr<ShellContext> ctx = std::make_shared<ShellContext>();

  Fixture() {
    // The dialogs must be placed in the context before Startup receives it.
    ctx->dialogs = dialogs;
    app->Startup(ctx);
  }
  // Installs a background plan whose id has the lowercase hyphenated form that the PlanID test
  // accepts.
  void Arm() { app->plans.Install(Token::Background(clock), "owner", "0f8fad5b-d9cb-469f-a165-70867728950e", ""); }
};

// With neither an armed nor a starting plan, BeforeClose lets the window close and never asks.
TEST(BeforeClose, NoPlanClosesWithoutDialog) {
  Fixture f;
  EXPECT_FALSE(f.app->BeforeClose(f.ctx));
  EXPECT_TRUE(f.dialogs->History().empty());
}

// Exactly the answer "Yes" lets the app close. "No", an empty answer and a dialog error all keep
// it open, for an armed plan and for one still starting.
TEST(BeforeClose, ArmedOrStartingPlanAsksAndOnlyYesCloses) {
  struct Case {
    const char* name;
    bool starting;  // a plan start in progress instead of an armed plan
    // Either the text the fake dialog returns or an error it fails with.
    Result<std::string> answer;
    bool prevent;
  };
  const Case cases[] = {
      {"yes", false, std::string("Yes"), false},
      {"no", false, std::string("No"), true},
      {"closed (cancel button)", false, std::string("No"), true},
      {"closed without answer", false, std::string(""), true},
      {"dialog error", false, Error::New("no display"), true},
      {"starting plan, yes", true, std::string("Yes"), false},
      {"starting plan, no", true, std::string("No"), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new Fixture, so plan and dialog state from an earlier case cannot leak into
    // the next one.
    Fixture f;
    if (c.starting) {
      f.app->plans.SetPlanStarting(true);
    } else {
      f.Arm();
    }
    // Queues the result for the next question the fake dialog is asked.
    f.dialogs->AnswerNext(c.answer);
    EXPECT_EQ(f.app->BeforeClose(f.ctx), c.prevent);
    auto shown = f.dialogs->History();
    // Exactly one question per BeforeClose call, whatever the answer was.
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].question.title, "Quit Tavolenda?");
    EXPECT_EQ(shown[0].question.message,
              "An enrollment is being prepared or is still active. Quitting stops Tukko. An already submitted "
              "registration is not undone.");
    EXPECT_EQ(shown[0].question.buttons, (std::vector<std::string>{"No", "Yes"}));
    // Default and cancel are both "No", so dismissing the dialog counts as refusing to quit.
    EXPECT_EQ(shown[0].question.default_button, "No");
    EXPECT_EQ(shown[0].question.cancel_button, "No");
    // The dialog is closed again: the next request may ask.
    EXPECT_EQ(f.app->plans.BeginCloseDialog(nullptr), PlanRegistry::CloseCheck::kAsk);
    f.app->plans.EndCloseDialog();
  }
}

// The portal language switches only the title and message, while the buttons stay "No"/"Yes" so
// answers still compare against "Yes".
TEST(BeforeClose, GermanPortalLanguageShowsGermanTextsWithEnglishButtons) {
  Fixture f;
  f.Arm();
  f.app->plans.SetPortalLanguage("de");
  f.dialogs->AnswerNext(std::string("No"));
  // "No" keeps the app open, so BeforeClose returns true.
  EXPECT_TRUE(f.app->BeforeClose(f.ctx));
  auto shown = f.dialogs->History();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].question.title, "Tavolenda wirklich beenden?");
  EXPECT_EQ(shown[0].question.message,
            "Ein Anmeldeauftrag wird vorbereitet oder ist noch aktiv. Beim Beenden stoppt Tukko. Eine bereits "
            "übermittelte Anmeldung wird dadurch nicht rückgängig gemacht.");
  EXPECT_EQ(shown[0].question.buttons, (std::vector<std::string>{"No", "Yes"}));
}

// While one close dialog is waiting for an answer, a second BeforeClose returns true at once
// without showing another dialog.
TEST(BeforeClose, SecondRequestWhileDialogOpenIsRefusedSilently) {
  Fixture f;
  f.Arm();
  std::promise<void> shown;
  std::promise<void> release;
  std::atomic<int> dialogs{0};
  // The hook signals when it is shown and then blocks until release, which holds the first dialog
  // open.
  f.app->show_close_dialog = [&](const std::shared_ptr<ShellContext>&,
                                 const platform::QuestionOptions&) -> Result<std::string> {
    ++dialogs;
    shown.set_value();
    release.get_future().wait();
    return std::string("Yes");
  };
  // The first request runs on its own thread because the hook blocks that thread.
  auto first = std::async(std::launch::async, [&] { return f.app->BeforeClose(f.ctx); });
  // Waiting here guarantees the second request arrives while the first dialog is still open.
  shown.get_future().wait();
  EXPECT_TRUE(f.app->BeforeClose(f.ctx));  // refused while the first dialog is up
  release.set_value();
  EXPECT_FALSE(first.get());  // the first one answered "Yes"
  // Only the first request reached the dialog hook.
  EXPECT_EQ(dialogs.load(), 1);
  EXPECT_TRUE(f.dialogs->History().empty());  // the hook replaced the shell's dialog
}

// A plan is installed but the context has no dialogs to ask with, so BeforeClose prevents the
// close.
TEST(BeforeClose, WithoutAnyDialogTheAppStaysOpen) {
  FakeClock clock(WallTime(nanoseconds(1)));
  auto app = NewTestApp(clock);
  app->plans.Install(Token::Background(clock), "owner", "x", "");
  EXPECT_TRUE(app->BeforeClose(std::make_shared<ShellContext>()));
}

TEST(NewApp, LaunchIdIsPidAndUnixNanoseconds) {
  Fixture f;
  // The ID is the process id, a hyphen, and the start time in Unix nanoseconds.
  EXPECT_EQ(f.app->GetAppLaunchID(), std::to_string(::getpid()) + "-1700000000123456789");
  EXPECT_EQ(f.app->GetEnvironment(), "staging");
}

// a and b share clock c1 (42 ns), so their first Random values match. c starts at 43 ns and yields
// a different first value.
TEST(NewApp, GeneratorIsSeededWithTheStartTime) {
  FakeClock c1(WallTime(nanoseconds(42)));
  FakeClock c2(WallTime(nanoseconds(43)));
  auto a = NewTestApp(c1);
  auto b = NewTestApp(c1);
  auto c = NewTestApp(c2);
  const std::uint64_t av = a->Random();
  EXPECT_EQ(av, b->Random());
  EXPECT_NE(av, c->Random());
}

// Only the lowercase, hyphenated 8-4-4-4-12 form passes. Uppercase, missing hyphens, a trailing
// space, braces and the empty string all fail.
TEST(PlanID, Pattern) {
  struct Case {
    const char* id;
    bool ok;
  } cases[] = {
      {"0f8fad5b-d9cb-469f-a165-70867728950e", true},    {"0F8FAD5B-D9CB-469F-A165-70867728950E", false},
      {"0f8fad5bd9cb469fa16570867728950e", false},       {"0f8fad5b-d9cb-469f-a165-70867728950e ", false},
      {"{0f8fad5b-d9cb-469f-a165-70867728950e}", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPlanID(c.id), c.ok) << c.id;
}

// EmitLog sends a "log" event carrying type and message to the shell's emit. After Shutdown the
// shell gets nothing more, yet a later emit_event hook still receives events.
TEST(Emit, GoesToTheHookOrTheShellAndStopsAtShutdown) {
  Fixture f;
  std::vector<std::pair<std::string, json>> shell;
  f.ctx->emit = [&](const std::string& n, const json& p) { shell.emplace_back(n, p); };
  f.app->EmitLog("info", "hello");
  ASSERT_EQ(shell.size(), 1u);
  EXPECT_EQ(shell[0].first, "log");
  EXPECT_EQ(shell[0].second, (json{{"type", "info"}, {"message", "hello"}}));

  f.app->Shutdown(f.ctx);
  f.app->EmitLog("info", "late");
  // The "late" log after Shutdown is dropped, so the shell still holds one event.
  EXPECT_EQ(shell.size(), 1u);

  std::vector<std::string> hooked;
  f.app->emit_event = [&](const std::string& n, const json&) { hooked.push_back(n); };
  f.app->Emit("start_rejected", json::object());
  EXPECT_EQ(hooked, std::vector<std::string>{"start_rejected"});
}

// The three secure value methods over a store in a private folder: private calendar keys are
// refused first, even when the store holds them; everything else is the store's answer.
TEST(BoundMethods, SecureAuthValues) {
  // The store files live in a private temporary folder, and FakeDataProtection stands in for the
  // platform's encryption.
  testsupport::TempDir dir("app-securestore");
  ASSERT_TRUE(dir.Ok());
  environment::Profile profile = StagingProfile();
  profile.supabase_ref = "ref";
  securestore::Options store_options;
  store_options.paths = securestore::Paths{dir.File("secure-auth.bin"), dir.File("secure-auth.key")};
  store_options.protection = std::make_shared<platform::fakes::FakeDataProtection>();
  AppOptions options;
  options.journal_dir = runjournal::FixedDir(dir.File("runs"));
  // The store is moved into the App, and the test reaches it afterwards through app->secure_store.
  options.secure_store = std::make_unique<securestore::Store>(profile, std::move(store_options));
  FakeClock clock{WallTime(nanoseconds(1'700'000'000'000'000'000))};
  auto app = NewApp(profile, clock, std::move(options));
  std::map<std::string, bridge::BoundMethod> methods;
  for (auto& m : BoundMethods(*app)) methods.emplace(m.name, m);
  // methods.at throws for an unknown name, so a renamed method fails loudly.
  auto call = [&](const std::string& name, json args) { return methods.at(name).call(args); };

  const std::string calendar = "tavolenda-staging-remote-calendar-google";
  // Writes straight to the store, bypassing the bound methods' key check, so the refusal below is
  // tested against a key that really exists.
  ASSERT_FALSE(app->secure_store->Set(calendar, "record"));  // the calendar code's own entry
  for (auto [name, args] : std::vector<std::pair<std::string, json>>{
           {"GetSecureAuthValue", json::array({calendar})},
           {"SetSecureAuthValue", json::array({calendar, "x"})},
           {"RemoveSecureAuthValue", json::array({calendar})},
       }) {
    auto r = call(name, args);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().Message(), "private calendar key") << name;
  }
  // The refused Set and Remove left the stored record untouched.
  EXPECT_EQ(*app->secure_store->Get(calendar), "record");

  // A missing value reads as an empty string, while Set and Remove answer with null.
  EXPECT_EQ(call("GetSecureAuthValue", json::array({"sb-ref-auth-token"})).value(), "");
  EXPECT_EQ(call("SetSecureAuthValue", json::array({"sb-ref-auth-token", "session"})).value(), nullptr);
  EXPECT_EQ(call("GetSecureAuthValue", json::array({"sb-ref-auth-token"})).value(), "session");
  EXPECT_EQ(call("RemoveSecureAuthValue", json::array({"sb-ref-auth-token"})).value(), nullptr);
  EXPECT_EQ(call("GetSecureAuthValue", json::array({"sb-ref-auth-token"})).value(), "");
  // Any key other than the session token is refused.
  EXPECT_EQ(call("GetSecureAuthValue", json::array({"other"})).error().Message(), "unsupported secure-auth key");
  // A value of 2097153 characters is refused by its size.
  EXPECT_EQ(call("SetSecureAuthValue", json::array({"sb-ref-auth-token", std::string(2097153, 'v')})).error().Message(),
            "secure-auth value exceeds size limit");
  // Set with only a key and no value is an argument error.
  EXPECT_FALSE(call("SetSecureAuthValue", json::array({"sb-ref-auth-token"})).ok());
}

TEST(BoundMethods, AnswerAndRefuseExtraArguments) {
  Fixture f;
  auto methods = BoundMethods(*f.app);
  std::vector<std::string> names;
  for (const auto& m : methods) names.push_back(m.name);
  // The exact order is asserted, so adding, removing or reordering a bound method requires
  // updating this list.
  EXPECT_EQ(names, (std::vector<std::string>{"GetEnvironment",
                                             "GetAppLaunchID",
                                             "SyncDiagnosticsConsent",
                                             "CheckForRequiredUpdate",
                                             "PlanHistory",
                                             "RecoverPlans",
                                             "EnableSleepLock",
                                             "DisableSleepLock",
                                             "StartPlan",
                                             "StartAutoEnrollment",
                                             "CancelPlan",
                                             "CancelAutoEnrollment",
                                             "PlanStatus",
                                             "ActivePlan",
                                             "IsEnrollmentActive",
                                             "SetUserAgent",
                                             "GetCourseCatalog",
                                             "LoadCourseCatalog",
                                             "RefreshCourseCatalog",
                                             "FetchStudentGrades",
                                             "FetchStudentExams",
                                             "SendWindowsToast",
                                             "OpenPortalLogin",
                                             "NavigateToPortal",
                                             "StartLoginPolling",
                                             "ShowLPISBrowser",
                                             "StartNavButtonInjection",
                                             "StartGoogleAuthBackButton",
                                             "TestSessionConnection",
                                             "CheckUrlReachable",
                                             "StartSessionHeartbeat",
                                             "ExtractNativeCookies",
                                             "GetSecureAuthValue",
                                             "SetSecureAuthValue",
                                             "RemoveSecureAuthValue",
                                             "ClearLocalTraces",
                                             "SaveEnrollmentCalendar",
                                             "OpenEnrollmentCalendar"}));
  for (const auto& m : methods) {
    if (m.name == "CheckUrlReachable") {
      // One URL argument is accepted, and a second argument makes the call fail.
      EXPECT_EQ(m.call(json::array({"https://lpis.example.org/"})).value(), true);
      EXPECT_FALSE(m.call(json::array({"https://a", "b"})).ok());
    }
    if (m.name == "ExtractNativeCookies") {
      // The second argument must be a boolean, so the string "quiet" is rejected with a message
      // naming the expected types.
      auto bad = m.call(json::array({"https://lpis.example.org/", "quiet"}));
      ASSERT_FALSE(bad.ok());
      EXPECT_EQ(bad.error().Message(), "ExtractNativeCookies: expected a string and a boolean");
    }
    // Only the two no-argument getters are checked further.
    if (m.name != "GetEnvironment" && m.name != "GetAppLaunchID") continue;
    SCOPED_TRACE(m.name);
    auto ok = m.call(json::array());
    ASSERT_TRUE(ok.ok());
    EXPECT_TRUE(ok.value().is_string());
    // One extra argument fails with the method name and the count, for example "GetEnvironment:
    // expected no arguments, got 1".
    auto bad = m.call(json::array({1}));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), m.name + ": expected no arguments, got 1");
  }
}

}  // namespace
}  // namespace tav::app
