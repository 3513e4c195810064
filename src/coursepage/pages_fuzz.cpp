// Feeds arbitrary bytes, as portal pages, to the result classifier, the course page analysis and
// the catalog parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/clock/clock.h"
#include "coursepage/coursepage.h"
#include "lvcatalog/lvcatalog.h"

// Runs one fuzz input through the portal page consumers. The bytes, read as a page at the URL in
// `from`, are classified as a submission answer twice: once for course 1234 and once for a single
// empty course number. They are also parsed as HTML to inspect each row matching 1234 and build
// hints for its forms. Finally they are parsed as a catalog page at a fixed instant, and each
// course is serialized to JSON. The return value is always 0.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view page(reinterpret_cast<const char*>(data), size);
  const char* from = "https://lpis.wu.example/kdcs/bach-s/1/DLVO?SPP=12";
  tav::coursepage::ClassifySubmissionResult(page, from, from, {"1234"});
  tav::coursepage::ClassifySubmissionResult(page, from, from, {""});
  auto doc = tav::html::Document::Parse(page);
  tav::coursepage::CapacityLog log(nullptr);
  for (const auto& row : tav::coursepage::MatchingCourseRows(doc, "1234")) {
    auto r = tav::coursepage::InspectCourseRow(row, "Main", "1234", false, &log);
    if (r.form) (void)tav::coursepage::BuildFormHint(doc, r.form, from);
  }
  auto courses = tav::lvcatalog::ParsePage(page, from, std::chrono::system_clock::from_time_t(1'750'000'000));
  if (courses.ok()) {
    for (const auto& c : *courses) (void)tav::lvcatalog::ToJSON(c).dump();
  }
  return 0;
}
