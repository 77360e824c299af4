#pragma once
// The time an aggregator reports by: a monotonic clock that schedules its
// ticks and the UTC time that stamps its lines. It is handed to the
// aggregator, so that a test can drive the ticks by hand instead of racing
// real time.
#include <chrono>

#include <asio/awaitable.hpp>

namespace quarnet {

using SummaryTime = std::chrono::sys_time<std::chrono::nanoseconds>;

class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual Instant now() const = 0;
  // Completes once now() has reached `when`; at once when it has already.
  // Takes part in the caller's cancellation.
  virtual asio::awaitable<void> sleep_until(Instant when) = 0;
  virtual SummaryTime utc_now() const = 0;
};

// std::chrono's steady and system clocks, with an Asio timer to sleep on.
Clock& system_clock();

}  // namespace quarnet
