/*
 * Checks the "grades" and "exams" subcommands end to end. Each case writes a small saved page into
 * a temporary folder, runs the command with only this file's commands registered, and compares the
 * exact one-line JSON it prints. Exit status 2 is the expected answer to bad arguments and
 * unreadable pages.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testsupport/testsupport.h"
#include "inspect.h"

namespace tav::inspect {
// Declared here so the tests can register just the grades and exams commands.
void AddCommands_grades(Commands& commands);
namespace {

// Only the grades commands are registered, so the first argument must be "grades" or "exams".
Captured RunArgs(const Args& args) { return RunCaptured(AddCommands_grades, args); }

// Writes a page into the test's private folder; answers its path.
std::string WritePage(const std::string& name, const std::string& html) {
  // Being static, one folder serves every call in the process. Writing "start.html" again in the
  // Exams test replaces the page from the Grades test.
  static testsupport::TempDir dir("tav-inspect-grades");
  std::ofstream(dir.File(name)) << html;
  return dir.File(name);
}

TEST(InspectGradesTest, Grades) {
  // The start page only links to the grade list. The href " NT" comes back unchanged, leading
  // space included, with grade_list false and no records.
  auto start = RunArgs({"grades", "--page", WritePage("start.html", "<a href=' NT' title=Notenlisten>Noten</a>")});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out,
            "{\"login_page\":false,\"expired_page\":false,\"grade_list\":false,\"grades_link\":\" NT\","
            "\"records\":[]}\n");
  // The "--page=PATH" spelling checks the joined flag form. The cell "PI Marketing" splits into
  // type "PI" and name "Marketing". The cells 2 and 4 become sst 2.0 and ects 4.0, "gut" becomes
  // grade 2, and the key equals the name.
  auto list = RunArgs({"grades", "--page=" + WritePage("list.html",
                                                       "<table><tr><td class=erg_title>PI Marketing</td><td>2</td>"
                                                       "<td>4</td><td>gut</td></tr></table>")});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out,
            "{\"login_page\":false,\"expired_page\":false,\"grade_list\":true,\"grades_link\":null,\"records\":"
            "[{\"name\":\"Marketing\",\"type\":\"PI\",\"sst\":2.0,\"ects\":4.0,\"grade\":2,\"grade_text\":\"gut\","
            "\"date\":\"\",\"key\":\"Marketing\"}]}\n");
}

TEST(InspectGradesTest, Exams) {
  // The selected option B becomes "shown". The date row 12.01.2026 combines with "09:00 - 11:00"
  // into startsAt and endsAt at +01:00, and "4,0" with a decimal comma becomes ects 4.0.
  auto page = WritePage("exams.html",
                        "<form id=gp_an_ab method=GET><select name=SH><option value=A>A</option>"
                        "<option value=B selected>B</option></select></form><table class=b3k-data><thead><tr>"
                        "<th>ECTS</th></tr></thead><tbody><tr><td class=thd colspan=5>12.01.2026</td></tr>"
                        "<tr><td>09:00 - 11:00</td><td class=ver_title>Mathe</td><td>4,0</td><td>TC</td>"
                        "<td>BaWiSo</td></tr></tbody></table>");
  auto ok = RunArgs({"exams", "--page", page});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_EQ(ok.out,
            "{\"study_form\":{\"method_ok\":true,\"studies\":[\"A\",\"B\"],\"shown\":\"B\"},\"exam_link\":null,"
            "\"ok\":true,\"records\":[{\"name\":\"Mathe\",\"study\":\"BaWiSo\",\"ects\":4.0,"
            "\"startsAt\":\"2026-01-12T09:00:00+01:00\",\"endsAt\":\"2026-01-12T11:00:00+01:00\"}]}\n");
  // A page that only links to the exam registration still exits 0, but with ok false and an error
  // text.
  auto start =
      RunArgs({"exams", "--page", WritePage("start.html", "<a href=GP title=\"Großprüfungsanmeldung\">Prüfungen</a>")});
  ASSERT_EQ(start.status, 0) << start.err;
  EXPECT_EQ(start.out,
            "{\"study_form\":null,\"exam_link\":\"GP\",\"ok\":false,"
            "\"error\":\"LPIS-Prüfungsplan nicht erkannt; bitte erneut importieren\",\"records\":[]}\n");
}

TEST(InspectGradesTest, UsageErrors) {
  // Each of these cases must exit 2: no page, --page without a value, the unknown flag --url, a
  // missing file, and a folder given as the page.
  EXPECT_EQ(RunArgs({"grades"}).status, 2);
  EXPECT_EQ(RunArgs({"exams", "--page"}).status, 2);
  EXPECT_EQ(RunArgs({"exams", "--url", "x"}).status, 2);
  EXPECT_EQ(RunArgs({"grades", "--page", "/nonexistent/tav-page.html"}).status, 2);
  EXPECT_EQ(RunArgs({"grades", "--page", std::filesystem::temp_directory_path().string()}).status, 2);
}

}  // namespace
}  // namespace tav::inspect
