// The calendar file methods with the desktop doubles: the save dialog's answers, the atomic
// write, and the hand-over to the calendar application through the cache folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>

#include "app/app.h"
#include "base/testsupport/testsupport.h"
#include "base/timeutil/timeutil.h"
#include "calendaraccount/calendaraccount.h"
#include "platform/fakes/fakes.h"

namespace tav::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const WallTime kNow = timeutil::ParseRFC3339("2026-02-01T10:00:00Z").value();

// Reads at most 1 << 20 bytes; a failed read becomes the error message in angle brackets, so it
// shows up as a mismatch in EXPECT_EQ instead of stopping the test.
std::string Read(const std::string& path) {
  auto text = atomicfile::ReadFile(path, 1 << 20);
  return text.ok() ? *text : "<" + text.error().Message() + ">";
}

// Builds an App on a temporary folder with fake clock, desktop and dialogs; OpenDir() mirrors the
// cache path the app builds from XDG_CACHE_HOME, the profile's data_directory and "calendar-open".
struct Fixture {
  // With started false, Startup is skipped, so the app has no shell context and both calendar
  // methods refuse early.
  explicit Fixture(bool started = true) {
    fs::create_directories(tmp.File("out"));
    AppOptions options;
    options.journal_dir = runjournal::FixedDir(tmp.File("runs"));
    options.desktop = desktop;
    const std::string root = tmp.Path();
    // The lambda captures this so a test can set no_cache after construction; from then on every
    // variable reads as empty.
    options.env = [root, this](std::string_view name) -> std::string {
      if (no_cache) return "";
      if (name == "HOME") return root + "/home";
      if (name == "XDG_CACHE_HOME") return root + "/cache";
      return "";
    };
    environment::Profile profile;
    profile.name = "staging";
    profile.lpis_origin = "https://lpis.test";
    profile.data_directory = "Tavolenda Test";
    app = NewApp(profile, clock, std::move(options));
    if (started) {
      auto ctx = std::make_shared<ShellContext>();
      ctx->dialogs = dialogs;
      app->Startup(ctx);
    }
  }
  // The app is released here, in the destructor body, before the temporary folder, clock and
  // doubles it was built on are destroyed.
  ~Fixture() { app.reset(); }

  // A calendar of one opening two hours ahead with a one-hour alarm.
  std::string Ics() {
    // Built from the clock's current time, so after clock.Advance the text differs; callers
    // rebuild it per case rather than keeping an old copy.
    const WallTime now = clock.Now().wall;
    calendaraccount::Plan p;
    p.course = {"4242", "Kurs", "2026S"};
    p.opens = now + std::chrono::hours(2);
    p.alarms = {60};
    return calendaraccount::BuildEnrollmentCalendar({p}, now, calendaraccount::Language::kGerman).value().text;
  }
  // Goes through BoundMethods, so JSON argument decoding and result encoding are exercised as well
  // as the method itself.
  Result<json> Call(const std::string& name, const json& args) {
    for (const auto& m : BoundMethods(*app)) {
      if (m.name == name) return m.call(args);
    }
    return Error::New("no such method");
  }
  fs::path OpenDir() const { return fs::path(tmp.Path()) / "cache" / "Tavolenda Test" / "calendar-open"; }

  testsupport::TempDir tmp;
  bool no_cache = false;
  FakeClock clock{kNow};
  std::shared_ptr<platform::fakes::FakeDesktop> desktop = std::make_shared<platform::fakes::FakeDesktop>();
  std::shared_ptr<platform::fakes::FakeDialogs> dialogs = std::make_shared<platform::fakes::FakeDialogs>();
  std::unique_ptr<App> app;
};

TEST(CalendarFile, NeedsTheShell) {
  Fixture f(false);
  auto saved = f.app->SaveEnrollmentCalendar(f.Ics(), "");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().Message(), "calendar save unavailable");
  auto opened = f.app->OpenEnrollmentCalendar(f.Ics(), "", "default");
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().Message(), "calendar_native_required");
}

// All cases share one fixture, one clock and one out folder, so effects add up: the clock stays
// advanced after the three-hour case, and the files written stay for the folder listing at the
// end.
TEST(CalendarFile, SaveAnswers) {
  struct Case {
    std::string name;
    std::optional<Result<std::optional<std::string>>> answer;  // none: the dialog is not reached
    std::string chosen_file;                                   // expected to hold the text afterwards
    std::string error;
    bool cancelled = false;
    Duration dialog_time{};
    std::string ics;  // default: a valid text
  };
  Fixture f;
  const std::string out = f.tmp.File("out");
  // A folder named like a calendar file, used twice: the last dot of "folder.ics/plan" lies before
  // the last slash, and replacing "folder.ics" itself must fail because a directory is in the way.
  fs::create_directories(out + "/folder.ics");
  std::ofstream(out + "/Existing.ics") << "old content";
  using Answer = std::optional<Result<std::optional<std::string>>>;
  auto path = [&](const std::string& p) { return Answer(std::optional<std::string>(p)); };
  const Duration none{};
  // Left empty on purpose: an empty ics field makes the loop build a fresh valid calendar with
  // f.Ics().
  const std::string valid;  // the valid text of the moment
  const std::vector<Case> cases = {
      {"cancelled", Answer(std::optional<std::string>()), "", "", true, none, valid},
      {"cancelled with an empty path", path(""), "", "", true, none, valid},
      {"dialog failure", Answer(Error::New("no display")), "", "calendar save dialog failed", false, none, valid},
      {"upper-case extension", path(out + "/Plan.ICS"), out + "/Plan.ICS", "", false, none, valid},
      {"replaces a file", path(out + "/Existing.ics"), out + "/Existing.ics", "", false, none, valid},
      {"text file", path(out + "/plan.txt"), "", "choose an .ics calendar file", false, none, valid},
      {"relative path", path("plan.ics"), "", "choose an .ics calendar file", false, none, valid},
      {"dot in the folder only", path(out + "/folder.ics/plan"), "", "choose an .ics calendar file", false, none,
       valid},
      {"opening passed while the dialog was open", path(out + "/late.ics"), "", calendaraccount::kInvalidCalendar,
       false, std::chrono::hours(3), valid},
      {"rename fails", path(out + "/folder.ics"), "", "calendar file could not be saved", false, none, valid},
      {"invalid text", Answer(), "", calendaraccount::kInvalidCalendar, false, none, "BEGIN:VCALENDAR\r\n"},
  };
  for (const auto& c : cases) {
    const std::string ics = c.ics.empty() ? f.Ics() : c.ics;
    // History size before the call; the check after the call proves the dialog ran once exactly
    // when an answer was queued, and not at all for "invalid text", which fails validation before
    // the dialog.
    const std::size_t shown = f.dialogs->History().size();
    if (c.answer) f.dialogs->SaveNext(*c.answer);
    // Advances the clock while the dialog is open; three hours carries "now" past the opening two
    // hours ahead, so only the second validation in SaveEnrollmentCalendar rejects the text.
    f.dialogs->OnSave([&] { f.clock.Advance(c.dialog_time); });
    auto r = f.app->SaveEnrollmentCalendar(ics, "");
    EXPECT_EQ(f.dialogs->History().size(), shown + (c.answer ? 1 : 0)) << c.name;
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->saved, !c.cancelled) << c.name;
      EXPECT_EQ(r->cancelled, c.cancelled) << c.name;
    }
    if (!c.chosen_file.empty()) {
      // The saved text must be the calendar passed in, and the mode must be 0644 as set in the
      // atomic-write options.
      EXPECT_EQ(Read(c.chosen_file), ics) << c.name;
      struct stat st {};
      ASSERT_EQ(::stat(c.chosen_file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0644u) << c.name;
    }
  }
  // Only the files written stay; no temporary file is left behind.
  std::set<std::string> names;
  // Expected: Plan.ICS from the upper-case case, Existing.ics rewritten, and the folder.ics
  // directory; the rejected and expired paths were never created and no ".tmp" file stays.
  for (const auto& e : fs::directory_iterator(out)) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"Existing.ics", "Plan.ICS", "folder.ics"}));
}

// The first call passes a name the calendar package accepts as suggested; "../evil.ics" in the
// second call falls back to the package's default name, expected here to be
// "tavolenda-enrollment.ics".
TEST(CalendarFile, SaveDialogAndBoundResult) {
  Fixture f;
  f.dialogs->SaveNext(std::optional<std::string>());
  auto r = f.Call("SaveEnrollmentCalendar", json::array({f.Ics(), "tavolenda-lv-4242-20260201T120000Z.ics"}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, (json{{"saved", false}, {"cancelled", true}}));
  f.dialogs->SaveNext(std::optional<std::string>());
  ASSERT_TRUE(f.Call("SaveEnrollmentCalendar", json::array({f.Ics(), "../evil.ics"})).ok());
  const auto history = f.dialogs->History();
  ASSERT_EQ(history.size(), 2u);
  const platform::SaveFileOptions& o = history[0].save;
  EXPECT_EQ(o.title, "Tavolenda · Kalender / Calendar");
  EXPECT_EQ(o.default_filename, "tavolenda-lv-4242-20260201T120000Z.ics");
  EXPECT_EQ(o.default_directory, "");
  ASSERT_EQ(o.filters.size(), 1u);
  EXPECT_EQ(o.filters[0].name, "iCalendar (*.ics)");
  EXPECT_EQ(o.filters[0].patterns, std::vector<std::string>{"*.ics"});
  EXPECT_TRUE(o.create_folders);
  EXPECT_FALSE(o.show_hidden);
  EXPECT_EQ(history[1].save.default_filename, "tavolenda-enrollment.ics");
}

TEST(CalendarFile, OpenHandsANewFileToTheDesktop) {
  Fixture f;
  fs::create_directories(f.OpenDir());
  // Writes a file and sets both its access and modification times to the given number of hours
  // before kNow; the cleanup compares only the modification time.
  const auto age = [&](const std::string& name, std::chrono::hours hours) {
    const std::string path = (f.OpenDir() / name).string();
    std::ofstream(path) << "x";
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>((kNow - hours).time_since_epoch()).count();
    const struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  };
  // 25 hours is past the 24-hour lifetime and 23 is not; "other-old.ics" lacks the
  // "tavolenda-calendar-" prefix, so the cleanup must skip it at any age.
  age("tavolenda-calendar-old.ics", std::chrono::hours(25));
  age("tavolenda-calendar-recent.ics", std::chrono::hours(23));
  age("other-old.ics", std::chrono::hours(25));

  // The second argument is the file name, which OpenEnrollmentCalendar ignores; the written file
  // gets a random name from mkstemps.
  auto r = f.Call("OpenEnrollmentCalendar", json::array({f.Ics(), "ignored", "default"}));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*r, json(true));
  const auto opened = f.desktop->Opened();
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0].first, "file");
  const fs::path file = opened[0].second;
  EXPECT_EQ(file.parent_path(), f.OpenDir());
  EXPECT_TRUE(file.filename().string().starts_with("tavolenda-calendar-"));
  EXPECT_EQ(file.extension(), ".ics");
  // The clock has not moved since the call, so f.Ics() rebuilds the same text that was written.
  EXPECT_EQ(Read(file), f.Ics());
  EXPECT_FALSE(fs::exists(f.OpenDir() / "tavolenda-calendar-old.ics"));
  EXPECT_TRUE(fs::exists(f.OpenDir() / "tavolenda-calendar-recent.ics"));
  EXPECT_TRUE(fs::exists(f.OpenDir() / "other-old.ics"));
}

TEST(CalendarFile, OpenFailures) {
  Fixture f;
  struct Case {
    std::string destination;
    std::string ics;
    std::string error;
  };
  // Order inside OpenEnrollmentCalendar: destination check, then validation; "apple" and "outlook"
  // fail only after the folder is made and cleaned, yet before any file is written, so no case
  // reaches the desktop.
  const std::vector<Case> cases = {
      {"browser", f.Ics(), "calendar_destination_invalid"},
      {"default", "nonsense", calendaraccount::kInvalidCalendar},
      {"apple", f.Ics(), "calendar_apple_requires_macos"},
      {"outlook", f.Ics(), "calendar_app_unavailable"},
  };
  for (const auto& c : cases) {
    auto r = f.app->OpenEnrollmentCalendar(c.ics, "", c.destination);
    ASSERT_FALSE(r.ok()) << c.destination;
    EXPECT_EQ(r.error().Message(), c.error) << c.destination;
  }
  EXPECT_TRUE(f.desktop->Opened().empty());

  // The launcher fails: the file it was given is gone again.
  f.desktop->FailWith(Error::New("xdg-open exited with status 4"));
  // The fake desktop records the path even when it fails; the app must then unlink that file,
  // leaving the 0700 folder empty.
  auto r = f.app->OpenEnrollmentCalendar(f.Ics(), "", "default");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "calendar_app_unavailable");
  ASSERT_EQ(f.desktop->Opened().size(), 1u);
  EXPECT_FALSE(fs::exists(f.desktop->Opened()[0].second));
  EXPECT_TRUE(fs::is_empty(f.OpenDir()));
  struct stat st {};
  ASSERT_EQ(::stat(f.OpenDir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);  // made by the first open

  // With every variable empty the cache lookup fails, and the method stops before making any
  // folder.
  f.no_cache = true;
  r = f.app->OpenEnrollmentCalendar(f.Ics(), "", "default");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "calendar_cache_unavailable");
}

}  // namespace
}  // namespace tav::app
