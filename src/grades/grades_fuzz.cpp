// Feeds arbitrary bytes, as portal pages, to the grade list parser, the grades link search, the
// session checks and the exam page parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "grades/grades.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view page(reinterpret_cast<const char*>(data), size);
  (void)tav::grades::IsLPISSessionExpiredPage(page);
  auto doc = tav::html::Document::Parse(page);
  (void)tav::grades::IsLoginPageContent(doc);
  (void)tav::grades::FindGradesLink(doc);
  for (const auto& r : tav::grades::ParseGradesDocument(doc)) (void)tav::grades::ToJSON(r).dump();
  auto exams = tav::grades::ParseExamDocument(doc);
  if (exams.ok()) (void)tav::grades::ToJSON(*exams).dump();
  (void)tav::grades::ParseGermanGrade(page);
  (void)tav::grades::ParseGermanFloat(page);
  return 0;
}
