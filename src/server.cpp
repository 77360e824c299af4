#include "server.hpp"

#include <fmt/format.h>

#include <memory>
#include <utility>
#include <vector>

#include "bouncer.hpp"
#include "bouncer_aggregator.hpp"
#include "counters.hpp"
#include "log.hpp"
#include "runtime.hpp"
#include "supervision.hpp"

namespace quarnet {
namespace {

constexpr auto kTarget = log::Target::Bouncer;

void log_start(const std::string& listen_addr, const std::optional<std::string>& tag, std::uint64_t key,
               std::uint16_t base_port, std::uint16_t num_sessions, OutputMode output_mode) {
  if (log::enabled(kTarget, log::Level::Info)) {
    log::Event event(kTarget, log::Level::Info);
    event.message("Starting server")
        .text("listen_addr", listen_addr)
        .u64("base_port", base_port)
        .u64("num_sessions", num_sessions)
        .display("output_mode", display(output_mode));
    if (tag) event.text("tag", *tag);
    event.emit();
  }
  // The key alone, apart from the start line, so that it shows only when asked for.
  if (log::enabled(kTarget, log::Level::Debug)) {
    log::Event(kTarget, log::Level::Debug).u64("key", key).emit();
  }
}

}  // namespace

asio::awaitable<void> run_server(runtime::Runtime& rt, const std::string& listen_addr, const std::optional<std::string>& tag,
                                 std::uint64_t key, std::uint64_t interval, std::uint16_t base_port,
                                 std::uint16_t num_sessions, OutputMode output_mode) {
  log_start(listen_addr, tag, key, base_port, num_sessions, output_mode);

  // Ports are 16-bit: a range reaching past 65535 wraps its end to or below
  // base_port, and then no bouncer starts; so a bouncer never sees a wrapped
  // last port.
  const auto last_port = static_cast<std::uint16_t>(base_port + num_sessions - 1);
  const auto end = static_cast<std::uint16_t>(base_port + num_sessions);

  // Started first, also when no bouncer will start: every registration
  // below waits for it to take the one before.
  BouncerAggregatorHandle aggregator = BouncerAggregatorHandle::create(rt, interval, output_mode, tag);

  std::vector<runtime::JoinHandle> bouncers;
  for (std::uint16_t port = base_port; port < end; ++port) {
    std::string listen_text = fmt::format("{}:{}", listen_addr, port);
    auto counters = std::make_shared<BouncerCounters>();
    // Registered first: a bouncer never counts into a record the aggregator
    // does not know, and bouncers start at the pace the aggregator takes them.
    co_await aggregator.add_counters(counters);
    // The lambda hands run_bouncer's awaitable over instead of awaiting it:
    // one coroutine frame fewer per bouncer.
    bouncers.push_back(rt.spawn_made([listen_text = std::move(listen_text), key, counters = std::move(counters),
                                 base_port, last_port, blocking = rt.blocking_executor()](
                                    runtime::TaskId id) mutable -> asio::awaitable<void> {
      return run_bouncer(std::move(listen_text), key, std::move(counters), base_port, last_port, id,
                         std::move(blocking));
    }));
  }

  co_await join_in_order(bouncers, kTarget,
                         {"Bouncer task closed", "Bouncer task panicked: {}", "Bouncer task was cancelled: {}"});
}

}  // namespace quarnet
