// Parse time of a realistic 200 KB listing page (150 course rows) and selector queries over it.
#include <benchmark/benchmark.h>

#include <string>

#include "base/html/html.h"
#include "listing_page.h"

namespace {

constexpr int kRows = 150;

const std::string& Page() {
  static const std::string kPage = tav::bench::MakeListingPage(kRows);
  return kPage;
}

void BM_Parse(benchmark::State& state) {
  const std::string& page = Page();
  for (auto _ : state) {
    tav::html::Document doc = tav::html::Document::Parse(page);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(page.size()));
  state.counters["page_bytes"] = static_cast<double>(page.size());
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMillisecond);

// Selector parsing and matching over the whole document, as the course page analysis does.
void BM_SelectCapacityCells(benchmark::State& state) {
  const tav::html::Document doc = tav::html::Document::Parse(Page());
  std::size_t hits = 0;
  for (auto _ : state) {
    auto rows = doc.Select("td.capacity, [class*='capacity_entry']");
    hits = rows->size();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SelectCapacityCells)->Unit(benchmark::kMicrosecond);

void BM_SelectSubmitInForms(benchmark::State& state) {
  const tav::html::Document doc = tav::html::Document::Parse(Page());
  const tav::html::Selector sel = *tav::html::Selector::Parse("table tr > td form input[type='submit']");
  std::size_t hits = 0;
  for (auto _ : state) {
    auto found = doc.Select(sel);
    hits = found.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_SelectSubmitInForms)->Unit(benchmark::kMicrosecond);

// Parse, then read every row's collapsed text: the shape of a catalog page pass.
void BM_ParseAndReadRows(benchmark::State& state) {
  const std::string& page = Page();
  const tav::html::Selector rows_sel = *tav::html::Selector::Parse("tr");
  for (auto _ : state) {
    tav::html::Document doc = tav::html::Document::Parse(page);
    std::size_t total = 0;
    for (const tav::html::Node& row : doc.Select(rows_sel)) total += row.CollapsedText().size();
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_ParseAndReadRows)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
