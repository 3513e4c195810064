/*
 * Runs each page subcommand against saved portal pages and checks its JSON output, then checks
 * that bad flags and unreadable files give exit 2 with a telling message. A single synthetic
 * course page serves the session, course-page and catalog-page cases. Pages go into a per-test
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testsupport/testsupport.h"
#include "inspect.h"

namespace tav::inspect {
// Declared here so only the page commands are registered.
void AddCommands_pages(Commands& commands);
namespace {

Captured RunArgs(const Args& args) { return RunCaptured(AddCommands_pages, args); }

// Writes a page into the test's private folder; answers its path.
std::string WritePage(const std::string& name, const std::string& html) {
  // Being static, one folder is shared by every page written in this process.
  static testsupport::TempDir dir("tav-inspect-pages");
  std::ofstream(dir.File(name)) << html;
  return dir.File(name);
}

// Serves as both the page URL and the result URL. Relative links in the pages resolve against its
// folder /kdcs/bach-s/1/.
constexpr const char* kPage = "https://lpis.wu.example/kdcs/bach-s/1/DLVO?SPP=12";

TEST(InspectPagesTest, SubcommandsAnswerJson) {
  // The page has a logout link, SP and AL links, and one row for LV 1234 with "3 / 20" seats and a
  // registration form.
  std::string course =
      WritePage("course.html",
                "<html><body><a href='/logout'>Abmelden</a><a href='/kdcs/bach-s/1/SP'>Studienplan</a>"
                "<a href='/kdcs/bach-s/1/AL'>Anmeldungen</a><table><tr><td>1234<br>WiSe 2025</td>"
                "<td class='capacity'>3 / 20</td><td><form action='LVA'><input type='submit' value='anmelden'></form>"
                "</td></tr></table></body></html>");
  // The upper-case scheme and host and the explicit default port 443 must not make the origins
  // differ.
  auto same = RunArgs({"same-origin", "HTTPS://LPIS.wu.example:443/x", "https://lpis.wu.example/"});
  EXPECT_EQ(same.status, 0);
  EXPECT_EQ(same.out, "{\"same_origin\":true}\n");

  auto session = RunArgs({"session", "--page-url", kPage, "--portal-url", "https://lpis.wu.example/", course});
  ASSERT_EQ(session.status, 0) << session.err;
  EXPECT_EQ(session.out,
            "{\"expired\":false,\"awaiting_redirect\":false,\"authenticated\":true,"
            "\"start_page_url\":\"https://lpis.wu.example/kdcs/bach-s/1/SP\","
            "\"overview_url\":\"https://lpis.wu.example/kdcs/bach-s/1/AL\"}\n");

  // The only row for 1234 yields capacity "3/20" and the form at index 0 with its action made
  // absolute.
  auto page = RunArgs({"course-page", "--page-url", kPage, "--lv", "1234", course});
  ASSERT_EQ(page.status, 0) << page.err;
  EXPECT_EQ(page.out,
            "{\"matching_rows\":1,\"lv_found\":true,\"row\":{\"full\":false,\"waitlist_possible\":false,"
            "\"capacity\":\"3/20\",\"form\":{\"action_url\":\"https://lpis.wu.example/kdcs/bach-s/1/LVA\","
            "\"index\":0,\"waitlist_only\":false},\"register_link\":null}}\n");
  // An unknown LV gives zero rows, lv_found false and row null.
  auto missing = RunArgs({"course-page", "--page-url", kPage, "--lv", "9999", course});
  EXPECT_EQ(missing.out, "{\"matching_rows\":0,\"lv_found\":false,\"row\":null}\n");

  std::string result = WritePage("result.html", "<html><body><p>Anmeldung ist noch nicht möglich</p></body></html>");
  // The text "Anmeldung ist noch nicht möglich" is expected to be classified as not_open.
  auto classify = RunArgs({"classify", "--result-url", kPage, "--page-url", kPage, "--lv", "1234", result});
  EXPECT_EQ(classify.out, "{\"kind\":\"not_open\",\"reason\":\"registration_not_open\"}\n");

  // The same page read as a catalog listing yields course 1234 with 3 free seats.
  auto catalog = RunArgs({"catalog-page", "--page-url", kPage, "--now", "2025-08-01T00:00:00Z", course});
  ASSERT_EQ(catalog.status, 0) << catalog.err;
  auto j = nlohmann::json::parse(catalog.out);
  ASSERT_EQ(j["courses"].size(), 1u);
  EXPECT_EQ(j["courses"][0]["number"], "1234");
  EXPECT_EQ(j["courses"][0]["free_seats"], 3);
}

TEST(InspectPagesTest, UsageErrorsAndUnreadableFiles) {
  struct Case {
    Args args;
    const char* err_has;
  };
  // /dev/null is used where the file must be readable, so that the failure comes from the flags or
  // --now. In the third case kPage is taken as the file, which leaves --page-url without a value.
  const Case cases[] = {
      {{"same-origin", "a"}, "want two URLs"},
      {{"session"}, "missing FILE"},
      {{"session", "--page-url", kPage}, "flag --page-url needs a value"},
      {{"session", "--page-url", kPage, "/nonexistent/page.html"}, "--portal-url is required"},
      {{"classify", "--result-url", kPage, "--page-url", kPage, "/nonexistent/page.html"}, "cannot read"},
      {{"catalog-page", "--page-url", kPage, "--now", "yesterday", "/dev/null"}, "--now: invalid RFC 3339 time"},
      {{"course-page", "--page-url", kPage, "--lv", "1", "--bogus", "x", "/dev/null"}, "unknown flag --bogus"},
  };
  for (const auto& c : cases) {
    auto r = RunArgs(c.args);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace tav::inspect
