// One report line in each output mode, walker and bouncer: what the
// aggregator does once per interval besides summing.
#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "output.hpp"

namespace {

using namespace quarnet;

// Taken once per summary built below, so every timed iteration formats the same timestamp.
SummaryTime now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

template <typename Summary>
void run(benchmark::State& state, const Summary& summary) {
  // DenseRange(0, 2) runs modes 0, 1 and 2, so each summary is formatted in each of three output
  // modes.
  const auto mode = static_cast<OutputMode>(state.range(0));
  state.SetLabel(std::string(display(mode)));
  const std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    // The line is a fresh string each iteration, so any allocation it makes shows in allocs/iter.
    std::string line = format_summary(summary, mode);
    benchmark::DoNotOptimize(line);
  }
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_WalkerLine(benchmark::State& state) {
  // The fields agree with each other: 612345 sent minus 612340 received leaves the 5 lost.
  run(state, WalkerSummary{.timestamp = now(), .tag = "lab-1", .pkts_sent = 612345, .pkts_rcvd = 612340,
                           .pkts_lost = 5});
}
BENCHMARK(BM_WalkerLine)->DenseRange(0, 2);

void BM_BouncerLine(benchmark::State& state) {
  // Received minus sent is 5 here, and the error counts are small nonzero values apart from the
  // two zeros.
  run(state, BouncerSummary{.timestamp = now(), .tag = "lab-1", .pkts_rcvd = 612345, .pkts_sent = 612340,
                            .invalid_key = 1, .decode_error = 2, .recv_error = 0, .send_error = 0,
                            .icmp_port_unreachable = 3});
}
BENCHMARK(BM_BouncerLine)->DenseRange(0, 2);

}  // namespace

BENCHMARK_MAIN();
