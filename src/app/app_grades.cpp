// Grades and exam dates: both imports are campus reads through the catalog's navigator (the
// background portal browser), wrapped so that a cancellation never cuts a navigation half-way.
#include <functional>
#include <memory>

#include "app/app.h"
#include "base/text/text.h"

namespace tav::app {

namespace {

struct EndRead {
  std::function<void()> end;
  ~EndRead() { end(); }
};

}  // namespace

Result<std::vector<grades::GradeRecord>> App::FetchStudentGrades(const std::string& portal_url) {
  std::string url(text::TrimSpace(portal_url));
  if (!url.empty() && url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) url = "https://" + url;
  auto read = BeginCampusRead(kGradesReadLimit);
  if (!read.ok()) return read.error();
  EndRead ending{read->end};
  std::shared_ptr<webfetch::Navigator> navigator = CatalogNavigator();
  if (!navigator) return Error::New(webfetch::kBrowserUnavailable);
  webfetch::UninterruptedCatalogNavigator uninterrupted(navigator);
  return grades::FetchGrades(read->token, &uninterrupted, url, profile_.lpis_origin);
}

Result<std::vector<grades::ExamRecord>> App::FetchStudentExams(const std::string& portal_url) {
  auto read = BeginCampusRead(kExamsReadLimit);
  if (!read.ok()) return read.error();
  EndRead ending{read->end};
  std::shared_ptr<webfetch::Navigator> navigator = CatalogNavigator();
  if (!navigator) return Error::New(webfetch::kBrowserUnavailable);
  webfetch::UninterruptedCatalogNavigator uninterrupted(navigator);
  return grades::FetchExams(read->token, &uninterrupted, portal_url, profile_.lpis_origin);
}

}  // namespace tav::app
