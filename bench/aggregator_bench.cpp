// interval_summary over 65,535 registered records (the most sessions one
// process can have): one atomic load per counter, per record, per report.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "bouncer_aggregator.hpp"
#include "walker_aggregator.hpp"

namespace {

using namespace quarnet;

// Builds `records` shared counter blocks, applies increment once to the first field named in
// Role::kFields on each block, then times interval_summary over all of them, summing into one
// totals object.
template <typename Role>
void BM_IntervalSummary(benchmark::State& state) {
  // The record count comes from Arg; both registrations below pass 65535.
  const auto records = static_cast<std::size_t>(state.range(0));
  std::vector<std::shared_ptr<typename Role::Counters>> counters;
  counters.reserve(records);
  for (std::size_t i = 0; i < records; ++i) {
    counters.push_back(std::make_shared<typename Role::Counters>());
    // std::get<0>(Role::kFields).first is a member pointer, and ->* selects that counter inside
    // the new block.
    increment(counters.back().get()->*std::get<0>(Role::kFields).first);
  }
  // Totals is created once, outside the loop, so every timed iteration sums into the same Summary.
  typename Role::Summary totals{};
  const std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    auto report = interval_summary<Role>(counters, totals);
    benchmark::DoNotOptimize(report);
  }
  // The difference covers every slot and the whole loop, and kAvgIterations divides it by the
  // iteration count.
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
  // kIsIterationInvariantRate gives records times iterations per second of run time, and kInvert
  // turns that into time per record.
  state.counters["ns/record"] = benchmark::Counter(
      static_cast<double>(records), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_IntervalSummary<WalkerRole>)->Arg(65535)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IntervalSummary<BouncerRole>)->Arg(65535)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
