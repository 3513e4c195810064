/*
 * Table-driven tests that pin the observable behaviour of the grade-import helpers: grade and
 * number reading, course-type codes, the session checks, the grades link search, grade-page
 * parsing and the JSON key order. Each table row is checked on its own, and its input or name is
 * streamed into the failure message so the failing row can be found. The Parse and Rec helpers
 * turn HTML strings into records and build expected records, so cases compare whole records
 * through the defaulted equality.
 */
#include "grades/grades.h"

#include <gtest/gtest.h>

namespace tav::grades {
namespace {

// Number, word and parenthesised forms map to a grade and its standard word, and case, surrounding
// decoration and decimal forms such as "3,00" still resolve. Text that names no grade, such as "2
// / 4", "Teilnahme" or the out-of-range "6", yields grade 0 with the text kept unchanged, while
// "-" and empty input yield an empty text.
TEST(ParseGermanGrade, Table) {
  struct Case {
    std::string in;
    int grade;
    std::string text;
  } cases[] = {
      {"sehr gut (1)", 1, "sehr gut"},
      {"1,0", 1, "sehr gut"},
      {"Nicht genügend", 5, "nicht genügend"},
      {"NICHT GENÜGEND", 5, "nicht genügend"},  // Unicode lower-casing
      {"mit Erfolg teilgenommen", 4, "genügend"},
      {"ohne Erfolg", 5, "nicht genügend"},
      {"nicht bestanden", 5, "nicht genügend"},
      {"bestanden", 4, "genügend"},
      {"Gut", 2, "gut"},
      {"befriedigend (3)", 3, "befriedigend"},
      {"(2)", 2, "gut"},
      {" *3,00* ", 3, "befriedigend"},
      {"\xC2\xA0"
       "4.0",
       4, "genügend"},
      {"5", 5, "nicht genügend"},
      {"-", 0, ""},
      {"", 0, ""},
      {"\xC3\xA2\xE2\x82\xAC\xE2\x80\x9D", 0, ""},
      {"2 / 4", 0, "2 / 4"},
      {"Teilnahme", 0, "Teilnahme"},
      {"6", 0, "6"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseGermanGrade(c.in), (GermanGrade{c.grade, c.text})) << c.in;
  }
}

// Both "," and "." work as the decimal separator, and a text with a number inside yields its first
// number: "ECTS 6,5" gives 6.5 and "2 / 4" gives 2. Text without digits, "inf" included, yields no
// value.
TEST(ParseGermanFloat, Table) {
  struct Case {
    std::string in;
    std::optional<double> out;
  } cases[] = {
      {"4,0", 4.0},          {" 2.5 ", 2.5},      {"7", 7.0},         {"ECTS 6,5", 6.5},
      {"2 / 4", 2.0},        {"-", std::nullopt}, {"", std::nullopt}, {"k.A.", std::nullopt},
      {"inf", std::nullopt}, {"1e400", 1.0},  // out of range as a whole: its first number
  };
  for (const auto& c : cases) EXPECT_EQ(ParseGermanFloat(c.in), c.out) << c.in;
}

// There are exactly 30 codes. IsCourseType trims and upper-cases, so " pi " passes, but the whole
// text must be one code, so "PI Marketing" fails. CleanWhitespace trims the ends and turns runs of
// tabs, newlines and blanks into single blanks.
TEST(CourseType, CodesAndCleanWhitespace) {
  EXPECT_EQ(CourseTypes().size(), 30u);
  EXPECT_TRUE(IsCourseType(" pi "));
  EXPECT_TRUE(IsCourseType("DP"));
  EXPECT_FALSE(IsCourseType("PI Marketing"));
  EXPECT_FALSE(IsCourseType("VUW"));
  EXPECT_EQ(CleanWhitespace("  a\t\n b\xC2\xA0"
                            "c  "),
            "a b c");
}

// The login check and the expiry check are independent of each other. Login content is found from
// a password field, a title word or a body phrase, with case and spacing ignored. Expiry is found
// only from its two markers. The last row shows that the body word "anmelden" inside "LV anmelden"
// does not make a login page.
TEST(SessionChecks, Table) {
  struct Case {
    std::string html;
    bool login;
    bool expired;
  } cases[] = {
      {"<form><input type=password name=p></form>", true, false},
      {"<title>WU Login</title><p>x</p>", true, false},
      {"<title>LPIS</title><body><p>Ihre Sitzung   abgelaufen?</p>", true, false},
      {"<body><p>Bitte ANMELDEN</p>", true, false},
      {"<body class=b3k_pagestatus_login><p>x</p>", false, true},
      {"<p>Ihre LPIS Session ist abgelaufen</p>", false, true},
      {"<title>LPIS – Studienplan</title><p>LV anmelden</p>", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsLoginPageContent(html::Document::Parse(c.html)), c.login) << c.html;
    EXPECT_EQ(IsLPISSessionExpiredPage(c.html), c.expired) << c.html;
  }
  // These are substring matches: "oauth" matches because it contains "auth", and "saml2" matches
  // because it contains "saml".
  for (std::string u : {"https://x/login", "https://sso.x/", "https://x/idp/a", "https://x/saml2", "https://x/oauth"}) {
    EXPECT_TRUE(IsAuthOrLoginUrl(u)) << u;
  }
  // A per-session portal page path contains none of the sign-on substrings, so it must not count
  // as a login URL.
  EXPECT_FALSE(IsAuthOrLoginUrl("https://lpis.wu.example/kdcs/bach-s25w/1/nt"));
}

// The href is compared raw, before any resolving. A "javascript:" href carrying the grade-list
// title wins over a later "#" link. A blank href yields the null node, and so does an "nt" path
// whose link text names no grade list.
TEST(FindGradesLink, Table) {
  struct Case {
    std::string page;
    std::string href;  // "" none
  } cases[] = {
      {R"(<a href="nt?x=1" title="Notenlisten">Noten</a>)", "nt?x=1"},
      // Text "Noten..." but an unrelated href: only the second pass takes it.
      {R"(<a href="/info">Notenübersicht</a><a href="NT" title="Notenlisten">Liste</a>)", "NT"},
      {R"(<a href="/info">Notenübersicht</a>)", "/info"},
      {R"(<a href="/my/grades">Noten</a>)", "/my/grades"},
      {R"(<a href="NT" title="Grade lists">Grades</a>)", "NT"},
      {R"x(<a href="javascript:void(0)" title="Notenlisten">Noten</a><a href="#">Noten</a>)x", "javascript:void(0)"},
      {R"(<a href="  ">Noten</a><a href="SP">Studienplan</a>)", ""},
      {R"(<a href="x/nt">Liste</a>)", ""},
  };
  for (const auto& c : cases) {
    html::Node link = FindGradesLink(html::Document::Parse(c.page));
    EXPECT_EQ(link ? link.AttrOr("href") : "", c.href) << c.page;
  }
}

// Lets each case be written as a plain HTML string.
std::vector<GradeRecord> Parse(const std::string& page) { return ParseGradesDocument(html::Document::Parse(page)); }

// Derives key the way the header documents it: the name alone, or the name, a blank and the date.
// For example, "Mathe" with "12.12.2022" gives "Mathe 12.12.2022".
GradeRecord Rec(std::string name, std::string type, double sst, double ects, int grade, std::string grade_text,
                std::string date) {
  GradeRecord r{name, type, sst, ects, grade, grade_text, date, ""};
  r.key = date.empty() ? name : name + " " + date;
  return r;
}

// Covers header detection (th cells, a first td row, a row of class header, a thead) and combined
// "SSt / ECTS" columns. Also covers erg_title cells whose type comes from a span title or the
// first b, and rows without a header read by shape. Traced: "12.3.2025" becomes "12.03.2025"; a
// lone "1" fills both the hours and the grade; "4711" is above 40, so "6" becomes the hours; a row
// with an empty name cell is skipped.
TEST(ParseGradesDocument, Table) {
  struct Case {
    std::string name;
    std::string page;
    std::vector<GradeRecord> want;
  } cases[] = {
      {"th header, five cells",
       "<table><tr><th>Titel</th><th>SSt</th><th>ECTS</th><th>Datum</th><th>Note</th></tr>"
       "<tr><td>PI Marketing Basics</td><td>2</td><td>4</td><td>12.3.2025</td><td>Gut</td></tr></table>",
       {Rec("Marketing Basics", "PI", 2, 4, 2, "gut", "12.03.2025")}},
      {"td header row, combined column",
       "<table><tr><td>Lehrveranstaltung</td><td>SSt / ECTS</td><td>Datum</td><td>Beurteilung</td></tr>"
       "<tr><td>VO Recht</td><td>2 / 4</td><td>01.02.2024</td><td>sehr gut (1)</td></tr></table>",
       {Rec("Recht", "VO", 2, 4, 1, "sehr gut", "01.02.2024")}},
      {"erg_title with span type by title, lecturer after a break, entities",
       "<table><tr><th>Lehrveranstaltung</th><th>SSt</th><th>ECTS</th><th>Datum</th><th>Beurteilung</th></tr>"
       "<tr><td class=erg_title><span title=pi>Kurs</span> Daten &amp; Fakten<br>Dr. Hofer</td>"
       "<td class=erg_sst>2</td><td class=erg_ects>4,5</td><td>3.10.2024</td><td>Nicht genügend (5)</td></tr>"
       "</table>",
       {Rec("Daten & Fakten", "PI", 2, 4.5, 5, "nicht genügend", "03.10.2024")}},
      {"erg_title: the first b's text is the type and goes",
       "<table><tr><td class=erg_title><b><span>VUE</span></b>Statistik</td><td>x</td><td>y</td></tr></table>",
       {Rec("Statistik", "VUE", 0, 0, 0, "", "")}},
      {"erg_title whose first line is empty: the lines joined; a lone digit is both hours and grade",
       "<table><tr><td class=erg_title><br>Buchhaltung<br>Dr. A</td><td>1</td></tr></table>",
       {Rec("Buchhaltung Dr. A", "", 1, 0, 1, "sehr gut", "")}},
      {"no header: numbers and grade words found by shape",
       "<table><tr><td class=erg_title>AG Ethik</td><td>2</td><td>3</td><td>mit Erfolg</td><td>5.5.2023</td>"
       "</tr></table>",
       {Rec("Ethik", "AG", 2, 3, 4, "genügend", "05.05.2023")}},
      {"no header: a bare digit grade after the date is removed",
       "<table><tr><td class=erg_title>Mathe</td><td>12.12.2022 3</td></tr></table>",
       {Rec("Mathe", "", 0, 0, 3, "befriedigend", "12.12.2022")}},
      {"numbers above 40 are not hours or credits",
       "<table><tr><td class=erg_title>SE Thesis</td><td>4711</td><td>6</td></tr></table>",
       {Rec("Thesis", "SE", 6, 0, 0, "", "")}},
      {"unrecognised grade text is kept",
       "<table><tr><th>Titel</th><th>Prüfer</th><th>Note</th></tr>"
       "<tr><td>KS Einführung</td><td>Dr. X</td><td>Teilnahme</td></tr></table>",
       {Rec("Einführung", "KS", 0, 0, 0, "Teilnahme", "")}},
      {"td header rows: the first row and a row of class header; a row without name",
       "<table><tr><td>Notenliste 2024</td></tr><tr class=header><td>Titel</td><td>ECTS</td><td>Note</td></tr>"
       "<tr><td></td><td>1</td><td>gut</td></tr><tr><td>Nur Name</td><td>5</td><td>gut</td></tr></table>",
       {Rec("Nur Name", "", 0, 5, 2, "gut", "")}},
      {"td header inside thead",
       "<table><tr><td>Vorspann</td></tr><thead><tr><td>Bezeichnung</td><td>Note</td><td>SSt</td></tr></thead>"
       "<tr><td>PI Kosten</td><td>genügend</td><td>2</td></tr></table>",
       {Rec("Kosten", "PI", 2, 0, 4, "genügend", "")}},
      {"row of two cells with nothing found yields nothing",
       "<table><tr><td class=erg_title>Leer</td><td>k.A.</td></tr></table>",
       {}},
  };
  // Whole records are compared, key included, so a change in any field or in record order fails
  // under the case's name.
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.page), c.want) << c.name;
  }
}

// The dump checks the key order. It also checks that doubles serialise with a decimal point (2
// becomes 2.0) while grade stays an integer, and that an empty vector gives "[]".
TEST(GradeRecord, JsonKeysInOrder) {
  const auto j = ToJSON(Rec("Marketing Basics", "PI", 2, 4, 2, "gut", "12.03.2025"));
  EXPECT_EQ(j.dump(), R"({"name":"Marketing Basics","type":"PI","sst":2.0,"ects":4.0,"grade":2,"grade_text":"gut",)"
                      R"("date":"12.03.2025","key":"Marketing Basics 12.03.2025"})");
  EXPECT_EQ(ToJSON(std::vector<GradeRecord>{}).dump(), "[]");
}

}  // namespace
}  // namespace tav::grades
