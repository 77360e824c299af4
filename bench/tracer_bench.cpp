// The Tracer on the per-datagram path: encode into the send buffer, decode a
// received one, and check_tracer on an answer (the walker's test of every
// datagram from its target), which only says what failed: the walker logs it.
#include <array>
#include <cstdint>

#include <benchmark/benchmark.h>

#include "alloc_counter.hpp"
#include "tracer.hpp"

namespace {

using namespace quarnet;

void allocations_per_iteration(benchmark::State& state, std::uint64_t before) {
  state.counters["allocs/iter"] =
      benchmark::Counter(static_cast<double>(bench::allocations() - before), benchmark::Counter::kAvgIterations);
}

void BM_TracerEncode(benchmark::State& state) {
  Tracer tracer{.seq = 1, .key = 0x0123456789abcdefULL, .payload = 0xfedcba9876543210ULL};
  std::array<std::uint8_t, Tracer::kSize> buffer{};
  const std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    ++tracer.seq;
    tracer.encode(buffer);
    benchmark::DoNotOptimize(buffer);
  }
  allocations_per_iteration(state, before);
}
BENCHMARK(BM_TracerEncode);

void BM_TracerDecode(benchmark::State& state) {
  const Tracer::Bytes bytes =
      Tracer{.seq = 7, .key = 0x0123456789abcdefULL, .payload = 42, .first_port = 6000, .last_port = 6099}.encode();
  const std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(bytes);
    DecodeResult decoded = Tracer::decode(bytes);
    benchmark::DoNotOptimize(decoded);
  }
  allocations_per_iteration(state, before);
}
BENCHMARK(BM_TracerDecode);

// Arg 0: a valid answer; 1: a wrong sequence number; 2: a short datagram.
void BM_CheckTracer(benchmark::State& state) {
  const std::uint64_t key = 0x0123456789abcdefULL;
  const Tracer::Bytes answer = Tracer{.seq = 7, .key = key, .payload = 42, .first_port = 1, .last_port = 2}.encode();
  const std::uint64_t expected_seq = state.range(0) == 1 ? 8 : 7;
  const std::size_t received = state.range(0) == 2 ? 27 : Tracer::kSize;
  const std::uint64_t before = bench::allocations();
  for (auto _ : state) {
    benchmark::DoNotOptimize(answer);
    TracerCheck check = check_tracer(expected_seq, key, 42, answer, received);
    benchmark::DoNotOptimize(check);
  }
  allocations_per_iteration(state, before);
}
BENCHMARK(BM_CheckTracer)->Arg(0)->Arg(1)->Arg(2)->ArgName("case(0=valid,1=bad seq,2=short)");

}  // namespace

BENCHMARK_MAIN();
