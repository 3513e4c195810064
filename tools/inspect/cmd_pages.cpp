// Page subcommands: what the system makes of a saved portal page (session state, a course page,
// a submission's result page, a catalog listing page) and of two URLs' origins.
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/timeutil/timeutil.h"
#include "coursepage/coursepage.h"
#include "inspect.h"
#include "lpissession/lpissession.h"
#include "lvcatalog/lvcatalog.h"

namespace tav::inspect {
namespace {

using Json = nlohmann::ordered_json;

// Prints on one line and replaces invalid UTF-8 rather than throwing.
void Print(std::ostream& out, const Json& j) { out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n"; }

// Flags followed by one file argument.
struct FileArgs {
  // Holds the parsed flags and the whole file content.
  std::map<std::string, std::string> flags;
  std::string page;
};

// Parses "--flag VALUE ... FILE" and reads FILE; on failure prints the message and returns false
// with `status` set.
bool ReadFileArgs(const Command& self, const Args& args, const std::set<std::string>& allowed,
                  const std::vector<std::string>& required, std::ostream& err, FileArgs* out, int* status) {
  // The file is always the last argument, so an empty list has no file at all.
  if (args.empty()) {
    *status = Fail(err, self, "missing FILE");
    return false;
  }
  // Everything except the last argument is parsed as flags. In "--page-url U" with no file, U is
  // taken as the file and --page-url is left without a value, which is the error the test expects.
  Args flag_args(args.begin(), args.end() - 1);
  auto flags = ParseFlags(flag_args, allowed);
  if (!flags.ok()) {
    *status = Fail(err, self, flags.error().Message());
    return false;
  }
  // The allowed set has already refused unknown flags. This loop adds the required ones.
  for (const auto& name : required) {
    if (flags->count(name) == 0) {
      *status = Fail(err, self, "--" + name + " is required");
      return false;
    }
  }
  const std::string& file = args.back();
  // Binary mode keeps the page bytes exactly as saved.
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    err << "tavolenda-inspect " << self.name << ": cannot read " << Quote(file) << "\n";
    *status = kExitUsage;
    return false;
  }
  std::ostringstream content;
  content << in.rdbuf();
  out->page = std::move(content).str();
  // Opening can succeed while reading fails, so the stream is checked again after the copy.
  if (in.bad()) {
    err << "tavolenda-inspect " << self.name << ": cannot read " << Quote(file) << "\n";
    *status = kExitUsage;
    return false;
  }
  // The flags are stored only on success. On failure out->page may already hold content, and
  // callers return the status without using it.
  out->flags = std::move(*flags);
  return true;
}

int RunSameOrigin(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  if (args.size() != 2) return Fail(err, self, "want two URLs");
  Json j;
  j["same_origin"] = lpissession::SameOrigin(args[0], args[1]);
  Print(out, j);
  return kExitOk;
}

int RunSession(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  FileArgs a;
  int status = 0;
  if (!ReadFileArgs(self, args, {"page-url", "portal-url"}, {"page-url", "portal-url"}, err, &a, &status)) {
    return status;
  }
  // operator[] cannot add empty entries here, because ReadFileArgs has already required both
  // flags.
  const std::string& page_url = a.flags["page-url"];
  const std::string& portal_url = a.flags["portal-url"];
  Json j;
  j["expired"] = lpissession::IsExpired(a.page);
  j["awaiting_redirect"] = lpissession::AwaitingRedirect(a.page);
  j["authenticated"] = lpissession::Authenticated(a.page, page_url, portal_url);
  // The start page link is looked for under SP or DSP, and the overview under AL. In the test, the
  // relative /kdcs/bach-s/1/SP is answered as an absolute URL.
  j["start_page_url"] = lpissession::SessionControlURL(a.page, page_url, portal_url, {"SP", "DSP"});
  j["overview_url"] = lpissession::SessionControlURL(a.page, page_url, portal_url, {"AL"});
  Print(out, j);
  return kExitOk;
}

int RunCoursePage(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  FileArgs a;
  int status = 0;
  if (!ReadFileArgs(self, args, {"page-url", "lv", "spp"}, {"page-url", "lv"}, err, &a, &status)) return status;
  const std::string& page_url = a.flags["page-url"];
  const std::string& lv = a.flags["lv"];
  // Without --spp, the study plan id is derived from the page URL.
  std::string spp = a.flags.count("spp") ? a.flags["spp"] : coursepage::SppOf(page_url);
  html::Document doc = html::Document::Parse(a.page);
  auto rows = coursepage::MatchingCourseRows(doc, lv);
  Json j;
  // The count covers every row for the LV, but a row is only detailed when exactly one matches.
  // Zero rows or several rows leave "row" null.
  j["matching_rows"] = rows.size();
  j["lv_found"] = coursepage::LVFoundOnPage(doc, lv, spp);
  j["row"] = nullptr;
  if (rows.size() == 1) {
    auto r = coursepage::InspectCourseRow(rows.front(), "inspect", lv, false, nullptr);
    Json row;
    row["full"] = r.full;
    row["waitlist_possible"] = r.waitlist_possible;
    row["capacity"] = nullptr;
    // Printed as "free/total". The test's "3 / 20" cell becomes "3/20".
    if (r.capacity) row["capacity"] = std::to_string(r.capacity->free) + "/" + std::to_string(r.capacity->total);
    row["form"] = nullptr;
    if (r.form) {
      // The form's action is resolved against the page URL. In the test, action "LVA" becomes
      // .../kdcs/bach-s/1/LVA. If no hint can be built, the command exits 2.
      auto hint = coursepage::BuildFormHint(doc, r.form, page_url);
      if (!hint.ok()) {
        err << "tavolenda-inspect " << self.name << ": " << hint.error().Message() << "\n";
        return kExitUsage;
      }
      Json form;
      form["action_url"] = hint->action_url;
      form["index"] = hint->index;
      form["waitlist_only"] = r.form_waitlist;
      row["form"] = form;
    }
    row["register_link"] = nullptr;
    // An empty link is printed as null rather than "".
    if (!r.register_link.empty()) row["register_link"] = r.register_link;
    j["row"] = row;
  }
  Print(out, j);
  return kExitOk;
}

int RunClassify(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  FileArgs a;
  int status = 0;
  if (!ReadFileArgs(self, args, {"result-url", "page-url", "lv"}, {"result-url", "page-url"}, err, &a, &status)) {
    return status;
  }
  // Without --lv, an empty LV is passed to the classifier.
  std::string lv = a.flags.count("lv") ? a.flags["lv"] : "";
  auto c = coursepage::ClassifySubmissionResult(a.page, a.flags["result-url"], a.flags["page-url"], {lv});
  Json j;
  j["kind"] = std::string(coursepage::KindName(c.kind));
  j["reason"] = c.reason;
  Print(out, j);
  return kExitOk;
}

int RunCatalogPage(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  FileArgs a;
  int status = 0;
  if (!ReadFileArgs(self, args, {"page-url", "now"}, {"page-url", "now"}, err, &a, &status)) return status;
  // --now must be RFC 3339. A parse error is reported with the prefix "--now: ", so "yesterday"
  // exits 2.
  auto now = timeutil::ParseRFC3339(a.flags["now"]);
  if (!now.ok()) return Fail(err, self, "--now: " + now.error().Message());
  // A page the catalog parser rejects exits 2 with the parser's message.
  auto courses = lvcatalog::ParsePage(a.page, a.flags["page-url"], *now);
  if (!courses.ok()) {
    err << "tavolenda-inspect " << self.name << ": " << courses.error().Message() << "\n";
    return kExitUsage;
  }
  Json j;
  j["courses"] = Json::array();
  for (const auto& c : *courses) j["courses"].push_back(lvcatalog::ToJSON(c));
  Print(out, j);
  return kExitOk;
}

}  // namespace

// Registers the five page subcommands in the order the help lists them.
void AddCommands_pages(Commands& commands) {
  AddCommand(commands, "same-origin", "A B", "Whether two URLs have the same scheme, host and port.", RunSameOrigin);
  AddCommand(commands, "session", "--page-url URL --portal-url URL FILE",
             "The portal session state a saved page shows, and its start page and overview links.", RunSession);
  AddCommand(commands, "course-page", "--page-url URL --lv LV [--spp ID] FILE",
             "The row, capacity and registration form of a course on a saved course page.", RunCoursePage);
  AddCommand(commands, "classify", "--result-url URL --page-url URL [--lv LV] FILE",
             "How a saved answer to a registration is classified.", RunClassify);
  AddCommand(commands, "catalog-page", "--page-url URL --now RFC3339 FILE",
             "The course records of a saved catalog listing page.", RunCatalogPage);
}

}  // namespace tav::inspect
