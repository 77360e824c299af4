#include "client.hpp"

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>
#include <variant>

#include <asio/ip/address_v6.hpp>
#include <fmt/format.h>

#include "channel.hpp"
#include "counters.hpp"
#include "log.hpp"
#include "probe.hpp"
#include "runtime.hpp"
#include "supervision.hpp"
#include "text.hpp"
#include "udp.hpp"
#include "walker.hpp"
#include "walker_aggregator.hpp"

namespace quarnet {
namespace {

constexpr auto kTarget = log::Target::Walker;

void log_start(const std::string& target, std::uint64_t key, std::uint64_t interval, OutputMode output_mode,
               ClientMode client_mode, const std::optional<std::string>& tag, std::uint16_t base_port,
               std::uint16_t num_sessions) {
  if (log::enabled(kTarget, log::Level::Info)) {
    log::Event event(kTarget, log::Level::Info);
    event.message("Starting client target")
        .text("target", target)
        .u64("base_port", base_port)
        .u64("num_sessions", num_sessions)
        .u64("interval", interval)
        .display("output_mode", display(output_mode))
        .display("client_mode", display(client_mode));
    if (tag) event.text("tag", *tag);
    event.emit();
  }
  if (log::enabled(kTarget, log::Level::Debug)) {
    log::Event(kTarget, log::Level::Debug).u64("key", key).emit();
  }
}

// The debug description of a resolver failure, for the abnormal-end message.
std::string debug_description(const udp::Error& error) {
  if (error.code() != 0) {
    return fmt::format("Os {{ code: {}, message: {} }}", error.code(),
                       text::quoted(std::generic_category().message(error.code())));
  }
  return fmt::format("Custom {{ error: {} }}", text::quoted(error.text()));
}

// The target's IP address, resolved anew after the probe: the first IPv4
// address, else the first address. A failure here is not expected (the same
// text resolved for the probe a moment ago), so it ends the client task.
asio::awaitable<asio::ip::address> resolve_target(runtime::Blocking blocking, const std::string& target,
                                                  std::uint16_t base_port) {
  auto resolved = co_await udp::resolve(std::move(blocking), fmt::format("{}:{}", target, base_port));
  if (const auto* error = std::get_if<udp::Error>(&resolved)) {
    runtime::panic(fmt::format("Failed to resolve hostname: {}", debug_description(*error)));
  }
  const auto& addresses = std::get<std::vector<udp::Endpoint>>(resolved);
  if (addresses.empty()) runtime::panic(fmt::format("No addresses resolved for {}", target));
  const auto v4 = std::find_if(addresses.begin(), addresses.end(),
                               [](const udp::Endpoint& e) { return e.address().is_v4(); });
  const asio::ip::address ip = (v4 != addresses.end() ? *v4 : addresses.front()).address();
  QN_DEBUG(kTarget, "Resolved IP address {}", ip.to_string());
  co_return ip;
}

asio::awaitable<WalkerMessage> next_report(Receiver<WalkerMessage>& reports) {
  // run_client holds a sender of its own, so the channel cannot close under it.
  std::optional<WalkerMessage> message = co_await reports.receive();
  if (!message) runtime::panic("Empty WalkerMessage");
  co_return std::move(*message);
}

// Waits until walker `n` has finished what its mode reports: its first walk
// (sequential), or a walk without new losses (safe). No earlier walker
// reports any more, so every message is walker n's.
asio::awaitable<void> wait_for_walker(Receiver<WalkerMessage>& reports, std::uint32_t n,
                                      std::uint16_t num_sessions) {
  for (;;) {
    const WalkerMessage message = co_await next_report(reports);
    if (const auto* first = std::get_if<FirstWalk>(&message)) {
      QN_INFO(kTarget, "Walker {}/{} completed first walk in {}", n, num_sessions,
              format_duration(first->elapsed_ns));
      co_return;
    }
    const auto& walk = std::get<WalkResult>(message);
    if (walk.drops == 0) {
      QN_INFO(kTarget, "Walker {}/{} completed walk in {}", n, num_sessions, format_duration(walk.elapsed_ns));
      co_return;
    }
    QN_INFO(kTarget, "Walker {}/{} failed walk with {} drops", n, num_sessions, walk.drops);
  }
}

runtime::JoinHandle start_walker(runtime::Runtime& rt, const TargetList& targets, std::uint64_t key,
                                 std::shared_ptr<WalkerCounters> counters, const Sender<WalkerMessage>& reports,
                                 ClientMode client_mode) {
  // Not a coroutine itself: it hands run_walker's own awaitable over, so a
  // walker costs one coroutine frame fewer.
  return rt.spawn_made([targets, key, counters = std::move(counters), reports,
                         client_mode](runtime::TaskId id) mutable -> asio::awaitable<void> {
    return run_walker(std::move(targets), key, std::move(counters), std::move(reports), client_mode, id);
  });
}

}  // namespace

std::vector<asio::ip::udp::endpoint> build_targets(const asio::ip::address& ip, std::uint16_t first_port,
                                                   std::uint16_t last_port) {
  std::vector<asio::ip::udp::endpoint> targets;
  if (last_port < first_port) return targets;
  // The address alone: no scope rides along into the walkers' destinations.
  const asio::ip::address address =
      ip.is_v6() ? asio::ip::address(asio::ip::address_v6(ip.to_v6().to_bytes(), 0)) : ip;
  targets.reserve(static_cast<std::size_t>(last_port - first_port) + 1);
  // Counted in a wider type so that a range ending at 65535 stops there.
  for (std::uint32_t port = first_port; port <= last_port; ++port) {
    targets.emplace_back(address, static_cast<std::uint16_t>(port));
  }
  return targets;
}

std::string format_duration(std::uint64_t ns) {
  if (ns < 1000) return fmt::format("{}ns", ns);
  std::string_view unit;
  std::uint64_t divisor = 0;
  if (ns < 1'000'000) {
    unit = "\u00b5s";
    divisor = 1'000;
  } else if (ns < 1'000'000'000) {
    unit = "ms";
    divisor = 1'000'000;
  } else {
    unit = "s";
    divisor = 1'000'000'000;
  }
  const std::uint64_t whole = ns / divisor;
  const std::uint64_t rest = ns % divisor;
  // rest < divisor <= 10^9, so rest * 100 cannot overflow.
  const std::uint64_t hundredths = (rest * 100 + divisor / 2) / divisor;
  // The unit is not chosen again: 999995 ns reads "1000.00µs".
  if (hundredths == 100) return fmt::format("{}.00{}", whole + 1, unit);
  return fmt::format("{}.{:02}{}", whole, hundredths, unit);
}

asio::awaitable<void> run_client(runtime::Runtime& rt, const std::string& target, std::uint64_t key, std::uint64_t interval,
                                 OutputMode output_mode, ClientMode client_mode,
                                 const std::optional<std::string>& tag, std::uint16_t base_port,
                                 std::uint16_t num_sessions) {
  log_start(target, key, interval, output_mode, client_mode, tag, base_port, num_sessions);

  // Learn the server's port range from its base port.
  const auto [first_port, last_port] = co_await probe_target(rt.blocking_executor(), fmt::format("{}:{}", target, base_port), key);

  // One target list for all walkers, shared, never copied.
  const asio::ip::address ip = co_await resolve_target(rt.blocking_executor(), target, base_port);
  const TargetList targets =
      std::make_shared<const std::vector<udp::Endpoint>>(build_targets(ip, first_port, last_port));

  // From here on the aggregator reports and handles Ctrl+C.
  WalkerAggregatorHandle aggregator = WalkerAggregatorHandle::create(rt, interval, output_mode, tag);

  // Room for one report per walker: in mode parallel no walker waits for room
  // while walkers are still being started.
  auto [reports_sender, reports] = make_channel<WalkerMessage>(std::max<std::size_t>(num_sessions, 1));
  std::vector<runtime::JoinHandle> walkers;
  walkers.reserve(num_sessions);

  // Each walker starts once its counters are offered to the aggregator; the
  // modes other than parallel let it prove itself before the next one.
  for (std::uint32_t n = 1; n <= num_sessions; ++n) {
    auto counters = std::make_shared<WalkerCounters>();
    co_await aggregator.add_counters(counters);
    walkers.push_back(start_walker(rt, targets, key, std::move(counters), reports_sender, client_mode));
    if (client_mode != ClientMode::Parallel) co_await wait_for_walker(reports, n, num_sessions);
  }

  if (client_mode == ClientMode::Parallel) {
    for (std::uint32_t i = 0; i < num_sessions; ++i) co_await next_report(reports);
    QN_INFO(kTarget, "All {} walkers have completed first walk", num_sessions);
  } else {
    QN_INFO(kTarget, "All {} walkers active", num_sessions);
  }

  // Walkers never end on their own: normally this lasts until the process ends.
  co_await join_in_order(walkers, kTarget,
                         {"Client task closed", "Client task has panicked: {}", "Client task was cancelled: {}"});
}

}  // namespace quarnet
