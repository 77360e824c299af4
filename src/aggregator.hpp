#pragma once
// One aggregator per role: it takes the counter records the role's body
// registers, prints one report line of increments per interval, and on
// Ctrl+C prints the totals and ends the process. The walker and bouncer
// aggregators are this one template over a role (walker_aggregator.hpp,
// bouncer_aggregator.hpp), which supplies the record, the summary, the log
// target, the messages and the Ctrl+C header line.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/experimental/as_tuple.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "args.hpp"
#include "channel.hpp"
#include "interrupt.hpp"
#include "log.hpp"
#include "output.hpp"
#include "runtime.hpp"

namespace quarnet {

// The aggregator's own record, moved into its task.
template <typename Role>
struct Aggregator {
  std::optional<std::string> tag;
  Receiver<std::shared_ptr<typename Role::Counters>> receiver;
  std::uint64_t interval;
};

// The report of one interval: each counter's sum over `counters` minus its
// sum at the previous report (modulo 2^64), stamped now; `totals` becomes the
// new sums with tag and timestamp absent.
template <typename Role>
typename Role::Summary interval_summary(
    const std::vector<std::shared_ptr<typename Role::Counters>>& counters,
    typename Role::Summary& totals) {
  typename Role::Summary sums{};
  for (const auto& record : counters) {
    std::apply(
        [&](auto... field) {
          ((sums.*(field.second) += (record.get()->*(field.first)).load(std::memory_order_relaxed)), ...);
        },
        Role::kFields);
  }
  typename Role::Summary increments{};
  std::apply(
      [&](auto... field) {
        ((increments.*(field.second) = sums.*(field.second) - totals.*(field.second)), ...);
      },
      Role::kFields);
  totals = sums;
  increments.timestamp =
      std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return increments;
}

namespace detail {

// Ticks due at start + k × interval; a late tick is delivered once and the
// ticks missed meanwhile are skipped.
class IntervalTimer {
 public:
  IntervalTimer(const asio::any_io_executor& executor, std::uint64_t interval_ms)
      : timer_(executor), start_(std::chrono::steady_clock::now()), interval_ms_(interval_ms) {}

  asio::awaitable<void> tick() {
    if (next_ > 0) {
      timer_.expires_at(next_due());
      co_await timer_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start_);
    const std::uint64_t passed = static_cast<std::uint64_t>(elapsed.count()) / interval_ms_;
    next_ = std::max(next_ + 1, passed + 1);
  }

  // When the next tick is due; an interval of many years is never due (the
  // clock must not overflow).
  std::chrono::steady_clock::time_point next_due() const {
    using std::chrono::steady_clock;
    const std::uint64_t k = next_;
    const auto room = std::chrono::duration_cast<std::chrono::milliseconds>(
                          steady_clock::time_point::max() - start_).count() - 1;
    if (k > 0 && interval_ms_ > static_cast<std::uint64_t>(room) / k) return steady_clock::time_point::max();
    return start_ + std::chrono::milliseconds(static_cast<std::int64_t>(interval_ms_ * k));
  }

 private:

  asio::steady_timer timer_;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t interval_ms_;
  std::uint64_t next_ = 0;
};

}  // namespace detail

// Never returns: it ends the process on Ctrl+C.
//
// The three events (tick, registration, Ctrl+C) are three loops on the task's
// one thread, joined with &&. Each loop only ever waits on its own source, so
// no completed event is thrown away because another one won; a Ctrl+C that
// arrives while a tick or registration is handled completes its loop's wait
// right after.
template <typename Role>
asio::awaitable<void> run_aggregator(Aggregator<Role> aggregator, OutputMode output_mode) {
  using namespace asio::experimental::awaitable_operators;
  using Counters = typename Role::Counters;
  using Summary = typename Role::Summary;

  if (log::enabled(Role::kTarget, log::Level::Debug)) {
    log::Event(Role::kTarget, log::Level::Debug)
        .message("Starting run_aggregator")
        .u64("interval", aggregator.interval)
        .display("output_mode", display(output_mode))
        .emit();
  }
  std::vector<std::shared_ptr<Counters>> counters;
  const auto executor = co_await asio::this_coro::executor;
  detail::IntervalTimer timer(executor, aggregator.interval);
  co_await timer.tick();  // the first tick is due at once
  Summary totals{};
  QN_DEBUG(Role::kTarget, "Starting aggregator loop");
  interrupt::CtrlC ctrl_c(executor);

  auto ticks = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await timer.tick();
      if (counters.empty()) {
        std::fputs("WE HAVE NO COUNTERS\n", stdout);
        continue;
      }
      Summary report = interval_summary<Role>(counters, totals);
      report.tag = aggregator.tag;
      print_summary(report, output_mode);
    }
  };
  auto registrations = [&]() -> asio::awaitable<void> {
    // nullopt: every sender is gone and nothing is left; only this loop ends.
    while (auto record = co_await aggregator.receiver.receive()) {
      QN_DEBUG(Role::kTarget, "{}", Role::kCountersReceived);
      counters.push_back(std::move(*record));
    }
  };
  auto interrupts = [&]() -> asio::awaitable<void> {
    co_await ctrl_c.wait();
    QN_INFO(Role::kTarget, "CTRL+C, exiting");
    if (counters.empty() || output_mode == OutputMode::JSON) runtime::exit_process(0);
    std::fputs(Role::kSummaryHeader, stdout);
    std::fputc('\n', stdout);
    interval_summary<Role>(counters, totals);
    totals.tag = aggregator.tag;
    print_summary(totals, output_mode);
    runtime::exit_process(0);
  };
  co_await (ticks() && registrations() && interrupts());
}

// What a role body keeps of its aggregator: the sending side of the
// registration channel (capacity 1, so sessions start at the pace at which
// the aggregator takes their records).
template <typename Role>
class AggregatorHandle {
 public:
  using Counters = typename Role::Counters;

  // Starts the aggregator as a detached task; must run inside the runtime.
  static AggregatorHandle create(std::uint64_t interval, OutputMode output_mode,
                                 const std::optional<std::string>& tag) {
    auto [sender, receiver] = make_channel<std::shared_ptr<Counters>>(1);
    // On the reporting thread: a report line is stamped when its tick is due,
    // not when a worker busy with sessions gets round to it.
    runtime::Runtime::current().spawn_reporting(
        [aggregator = Aggregator<Role>{tag, std::move(receiver), interval},
         output_mode](runtime::TaskId) mutable -> asio::awaitable<void> {
          co_await run_aggregator<Role>(std::move(aggregator), output_mode);
        });
    return AggregatorHandle(std::move(sender));
  }

  // Completes once the record is in the channel; a closed channel drops it silently.
  asio::awaitable<void> add_counters(std::shared_ptr<Counters> counters) {
    QN_DEBUG(Role::kTarget, "{}", Role::kHandleReceived);
    co_await sender.send(std::move(counters));
  }

  Sender<std::shared_ptr<Counters>> sender;

 private:
  explicit AggregatorHandle(Sender<std::shared_ptr<Counters>> s) : sender(std::move(s)) {}
};

}  // namespace quarnet
