/*
 * Time moves only in advance(). sleep_until parks each waiting coroutine on a timer of its own and
 * lists it in sleepers_. advance cancels the timers of sleepers now due, which resumes them on
 * their io_context.
 */
#include "support/manual_clock.hpp"

#include <algorithm>

#include <asio/error.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quarnet::testing {

ManualClock::ManualClock(SummaryTime utc) : now_(Instant() + std::chrono::hours(1000)), utc_(utc) {}

asio::awaitable<void> ManualClock::sleep_until(Instant when) {
  if (now_ >= when) co_return;
  // Set to the maximum so that only a cancel from advance completes the wait.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  sleepers_.push_back({when, &timer});
  // Removes the entry on return or throw, so advance never reaches a destroyed timer.
  struct Unlist {
    std::vector<Sleeper>& sleepers;
    asio::steady_timer* timer;
    ~Unlist() {
      std::erase_if(sleepers, [this](const Sleeper& s) { return s.timer == timer; });
    }
  } unlist{sleepers_, &timer};
  while (now_ < when) {
    co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
  }
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  now_ += step;
  utc_ += step;
  for (const Sleeper& s : sleepers_) {
    if (s.when <= now_) s.timer->cancel();
  }
}

}  // namespace quarnet::testing
