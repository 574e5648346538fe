// Shared by the benchmark programs: latency samples reported as percentiles,
// and a main that tidies up after the run.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <vector>

namespace tarvo_bench {

inline double micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

/// The samples' median and 99th percentile (zeros when there are none).
inline std::pair<double, double> p50_p99(std::vector<double> samples) {
  if (samples.empty()) return {0, 0};
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

/// Reports the samples' median and 99th percentile as "p50_us" and "p99_us".
inline void percentiles(benchmark::State& state, std::vector<double> samples_us) {
  if (samples_us.empty()) return;
  auto [p50, p99] = p50_p99(std::move(samples_us));
  state.counters["p50_us"] = p50;
  state.counters["p99_us"] = p99;
}

/// Runs the benchmarks the arguments select, then `after` (which removes
/// what the rigs left, private keys included).
inline int main(int argc, char** argv, const std::function<void()>& after) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  after();
  return 0;
}

}  // namespace tarvo_bench
