// Grade and exam page subcommands: what the imports make of a saved grade list, start page or
// exam registration page.
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "base/html/html.h"
#include "grades/grades.h"
#include "inspect.h"

namespace tav::inspect {
namespace {

using Json = nlohmann::ordered_json;

// Prints the same way as the calendar commands, invalid UTF-8 replaced, but returns nothing.
void Print(std::ostream& out, const Json& j) { out << j.dump(-1, ' ', false, Json::error_handler_t::replace) << "\n"; }

// Reads "--page FILE"; on failure prints the message and returns false with `status` set.
bool ReadPage(const Command& self, const Args& args, std::ostream& err, std::string* page, int* status) {
  auto flags = ParseFlags(args, {"page"});
  if (!flags.ok()) {
    *status = Fail(err, self, flags.error().Message());
    return false;
  }
  auto file = flags->find("page");
  if (file == flags->end()) {
    *status = Fail(err, self, "--page is required");
    return false;
  }
  std::error_code ec;
  // Directories are checked separately from opening the stream; `ec` keeps is_directory from
  // throwing, and an error there counts as not a directory.
  const bool directory = std::filesystem::is_directory(file->second, ec);
  std::ifstream in(file->second, std::ios::binary);
  std::ostringstream content;
  if (in && !directory) content << in.rdbuf();
  // A missing file, a directory or a failed read all give "cannot read" and the usage exit status,
  // with nothing on `out`.
  if (!in || directory || in.bad()) {
    err << "tavolenda-inspect " << self.name << ": cannot read " << Quote(file->second) << "\n";
    *status = kExitUsage;
    return false;
  }
  *page = std::move(content).str();
  return true;
}

// A selector error and a missing match both give an empty Node, which tests false.
html::Node First(const html::Node& root, std::string_view selector) {
  auto n = root.SelectFirst(selector);
  return n.ok() ? *n : html::Node();
}

int RunGrades(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  std::string page;
  int status = 0;
  if (!ReadPage(self, args, err, &page, &status)) return status;
  const html::Document doc = html::Document::Parse(page);
  Json j;
  // Each check runs on the same page independently, so a login page still gets a records field,
  // possibly empty.
  j["login_page"] = grades::IsLoginPageContent(doc);
  j["expired_page"] = grades::IsLPISSessionExpiredPage(page);
  // The page counts as a grade list when it has a td.erg_title cell.
  j["grade_list"] = static_cast<bool>(First(doc, "td.erg_title"));
  html::Node link = grades::FindGradesLink(doc);
  j["grades_link"] = link ? Json(link.AttrOr("href")) : Json(nullptr);
  j["records"] = grades::ToJSON(grades::ParseGradesDocument(doc));
  Print(out, j);
  return kExitOk;
}

int RunExams(const Command& self, const Args& args, std::ostream& out, std::ostream& err) {
  std::string page;
  int status = 0;
  if (!ReadPage(self, args, err, &page, &status)) return status;
  const html::Document doc = html::Document::Parse(page);
  Json j;
  html::Node form = First(doc, "form#gp_an_ab");
  if (form) {
    // As the import reads it: trimmed, "get" when absent or blank.
    std::string method(form.AttrOr("method"));
    // Example: " POST\n" becomes "POST"; an empty or all-blank method becomes "get".
    const std::size_t from = method.find_first_not_of(" \t\r\n\f");
    method = from == std::string::npos ? "get" : method.substr(from, method.find_last_not_of(" \t\r\n\f") + 1 - from);
    Json studies = Json::array();
    std::string shown;
    auto options = form.Select("select[name=\"SH\"] option");
    for (const html::Node& option : options.ok() ? *options : std::vector<html::Node>{}) {
      studies.push_back(option.AttrOr("value"));
      // `shown` is the first option marked selected; with none, the first option is used below.
      if (shown.empty() && option.HasAttr("selected")) shown = option.AttrOr("value");
    }
    if (shown.empty() && !studies.empty()) shown = studies.front().get<std::string>();
    Json f;
    bool get = method.size() == 3;
    // Case-insensitive compare: OR with 0x20 lowercases ASCII letters, so "GET" and "Get" pass and
    // "post" does not.
    for (std::size_t i = 0; get && i < 3; ++i) get = (method[i] | 0x20) == "get"[i];
    f["method_ok"] = get;
    f["studies"] = std::move(studies);
    f["shown"] = shown;
    j["study_form"] = std::move(f);
  } else {
    j["study_form"] = nullptr;
  }
  // The link is found by an exact match on its title attribute.
  html::Node link = First(doc, "a[title=\"Großprüfungsanmeldung\"]");
  j["exam_link"] = link && link.HasAttr("href") ? Json(link.AttrOr("href")) : Json(nullptr);
  auto records = grades::ParseExamDocument(doc);
  // If the exam records fail to parse, ok is false with the error, records is empty, and the exit
  // status is still ok.
  j["ok"] = records.ok();
  if (!records.ok()) j["error"] = records.error().Message();
  j["records"] = records.ok() ? grades::ToJSON(*records) : Json::array();
  Print(out, j);
  return kExitOk;
}

}  // namespace

void AddCommands_grades(Commands& commands) {
  AddCommand(commands, "grades", "--page FILE",
             "Session checks, the grades link and the grade records of a saved start page or grade list.", RunGrades);
  AddCommand(commands, "exams", "--page FILE",
             "The study selector, the exam registration link and the exam records of a saved exam page.", RunExams);
}

}  // namespace tav::inspect
