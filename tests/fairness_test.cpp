// Sessions share a worker thread: one whose socket keeps completing at once
// must let the others (and their deadlines) run. And once the final totals
// are about to be read, no datagram leaves.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <variant>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/address_v4.hpp>
#include <asio/steady_timer.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "support/udp_peer.hpp"
#include "udp.hpp"

namespace quarnet::udp {
namespace {

using namespace std::chrono_literals;

// Enough datagrams that a session which never gives its thread back would
// clearly be seen to; few enough for a default receive buffer.
constexpr int kBurst = 150;

Socket bound(asio::io_context& context) {
  auto result = Socket::bind(context.get_executor(), Endpoint(asio::ip::address_v4::loopback(), 0));
  if (auto* error = std::get_if<Error>(&result)) throw std::runtime_error(error->text());
  return std::move(std::get<Socket>(result));
}

// Sends `count` small datagrams to `to` from a plain socket of the test's own.
void queue_datagrams(const Endpoint& to, int count) {
  const testing::UdpPeer sender;
  const testing::Address target = testing::address(to.data(), to.size());
  const testing::Bytes bytes(28);
  for (int i = 0; i < count; ++i) sender.send(target, bytes);
}

// A neighbour on the same thread whose timer is due at once: the count of
// `progress` when it fires tells how long the busy session held the thread.
void spawn_neighbour(asio::io_context& context, const int& progress, std::optional<int>& seen) {
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer due(context, std::chrono::steady_clock::now());
        co_await due.async_wait(asio::use_awaitable);
        seen = progress;
      },
      asio::detached);
}

// Runs the thread until the busy task beside the timer has done its burst;
// the timer must have fired before the burst was over.
void expect_the_timer_fired_first(asio::io_context& context, const int& done, const char* what) {
  std::optional<int> seen;
  spawn_neighbour(context, done, seen);
  context.run();
  ASSERT_EQ(done, kBurst);
  ASSERT_TRUE(seen.has_value());
  EXPECT_LT(*seen, kBurst) << "the timer waited until every datagram was " << what;
}

TEST(Fairness, ASocketWhoseReceivesKeepCompletingLetsTheTimersOfItsThreadFire) {
  asio::io_context context{1};
  Socket socket = bound(context);
  queue_datagrams(socket.local_endpoint(), kBurst);
  int received = 0;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 28> buffer{};
        while (received < kBurst) {
          const ReceiveResult result = co_await socket.receive_from(buffer);
          if (std::holds_alternative<Datagram>(result)) ++received;
        }
      },
      asio::detached);
  expect_the_timer_fired_first(context, received, "taken");
}

// Both ways a task sends one datagram: awaiting send_to, or as a walker does,
// at once where it can (try_send_to) and through send_to where it cannot.
TEST(Fairness, ASocketWhoseSendsKeepCompletingLetsTheTimersOfItsThreadFire) {
  for (const bool at_once_first : {false, true}) {
    SCOPED_TRACE(at_once_first ? "try_send_to, then send_to" : "send_to");
    asio::io_context context{1};
    Socket socket = bound(context);
    Socket sink = bound(context);
    const Endpoint to = sink.local_endpoint();
    int sent = 0;
    int deferred = 0;
    asio::co_spawn(
        context,
        [&]() -> asio::awaitable<void> {
          const std::array<std::uint8_t, 28> bytes{};
          for (; sent < kBurst; ++sent) {
            SendAttempt attempt;
            if (at_once_first) attempt = socket.try_send_to(bytes, to);
            if (!attempt.finished) {
              ++deferred;
              attempt.error = co_await socket.send_to(bytes, to);
            }
            if (attempt.error) throw std::runtime_error(attempt.error->text());
          }
        },
        asio::detached);
    expect_the_timer_fired_first(context, sent, "sent");
    if (at_once_first) {
      EXPECT_GT(deferred, 0) << "every send ended at once, none let the others run";
    }
  }
}

// A batch counts each of its datagrams against the budget, not itself as one
// operation: a thread's hold must not grow with the batch size.
TEST(Fairness, ASocketWhoseBatchedReceivesKeepCompletingLetsTheTimersOfItsThreadFire) {
  asio::io_context context{1};
  Socket socket = bound(context);
  queue_datagrams(socket.local_endpoint(), kBurst);
  int received = 0;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto batch = std::make_unique<Batch<32, 28>>();
        while (received < kBurst) {
          const std::size_t n = co_await socket.receive_batch(batch->ref());
          for (std::size_t i = 0; i < n; ++i) {
            if (std::holds_alternative<Datagram>(batch->entries[i])) ++received;
          }
        }
      },
      asio::detached);
  expect_the_timer_fired_first(context, received, "taken");
}

TEST(Fairness, ASocketWhoseBatchedSendsKeepCompletingLetsTheTimersOfItsThreadFire) {
  asio::io_context context{1};
  Socket socket = bound(context);
  Socket sink = bound(context);
  const Endpoint to = sink.local_endpoint();
  int sent = 0;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        const std::array<std::uint8_t, 28> bytes{};
        auto batch = std::make_unique<Batch<32, 28>>();
        std::vector<Outgoing> outgoing(32, Outgoing{bytes, &to});
        while (sent < kBurst) {
          const auto count = std::min<std::size_t>(outgoing.size(), static_cast<std::size_t>(kBurst - sent));
          const BatchSent result = co_await socket.send_batch(std::span(outgoing).first(count), batch->ref());
          if (result.error) throw std::runtime_error(result.error->text());
          sent += static_cast<int>(result.sent);
        }
      },
      asio::detached);
  expect_the_timer_fired_first(context, sent, "sent");
}

// Sends one datagram, stops sending, tries another and cancels it; exits 0
// when only the first reached the sink and the second waited until cancelled.
[[noreturn]] void send_across_the_stop() {
  asio::io_context context{1};
  Socket socket = bound(context);
  Socket sink = bound(context);
  const Endpoint to = sink.local_endpoint();
  const std::array<std::uint8_t, 28> bytes{};
  bool first_sent = false;
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { first_sent = !(co_await socket.send_to(bytes, to)); },
      asio::detached);
  context.run();
  context.restart();

  stop_sending();
  // Nothing leaves at once either: that send is send_to's, which waits.
  const bool deferred = !socket.try_send_to(bytes, to).finished;
  asio::cancellation_signal signal;
  bool ended = false;
  bool aborted = false;
  const auto done = [&](std::exception_ptr e) {
    ended = true;
    try {
      if (e) std::rethrow_exception(e);
    } catch (const asio::system_error& error) {
      aborted = error.code() == asio::error::operation_aborted;
    }
  };
  asio::co_spawn(context, [&]() -> asio::awaitable<void> { co_await socket.send_to(bytes, to); },
                 asio::bind_cancellation_slot(signal.slot(), done));
  context.poll();
  const bool held = !ended;
  signal.emit(asio::cancellation_type::terminal);
  context.poll();

  std::array<std::uint8_t, 28> buffer{};
  int arrived = 0;
  while (::recv(sink.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT) == 28) ++arrived;
  std::fprintf(stderr, "first_sent=%d deferred=%d held=%d aborted=%d arrived=%d\n", first_sent, deferred, held,
               aborted, arrived);
  std::_Exit(first_sent && deferred && held && ended && aborted && arrived == 1 ? 0 : 1);
}

// stop_sending holds for the rest of the process: the test runs in a child.
TEST(StopSendingDeathTest, NoDatagramLeavesAfterwardsAndAWaitingSendCanStillBeCancelled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(send_across_the_stop(), ::testing::ExitedWithCode(0), "first_sent=1 deferred=1 held=1 aborted=1 arrived=1");
}

// Sends one batch of three, stops sending, tries another batch and cancels
// it; exits 0 when only the first batch reached the sink and the second
// waited until cancelled.
[[noreturn]] void send_batches_across_the_stop() {
  asio::io_context context{1};
  Socket socket = bound(context);
  Socket sink = bound(context);
  const Endpoint to = sink.local_endpoint();
  const std::array<std::uint8_t, 28> bytes{};
  const std::vector<Outgoing> outgoing(3, Outgoing{bytes, &to});
  auto batch = std::make_unique<Batch<8, 28>>();
  std::size_t first_sent = 0;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> { first_sent = (co_await socket.send_batch(outgoing, batch->ref())).sent; },
      asio::detached);
  context.run();
  context.restart();

  stop_sending();
  asio::cancellation_signal signal;
  bool ended = false;
  bool aborted = false;
  const auto done = [&](std::exception_ptr e) {
    ended = true;
    try {
      if (e) std::rethrow_exception(e);
    } catch (const asio::system_error& error) {
      aborted = error.code() == asio::error::operation_aborted;
    }
  };
  asio::co_spawn(
      context, [&]() -> asio::awaitable<void> { co_await socket.send_batch(outgoing, batch->ref()); },
      asio::bind_cancellation_slot(signal.slot(), done));
  context.poll();
  const bool held = !ended;
  signal.emit(asio::cancellation_type::terminal);
  context.poll();

  std::array<std::uint8_t, 28> buffer{};
  int arrived = 0;
  while (::recv(sink.native_handle(), buffer.data(), buffer.size(), MSG_DONTWAIT) == 28) ++arrived;
  std::fprintf(stderr, "first_sent=%zu held=%d aborted=%d arrived=%d\n", first_sent, held, aborted, arrived);
  std::_Exit(first_sent == 3 && held && ended && aborted && arrived == 3 ? 0 : 1);
}

TEST(StopSendingDeathTest, NoBatchLeavesAfterwardsAndAWaitingBatchCanStillBeCancelled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(send_batches_across_the_stop(), ::testing::ExitedWithCode(0),
              "first_sent=3 held=1 aborted=1 arrived=3");
}

}  // namespace
}  // namespace quarnet::udp
