// Journal write latency on the real file system, flushes included: every repetition is one
// write, so the "median" and "p95" rows are the p50 and p95 of single writes (real time).
// The folder is made under $TAVOLENDA_BENCH_DIR, else $TMPDIR, else /var/tmp (on disk, unlike a
// /tmp that may be in memory). Run: bench_journal [--benchmark_filter=...]
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runjournal/runjournal.h"

namespace {

using tav::runjournal::Entry;
using tav::runjournal::FixedDir;
using tav::runjournal::Store;
using tav::runjournal::StoreOptions;

std::string& Folder() {
  static std::string folder;
  return folder;
}

Store& TheStore() {
  static Store store(StoreOptions{FixedDir(Folder() + "/runs"), nullptr, nullptr});
  return store;
}

Entry Make(const std::string& plan, long n) {
  Entry e;
  e.user_id = "a1b2c3d4-0000-4000-8000-000000000001";
  e.idempotency_key = plan;
  e.state = n % 2 == 0 ? "armed" : "submitting";
  e.target_lv = "1234";
  e.waitlisted_lvs = {"5678"};
  e.started_at = std::chrono::system_clock::now();
  return e;
}

double Percentile95(const std::vector<double>& v) {
  if (v.empty()) return 0;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  const auto i = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(s.size()))) - 1;
  return s[std::min(i, s.size() - 1)];
}

// Rewrites one plan: read of the stored entry, merge, atomic replacement with both flushes.
void BM_JournalRewrite(benchmark::State& state) {
  static long n = 0;
  for (auto _ : state) {
    if (tav::Error e = TheStore().Write(Make("0f8fad5b-d9cb-469f-a165-70867728950e", ++n))) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
}

// The first write of a new plan (the folder exists).
void BM_JournalNewPlan(benchmark::State& state) {
  static long n = 0;
  for (auto _ : state) {
    ++n;
    if (tav::Error e = TheStore().Write(Make("plan-" + std::to_string(n), n))) {
      state.SkipWithError(e.Message().c_str());
      break;
    }
  }
}

void BM_ReadOwnedSnapshot(benchmark::State& state) {
  (void)TheStore().Write(Make("read-me", 1));
  for (auto _ : state) {
    auto r = TheStore().ReadOwnedSnapshot("a1b2c3d4-0000-4000-8000-000000000001", "read-me");
    benchmark::DoNotOptimize(r);
  }
}

// List over a folder of 100 entries (what recovery and the history read on every call).
void BM_List100(benchmark::State& state) {
  Store store(StoreOptions{FixedDir(Folder() + "/list"), nullptr, nullptr});
  for (int i = 0; i < 100; ++i) (void)store.Write(Make("list-" + std::to_string(i), i));
  for (auto _ : state) {
    auto r = store.List();
    benchmark::DoNotOptimize(r);
  }
}

void PerWrite(benchmark::internal::Benchmark* b) {
  b->Iterations(1)->Repetitions(300)->ReportAggregatesOnly(true)->UseRealTime()->Unit(benchmark::kMillisecond);
  b->ComputeStatistics("p95", Percentile95);
}

BENCHMARK(BM_JournalRewrite)->Apply(PerWrite);
BENCHMARK(BM_JournalNewPlan)->Apply(PerWrite);
BENCHMARK(BM_ReadOwnedSnapshot)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_List100)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const char* base = std::getenv("TAVOLENDA_BENCH_DIR");
  if (base == nullptr || *base != '/') base = std::getenv("TMPDIR");
  if (base == nullptr || *base != '/') base = "/var/tmp";
  std::string tmpl = std::string(base) + "/bench-journal-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  Folder() = tmpl;
  std::printf("journal folder: %s\n", tmpl.c_str());
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return 0;
}
