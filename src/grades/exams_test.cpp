/*
 * Table-driven checks of ParseExamDocument on built pages, of ExamPortalURL's origin rules, and of
 * the JSON key order. The helpers wrap rows in a page that already has both the study form and an
 * ECTS table, so each case varies only the rows it is about. Every case expects either exact
 * records or one exact error message.
 */
#include <gtest/gtest.h>

#include "grades/grades.h"

namespace tav::grades {
namespace {

// An exam page around the given table rows.
std::string ExamPage(const std::string& rows) {
  // The five head columns line up with the cells the parser reads: time at index 0, ECTS at 2 and
  // study at 4.
  return "<form id=gp_an_ab method=get action=GP><select name=SH><option value=A selected>A</option></select>"
         "</form><table class=b3k-data><thead><tr><th>Zeit</th><th>Prüfung</th><th>ECTS</th><th>Ort</th>"
         "<th>Studium</th></tr></thead><tbody>" +
         rows + "</tbody></table>";
}

// A td with class thd and a colspan attribute is what the parser takes as a date row.
std::string DateRow(const std::string& label) { return "<tr><td class=thd colspan=5>" + label + "</td></tr>"; }

// Builds five cells, with the title cell marked ver_title and a fixed fourth cell that the parser
// does not read.
std::string ExamRow(const std::string& time, const std::string& title, const std::string& ects,
                    const std::string& study) {
  return "<tr><td>" + time + "</td><td class=ver_title>" + title + "</td><td>" + ects + "</td><td>TC</td><td>" + study +
         "</td></tr>";
}

// The "no exams" case uses a colspan row without class thd. That row is neither a date row nor an
// exam row, so it is skipped and the list is empty. The autumn case expects +01:00 for the
// repeated 02:30, and the spring case expects the gap to be refused.
TEST(ParseExamDocument, Table) {
  struct Case {
    std::string name;
    std::string page;
    // Empty means success; otherwise it holds the exact error message expected.
    std::string error;  // "" success
    std::vector<ExamRecord> want;
  } cases[] = {
      {"winter offset",
       ExamPage(DateRow("Montag, 12.01.2026") + ExamRow("09:00 - 11:00", " Mathe  I ", "4,0", "BaWiSo")),
       "",
       {{"Mathe I", "BaWiSo", 4, "2026-01-12T09:00:00+01:00", "2026-01-12T11:00:00+01:00"}}},
      {"summer offset, date row switches",
       ExamPage(DateRow("12.01.2026") + DateRow("Mo, 15.06.2026") + ExamRow("18:00-19:30", "Recht", "6", "WiRe")),
       "",
       {{"Recht", "WiRe", 6, "2026-06-15T18:00:00+02:00", "2026-06-15T19:30:00+02:00"}}},
      {"autumn time that occurs twice reads as +01:00",
       ExamPage(DateRow("25.10.2026") + ExamRow("02:30 - 03:30", "Nacht", "1", "X")),
       "",
       {{"Nacht", "X", 1, "2026-10-25T02:30:00+01:00", "2026-10-25T03:30:00+01:00"}}},
      {"no exams", ExamPage("<tr><td colspan=5>keine</td></tr>"), "", {}},
      {"row before a date", ExamPage(ExamRow("09:00 - 11:00", "Mathe", "4", "S")), kExamInvalidDate, {}},
      {"end equals start",
       ExamPage(DateRow("12.01.2026") + ExamRow("09:00 - 09:00", "Mathe", "4", "S")),
       kExamInvalidDate,
       {}},
      {"spring gap",
       ExamPage(DateRow("29.03.2026") + ExamRow("02:30 - 04:00", "Mathe", "4", "S")),
       kExamInvalidDate,
       {}},
      {"impossible date",
       ExamPage(DateRow("31.02.2026") + ExamRow("09:00 - 10:00", "Mathe", "4", "S")),
       kExamInvalidDate,
       {}},
      {"one-digit day",
       ExamPage(DateRow("2.02.2026") + ExamRow("09:00 - 10:00", "Mathe", "4", "S")),
       kExamInvalidDate,
       {}},
      {"hour 24", ExamPage(DateRow("02.02.2026") + ExamRow("23:00 - 24:00", "Mathe", "4", "S")), kExamInvalidDate, {}},
      {"no time range", ExamPage(DateRow("12.01.2026") + ExamRow("ganztägig", "Mathe", "4", "S")), kExamIncomplete, {}},
      {"empty title", ExamPage(DateRow("12.01.2026") + ExamRow("09:00 - 10:00", " ", "4", "S")), kExamIncomplete, {}},
      {"no ECTS", ExamPage(DateRow("12.01.2026") + ExamRow("09:00 - 10:00", "Mathe", "-", "S")), kExamIncomplete, {}},
      {"zero ECTS",
       ExamPage(DateRow("12.01.2026") + ExamRow("09:00 - 10:00", "Mathe", "0,0", "S")),
       kExamIncomplete,
       {}},
      {"blank study",
       ExamPage(DateRow("12.01.2026") + ExamRow("09:00 - 10:00", "Mathe", "4", " ")),
       kExamIncomplete,
       {}},
      {"four cells",
       ExamPage(DateRow("12.01.2026") +
                "<tr><td>09:00 - 10:00</td><td class=ver_title>M</td><td>4</td><td>S</td></tr>"),
       kExamIncomplete,
       {}},
      {"no study form",
       "<table class=b3k-data><thead><tr><th>ECTS</th></tr></thead></table>",
       kExamPlanNotRecognised,
       {}},
      {"no table with ECTS in its head",
       "<form id=gp_an_ab></form><table class=b3k-data><thead><tr><th>Zeit</th></tr></thead></table>",
       kExamPlanNotRecognised,
       {}},
  };
  for (const auto& c : cases) {
    auto got = ParseExamDocument(html::Document::Parse(c.page));
    if (c.error.empty()) {
      // ASSERT stops the test at the first case that fails to parse, since *got would not be valid
      // there.
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().Message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // Only the message is compared, so each error constant must equal the text the parser
      // returns.
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

// Every rejection, whatever its cause, must come back as the one kExamPortalRequired message. Host
// case is ignored. The loopback http origin keeps its port, so 18481 is refused, and a scheme
// change is refused for both origins.
TEST(ExamPortalURL, OriginRules) {
  struct Case {
    std::string origin;
    std::string url;
    bool ok;
  } cases[] = {
      {"https://lpis.wu.ac.at", " https://lpis.wu.ac.at/kdcs/x/GP ", true},
      {"https://lpis.wu.ac.at", "https://LPIS.wu.ac.at/", true},
      {"https://lpis.wu.ac.at", "https://lpis.wu.ac.at:8443/", true},  // production: the port is not compared
      {"https://lpis.wu.ac.at", "http://lpis.wu.ac.at/", false},
      {"https://lpis.wu.ac.at", "https://evil.example/", false},
      {"https://lpis.wu.ac.at", "https://lpis.wu.ac.at.evil.example/", false},
      {"https://lpis.wu.ac.at", "https://user@lpis.wu.ac.at/", false},
      {"https://lpis.wu.ac.at", "lpis.wu.ac.at/GP", false},
      {"http://127.0.0.1:18480", "http://127.0.0.1:18480/kdcs/GP", true},
      {"http://127.0.0.1:18480", "http://127.0.0.1:18481/kdcs/GP", false},
      {"http://127.0.0.1:18480", "https://127.0.0.1:18480/", false},
  };
  for (const auto& c : cases) {
    auto u = ExamPortalURL(c.url, c.origin);
    EXPECT_EQ(u.ok(), c.ok) << c.origin << " " << c.url;
    if (!u.ok()) {
      EXPECT_EQ(u.error().Message(), kExamPortalRequired);
    }
  }
}

TEST(ExamRecord, JsonKeysInOrder) {
  ExamRecord r{"Mathe", "BaWiSo", 4, "2026-01-12T09:00:00+01:00", "2026-01-12T11:00:00+01:00"};
  // ects holds 4 as a double, so the dump prints 4.0.
  EXPECT_EQ(ToJSON(r).dump(), R"({"name":"Mathe","study":"BaWiSo","ects":4.0,"startsAt":"2026-01-12T09:00:00+01:00",)"
                              R"("endsAt":"2026-01-12T11:00:00+01:00"})");
}

}  // namespace
}  // namespace tav::grades
