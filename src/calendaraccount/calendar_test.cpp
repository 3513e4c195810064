/*
 * Tests the enrollment calendar reader, validator and builder against iCalendar texts. EventLines,
 * Calendar and Join build texts from plain line lists, and Replace turns a valid text into
 * single-change mutations. Each text is checked with ParseEnrollmentCalendar or
 * ValidateEnrollmentCalendar at a chosen moment. Builder output must pass the validator and read
 * back as intended. Most cases share kNow, kDomain and kValid. ValidateEnrollmentCalendar returns
 * an Error that is false on acceptance.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/crypto/crypto.h"
#include "base/timeutil/timeutil.h"
#include "calendaraccount/calendaraccount.h"

namespace tav::calendaraccount {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// Every literal passed here is well-formed RFC 3339, so the parsed result is unwrapped directly.
WallTime At(const std::string& rfc) { return timeutil::ParseRFC3339(rfc).value(); }

// kValid's DTSTAMP equals this moment, and its opening lies two days later.
const WallTime kNow = At("2026-02-01T10:00:00Z");
// UIDs built here must carry this domain, because the "UID of another domain" case shows any other
// domain is refused.
const std::string kDomain(UIDDomain());

// Every line ends in CR LF, including the last; the "without final CR LF" case shows the validator
// needs that final terminator.
std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\r\n";
  return s;
}

// The lines of one event, as written (no folding).
std::vector<std::string> EventLines(const std::string& number, const std::string& start, const std::string& stamp,
                                    const std::string& summary, const std::vector<std::string>& triggers = {}) {
  // The UID embeds the same start as DTSTART, which the "UID time differs" case requires. The
  // escaped \n in DESCRIPTION reads back as a newline. TRANSP:TRANSPARENT is mandatory, as the "no
  // TRANSP" case shows.
  std::vector<std::string> l = {"BEGIN:VEVENT",       "UID:lv-" + number + "-" + start + "@" + kDomain,
                                "DTSTAMP:" + stamp,   "DTSTART:" + start,
                                "SUMMARY:" + summary, "DESCRIPTION:Haupt-LV: " + number + " · Kurs\\nZeile zwei",
                                "TRANSP:TRANSPARENT"};
  // Each trigger adds one VALARM block, in order; triggers {-PT1440M, -PT15M} read back as
  // reminders {1440, 15}.
  for (const auto& t : triggers) {
    for (const std::string& a : {std::string("BEGIN:VALARM"), "TRIGGER:" + t, std::string("ACTION:DISPLAY"),
                                 "DESCRIPTION:" + summary, std::string("END:VALARM")}) {
      l.push_back(a);
    }
  }
  l.push_back("END:VEVENT");
  return l;
}

// The header is fixed, and changing VERSION to 2.1 is refused. Events are appended in the order
// given.
std::string Calendar(const std::vector<std::vector<std::string>>& events) {
  std::vector<std::string> l = {"BEGIN:VCALENDAR", "VERSION:2.0", "PRODID:-//Tavolenda//Enrollment opening//EN",
                                "CALSCALE:GREGORIAN"};
  for (const auto& e : events) l.insert(l.end(), e.begin(), e.end());
  l.push_back("END:VCALENDAR");
  return Join(l);
}

// Opening two days after kNow, created at kNow, alarms of one day and fifteen minutes.
const std::string kValid = Calendar({EventLines("4242", "20260203T080000Z", "20260201T100000Z",
                                                "Anmeldestart LV 4242 · Kurs", {"-PT1440M", "-PT15M"})});

// Only the first occurrence is replaced. A pattern that is absent fails the test, so a mutation
// that changed nothing cannot pass as a valid case.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  const auto pos = s.find(from);
  EXPECT_NE(pos, std::string::npos) << from;
  if (pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

TEST(EnrollmentCalendarTest, ValidTextParses) {
  auto events = ParseEnrollmentCalendar(kValid, kNow);
  ASSERT_TRUE(events.ok()) << events.error().Message();
  ASSERT_EQ(events->size(), 1u);
  const Event& e = (*events)[0];
  EXPECT_EQ(e.uid, "lv-4242-20260203T080000Z@" + kDomain);
  EXPECT_EQ(e.start, At("2026-02-03T08:00:00Z"));
  EXPECT_EQ(e.summary, "Anmeldestart LV 4242 · Kurs");
  EXPECT_EQ(e.description, "Haupt-LV: 4242 · Kurs\nZeile zwei");
  EXPECT_EQ(e.reminders, (std::vector<int>{1440, 15}));
  // With no alarms this field is empty (see the first event in EventCountAndUIDs); here it holds
  // 1440.
  EXPECT_EQ(e.reminder, 1440);
  EXPECT_EQ(e.ics, kValid);  // a one-event calendar is its own single event
}

// One-line changes of a valid text, each accepted or refused at the given moment.
TEST(EnrollmentCalendarTest, Mutations) {
  const std::string opening = "DTSTART:20260203T080000Z";
  const WallTime start = At("2026-02-03T08:00:00Z");
  // Used for the opening-time boundaries so that no alarm timing affects the result.
  const std::string no_alarms =
      Calendar({EventLines("4242", "20260203T080000Z", "20260201T100000Z", "Anmeldestart LV 4242 · Kurs")});
  struct Case {
    std::string name;
    std::string text;
    WallTime now;
    bool ok;
  };
  // The line length excludes CR LF. "SUMMARY:" is 8 bytes, so 67 x's make a 75-byte line, which is
  // accepted, and 68 make 76, which is refused.
  const std::string summary = "SUMMARY:Anmeldestart LV 4242 · Kurs\r\n";
  // Boundaries shown: the opening must be strictly after now, DTSTAMP at most 60 s after now, and
  // every alarm moment after now. At start−16 min the 15-minute alarm fires at start−15 min, so
  // that case is accepted. A continuation line starts with a space, but the first line cannot be
  // folded.
  const std::vector<Case> cases = {
      {"valid", kValid, kNow, true},
      {"without final CR LF", kValid.substr(0, kValid.size() - 2), kNow, false},
      {"only LF at the end", kValid.substr(0, kValid.size() - 2) + "\n", kNow, false},
      {"76-byte line", Replace(kValid, summary, "SUMMARY:" + std::string(68, 'x') + "\r\n"), kNow, false},
      {"75-byte line", Replace(kValid, summary, "SUMMARY:" + std::string(67, 'x') + "\r\n"), kNow, true},
      {"tab in the description", Replace(kValid, "Zeile zwei", "Zeile\tzwei"), kNow, false},
      {"lone LF", Replace(kValid, "TRANSP:TRANSPARENT\r\n", "TRANSP:TRANSPARENT\n"), kNow, false},
      {"DEL character", Replace(kValid, "Zeile zwei", "Zeile\x7Fzwei"), kNow, false},
      {"invalid UTF-8", Replace(kValid, "Zeile zwei", "Zeile \xC3zwei"), kNow, false},
      {"empty line", Replace(kValid, "TRANSP:TRANSPARENT\r\n", "TRANSP:TRANSPARENT\r\n\r\n"), kNow, false},
      {"first line folded", " " + kValid, kNow, false},
      {"other header", Replace(kValid, "VERSION:2.0", "VERSION:2.1"), kNow, false},
      {"folded header line", Replace(kValid, "CALSCALE:GREGORIAN", "CALSCALE:GREG\r\n ORIAN"), kNow, true},
      {"opening exactly now", no_alarms, start, false},
      {"opening one second ahead", no_alarms, start - seconds(1), true},
      {"stamp 61 s ahead", Replace(kValid, "DTSTAMP:20260201T100000Z", "DTSTAMP:20260201T100101Z"), kNow, false},
      {"stamp 60 s ahead", Replace(kValid, "DTSTAMP:20260201T100000Z", "DTSTAMP:20260201T100100Z"), kNow, true},
      {"one-day alarm under a day ahead", kValid, start - hours(23), false},
      {"fifteen-minute alarm 16 minutes ahead", Replace(kValid, "-PT1440M", "-PT5M"), start - minutes(16), true},
      {"ten-minute alarm", Replace(kValid, "-PT1440M", "-PT10M"), kNow, false},
      {"same alarm twice", Replace(kValid, "-PT1440M", "-PT15M"), kNow, false},
      {"alarm without ACTION", Replace(kValid, "ACTION:DISPLAY", "ACTION:AUDIO"), kNow, false},
      {"UID time differs", Replace(kValid, "lv-4242-20260203T080000Z", "lv-4242-20260203T090000Z"), kNow, false},
      {"UID of another domain", Replace(kValid, "@" + kDomain, "@example.org"), kNow, false},
      {"opening not a date",
       Replace(Replace(kValid, opening, "DTSTART:20260231T080000Z"), "lv-4242-20260203T080000Z",
               "lv-4242-20260231T080000Z"),
       kNow, false},
      {"bare comma in summary", Replace(kValid, "· Kurs\r\n", "· Kurs, Teil\r\n"), kNow, false},
      {"escaped comma in summary", Replace(kValid, "· Kurs\r\n", "· Kurs\\, Teil\r\n"), kNow, true},
      {"bare semicolon", Replace(kValid, "Zeile zwei", "Zeile; zwei"), kNow, false},
      {"unknown escape", Replace(kValid, "Zeile zwei", "Zeile \\t zwei"), kNow, false},
      {"backslash at the end", Replace(kValid, "Zeile zwei", "Zeile zwei\\"), kNow, false},
      {"empty summary", Replace(kValid, summary, "SUMMARY:\r\n"), kNow, false},
      {"no TRANSP", Replace(kValid, "TRANSP:TRANSPARENT", "TRANSP:OPAQUE"), kNow, false},
      {"missing END:VEVENT", Replace(kValid, "END:VEVENT\r\n", ""), kNow, false},
      {"folded description", Replace(kValid, "Zeile zwei", "Zeile\r\n  zw\r\n ei"), kNow, true},
  };
  // Every refusal carries the same kInvalidCalendar message, so callers cannot tell which rule
  // failed.
  for (const auto& c : cases) {
    Error e = ValidateEnrollmentCalendar(c.text, c.now);
    EXPECT_EQ(!e, c.ok) << c.name;
    if (e) {
      EXPECT_EQ(e.Message(), kInvalidCalendar) << c.name;
    }
  }
}

TEST(EnrollmentCalendarTest, ReadsBackEscapesAndFolds) {
  const std::string text =
      Replace(Replace(kValid, "· Kurs\r\n", "· Kurs\\, Teil\\; A\\\\B\\NC\r\n"), "Zeile zwei", "Zeile\r\n  zw\r\n ei");
  auto events = ParseEnrollmentCalendar(text, kNow);
  ASSERT_TRUE(events.ok());
  const Event& e = (*events)[0];
  EXPECT_EQ(e.summary, "Anmeldestart LV 4242 · Kurs, Teil; A\\B\nC");
  EXPECT_EQ(e.description, "Haupt-LV: 4242 · Kurs\nZeile zwei");
  // The single event keeps the lines as they stood.
  EXPECT_NE(e.ics.find("Zeile\r\n  zw\r\n ei"), std::string::npos);
}

TEST(EnrollmentCalendarTest, EventCountAndUIDs) {
  // to_string(10000 + i).substr(1) yields four digits "0000"…"0099". repeat_last makes the last
  // number "0000" again, which gives a duplicate UID because every start is the same.
  auto many = [](int n, bool repeat_last) {
    std::vector<std::vector<std::string>> events;
    for (int i = 0; i < n; ++i) {
      std::string number = std::to_string(10000 + (repeat_last && i == n - 1 ? 0 : i)).substr(1);
      events.push_back(EventLines(number, "20260203T080000Z", "20260201T100000Z", "S"));
    }
    return Calendar(events);
  };
  // 100 events are accepted, while 101 are refused, as are duplicate UIDs.
  EXPECT_FALSE(ValidateEnrollmentCalendar(many(100, false), kNow));
  EXPECT_TRUE(ValidateEnrollmentCalendar(many(101, false), kNow));
  EXPECT_TRUE(ValidateEnrollmentCalendar(many(3, true), kNow));

  // Same course number with different starts gives distinct UIDs, so both events are accepted.
  const std::string two = Calendar({EventLines("1111", "20260203T080000Z", "20260201T100000Z", "A"),
                                    EventLines("1111", "20260204T080000Z", "20260201T100000Z", "B", {"-PT5M"})});
  auto events = ParseEnrollmentCalendar(two, kNow);
  ASSERT_TRUE(events.ok());
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[1].summary, "B");
  // Each event's ics is a one-event calendar with the shared header and that event's own lines.
  EXPECT_EQ((*events)[1].ics, Calendar({EventLines("1111", "20260204T080000Z", "20260201T100000Z", "B", {"-PT5M"})}));
  EXPECT_FALSE((*events)[0].reminder.has_value());

  // The size limit counts every byte: a long summary folded into many lines reaches it.
  auto sized = [](std::size_t n) {
    // The first physical line takes 75 bytes, then each 74-byte chunk gets a leading space. Every
    // physical line is therefore 75 bytes, and every fold adds 3 bytes.
    std::string line = "SUMMARY:" + std::string(n, 'x');
    std::string folded = line.substr(0, 75);
    for (std::size_t i = 75; i < line.size(); i += 74) folded += "\r\n " + line.substr(i, 74);
    return Replace(Calendar({EventLines("1111", "20260203T080000Z", "20260201T100000Z", "A")}), "SUMMARY:A\r\n",
                   folded + "\r\n");
  };
  // Binary search for the largest n whose text still fits. It keeps the invariant that sized(lo)
  // fits and sized(hi) does not, ending with hi = lo + 1.
  std::size_t lo = kMaxCalendarBytes - 30000, hi = kMaxCalendarBytes;  // sized(lo) fits, sized(hi) does not
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    (sized(mid).size() <= kMaxCalendarBytes ? lo : hi) = mid;
  }
  // Acceptance at exactly the fitting size and refusal one step above shows the limit is inclusive
  // and counts fold bytes.
  EXPECT_FALSE(ValidateEnrollmentCalendar(sized(lo), kNow));
  EXPECT_TRUE(ValidateEnrollmentCalendar(sized(hi), kNow));
}

Plan MakePlan(const std::string& number, const std::string& title, WallTime opens, std::vector<int> alarms = {}) {
  Plan p;
  // The semester is fixed and appears as "(2026S)" after the title in the description.
  p.course = {number, title, "2026S"};
  p.opens = opens;
  p.alarms = std::move(alarms);
  return p;
}

// Builder output passes the validator and reads back as the titles were meant.
TEST(EnrollmentCalendarTest, BuilderRoundTrip) {
  const WallTime opens = At("2026-02-03T08:00:00Z");
  // "SUMMARY:Anmeldestart LV 1234 · " is 32 bytes: 41 more put the 4-byte character at bytes 74-77.
  const std::string across = std::string(41, 'x') + "\xF0\x9F\x98\x80" + "tail";
  struct Case {
    std::string title;
    std::string read_back;
  };
  const std::vector<Case> cases = {
      {"Kurs, Teil; A\\B", "Kurs, Teil; A\\B"},
      {"Zeile\r\nzwei\rdrei\nvier", "Zeile\nzwei\ndrei\nvier"},
      {"Tab\there", "Tab here"},
      {"Mitte · Punkt", "Mitte · Punkt"},
      {across, across},
  };
  for (const auto& c : cases) {
    auto built = BuildEnrollmentCalendar({MakePlan("1234", c.title, opens, {15})}, kNow, Language::kGerman);
    ASSERT_TRUE(built.ok()) << built.error().Message();
    EXPECT_FALSE(ValidateEnrollmentCalendar(built->text, kNow));
    auto events = ParseEnrollmentCalendar(built->text, kNow);
    ASSERT_TRUE(events.ok());
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].summary, "Anmeldestart LV 1234 · " + c.read_back);
    const std::string first_line = "Haupt-LV: 1234 · " + c.read_back + " (2026S)\nTavolenda";
    EXPECT_EQ((*events)[0].description.substr(0, first_line.size()), first_line);
    EXPECT_EQ(built->events[0].uid, (*events)[0].uid);
    // No physical line exceeds 75 bytes or starts inside a UTF-8 sequence.
    std::size_t pos = 0;
    // Splits on CR LF and steps past it; this relies on the text ending in CR LF.
    while (pos < built->text.size()) {
      const std::size_t end = built->text.find("\r\n", pos);
      const std::string line = built->text.substr(pos, end - pos);
      EXPECT_LE(line.size(), 75u);
      // A continuation line's content begins after its leading space. That byte must not match
      // 10xxxxxx, the UTF-8 continuation pattern.
      const std::size_t first = line[0] == ' ' ? 1 : 0;
      if (first < line.size()) {
        EXPECT_NE(static_cast<unsigned char>(line[first]) & 0xC0, 0x80) << line;
      }
      pos = end + 2;
    }
  }
  // The prefix is 32 bytes plus 41 x's, making 73 bytes. The 4-byte character would end at byte
  // 77, past 75, so the fold moves the whole character to the next line.
  auto split = BuildEnrollmentCalendar({MakePlan("1234", across, opens)}, kNow, Language::kGerman);
  ASSERT_TRUE(split.ok());
  EXPECT_NE(split->text.find("SUMMARY:Anmeldestart LV 1234 · " + std::string(41, 'x') + "\r\n \xF0\x9F\x98\x80tail"),
            std::string::npos);
}

TEST(EnrollmentCalendarTest, BuilderContent) {
  // Opening 30 minutes after now: the 1440- and 60-minute alarms would fall before now and are
  // dropped, leaving {15, 5} in the given order.
  Plan p = MakePlan("4242", "Mikroökonomie", At("2026-02-01T10:30:00Z"), {1440, 15, 60, 5});
  // An empty semester gives a backup line without parentheses.
  p.backup = Course{"4343", "Makro", ""};
  // 700 ms past now still stamps 10:00:00, because fractions are dropped as in FormatBasicUTC.
  auto de = BuildEnrollmentCalendar({p}, kNow + std::chrono::milliseconds(700), Language::kGerman);
  ASSERT_TRUE(de.ok()) << de.error().Message();
  EXPECT_EQ(de->file_name, "tavolenda-lv-4242-20260201T103000Z.ics");
  const Event& e = de->events[0];
  EXPECT_EQ(e.summary, "Anmeldestart LV 4242 · Mikroökonomie");
  EXPECT_EQ(e.description,
            "Haupt-LV: 4242 · Mikroökonomie (2026S)\nErsatz-LV: 4343 · Makro\n"
            "Tavolenda öffnen und die LV-Anmeldung vorbereiten.\n"
            "Dieser Kalendereintrag startet keine Anmeldung. Erinnerungen werden von deiner Kalender-App gesteuert.");
  EXPECT_EQ(e.reminders, (std::vector<int>{15, 5}));  // one day and one hour before lie in the past
  EXPECT_NE(de->text.find("DTSTAMP:20260201T100000Z\r\n"), std::string::npos);

  p.alarms = {};
  auto en = BuildEnrollmentCalendar({p, MakePlan("4242", "Zweiter Termin", At("2026-02-05T10:30:00Z"))}, kNow,
                                    Language::kEnglish);
  ASSERT_TRUE(en.ok()) << en.error().Message();
  EXPECT_EQ(en->file_name, "tavolenda-lvs-20260201T100000Z.ics");
  ASSERT_EQ(en->events.size(), 2u);
  EXPECT_EQ(en->events[0].summary, "Enrollment opens: 4242 · Mikroökonomie");
  EXPECT_EQ(en->events[0].description,
            "Main course: 4242 · Mikroökonomie (2026S)\nBackup course: 4343 · Makro\n"
            "Open Tavolenda and prepare your course enrollment.\n"
            "This calendar entry does not start an enrollment. Your calendar app controls reminders.");
  EXPECT_TRUE(en->events[1].reminders.empty());
  EXPECT_TRUE(IsSuggestedFileName(de->file_name));
  EXPECT_TRUE(IsSuggestedFileName(en->file_name));
}

TEST(EnrollmentCalendarTest, BuilderRefusals) {
  const WallTime opens = At("2026-02-03T08:00:00Z");
  // The changed plan is placed second behind a valid one, so every message names plans[1].
  auto with = [&](const std::function<void(Plan&)>& change) {
    Plan p = MakePlan("1234", "Kurs", opens, {15});
    change(p);
    return std::vector<Plan>{MakePlan("9999", "Erste", opens), p};
  };
  std::vector<Plan> hundred_one;
  // Openings one second apart keep the 101 UIDs distinct, so only the count limit applies.
  for (int i = 0; i < 101; ++i) hundred_one.push_back(MakePlan("1234", "K", opens + seconds(i)));
  std::vector<Plan> huge;
  // 100 × 5400 = 540000 semester bytes already exceed the 524288-byte limit.
  for (int i = 0; i < 100; ++i) {
    huge.push_back(MakePlan("1234", "K", opens + seconds(i)));
    huge.back().course.semester = std::string(5400, 's');
  }
  struct Case {
    std::string name;
    std::vector<Plan> plans;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"none", {}, "no plans"},
      {"101 plans", hundred_one, "more than 100 plans"},
      {"three digits", with([](Plan& p) { p.course.number = "123"; }), "plans[1]: number must be four digits"},
      {"letter", with([](Plan& p) { p.course.number = "12a4"; }), "plans[1]: number must be four digits"},
      {"empty title", with([](Plan& p) { p.course.title = ""; }), "plans[1]: title is empty"},
      {"not UTF-8", with([](Plan& p) { p.course.title = std::string(501 * 2, '\xC3'); }),
       "plans[1]: title is not UTF-8 text"},
      {"long title", with([](Plan& p) {
         // 501 × "ö" is 1002 bytes, but the limit counts characters: 501 exceeds 500.
         p.course.title.clear();
         for (int i = 0; i < 501; ++i) p.course.title += "ö";
       }),
       "plans[1]: title is longer than 500 characters"},
      {"control character", with([](Plan& p) { p.course.title = "a\x01z"; }),
       "plans[1]: title contains a control character"},
      {"C1 control", with([](Plan& p) { p.course.title = "a\xC2\x85z"; }),
       "plans[1]: title contains a control character"},
      {"backup number", with([](Plan& p) {
         p.backup = Course{"12", "B", ""};
       }),
       "plans[1].backup: number must be four digits"},
      {"opening now", with([&](Plan& p) { p.opens = kNow; }), "plans[1]: opening is not after now"},
      {"fraction", with([&](Plan& p) { p.opens = opens + std::chrono::milliseconds(5); }),
       "plans[1]: opening must be a whole second"},
      {"ten minutes", with([](Plan& p) { p.alarms = {10}; }),
       "plans[1]: alarm 10 is not one of 5, 15, 60, 1440 minutes"},
      {"alarm twice", with([](Plan& p) {
         p.alarms = {60, 15, 60};
       }),
       "plans[1]: alarm 60 repeated"},
      {"same UID", with([](Plan& p) { p.course.number = "9999"; }),
       "plans[1]: repeated UID lv-9999-20260203T080000Z@" + kDomain},
      {"too large", huge, "calendar text is larger than 524288 bytes"},
  };
  for (const auto& c : cases) {
    auto built = BuildEnrollmentCalendar(c.plans, kNow, Language::kGerman);
    ASSERT_FALSE(built.ok()) << c.name;
    EXPECT_EQ(built.error().Message(), c.error) << c.name;
  }
  // 500 characters and 100 plans are fine.
  std::vector<Plan> hundred(hundred_one.begin(), hundred_one.end() - 1);
  hundred[0].course.title = std::string(500, 'k');
  EXPECT_TRUE(BuildEnrollmentCalendar(hundred, kNow, Language::kEnglish).ok());
}

TEST(EnrollmentCalendarTest, IdentityAndDigest) {
  Event e;
  e.uid = "lv-4242-20260203T080000Z@" + kDomain;
  e.summary = "Kurs <&> \"x\"";
  e.description = "a\nb/ü";
  e.start = At("2026-02-03T08:00:00Z");
  // EventID is the SHA-256 hex of a fixed prefix plus the UID.
  EXPECT_EQ(EventID(e.uid), crypto::Sha256Hex("tavolenda-calendar-1:" + e.uid));
  // The digest hashes JSON with a fixed key order and Version 2. Empty reminders encode as null
  // and non-empty ones as an array. Quotes and newlines are escaped, while <&>, / and ü stay
  // literal.
  EXPECT_EQ(EventDigest(e), crypto::Sha256Hex(R"({"Version":2,"UID":")" + e.uid +
                                              R"(","Summary":"Kurs <&> \"x\"","Description":"a\nb/ü",)"
                                              R"("Start":"2026-02-03T08:00:00Z","Reminders":null})"));
  e.reminders = {15, 5};
  EXPECT_EQ(EventDigest(e), crypto::Sha256Hex(R"({"Version":2,"UID":")" + e.uid +
                                              R"(","Summary":"Kurs <&> \"x\"","Description":"a\nb/ü",)"
                                              R"("Start":"2026-02-03T08:00:00Z","Reminders":[15,5]})"));
}

TEST(EnrollmentCalendarTest, Times) {
  // The .9 fraction is truncated, not rounded up to 08:00:01.
  EXPECT_EQ(FormatBasicUTC(At("2026-02-03T08:00:00.9Z")), "20260203T080000Z");
  EXPECT_EQ(ParseBasicUTC("20260203T080000Z"), At("2026-02-03T08:00:00Z"));
  // Refused forms: missing Z, lowercase t, misplaced T, month 13, hour 24 with minute 60, and a
  // leading sign.
  for (const char* bad : {"20260203T080000", "20260203t080000Z", "2026020T0800000Z", "20261303T080000Z",
                          "20260203T246000Z", "+0260203T080000Z"}) {
    EXPECT_FALSE(ParseBasicUTC(bad).has_value()) << bad;
  }
  // Suggested names need a four-digit number and no path component.
  EXPECT_FALSE(IsSuggestedFileName("tavolenda-lv-123-20260203T080000Z.ics"));
  EXPECT_FALSE(IsSuggestedFileName("../tavolenda-lvs-20260203T080000Z.ics"));
}

}  // namespace
}  // namespace tav::calendaraccount
