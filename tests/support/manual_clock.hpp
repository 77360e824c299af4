#pragma once
// A clock that moves only when the test says so, and a report output that
// keeps what it is given: with both, a test runs an aggregator on an
// io_context it drives itself and sees exactly which lines each tick makes.
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <asio/steady_timer.hpp>

#include "clock.hpp"
#include "output.hpp"

namespace quarnet::testing {

// Single-threaded: use it from the thread that runs the sleepers' io_context.
class ManualClock final : public Clock {
 public:
  // Starts at `utc` (UTC) and at an arbitrary steady instant.
  explicit ManualClock(SummaryTime utc = SummaryTime(std::chrono::seconds(1'773'493'408)));

  Instant now() const override { return now_; }
  SummaryTime utc_now() const override { return utc_; }
  asio::awaitable<void> sleep_until(Instant when) override;

  // Moves both clocks forward; sleepers whose time has come are woken (their
  // completions are queued on their io_context: run it to see them).
  void advance(std::chrono::nanoseconds step);
  std::size_t sleepers() const { return sleepers_.size(); }

 private:
  struct Sleeper {
    Instant when;
    asio::steady_timer* timer;
  };
  Instant now_;
  SummaryTime utc_;
  std::vector<Sleeper> sleepers_;
};

// Keeps every line; fails every write with `error` when it is not 0.
class StringOutput final : public ReportOutput {
 public:
  int write_line(std::string_view line) override {
    if (error != 0) return error;
    text.append(line);
    return 0;
  }
  std::string text;
  int error = 0;
};

}  // namespace quarnet::testing
