#pragma once

// Benchmarks that set two sides against each other time both in one run, alternating, and give their
// quotient as a counter. One run's quotient drifts with the machine's load, so such a benchmark is run
// several times and reports the median, min and max of every counter over the repetitions.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <vector>

//   BENCHMARK(BM_TwoSides)->Unit(benchmark::kMillisecond)->Apply(repeated_ratio);
inline void repeated_ratio(benchmark::internal::Benchmark* b) {
  b->Repetitions(9)
      ->ReportAggregatesOnly(true)
      ->ComputeStatistics("min", [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); })
      ->ComputeStatistics("max", [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); });
}
