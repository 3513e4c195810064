/*
 * Tests the Europe/Vienna zone and the RFC 3339 readers and writers against fixed instants. The
 * cases cover spring gaps, autumn repeats, recurring rules far in the future, instants before 1970
 * and in local mean time, period bounds, and rejected inputs. The helpers Utc and Vienna record a
 * failed parse or load as a test failure, so a bad fixture shows its own message.
 */
#include "base/timeutil/timeutil.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tav::timeutil {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Parses a UTC or offset text into an instant. On failure it marks the test failed and returns the
// epoch, so later checks fail with readable values instead of stopping the test.
WallTime Utc(std::string_view text) {
  Result<WallTime> t = ParseRFC3339(text);
  EXPECT_TRUE(t.ok()) << text << ": " << t.error().Message();
  return t.ok() ? *t : WallTime{};
}

// Loads the zone for each test; a load error is recorded as a test failure before value() is
// taken.
Zone Vienna() {
  Result<Zone> z = LoadVienna();
  EXPECT_TRUE(z.ok()) << z.error().Message();
  return std::move(z).value();
}

// ---- Vienna ---------------------------------------------------------------------------------

TEST(ViennaTest, LoadsFromEmbeddedData) {
  Zone z = Vienna();
  EXPECT_EQ(z.Name(), "Europe/Vienna");
  // The +embedded suffix shows that the data came from the executable rather than from zone files.
  EXPECT_TRUE(z.Version().ends_with("+embedded")) << z.Version();
  // Later loads are the same zone.
  Result<Zone> again = LoadVienna();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->Version(), z.Version());
}

TEST(ViennaTest, UnavailableMessageWrapsCause) {
  Error cause = Error::New("zone data missing");
  Error e = ViennaUnavailable(cause);
  EXPECT_EQ(e.Message(), "embedded Europe/Vienna timezone unavailable: zone data missing");
  // The wrapper still matches cause through Is, not only through its text.
  EXPECT_TRUE(e.Is(cause));
}

TEST(ViennaTest, SpringGapDoesNotExist) {
  // On this day Vienna moves from +01:00 to +02:00 at 01:00Z, so the wall reading 02:30 never
  // occurs.
  Result<CivilLookup> r = Vienna().FromCivil({2025, 3, 30, 2, 30, 0});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->kind, CivilKind::kSkipped);
  // Read as +01:00, 02:30 gives 01:30Z, after the jump; read as +02:00 it gives 00:30Z, before the
  // jump. This matches second < transition <= first.
  EXPECT_EQ(FormatRFC3339(r->transition), "2025-03-30T01:00:00Z");
  EXPECT_EQ(FormatRFC3339(r->first), "2025-03-30T01:30:00Z");   // read with +01:00
  EXPECT_EQ(FormatRFC3339(r->second), "2025-03-30T00:30:00Z");  // read with +02:00
  // No instant shows 02:30 on the wall: both readings land outside the gap.
  for (WallTime t : {r->first, r->second}) {
    // At maps first to 03:30 and second to 01:30, so neither shows 02:30.
    CivilTime c = Vienna().At(t).civil;
    EXPECT_FALSE(c.hour == 2 && c.minute == 30) << FormatRFC3339(t);
  }
}

TEST(ViennaTest, AutumnRepeatExistsTwice) {
  Zone z = Vienna();
  Result<CivilLookup> r = z.FromCivil({2025, 10, 26, 2, 30, 0});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->kind, CivilKind::kRepeated);
  // The two occurrences are 00:30Z, read at +02:00, and 01:30Z, read at +01:00.
  EXPECT_EQ(r->second - r->first, hours(1));
  // The offset changes at 01:00Z, between the two occurrences, so first < transition <= second
  // holds.
  EXPECT_EQ(FormatRFC3339(r->transition), "2025-10-26T01:00:00Z");
  ZonedTime a = z.At(r->first);
  ZonedTime b = z.At(r->second);
  EXPECT_EQ(a.civil, (CivilTime{2025, 10, 26, 2, 30, 0}));
  EXPECT_EQ(b.civil, (CivilTime{2025, 10, 26, 2, 30, 0}));
  // The two readings share the same wall time and differ only in offset, which is what lets the
  // texts below tell them apart.
  EXPECT_EQ(a.offset, hours(2));
  EXPECT_EQ(b.offset, hours(1));
  EXPECT_EQ(FormatRFC3339(r->first, a.offset), "2025-10-26T02:30:00+02:00");
  EXPECT_EQ(FormatRFC3339(r->second, b.offset), "2025-10-26T02:30:00+01:00");
}

TEST(ViennaTest, WallReadingsAroundTheYear) {
  struct Case {
    CivilTime civil;
    CivilKind kind;
    const char* utc;  // `first`
    int offset_h;     // offset at `first` (in a gap: the summer offset, `first` lies after the jump)
    const char* abbr;
  };
  // Each row traces one wall reading. For example, 12:00 in January at +01:00 is 11:00Z. 01:59:59
  // on 26 October is still summer time, so subtracting two hours lands on the previous day at
  // 23:59:59Z.
  const std::vector<Case> cases = {
      {{2025, 1, 15, 12, 0, 0}, CivilKind::kUnique, "2025-01-15T11:00:00Z", 1, "CET"},
      {{2025, 7, 1, 12, 0, 0}, CivilKind::kUnique, "2025-07-01T10:00:00Z", 2, "CEST"},
      {{2025, 3, 30, 1, 59, 59}, CivilKind::kUnique, "2025-03-30T00:59:59Z", 1, "CET"},
      {{2025, 3, 30, 3, 0, 0}, CivilKind::kUnique, "2025-03-30T01:00:00Z", 2, "CEST"},
      {{2025, 10, 26, 1, 59, 59}, CivilKind::kUnique, "2025-10-25T23:59:59Z", 2, "CEST"},
      {{2025, 10, 26, 3, 0, 0}, CivilKind::kUnique, "2025-10-26T02:00:00Z", 1, "CET"},
      {{2024, 2, 29, 9, 0, 0}, CivilKind::kUnique, "2024-02-29T08:00:00Z", 1, "CET"},
      {{2026, 3, 29, 2, 0, 0}, CivilKind::kSkipped, "2026-03-29T01:00:00Z", 2, "CEST"},
      {{2026, 10, 25, 2, 0, 0}, CivilKind::kRepeated, "2026-10-25T00:00:00Z", 2, "CEST"},
      // Beyond the explicit transitions of the data: the zone's recurring rule.
      {{2040, 3, 25, 2, 30, 0}, CivilKind::kSkipped, "2040-03-25T01:30:00Z", 2, "CEST"},
      {{2099, 10, 25, 2, 30, 0}, CivilKind::kRepeated, "2099-10-25T00:30:00Z", 2, "CEST"},
      {{2099, 7, 1, 12, 0, 0}, CivilKind::kUnique, "2099-07-01T10:00:00Z", 2, "CEST"},
  };
  Zone z = Vienna();
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.civil.year << "-" << c.civil.month << "-" << c.civil.day << " " << c.civil.hour
                                    << ":" << c.civil.minute);
    Result<CivilLookup> r = z.FromCivil(c.civil);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // For a skipped reading, first lies at or after the jump, so At(first) reports the summer
    // offset. For 2026-03-29 02:00, reading with +01:00 gives 01:00Z, which is exactly the
    // transition.
    EXPECT_EQ(r->kind, c.kind);
    EXPECT_EQ(FormatRFC3339(r->first), c.utc);
    ZonedTime at = z.At(r->first);
    EXPECT_EQ(at.offset, hours(c.offset_h));
    EXPECT_EQ(at.abbreviation, c.abbr);
    // The cases treat a two-hour offset as summer time and a one-hour offset as standard time.
    EXPECT_EQ(at.is_dst, c.offset_h == 2);
    // Only unique readings must round-trip through At and give one instant; gaps and repeats are
    // checked by kind and first alone.
    if (c.kind == CivilKind::kUnique) {
      EXPECT_EQ(at.civil, c.civil);
      EXPECT_EQ(r->first, r->second);
    }
  }
}

TEST(ViennaTest, InstantToWallReading) {
  Zone z = Vienna();
  // A quarter second before the jump is still winter time and keeps its fraction in subsecond. The
  // next whole second reads 03:00 at +02:00.
  ZonedTime before = z.At(Utc("2025-03-30T00:59:59.25Z"));
  EXPECT_EQ(before.civil, (CivilTime{2025, 3, 30, 1, 59, 59}));
  EXPECT_EQ(before.subsecond, nanoseconds(250'000'000));
  EXPECT_EQ(before.offset, hours(1));
  ZonedTime after = z.At(Utc("2025-03-30T01:00:00Z"));
  EXPECT_EQ(after.civil, (CivilTime{2025, 3, 30, 3, 0, 0}));
  EXPECT_EQ(after.offset, hours(2));
  // Before 1970, below the whole second.
  ZonedTime old = z.At(Utc("1969-12-31T22:59:59.5Z"));
  // 22:59:59.5Z plus one hour reads 23:59:59, and the half second goes to subsecond, even though
  // the instant lies before the epoch.
  EXPECT_EQ(old.civil, (CivilTime{1969, 12, 31, 23, 59, 59}));
  EXPECT_EQ(old.subsecond, nanoseconds(500'000'000));
  // Local mean time before 1893: offset with seconds, shown as hours and minutes.
  ZonedTime lmt = z.At(Utc("1890-06-01T12:00:00Z"));
  // 3921 s is 1 h 5 min 21 s, so 12:00:00Z reads 13:05:21 locally. The written offset drops the 21
  // s and shows +01:05.
  EXPECT_EQ(lmt.offset, seconds(3921));
  EXPECT_EQ(FormatRFC3339(Utc("1890-06-01T12:00:00Z"), lmt.offset), "1890-06-01T13:05:21+01:05");
}

TEST(ViennaTest, PeriodBounds) {
  Zone z = Vienna();
  ZonePeriod summer = z.PeriodAt(Utc("2025-07-01T10:00:00Z"));
  ASSERT_TRUE(summer.start && summer.end);
  // The summer period runs from the spring jump to the autumn change, and both fall at 01:00Z.
  EXPECT_EQ(FormatRFC3339(*summer.start), "2025-03-30T01:00:00Z");
  EXPECT_EQ(FormatRFC3339(*summer.end), "2025-10-26T01:00:00Z");
  EXPECT_EQ(summer.offset, hours(2));
  // The start is inclusive, the end exclusive.
  ZonePeriod at_start = z.PeriodAt(Utc("2025-03-30T01:00:00Z"));
  ASSERT_TRUE(at_start.start);
  EXPECT_EQ(*at_start.start, *summer.start);
  // One nanosecond before the summer start still lies in the winter period. That period's end
  // equals the summer start, which shows that the end is exclusive.
  ZonePeriod just_before = z.PeriodAt(Utc("2025-03-30T00:59:59.999999999Z"));
  ASSERT_TRUE(just_before.end);
  EXPECT_EQ(*just_before.end, *summer.start);
  EXPECT_EQ(just_before.offset, hours(1));
}

TEST(ViennaTest, RejectsImpossibleWallReadings) {
  struct Case {
    CivilTime civil;
    const char* message;
  };
  // Each field is checked against its own range, with the lengths of February and April taken from
  // the calendar. The year 2300 is outside what FromCivil accepts and gets the generic reason.
  const std::vector<Case> cases = {
      {{2025, 13, 1, 0, 0, 0}, "invalid civil time 2025-13-01 00:00:00: month out of range"},
      {{2025, 0, 1, 0, 0, 0}, "invalid civil time 2025-00-01 00:00:00: month out of range"},
      {{2025, 2, 29, 0, 0, 0}, "invalid civil time 2025-02-29 00:00:00: day out of range"},
      {{2025, 4, 31, 0, 0, 0}, "invalid civil time 2025-04-31 00:00:00: day out of range"},
      {{2025, 1, 1, 24, 0, 0}, "invalid civil time 2025-01-01 24:00:00: hour out of range"},
      {{2025, 1, 1, 0, 60, 0}, "invalid civil time 2025-01-01 00:60:00: minute out of range"},
      {{2025, 1, 1, 0, 0, 60}, "invalid civil time 2025-01-01 00:00:60: second out of range"},
      {{2300, 1, 1, 0, 0, 0}, "invalid civil time 2300-01-01 00:00:00: out of range"},
  };
  Zone z = Vienna();
  for (const Case& c : cases) {
    Result<CivilLookup> r = z.FromCivil(c.civil);
    // ASSERT stops the loop at the first reading that is accepted, and the expected message names
    // the case.
    ASSERT_FALSE(r.ok()) << c.message;
    EXPECT_EQ(r.error().Message(), c.message);
  }
}

// ---- RFC 3339 -------------------------------------------------------------------------------

TEST(RFC3339Test, Formats) {
  const WallTime epoch{};
  struct Case {
    WallTime t;
    seconds offset;
    const char* nano;
    const char* whole;
  };
  // Each case checks the fraction writer and the whole-second writer together. For example, epoch
  // minus half a second writes 23:59:59.5 with its fraction, and truncation keeps 23:59:59 rather
  // than rounding toward the epoch.
  const std::vector<Case> cases = {
      {epoch, seconds(0), "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {epoch + nanoseconds(500'000'000), seconds(0), "1970-01-01T00:00:00.5Z", "1970-01-01T00:00:00Z"},
      {epoch + nanoseconds(1), seconds(0), "1970-01-01T00:00:00.000000001Z", "1970-01-01T00:00:00Z"},
      {epoch + nanoseconds(123'456'780), seconds(0), "1970-01-01T00:00:00.12345678Z", "1970-01-01T00:00:00Z"},
      {epoch - nanoseconds(500'000'000), seconds(0), "1969-12-31T23:59:59.5Z", "1969-12-31T23:59:59Z"},
      {epoch + nanoseconds(999'999'999), hours(2), "1970-01-01T02:00:00.999999999+02:00", "1970-01-01T02:00:00+02:00"},
      {epoch, -(hours(3) + minutes(30)), "1969-12-31T20:30:00-03:30", "1969-12-31T20:30:00-03:30"},
      {epoch, -hours(12), "1969-12-31T12:00:00-12:00", "1969-12-31T12:00:00-12:00"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t, c.offset), c.nano);
    EXPECT_EQ(FormatRFC3339(c.t, c.offset), c.whole);
    // The overloads without an offset are compared only for zero offsets, where they must agree
    // with the offset forms that write Z.
    if (c.offset == seconds(0)) {
      EXPECT_EQ(FormatRFC3339Nano(c.t), c.nano);
      EXPECT_EQ(FormatRFC3339(c.t), c.whole);
    }
  }
}

TEST(RFC3339Test, RoundTripsEveryFractionWidth) {
  const std::string digits = "123456789";
  // Every offset sign and every fraction width from none to nine digits must come back byte for
  // byte. For example, .1234 stays .1234, because only trailing zeros are dropped.
  for (const char* zone : {"Z", "+02:00", "-03:30", "+14:00", "-12:00"}) {
    for (size_t n = 0; n <= 9; ++n) {
      std::string text = "2025-10-26T02:30:45";
      if (n > 0) text += "." + digits.substr(0, n);
      text += zone;
      Result<ParsedTime> p = ParseRFC3339WithOffset(text);
      ASSERT_TRUE(p.ok()) << text << ": " << p.error().Message();
      EXPECT_EQ(FormatRFC3339Nano(p->time, p->offset), text);
      // The instant itself, seen in UTC, keeps every digit.
      Result<WallTime> again = ParseRFC3339(FormatRFC3339Nano(p->time));
      ASSERT_TRUE(again.ok());
      EXPECT_EQ(*again, p->time);
    }
  }
}

TEST(RFC3339Test, ParsesValues) {
  // The offset is subtracted to reach UTC: 02:30 at +02:00 is 00:30Z, and 00:30 at -05:45 is
  // 06:15Z.
  EXPECT_EQ(Utc("2025-10-26T02:30:00+02:00"), Utc("2025-10-26T00:30:00Z"));
  EXPECT_EQ(Utc("2025-10-26T00:30:00-05:45"), Utc("2025-10-26T06:15:00Z"));
  EXPECT_EQ(Utc("1970-01-01T00:00:00Z"), WallTime{});
  EXPECT_EQ(Utc("1969-12-31T23:59:59.75Z"), WallTime{} - nanoseconds(250'000'000));
  // 2024-02-29 is 19782 days after the epoch, and 19782 × 86400 = 1709164800, which checks the
  // leap days counted before it.
  EXPECT_EQ(Utc("2024-02-29T00:00:00Z").time_since_epoch(), seconds(1709164800));
  // Trailing zeros are read and then dropped when written.
  EXPECT_EQ(FormatRFC3339Nano(Utc("2025-01-01T00:00:00.120Z")), "2025-01-01T00:00:00.12Z");
  EXPECT_EQ(FormatRFC3339Nano(Utc("2025-01-01T00:00:00.000000000Z")), "2025-01-01T00:00:00Z");
  // "+00:00" and "-00:00" are UTC.
  for (const char* text : {"2025-01-01T00:00:00+00:00", "2025-01-01T00:00:00-00:00"}) {
    // Both zero offsets parse to 0 and are written back as Z, so the sign of a zero offset is not
    // kept.
    Result<ParsedTime> p = ParseRFC3339WithOffset(text);
    ASSERT_TRUE(p.ok()) << text;
    EXPECT_EQ(p->offset, seconds(0));
    EXPECT_EQ(FormatRFC3339(p->time, p->offset), "2025-01-01T00:00:00Z");
  }
}

TEST(RFC3339Test, RejectsInvalidTexts) {
  // Errors name the first byte where the expected form breaks, or the field whose value is out of
  // range. For example, "+0200" fails at byte 22, where the colon should follow the offset hour.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "want four-digit year at byte 0"},
      {"2025-10-26", "want \"T\" at byte 10"},
      {"2025-10-26 02:30:00Z", "want \"T\" at byte 10"},
      {"2025-10-26t02:30:00Z", "want \"T\" at byte 10"},
      {"2025-10-26T02:30Z", "want \":\" at byte 16"},
      {"2025-10-26T02:30:00", "want \"Z\" or a \"+hh:mm\"/\"-hh:mm\" offset at byte 19"},
      {"2025-10-26T02:30:00z", "want \"Z\" or a \"+hh:mm\"/\"-hh:mm\" offset at byte 19"},
      {"2025-1-26T02:30:00Z", "want two-digit month at byte 5"},
      {"+2025-10-26T02:30:00Z", "want four-digit year at byte 0"},
      {"12025-10-26T02:30:00Z", "want \"-\" at byte 4"},
      {"2025-10-26T2:30:00Z", "want two-digit hour at byte 11"},
      {"2025-10-26T02:30:00.Z", "want fraction digits at byte 20"},
      {"2025-10-26T02:30:00,5Z", "want \"Z\" or a \"+hh:mm\"/\"-hh:mm\" offset at byte 19"},
      {"2025-10-26T02:30:00.1234567890Z", "more than nine fraction digits"},
      {"2025-10-26T02:30:00+0200", "want \":\" at byte 22"},
      {"2025-10-26T02:30:00+02", "want \":\" at byte 22"},
      {"2025-10-26T02:30:00+2:00", "want two-digit offset hour at byte 20"},
      {"2025-10-26T02:30:00+24:00", "offset hour out of range"},
      {"2025-10-26T02:30:00+02:60", "offset minute out of range"},
      {"2025-10-26T02:30:00Z ", "unexpected text after the time at byte 20"},
      {"2025-10-26T02:30:00ZZ", "unexpected text after the time at byte 20"},
      {"2025-13-01T00:00:00Z", "month out of range"},
      {"2025-00-01T00:00:00Z", "month out of range"},
      {"2025-02-29T00:00:00Z", "day out of range"},
      {"2025-04-31T00:00:00Z", "day out of range"},
      {"2025-04-00T00:00:00Z", "day out of range"},
      {"2025-10-26T24:00:00Z", "hour out of range"},
      {"2025-10-26T23:60:00Z", "minute out of range"},
      {"2025-12-31T23:59:60Z", "second out of range"},
      {"2300-01-01T00:00:00Z", "time out of range"},
      {"1600-01-01T00:00:00Z", "time out of range"},
  };
  for (const auto& [text, reason] : cases) {
    Result<ParsedTime> p = ParseRFC3339WithOffset(text);
    ASSERT_FALSE(p.ok()) << text;
    // Each message is the quoted input followed by the reason, and ParseRFC3339 must reject the
    // same texts.
    EXPECT_EQ(p.error().Message(), "invalid RFC 3339 time " + Quote(text) + ": " + reason);
    EXPECT_FALSE(ParseRFC3339(text).ok());
  }
}

}  // namespace
}  // namespace tav::timeutil
