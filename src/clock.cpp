/*
 * Supplies the process's real Clock: steady time for scheduling, UTC in nanoseconds for stamps,
 * and sleeps on an Asio steady timer on the caller's executor.
 */
#include "clock.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quarnet {
namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }

  asio::awaitable<void> sleep_until(Instant when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
  }

  SummaryTime utc_now() const override {
    return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  }
};

}  // namespace

Clock& system_clock() {
  // Built on first call; every caller shares this one.
  static SystemClock clock;
  return clock;
}

}  // namespace quarnet
