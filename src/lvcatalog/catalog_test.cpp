/*
 * Tests ParsePage on small pages built by ListingPage, whose header row makes the fourth column
 * "ECTS". It also covers ToJSON's output and the text, cell and status helpers.
 */
#include <gtest/gtest.h>

#include "base/timeutil/timeutil.h"
#include "lvcatalog/lvcatalog.h"

namespace tav::lvcatalog {
namespace {

constexpr const char* kURL = "https://lpis.wu.example/kdcs/bach-s/1/DLVO?SPP=77";

WallTime At(const char* rfc3339) { return *timeutil::ParseRFC3339(rfc3339); }

std::string ListingPage(const std::string& heading, const std::string& rows) {
  return "<html><body>" + heading + "<table><tr><th>LV</th><th>Plätze</th><th>Zeitraum</th><th>ECTS</th></tr>" + rows +
         "</table></body></html>";
}

// 12 of 30 seats, a window split by <br>, and a bare 4 under the ECTS header.
const std::string kRow =
    "<tr><td>1234 WiSe 2025</td><td class='capacity'>12 / 30</td>"
    "<td>ab 01.09.2025 10:00<br>bis 15.09.2025 23:59</td><td>4</td></tr>";

TEST(CatalogTest, RowWithWindowSeatsAndStatusOverTime) {
  std::string page = ListingPage("<h3>VUE Grundlagen der Volkswirtschaft</h3>", kRow);
  struct Case {
    const char* now;
    const char* status;
  };
  // 07:59Z is 09:59 in Vienna, before the 10:00 opening, so the course is "upcoming". On 5
  // September it is inside the window with no status text, so it is "unknown". On 20 September it
  // is past the closing, so it is "closed".
  const Case cases[] = {
      {"2025-09-01T07:59:00Z", "upcoming"}, {"2025-09-05T10:00:00Z", "unknown"}, {"2025-09-20T10:00:00Z", "closed"}};
  for (const auto& c : cases) {
    auto courses = ParsePage(page, kURL, At(c.now));
    ASSERT_TRUE(courses.ok());
    ASSERT_EQ(courses->size(), 1u);
    const Course& got = courses->front();
    EXPECT_EQ(got.status, c.status) << c.now;
    EXPECT_EQ(got.number, "1234");
    EXPECT_EQ(got.semester, "WiSe 2025");
    EXPECT_EQ(got.type, "VUE");
    EXPECT_EQ(got.title, "Grundlagen der Volkswirtschaft");
    EXPECT_EQ(got.free_seats, 12);
    EXPECT_EQ(got.total_seats, 30);
    EXPECT_EQ(got.opens_at, "2025-09-01T10:00:00+02:00");
    EXPECT_EQ(got.closes_at, "2025-09-15T23:59:00+02:00");
    ASSERT_TRUE(got.ects.has_value());
    EXPECT_EQ(*got.ects, 4);
  }
  std::string open_page = ListingPage("",
                                      "<tr><td>1234 WiSe 2025</td><td>12 / 30</td><td>ab 01.09.2025 10:00 "
                                      "bis 15.09.2025 23:59 Anmeldung möglich</td></tr>");
  EXPECT_EQ(ParsePage(open_page, kURL, At("2025-09-05T10:00:00Z"))->front().status, "open");
  // With zero free seats, "Anmeldung möglich" gives "full".
  std::string full_page = ListingPage("", "<tr><td>1234</td><td>0 / 30</td><td>Anmeldung möglich</td></tr>");
  EXPECT_EQ(ParsePage(full_page, kURL, At("2025-09-05T10:00:00Z"))->front().status, "full");
}

TEST(CatalogTest, JsonKeyOrder) {
  auto courses = ParsePage(ListingPage("<h3>VUE Mikro</h3>", kRow), kURL, At("2025-08-01T00:00:00Z"));
  // Keys appear in insertion order, and the whole ECTS value is written as the integer 4.
  EXPECT_EQ(ToJSON(courses->front()).dump(),
            R"({"number":"1234","type":"VUE","title":"Mikro","semester":"WiSe 2025","status":"upcoming",)"
            R"("opens_at":"2025-09-01T10:00:00+02:00","closes_at":"2025-09-15T23:59:00+02:00","free_seats":12,)"
            R"("total_seats":30,"target_url":"https://lpis.wu.example/kdcs/bach-s/1/DLVO?SPP=77","ects":4})");
  Course bare;
  bare.number = "1";
  EXPECT_EQ(ToJSON(bare).count("ects"), 0u);
}

TEST(CatalogTest, RowsThatAreNoCourses) {
  struct Case {
    std::string row;
    size_t want;
  };
  // "12345" fails the four-digit pattern, while in "1234/5" the '/' is the required non-digit, so
  // that row counts.
  const Case cases[] = {
      {"<tr><td>12345 WiSe</td><td>anmelden</td></tr>", 0},
      {"<tr><td>1234/5</td><td>anmelden</td></tr>", 1},
      {"<tr><td>1234</td><td>Vorlesung</td></tr>", 0},  // no anmeld, seats or window
      {"<tr><td>1234 anmelden</td></tr>", 0},           // a single cell
      {"<tr><td>Nr. 1234</td><td>anmelden</td></tr>", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParsePage(ListingPage("", c.row), kURL, At("2025-08-01T00:00:00Z"))->size(), c.want) << c.row;
  }
}

TEST(CatalogTest, InvalidWindowDatesAreIgnored) {
  // These are an impossible date, hour 24 and the spring DST gap in Vienna.
  for (const char* bad : {"ab 31.02.2025 10:00", "ab 01.09.2025 24:00", "ab 30.03.2025 02:30"}) {
    auto courses = ParsePage(ListingPage("", std::string("<tr><td>1234</td><td>") + bad + "</td></tr>"), kURL,
                             At("2025-01-01T00:00:00Z"));
    ASSERT_EQ(courses->size(), 1u) << bad;  // the window text still qualifies the row
    EXPECT_EQ(courses->front().opens_at, "") << bad;
  }
  EXPECT_TRUE(ParsePortalDate(26, 10, 2025, 2, 30).has_value()) << "the autumn repetition exists";
}

TEST(CatalogTest, TitleFromSecondCellAndLineBreakInFirstCell) {
  // "Willkommen" is no type heading, so the type stays empty and the title falls back to the
  // second cell, with the text of <b> joined in.
  auto courses = ParsePage(ListingPage("<h2>Willkommen</h2>",
                                       "<tr><td>1234<br>SoSe 2026</td><td>Kostenrechnung "
                                       "<b>I</b></td><td>anmelden</td></tr>"),
                           kURL, At("2026-01-01T00:00:00Z"));
  ASSERT_EQ(courses->size(), 1u);
  EXPECT_EQ(courses->front().type, "");
  EXPECT_EQ(courses->front().title, "Kostenrechnung I");
  EXPECT_EQ(courses->front().semester, "SoSe 2026");
  std::string long_title(139, 'a');
  long_title += "\xc3\xa4\xc3\xa4";  // "ää" across the 140-byte limit
  auto cut = ParsePage(ListingPage("", "<tr><td>1234</td><td>" + long_title + "</td><td>anmelden</td></tr>"), kURL,
                       At("2026-01-01T00:00:00Z"));
  EXPECT_EQ(cut->front().title, std::string(139, 'a')) << "never half a character";
  EXPECT_NO_THROW(ToJSON(cut->front()).dump());
}

TEST(CatalogTest, Ects) {
  struct Case {
    std::string cells;
    std::optional<double> want;
  };
  // The first case has two different values, 4 and 6, so it gives no ECTS. "4 ECTS" and "4,0"
  // agree on 4. A bare number counts only in the ECTS column.
  const Case cases[] = {
      {"<td>1234</td><td>4 ECTS</td><td>anmelden</td><td>6</td>", std::nullopt},  // two different values
      {"<td>1234</td><td>ECTS-Punkte: 4,5</td><td>anmelden</td><td></td>", 4.5},
      {"<td>1234</td><td>x</td><td>anmelden</td><td>6</td>", 6},
      {"<td>1234</td><td>6</td><td>anmelden</td><td>x</td>", std::nullopt},  // bare number not under ECTS
      {"<td>1234</td><td>4 ECTS</td><td>anmelden</td><td>4,0</td>", 4},
      {"<td>1234</td><td>ECTS 1001</td><td>anmelden</td><td></td>", std::nullopt},
  };
  for (const auto& c : cases) {
    auto courses = ParsePage(ListingPage("", "<tr>" + c.cells + "</tr>"), kURL, At("2026-01-01T00:00:00Z"));
    ASSERT_EQ(courses->size(), 1u) << c.cells;
    EXPECT_EQ(courses->front().ects, c.want) << c.cells;
  }
}

TEST(CatalogTest, HelperTexts) {
  // "\xc2\xa0" is a non-breaking space, which is collapsed like any other whitespace.
  EXPECT_EQ(NormalizedText("\xc2\xa0 a \n\t b\xc2\xa0"), "a b");
  auto doc = html::Document::Parse("<table><tr><td>1234<br/>SU</td></tr></table>");
  auto cell = *doc.SelectFirst("td");
  EXPECT_EQ(SelectionText(cell), "1234 SU");
  auto [number, term] = CourseCell(cell);
  EXPECT_EQ(number, "1234");
  EXPECT_EQ(term, "SU");
  // Closing text gives "closed" despite 5 free seats.
  EXPECT_EQ(DeriveStatus("Frist abgelaufen", At("2025-01-01T00:00:00Z"), std::nullopt, 5, std::nullopt), "closed");
  // Free seats −1 and no status text gives "unknown", not "full".
  EXPECT_EQ(DeriveStatus("", At("2025-01-01T00:00:00Z"), std::nullopt, -1, std::nullopt), "unknown");
}

}  // namespace
}  // namespace tav::lvcatalog
