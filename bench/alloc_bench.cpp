// Heap allocations per tracer, walker side and bouncer side, in steady state.
//
// One runtime with two workers: every bouncer runs on the first, every walker
// on the second, and each worker counts its allocations in its own slot. The
// walkers walk the bouncers' ports on loopback for a while to warm up (first
// frames, socket state, the recycling caches), then the run reads the counts
// at several tracer totals. The counts must not grow with the tracers.
//
//   alloc_bench [seconds per configuration, default 3] [ports walkers]
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <asio/ip/address_v4.hpp>
#include <asio/post.hpp>
#include <fmt/format.h>

#include "alloc_counter.hpp"
#include "bouncer.hpp"
#include "channel.hpp"
#include "counters.hpp"
#include "runtime.hpp"
#include "walker.hpp"

namespace {

using namespace quarnet;
using Clock = std::chrono::steady_clock;

constexpr int kBouncerSlot = 1;
constexpr int kWalkerSlot = 2;
constexpr std::uint64_t kKey = 42;

bool port_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(port);
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
  ::close(fd);
  return ok;
}

// A free range below the ports the tests take (12000 and up) and below the
// ephemeral ports.
std::uint16_t free_base(int count) {
  for (int base = 4000 + ::getpid() % 2000; base + count < 12000; base += count) {
    bool free = true;
    for (int i = 0; i < count && free; ++i) free = port_free(static_cast<std::uint16_t>(base + i));
    if (free) return static_cast<std::uint16_t>(base);
  }
  std::fprintf(stderr, "no free port range\n");
  std::exit(1);
}

struct Snapshot {
  std::uint64_t tracers = 0;
  std::uint64_t walker_allocs = 0;
  std::uint64_t bouncer_allocs = 0;
};

void run_configuration(int ports, int walkers, double seconds) {
  runtime::Runtime rt(2);
  asio::io_context& bouncer_context = rt.next_context();
  asio::io_context& walker_context = rt.next_context();
  asio::post(bouncer_context, [] { bench::set_slot(kBouncerSlot); });
  asio::post(walker_context, [] { bench::set_slot(kWalkerSlot); });

  const std::uint16_t base = free_base(ports);
  const auto last = static_cast<std::uint16_t>(base + ports - 1);
  std::vector<std::shared_ptr<WalkerCounters>> walker_counters;
  std::vector<udp::Endpoint> target_list;
  for (int p = 0; p < ports; ++p) {
    const auto port = static_cast<std::uint16_t>(base + p);
    target_list.emplace_back(asio::ip::address_v4::loopback(), port);
    rt.spawn_on(bouncer_context, [&rt, port, base, last](runtime::TaskId id) -> asio::awaitable<void> {
      co_await run_bouncer(fmt::format("127.0.0.1:{}", port), kKey, std::make_shared<BouncerCounters>(),
                           base, last, id, rt.blocking_executor());
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // every bouncer bound

  const TargetList targets = std::make_shared<const std::vector<udp::Endpoint>>(std::move(target_list));
  auto [reports, reports_receiver] = make_channel<WalkerMessage>(static_cast<std::size_t>(walkers));
  for (int w = 0; w < walkers; ++w) {
    auto counters = std::make_shared<WalkerCounters>();
    walker_counters.push_back(counters);
    rt.spawn_on(walker_context, [targets, counters, sender = reports](runtime::TaskId id) mutable
                -> asio::awaitable<void> {
      co_await run_walker(targets, kKey, counters, std::move(sender), ClientMode::Parallel, id);
    });
  }

  const auto take = [&] {
    Snapshot s;
    for (const auto& c : walker_counters) s.tracers += read_counter(c->pkts_rcvd) + read_counter(c->pkts_lost);
    s.walker_allocs = bench::allocations(kWalkerSlot);
    s.bouncer_allocs = bench::allocations(kBouncerSlot);
    return s;
  };

  // Warm-up: a fifth of the time, and at least two walks of every walker.
  const auto start = Clock::now();
  const auto warm = std::chrono::duration<double>(seconds / 5);
  while (Clock::now() - start < warm || take().tracers < static_cast<std::uint64_t>(2 * ports * walkers)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const Snapshot first = take();
  fmt::print("{:>5} ports x {:>4} walkers   after warm-up: {} tracers, walker thread {} allocations, "
             "bouncer thread {} allocations\n",
             ports, walkers, first.tracers, first.walker_allocs, first.bouncer_allocs);
  const int steps = 4;
  for (int step = 1; step <= steps; ++step) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * 0.8 / steps));
    const Snapshot now = take();
    const double tracers = static_cast<double>(now.tracers - first.tracers);
    fmt::print("    +{:>9} tracers: walker +{:<6} ({:.6f}/tracer)  bouncer +{:<6} ({:.6f}/tracer)\n",
               now.tracers - first.tracers, now.walker_allocs - first.walker_allocs,
               static_cast<double>(now.walker_allocs - first.walker_allocs) / tracers,
               now.bouncer_allocs - first.bouncer_allocs,
               static_cast<double>(now.bouncer_allocs - first.bouncer_allocs) / tracers);
  }
  std::fflush(stdout);
  // The tasks never end; the runtime drops them.
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  if (!bench::counting()) {
    std::puts("alloc_bench: allocation counting is off under a sanitizer; nothing measured");
    return 0;
  }
  if (argc > 3) {
    run_configuration(std::atoi(argv[2]), std::atoi(argv[3]), seconds);
    return 0;
  }
  run_configuration(1, 1, seconds);
  run_configuration(64, 1, seconds);
  run_configuration(64, 64, seconds);
  run_configuration(16, 256, seconds);
  return 0;
}
