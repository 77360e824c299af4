// The bounded channel: pacing, closing without losing buffered values, the
// receiver going away, and many senders on many threads.
#include "channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/system_error.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime.hpp"

namespace quarnet {
namespace {

// Runs every handler that is ready, including the ones that running posts,
// on the test's own thread.
void drain(asio::io_context& context) {
  // The restart is needed because `poll` leaves the context stopped once it runs out of work, and
  // a stopped context runs nothing more. The loop goes on until a pass runs no handler, so
  // handlers posted by handlers also run.
  context.restart();
  while (context.poll() > 0) {
  }
}

// Starts `body()` on `context`; co_spawn keeps the callable (and so a
// lambda's captures) alive until the coroutine ends.
template <typename F>
void spawn(asio::io_context& context, F body) {
  // The completion handler rethrows a coroutine's exception, so a failure escapes from `poll`
  // inside `drain` and fails the test instead of being dropped.
  asio::co_spawn(context, std::move(body), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
}

TEST(Channel, CapacityOnePacesTheSender) {
  asio::io_context context;
  auto [sender, receiver] = make_channel<int>(1);
  int sent = 0;
  // The sender is moved into the capture, so it lives exactly as long as the coroutine. `mutable`
  // lets the body use that captured copy as non-const.
  spawn(context, [&, tx = std::move(sender)]() mutable -> asio::awaitable<void> {
    for (int i = 1; i <= 3; ++i) {
      // `send` yields `std::nullopt` on success; the later tests show that a failed send hands the
      // value back instead.
      EXPECT_EQ(co_await tx.send(i), std::nullopt);
      sent = i;
    }
  });
  drain(context);
  // The first value went into the buffer; the second waits for room.
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(receiver.buffered(), 1u);

  std::vector<int> got;
  // `take_one` is spawned three times. Each spawn gets its own copy of the lambda, and each copy
  // refers to the same `receiver` and `got`.
  const auto take_one = [&]() -> asio::awaitable<void> {
    auto value = co_await receiver.receive();
    EXPECT_TRUE(value);
    if (value) got.push_back(*value);
  };
  spawn(context, take_one);
  drain(context);
  EXPECT_EQ(got, std::vector<int>{1});
  // With capacity 1, taking value 1 empties the buffer. The waiting `send(2)` then completes and
  // sets `sent` to 2, and `send(3)` waits with the buffer full again.
  EXPECT_EQ(sent, 2) << "taking the first value lets exactly the second in";
  EXPECT_EQ(receiver.buffered(), 1u);

  spawn(context, take_one);
  drain(context);
  EXPECT_EQ(sent, 3);
  spawn(context, take_one);
  drain(context);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3}));
}

TEST(Channel, ClosedOnlyAfterEveryBufferedValueIsTaken) {
  asio::io_context context;
  auto [sender, receiver] = make_channel<std::string>(4);
  // Keeping the sender in an optional lets the test destroy it at a chosen moment with `reset`.
  std::optional<Sender<std::string>> tx(std::move(sender));
  Sender<std::string> second = *tx;  // a copy: the channel closes when both are gone
  spawn(context, [&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await tx->send("a"), std::nullopt);
    EXPECT_EQ(co_await second.send("b"), std::nullopt);
    EXPECT_EQ(co_await tx->send("c"), std::nullopt);
  });
  drain(context);
  tx.reset();
  { Sender<std::string> last = std::move(second); }  // the last sender goes, three values still buffered

  std::vector<std::optional<std::string>> got;
  spawn(context, [&]() -> asio::awaitable<void> {
    // Five receives on three buffered values give "a", "b" and "c", then `nullopt` twice. A closed
    // channel keeps answering `nullopt` rather than waiting.
    for (int i = 0; i < 5; ++i) got.push_back(co_await receiver.receive());
  });
  drain(context);
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"a", "b", "c", std::nullopt,
                                                          std::nullopt}));
}

TEST(Channel, WaitingReceiverSeesClosedWhenTheLastSenderGoes) {
  asio::io_context context;
  auto [sender, receiver] = make_channel<int>(1);
  std::optional<Sender<int>> tx(std::move(sender));
  std::vector<std::optional<int>> got;
  bool done = false;
  spawn(context, [&]() -> asio::awaitable<void> {
    // The buffer is empty, so this first receive waits until the send further down.
    got.push_back(co_await receiver.receive());
    got.push_back(co_await receiver.receive());
    done = true;
  });
  drain(context);
  // The 5 goes to the waiting receive, and the second receive then waits again.
  spawn(context, [&]() -> asio::awaitable<void> { co_await tx->send(5); });
  drain(context);
  EXPECT_FALSE(done);
  // Destroying the only sender closes the channel, which completes the waiting receive with
  // `nullopt`.
  tx.reset();
  drain(context);
  EXPECT_TRUE(done);
  EXPECT_EQ(got, (std::vector<std::optional<int>>{5, std::nullopt}));
}

TEST(Channel, SendFailsAtOnceWithoutReceiverAndHandsTheValueBack) {
  asio::io_context context;
  auto [sender, receiver] = make_channel<std::unique_ptr<int>>(4);
  { Receiver<std::unique_ptr<int>> gone = std::move(receiver); }
  // The outer optional records that the coroutine ran. The middle optional is `send`'s result, the
  // value handed back. The innermost layer is the `unique_ptr` itself.
  std::optional<std::optional<std::unique_ptr<int>>> result;
  spawn(context, [&, tx = std::move(sender)]() mutable -> asio::awaitable<void> {
    // Room in the buffer does not matter: nobody will ever read it.
    result = co_await tx.send(std::make_unique<int>(7));
  });
  drain(context);
  ASSERT_TRUE(result);
  ASSERT_TRUE(*result) << "the send claimed success";
  ASSERT_TRUE(**result);
  EXPECT_EQ(***result, 7);
}

TEST(Channel, BlockedSendersGetTheirValuesBackWhenTheReceiverGoes) {
  asio::io_context context;
  auto [sender, receiver] = make_channel<std::unique_ptr<int>>(1);
  std::optional<Receiver<std::unique_ptr<int>>> rx(std::move(receiver));
  Sender<std::unique_ptr<int>> other = sender;
  std::vector<int> handed_back;
  int outcomes = 0;
  // Senders are taken by reference. `sender` and `other` live in the test body, which outlives
  // every coroutine drained here.
  const auto send = [&](Sender<std::unique_ptr<int>>& tx, int v) -> asio::awaitable<void> {
    auto back = co_await tx.send(std::make_unique<int>(v));
    ++outcomes;
    if (back) handed_back.push_back(**back);
  };
  spawn(context, [&] { return send(sender, 1); });  // buffered
  spawn(context, [&] { return send(sender, 2); });  // waits for room
  spawn(context, [&] { return send(other, 3); });   // waits for room
  drain(context);
  // Only value 1 fits the capacity-1 buffer, so only that send has completed; the sends of 2 and 3
  // are still waiting.
  EXPECT_EQ(outcomes, 1);
  EXPECT_TRUE(handed_back.empty());

  // Destroying the receiver completes both waiting sends with their own values back, in the order
  // they waited. Value 1 was already accepted into the buffer and is not returned.
  rx.reset();
  drain(context);
  EXPECT_EQ(outcomes, 3);
  EXPECT_EQ(handed_back, (std::vector<int>{2, 3}));
}

TEST(Channel, ManySendersOnManyThreadsLoseNothing) {
  constexpr int kSenders = 8;
  constexpr int kValues = 500;
  runtime::Runtime rt(4);
  auto [sender, receiver] = make_channel<std::pair<int, int>>(2);
  std::vector<runtime::JoinHandle> handles;
  std::atomic<int> failed_sends{0};
  for (int s = 0; s < kSenders; ++s) {
    // Each task captures its own copy of the sender. The channel stays open until every task has
    // finished and the original below has been destroyed.
    handles.push_back(rt.spawn([s, tx = sender, &failed_sends](runtime::TaskId) mutable
                               -> asio::awaitable<void> {
      for (int v = 0; v < kValues; ++v) {
        // A non-empty result means the value came back, so the send failed.
        if (co_await tx.send({s, v})) ++failed_sends;
      }
    }));
  }
  { Sender<std::pair<int, int>> original = std::move(sender); }

  std::vector<int> next(kSenders, 0);
  int received = 0;
  bool in_order = true;
  rt.block_on([&]() -> asio::awaitable<void> {
    // `receive` gives `nullopt` only when no sender is left and the buffer is empty, which ends
    // the loop.
    while (auto value = co_await receiver.receive()) {
      auto [s, v] = *value;
      // `next[s]` holds the value expected next from sender `s`. A gap or a repeat shows that the
      // order was broken.
      if (next[s] != v) in_order = false;
      next[s] = v + 1;
      ++received;
    }
    for (auto& h : handles) {
      EXPECT_EQ((co_await h.wait()).kind, runtime::JoinOutcome::Kind::Finished);
    }
  }());
  EXPECT_EQ(failed_sends.load(), 0);
  EXPECT_EQ(received, kSenders * kValues);
  EXPECT_TRUE(in_order) << "values of one sender arrived out of order";
  // `next[s]` equal to `kValues` (500) means values 0 through 499 of sender `s` all arrived.
  for (int s = 0; s < kSenders; ++s) EXPECT_EQ(next[s], kValues) << "sender " << s;
}

// Cancellation. A coroutine started with a slot of the test's own, so the
// test can cancel it between two runs of the context.
template <typename F>
void spawn_cancellable(asio::io_context& context, asio::cancellation_signal& signal, F body,
                       std::exception_ptr& failure, bool& ended) {
  // Binding the signal's slot to the completion handler lets `signal.emit` reach the coroutine's
  // pending operation. The handler stores the exception instead of rethrowing it, so the test can
  // inspect it.
  asio::co_spawn(context, std::move(body),
                 asio::bind_cancellation_slot(signal.slot(), [&failure, &ended](std::exception_ptr e) {
                   failure = e;
                   ended = true;
                 }));
}

// Returns true only for an `asio::system_error` carrying `operation_aborted`. A null pointer or
// any other exception gives false.
bool aborted(std::exception_ptr failure) {
  try {
    if (failure) std::rethrow_exception(failure);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

TEST(ChannelCancel, AWaitingReceiveIsCancelledAndTheChannelGoesOn) {
  asio::io_context context;
  auto [sender, receiver] = make_channel<int>(1);
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  bool ended = false;
  spawn_cancellable(context, signal, [&]() -> asio::awaitable<void> { co_await receiver.receive(); }, failure,
                    ended);
  drain(context);
  EXPECT_FALSE(ended);
  // A terminal cancellation while the receive is still waiting for a value.
  signal.emit(asio::cancellation_type::terminal);
  drain(context);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(aborted(failure));

  // The cancelled wait left nothing behind: the next value goes to the next receive.
  std::optional<int> got;
  // The sender is spawned first. The value goes into the empty buffer, and the following receive
  // takes it, which shows no cancelled waiter is still registered.
  spawn(context, [&, tx = std::move(sender)]() mutable -> asio::awaitable<void> { co_await tx.send(5); });
  spawn(context, [&]() -> asio::awaitable<void> { got = co_await receiver.receive(); });
  drain(context);
  EXPECT_EQ(got, 5);
}

TEST(ChannelCancel, AValueTakenBeforeTheCancellationIsStillDelivered) {
  asio::io_context context;
  auto [sender, receiver] = make_channel<int>(1);
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  bool ended = false;
  std::optional<int> got;
  spawn_cancellable(context, signal, [&]() -> asio::awaitable<void> { got = co_await receiver.receive(); },
                    failure, ended);
  drain(context);
  // The send hands the value to the waiting receive, whose completion is now
  // queued; the cancellation comes before it runs.
  spawn(context, [&, tx = std::move(sender)]() mutable -> asio::awaitable<void> { co_await tx.send(7); });
  // `run_one` runs exactly one handler: the sender's first step, which hands 7 to the waiting
  // receive. The receive's completion is still queued when the signal is emitted.
  context.restart();
  context.run_one();  // the sender's first step: the value goes over
  signal.emit(asio::cancellation_type::terminal);
  drain(context);
  ASSERT_TRUE(ended);
  // The receive completes normally even though the cancellation arrived after it had taken the
  // value.
  EXPECT_EQ(failure, nullptr);
  EXPECT_EQ(got, 7) << "a value the receive took must not be dropped";
}

TEST(ChannelCancel, ABlockedSendIsCancelledWithoutDeliveringItsValue) {
  asio::io_context context;
  auto [sender, receiver] = make_channel<int>(1);
  // This send fills the capacity-1 buffer with 1, so the send of 2 below has to wait.
  spawn(context, [&, tx = sender]() mutable -> asio::awaitable<void> { co_await tx.send(1); });
  asio::cancellation_signal signal;
  std::exception_ptr failure;
  bool ended = false;
  spawn_cancellable(context, signal, [&, tx = sender]() mutable -> asio::awaitable<void> { co_await tx.send(2); },
                    failure, ended);
  drain(context);
  EXPECT_FALSE(ended) << "the second value waits for room";
  signal.emit(asio::cancellation_type::terminal);
  drain(context);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(aborted(failure));

  std::vector<int> got;
  spawn(context, [&, tx = std::move(sender)]() mutable -> asio::awaitable<void> { co_await tx.send(3); });
  spawn(context, [&]() -> asio::awaitable<void> {
    // Two receives yield 1 and then 3. The cancelled 2 was never buffered. The dereference relies
    // on both values being present.
    for (int i = 0; i < 2; ++i) got.push_back(*co_await receiver.receive());
  });
  drain(context);
  EXPECT_EQ(got, (std::vector<int>{1, 3}));
}

// The shape the aggregator relies on: one branch of && fails, and a branch
// waiting in receive() must end too, or the whole wait never completes.
TEST(ChannelCancel, AFailingBranchOfAndEndsAWaitingReceive) {
  using namespace asio::experimental::awaitable_operators;
  asio::io_context context;
  auto [sender, receiver] = make_channel<int>(1);
  std::exception_ptr failure;
  bool ended = false;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        auto fail = [&]() -> asio::awaitable<void> {
          // The post lets the receive start waiting before this branch throws.
          co_await asio::post(context, asio::use_awaitable);
          throw std::runtime_error("branch failed");
        };
        // The `&&` operator waits for both branches. When one throws, it cancels the other, and
        // this test checks that the waiting receive reacts to that cancellation.
        co_await (fail() && receiver.receive());
      },
      [&](std::exception_ptr e) {
        failure = e;
        ended = true;
      });
  drain(context);
  // If the receive ignored the cancellation, the `&&` would never complete, and `ended` would stay
  // false after the drain.
  ASSERT_TRUE(ended) << "the receive was never cancelled";
  EXPECT_NE(failure, nullptr);
}

}  // namespace
}  // namespace quarnet
