#pragma once
// One aggregator per role: it takes the counter records the role's body
// registers, prints one report line of increments per interval, and on
// Ctrl+C prints the totals and ends the process. The walker and bouncer
// aggregators are this one template over a role (walker_aggregator.hpp,
// bouncer_aggregator.hpp), which supplies the record, the summary, the log
// target, the messages and the Ctrl+C header line.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "modes.hpp"
#include "channel.hpp"
#include "clock.hpp"
#include "interrupt.hpp"
#include "log.hpp"
#include "output.hpp"
#include "process.hpp"
#include "runtime.hpp"
#include "udp.hpp"

namespace quarnet {

// The aggregator's own record, moved into its task.
template <typename Role>
struct Aggregator {
  std::optional<std::string> tag;
  Receiver<std::shared_ptr<typename Role::Counters>> receiver;
  std::uint64_t interval;
};

// What an aggregator is handed besides its record: where its lines go, the
// clock its reports keep to, and the runtime whose workers it brings to rest
// before it reads the Ctrl+C totals (none in tests that run it alone).
struct AggregatorContext {
  ReportOutput* output = &standard_output();
  Clock* clock = &system_clock();
  runtime::Runtime* runtime = nullptr;
};

// The report of one interval: each counter's sum over `counters` minus its
// sum at the previous report (modulo 2^64), stamped with `clock`'s UTC time;
// `totals` becomes the new sums with tag and timestamp absent.
template <typename Role>
typename Role::Summary interval_summary(
    const std::vector<std::shared_ptr<typename Role::Counters>>& counters,
    typename Role::Summary& totals, const Clock& clock = system_clock()) {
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
  increments.timestamp = clock.utc_now();
  return increments;
}

namespace detail {

// Ticks due at start + k × interval; a late tick is delivered once and the
// ticks missed meanwhile are skipped.
class IntervalTimer {
 public:
  IntervalTimer(Clock& clock, std::uint64_t interval_ms)
      : clock_(clock), start_(clock.now()), interval_ms_(interval_ms) {}

  asio::awaitable<void> tick() {
    if (next_ > 0) co_await clock_.sleep_until(next_due());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start_);
    const std::uint64_t passed = static_cast<std::uint64_t>(elapsed.count()) / interval_ms_;
    next_ = std::max(next_ + 1, passed + 1);
  }

  // When the next tick is due; an interval of many years is never due (the
  // clock must not overflow).
  Clock::Instant next_due() const {
    const std::uint64_t k = next_;
    const auto room =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::Instant::max() - start_).count() - 1;
    if (k > 0 && interval_ms_ > static_cast<std::uint64_t>(room) / k) return Clock::Instant::max();
    return start_ + std::chrono::milliseconds(static_cast<std::int64_t>(interval_ms_ * k));
  }

 private:
  Clock& clock_;
  Clock::Instant start_;
  std::uint64_t interval_ms_;
  std::uint64_t next_ = 0;
};

}  // namespace detail

// Never returns: it ends the process on Ctrl+C, or when a line cannot be
// written.
//
// The three events (tick, registration, Ctrl+C) are three loops on the task's
// one thread, joined with &&. Each loop only ever waits on its own source, so
// no completed event is thrown away because another one won; a Ctrl+C that
// arrives while a tick or registration is handled completes its loop's wait
// right after. Should one loop throw, && cancels the other two and the
// exception leaves run_aggregator.
template <typename Role>
asio::awaitable<void> run_aggregator(Aggregator<Role> aggregator, OutputMode output_mode,
                                     AggregatorContext context = {}) {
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
  detail::IntervalTimer timer(*context.clock, aggregator.interval);
  co_await timer.tick();  // the first tick is due at once
  Summary totals{};
  QN_DEBUG(Role::kTarget, "Starting aggregator loop");
  interrupt::CtrlC ctrl_c(executor);

  // A report that silently goes nowhere would pass for a quiet network: a
  // line that cannot be written ends the process.
  const auto write = [&](std::string_view line) {
    if (const int error = context.output->write_line(line)) {
      QN_ERROR(Role::kTarget, "Cannot write report line: {}", os_error_text(error));
      exit_process(1);
    }
  };

  auto ticks = [&]() -> asio::awaitable<void> {
    for (;;) {
      co_await timer.tick();
      if (counters.empty()) {
        write("WE HAVE NO COUNTERS\n");
        continue;
      }
      Summary report = interval_summary<Role>(counters, totals, *context.clock);
      report.tag = aggregator.tag;
      write(format_summary(report, output_mode));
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
    // The totals must be final, so that the two sides' summaries and the
    // firewall's counters add up: no session sends again once they are read.
    udp::stop_sending();
    if (context.runtime != nullptr) context.runtime->quiesce();
    if (counters.empty() || output_mode == OutputMode::JSON) exit_process(0);
    write(std::string(Role::kSummaryHeader) + "\n");
    interval_summary<Role>(counters, totals, *context.clock);
    totals.tag = aggregator.tag;
    write(format_summary(totals, output_mode));
    exit_process(0);
  };
  try {
    co_await (ticks() && registrations() && interrupts());
  } catch (const asio::multiple_exceptions& e) {
    // The loop that failed first; the others only ended by cancellation.
    // (a && b && c nests: the first failure may itself be a group's.)
    std::exception_ptr first = e.first_exception();
    for (;;) {
      try {
        std::rethrow_exception(first);
      } catch (const asio::multiple_exceptions& inner) {
        first = inner.first_exception();
      }
    }
  }
}

// The detached aggregator task: nobody waits for it, so a failure of its own
// would otherwise stop the reports (or the Ctrl+C handling) without a word.
template <typename Role>
asio::awaitable<void> run_aggregator_task(Aggregator<Role> aggregator, OutputMode output_mode,
                                          AggregatorContext context) {
  try {
    co_await run_aggregator<Role>(std::move(aggregator), output_mode, context);
  } catch (...) {
    runtime::report_failure(std::current_exception());
    exit_process(101);
  }
}

// What a role body keeps of its aggregator: the sending side of the
// registration channel (capacity 1, so sessions start at the pace at which
// the aggregator takes their records).
template <typename Role>
class AggregatorHandle {
 public:
  using Counters = typename Role::Counters;

  // Starts the aggregator as a detached task on `rt`'s reporting thread: a
  // report line is stamped when its tick is due, not when a worker busy with
  // sessions gets round to it.
  static AggregatorHandle create(runtime::Runtime& rt, std::uint64_t interval, OutputMode output_mode,
                                 const std::optional<std::string>& tag) {
    auto [sender, receiver] = make_channel<std::shared_ptr<Counters>>(1);
    rt.spawn_reporting([aggregator = Aggregator<Role>{tag, std::move(receiver), interval}, output_mode,
                        context = AggregatorContext{.runtime = &rt}](runtime::TaskId) mutable {
      return run_aggregator_task<Role>(std::move(aggregator), output_mode, context);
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
