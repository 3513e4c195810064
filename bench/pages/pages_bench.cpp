// The work between a course page arriving and the click, and between the portal's answer and
// the decision: page analysis of a 200 KB listing page and classification of a result page.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "../html/listing_page.h"
#include "coursepage/coursepage.h"
#include "lvcatalog/lvcatalog.h"

namespace {

constexpr const char* kPageURL = "https://lpis.wu.example/kdcs/bach-s/1234567/DSP?SPP=912";

int RowsFor200KB() {
  int rows = 50;
  while (tav::bench::MakeListingPage(rows).size() < 200 * 1024) rows += 5;
  return rows;
}

const std::string& ListingPage() {
  static const std::string kPage = tav::bench::MakeListingPage(RowsFor200KB());
  return kPage;
}

// A result page: the same listing, where the submitted course's row now offers deregistration.
const std::string& ResultPage() {
  static const std::string kPage = [] {
    std::string p = ListingPage();
    size_t form = p.find("name=\"ea_4007\"");
    size_t button = p.find("value=\"Anmelden\"", form);
    p.replace(button, 17, "value=\"Abmelden\"");
    return p;
  }();
  return kPage;
}

void BM_CoursePageAnalysis(benchmark::State& state) {
  const std::string& page = ListingPage();
  state.counters["page_kb"] = static_cast<double>(page.size()) / 1024.0;
  for (auto _ : state) {
    auto doc = tav::html::Document::Parse(page);
    auto rows = tav::coursepage::MatchingCourseRows(doc, "4007");
    if (rows.size() != 1) state.SkipWithError("course row not found");
    auto r = tav::coursepage::InspectCourseRow(rows.front(), "Main", "4007", true, nullptr);
    auto hint = tav::coursepage::BuildFormHint(doc, r.form, kPageURL);
    benchmark::DoNotOptimize(hint);
  }
}
BENCHMARK(BM_CoursePageAnalysis)->Unit(benchmark::kMillisecond);

void BM_ClassifyResultPage(benchmark::State& state) {
  const std::string& page = ResultPage();
  for (auto _ : state) {
    auto c = tav::coursepage::ClassifySubmissionResult(page, kPageURL, kPageURL, {"4007"});
    if (c.kind != tav::coursepage::ResultKind::kSuccess) state.SkipWithError("result not recognised");
    benchmark::DoNotOptimize(c);
  }
}
BENCHMARK(BM_ClassifyResultPage)->Unit(benchmark::kMillisecond);

void BM_CatalogParsePage(benchmark::State& state) {
  const std::string& page = ListingPage();
  auto now = std::chrono::system_clock::from_time_t(1'750'000'000);
  for (auto _ : state) {
    auto courses = tav::lvcatalog::ParsePage(page, kPageURL, now);
    benchmark::DoNotOptimize(courses);
  }
}
BENCHMARK(BM_CatalogParsePage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
