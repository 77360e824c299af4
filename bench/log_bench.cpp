// A log event that the filter rejects must cost a load and a compare: no
// formatting, no allocation. Logging is installed with the default filter
// (INFO), so the walker's per-tracer DEBUG events are all rejected here, as
// they are in a normal run. For scale, the cost of an event that passes
// (formatted and rendered, not written).
#include <chrono>
#include <cstdint>

#include <asio/ip/address_v4.hpp>
#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "log.hpp"
#include "udp.hpp"

namespace {

using namespace quarnet;

void install_default_filter() {
  static const bool installed = [] {
    log::Settings settings;
    settings.filter = log::Filter::parse("", nullptr);  // INFO everywhere
    settings.format = log::Format::Text;
    settings.colours = false;
    return !log::install(settings).has_value();
  }();
  if (!installed) std::abort();
}

void BM_RejectedDebugEvent(benchmark::State& state) {
  install_default_filter();
  const udp::Endpoint target(asio::ip::address_v4::loopback(), 6000);
  std::uint64_t id = 7;
  const std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(id);
    QN_DEBUG(log::Target::Walker, "Walker {} sent tracer to {} {} bytes", id, target, 28);
    benchmark::ClobberMemory();
  }
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RejectedDebugEvent);

// What the same event costs when it passes: message formatted, line rendered
// (text format, no colours); not written.
void BM_RenderedDebugEvent(benchmark::State& state) {
  const udp::Endpoint target(asio::ip::address_v4::loopback(), 6000);
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  std::uint64_t id = 7;
  const std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(id);
    log::Event event(log::Target::Walker, log::Level::Debug);
    event.message("Walker {} sent tracer to {} {} bytes", id, target, 28);
    std::string line = event.render(log::Format::Text, false, now);
    benchmark::DoNotOptimize(line);
  }
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RenderedDebugEvent);

}  // namespace

BENCHMARK_MAIN();
