#include "udp.hpp"

#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/address.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "runtime.hpp"
#include "support/isolation.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"

namespace quarnet::udp {
namespace {

using namespace std::chrono_literals;
using quarnet::testing::free_port_range;
using quarnet::testing::must;
using quarnet::testing::run;
using quarnet::testing::test_runtime;
using quarnet::testing::Localhost;
using quarnet::testing::LocalhostAs;
using quarnet::testing::resolver_error;

Endpoint endpoint(const char* address, std::uint16_t port) {
  return Endpoint(asio::ip::make_address(address), port);
}

Deadline in(std::chrono::milliseconds delay) { return std::chrono::steady_clock::now() + delay; }

std::string describe(const ReceiveResult& result) {
  if (const auto* datagram = std::get_if<Datagram>(&result)) {
    return fmt::format("datagram {} from {}", datagram->size, datagram->source);
  }
  if (std::holds_alternative<TimedOut>(result)) return "timed out";
  return "error " + std::get<Error>(result).text();
}

std::string describe(const std::optional<Error>& error) { return error ? error->text() : "ok"; }

// As receive_from's result of the same datagram or error.
std::string describe(const BatchEntry& entry) {
  return std::visit([](const auto& outcome) { return describe(ReceiveResult(outcome)); }, entry);
}

std::vector<std::uint8_t> pattern(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return data;
}

// A name that resolves nowhere fails in the resolver's words: "Name or service
// not known" where a DNS server answers (or none is asked), "Temporary failure
// in name resolution" where none can be reached (a test's own network
// namespace reaches none).
std::string not_found() { return "failed to lookup address information: " + resolver_error("nonexistent.invalid"); }

// True when the socket shows nothing to read and no error right now.
bool quiet(const Socket& socket) {
  pollfd entry{socket.native_handle(), POLLIN, 0};
  return ::poll(&entry, 1, 0) == 0;
}

// Waits (30 s at most, only to catch a hang) until an ICMP report is pending.
bool report_pending(const Socket& socket) {
  pollfd entry{socket.native_handle(), 0, 0};
  return ::poll(&entry, 1, 30000) == 1 && (entry.revents & POLLERR) != 0;
}

// A coroutine of its own on the caller's executor, so the caller can act
// while it waits; `finished` wakes the caller.
struct Background {
  explicit Background(const asio::any_io_executor& executor) : wake(executor) {}
  std::vector<std::string> results;
  bool finished = false;
  asio::steady_timer wake;

  asio::awaitable<void> join() {
    if (!finished) {
      wake.expires_after(30s);
      co_await wake.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (!finished) throw std::runtime_error("the background receive hung");
  }
  void done() {
    finished = true;
    wake.cancel();
  }
};

// Lets every coroutine that is ready run until it waits.
asio::awaitable<void> let_others_run() {
  for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// ---- Receiving --------------------------------------------------------------

class UdpLoopback : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Families, UdpLoopback, ::testing::Values("127.0.0.1", "::1"));

TEST_P(UdpLoopback, ADatagramLongerThanTheBufferFailsAndIsConsumed) {
  const char* loopback = GetParam();
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto receiver = must(Socket::bind(executor, endpoint(loopback, 0)));
    auto sender = must(Socket::bind(executor, endpoint(loopback, 0)));
    const std::string from = fmt::format(" from {}", sender.local_endpoint());

    struct Case {
      std::size_t size;
      std::string expected;
    };
    const Case cases[] = {
        {0, "datagram 0" + from},
        {27, "datagram 27" + from},
        {28, "datagram 28" + from},
        {29, "error Message too long (os error 90)"},
        {65507, "error Message too long (os error 90)"},
    };
    // Everything is queued before the first receive; a one-byte marker after
    // each case shows that the case took exactly one datagram.
    const std::vector<std::uint8_t> marker{0xab};
    for (const Case& c : cases) {
      EXPECT_EQ(describe(co_await sender.send_to(pattern(c.size, 1), receiver.local_endpoint())), "ok");
      EXPECT_EQ(describe(co_await sender.send_to(marker, receiver.local_endpoint())), "ok");
    }
    for (const Case& c : cases) {
      std::vector<std::uint8_t> buffer(28, 0);
      const ReceiveResult result = co_await receiver.receive_from(buffer, in(30s));
      EXPECT_EQ(describe(result), c.expected) << "size " << c.size;
      if (const auto* datagram = std::get_if<Datagram>(&result)) {
        const auto sent = pattern(std::min(c.size, buffer.size()), 1);
        EXPECT_TRUE(std::equal(sent.begin(), sent.end(), buffer.begin())) << "size " << c.size;
        EXPECT_EQ(datagram->source, sender.local_endpoint());
      } else if (const auto* error = std::get_if<Error>(&result)) {
        EXPECT_EQ(error->code(), EMSGSIZE);
        EXPECT_EQ(error->error_class(), ErrorClass::Other);
      }
      const ReceiveResult next = co_await receiver.receive_from(buffer, in(30s));
      EXPECT_EQ(describe(next), "datagram 1" + from) << "after size " << c.size;
      EXPECT_EQ(buffer[0], 0xab);
    }
    EXPECT_TRUE(quiet(receiver));
  });
}

struct IcmpPath {
  const char* bind;
  const char* peer;
};

void PrintTo(const IcmpPath& path, std::ostream* out) { *out << path.bind << " to " << path.peer; }

class UdpIcmp : public ::testing::TestWithParam<IcmpPath> {};

// The last one: an IPv4 peer of a dual-stack IPv6 socket.
INSTANTIATE_TEST_SUITE_P(Families, UdpIcmp,
                         ::testing::Values(IcmpPath{"127.0.0.1", "127.0.0.1"}, IcmpPath{"::1", "::1"},
                                           IcmpPath{"::", "::ffff:127.0.0.1"}));

// Each send to a closed port draws one port-unreachable report, and each
// report fails exactly one receive; then the socket is quiet. The kernel
// sends those reports within a rate limit of the network namespace.
TEST_P(UdpIcmp, EachReportFailsExactlyOneReceive) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  const IcmpPath path = GetParam();
  const std::uint16_t closed = free_port_range(1);
  for (const bool connected : {false, true}) {
    for (const int sends : {1, 5}) {
      SCOPED_TRACE(fmt::format("connected {} sends {}", connected, sends));
      run([&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        auto socket = must(Socket::bind(executor, endpoint(path.bind, 0)));
        const Endpoint target = endpoint(path.peer, closed);
        if (connected) {
          EXPECT_EQ(describe(socket.connect(target)), "ok");
        }
        const auto tracer = pattern(28, 3);
        for (int i = 0; i < sends; ++i) {
          // A report of the previous send must not fail this one.
          std::optional<Error> sent;
          if (connected) {
            sent = co_await socket.send(tracer);
          } else {
            sent = co_await socket.send_to(tracer, target);
          }
          EXPECT_EQ(describe(sent), "ok") << "send " << i;
        }
        std::vector<std::uint8_t> buffer(28);
        for (int i = 0; i < sends; ++i) {
          const ReceiveResult result = co_await socket.receive_from(buffer, in(30s));
          EXPECT_EQ(describe(result), "error Connection refused (os error 111)") << "receive " << i;
          if (const auto* error = std::get_if<Error>(&result)) {
            EXPECT_EQ(error->error_class(), ErrorClass::PortUnreachable);
          }
        }
        EXPECT_EQ(describe(co_await socket.receive_from(buffer, in(200ms))), "timed out");
        EXPECT_TRUE(quiet(socket)) << "the error queue was not drained";
      });
    }
  }
}

// Everything is queued before the first receive: an ICMP report, then
// datagrams of every size a walker meets, from two senders in turn. Each
// receive gives the next one in order, with its bytes and source; the report
// comes out once. A receive may take two datagrams in one system call and
// keep the second for the next receive: the ones kept here are the 27-,
// 29-, 65507- and 1-byte datagrams and, with `extra`, the last one. After
// the burst a receive waits, and a datagram sent then ends the wait.
TEST_P(UdpLoopback, AQueuedBurstComesOutInOrderOneDatagramOrReportPerReceive) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  const char* loopback = GetParam();
  const std::uint16_t closed = free_port_range(1);
  for (const bool extra : {false, true}) {
    SCOPED_TRACE(fmt::format("extra {}", extra));
    run([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto receiver = must(Socket::bind(executor, endpoint(loopback, 0)));
      auto first = must(Socket::bind(executor, endpoint(loopback, 0)));
      auto second = must(Socket::bind(executor, endpoint(loopback, 0)));

      EXPECT_EQ(describe(co_await receiver.send_to(pattern(28, 9), endpoint(loopback, closed))), "ok");
      EXPECT_TRUE(report_pending(receiver));

      struct Case {
        std::size_t size;
        std::size_t buffer;
        bool fits;
      };
      // The 65507-byte datagram is kept behind a 28-byte one, cut to what a
      // 28-byte receive needs: a larger buffer after it must not get it cut
      // short either.
      std::vector<Case> cases = {{28, 28, true},  {27, 28, true}, {0, 28, true},
                                 {29, 28, false}, {28, 28, true}, {65507, 65536, false},
                                 {28, 28, true},  {1, 28, true},  {40, 28, false}};
      if (extra) cases.push_back({28, 28, true});
      std::vector<std::vector<std::uint8_t>> sent;
      for (std::size_t i = 0; i < cases.size(); ++i) {
        Socket& sender = i % 2 == 0 ? first : second;
        sent.push_back(pattern(cases[i].size, static_cast<std::uint8_t>(i)));
        EXPECT_EQ(describe(co_await sender.send_to(sent.back(), receiver.local_endpoint())), "ok");
      }

      std::vector<std::uint8_t> buffer(28);
      EXPECT_EQ(describe(co_await receiver.receive_from(buffer, in(30s))),
                "error Connection refused (os error 111)");
      for (std::size_t i = 0; i < cases.size(); ++i) {
        std::vector<std::uint8_t> into(cases[i].buffer, 0);
        const ReceiveResult result = co_await receiver.receive_from(into, in(30s));
        const Socket& sender = i % 2 == 0 ? first : second;
        EXPECT_EQ(describe(result), cases[i].fits
                                        ? fmt::format("datagram {} from {}", cases[i].size, sender.local_endpoint())
                                        : "error Message too long (os error 90)")
            << "datagram " << i;
        if (std::holds_alternative<Datagram>(result)) {
          EXPECT_TRUE(std::equal(sent[i].begin(), sent[i].end(), into.begin())) << "datagram " << i;
        }
      }

      Background background(executor);
      asio::co_spawn(
          executor,
          [&]() -> asio::awaitable<void> {
            background.results.push_back(describe(co_await receiver.receive_from(buffer, in(30s))));
            background.done();
          },
          asio::detached);
      co_await let_others_run();  // the receive is waiting now
      EXPECT_EQ(describe(co_await first.send_to(pattern(5, 1), receiver.local_endpoint())), "ok");
      co_await background.join();
      EXPECT_EQ(background.results,
                (std::vector<std::string>{fmt::format("datagram 5 from {}", first.local_endpoint())}));
      EXPECT_TRUE(quiet(receiver)) << "a datagram or a report is left";
    });
  }
}

// Linux fails the next send with the pending error of a report; the datagram
// must still go out, and the report still fails one receive.
TEST_P(UdpLoopback, ASendAfterAReportIsDeliveredAndTheReportStillSurfaces) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  const char* loopback = GetParam();
  const std::uint16_t closed = free_port_range(1);
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto socket = must(Socket::bind(executor, endpoint(loopback, 0)));
    auto listener = must(Socket::bind(executor, endpoint(loopback, 0)));
    EXPECT_EQ(describe(co_await socket.send_to(pattern(28, 1), endpoint(loopback, closed))), "ok");
    EXPECT_TRUE(report_pending(socket));

    EXPECT_EQ(describe(co_await socket.send_to(pattern(28, 2), listener.local_endpoint())), "ok");
    std::vector<std::uint8_t> buffer(28);
    EXPECT_EQ(describe(co_await listener.receive_from(buffer, in(30s))),
              fmt::format("datagram 28 from {}", socket.local_endpoint()));
    EXPECT_EQ(buffer, pattern(28, 2));

    EXPECT_EQ(describe(co_await socket.receive_from(buffer, in(30s))),
              "error Connection refused (os error 111)");
    EXPECT_EQ(describe(co_await socket.receive_from(buffer, in(100ms))), "timed out");
    EXPECT_TRUE(quiet(socket));
  });
}

TEST(UdpReceive, TheDeadlineEndsAWaitWithoutDatagrams) {
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto socket = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    std::vector<std::uint8_t> buffer(28);
    EXPECT_EQ(describe(co_await socket.receive_from(buffer, in(50ms))), "timed out");
    EXPECT_EQ(describe(co_await socket.receive_from(buffer, std::chrono::steady_clock::now() - 1s)), "timed out");
    // The timer is re-armed for every wait.
    EXPECT_EQ(describe(co_await socket.receive_from(buffer, in(20ms))), "timed out");
  });
}

TEST(UdpReceive, ADatagramArrivingBeforeTheDeadlineEndsTheWait) {
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto receiver = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    auto sender = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    Background background(executor);
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buffer(28);
          background.results.push_back(describe(co_await receiver.receive_from(buffer, in(30s))));
          background.results.push_back(describe(co_await receiver.receive_from(buffer)));
          background.done();
        },
        asio::detached);
    co_await let_others_run();  // the receive is waiting now
    EXPECT_EQ(describe(co_await sender.send_to(pattern(28, 1), receiver.local_endpoint())), "ok");
    co_await let_others_run();
    EXPECT_EQ(describe(co_await sender.send_to(pattern(5, 1), receiver.local_endpoint())), "ok");
    co_await background.join();
    const std::string from = fmt::format(" from {}", sender.local_endpoint());
    EXPECT_EQ(background.results, (std::vector<std::string>{"datagram 28" + from, "datagram 5" + from}));
  });
}

// A datagram and an expired deadline become due together. Whichever the first
// receive returns, the deadline must not reach the next receive, which waits
// for a deadline of its own, and no datagram may be lost.
TEST(UdpReceive, AStaleDeadlineDoesNotEndALaterReceive) {
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto receiver = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    auto sender = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    Background background(executor);
    asio::co_spawn(
        executor,
        [&]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> buffer(28);
          std::string first = describe(co_await receiver.receive_from(buffer, in(20ms)));
          background.results.push_back(first);
          background.results.push_back(describe(co_await receiver.receive_from(buffer, in(30s))));
          if (first == "timed out") {
            background.results.push_back(describe(co_await receiver.receive_from(buffer, in(30s))));
          }
          background.done();
        },
        asio::detached);
    co_await let_others_run();
    EXPECT_EQ(describe(co_await sender.send_to(pattern(1, 1), receiver.local_endpoint())), "ok");
    // Blocks the loop so that the datagram and the deadline are both due
    // when it next looks; not a measurement.
    std::this_thread::sleep_for(100ms);
    co_await let_others_run();
    EXPECT_EQ(describe(co_await sender.send_to(pattern(2, 1), receiver.local_endpoint())), "ok");
    co_await background.join();
    const std::string from = fmt::format(" from {}", sender.local_endpoint());
    std::vector<std::string> datagrams;
    for (const auto& result : background.results) {
      if (result != "timed out") datagrams.push_back(result);
    }
    EXPECT_EQ(datagrams, (std::vector<std::string>{"datagram 1" + from, "datagram 2" + from}));
    EXPECT_NE(background.results[1], "timed out");
  });
}

// Records what it was shown and wants only datagrams of `wanted_size` bytes.
struct SizeFilter final : Filter {
  std::size_t wanted_size = 0;
  std::vector<std::string> seen;
  bool wanted(const Datagram& datagram, std::span<const std::uint8_t> buffer) override {
    seen.push_back(fmt::format("{} bytes, first {}", datagram.size, buffer[0]));
    return datagram.size == wanted_size;
  }
};

// A filter sees each datagram once, in order; the ones it does not want are
// gone, the one it wants is handed out, and the deadline stays where it was.
// What fails the receive (here a datagram too long for the buffer) is handed
// out without asking it.
TEST(UdpReceive, AFilterDropsWhatItDoesNotWantUntilTheDeadline) {
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto receiver = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    auto sender = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    const std::string from = fmt::format(" from {}", sender.local_endpoint());
    for (const std::size_t size : {1, 2, 3, 40, 4}) {
      EXPECT_EQ(describe(co_await sender.send_to(pattern(size, 5), receiver.local_endpoint())), "ok");
    }
    std::vector<std::uint8_t> buffer(28);
    SizeFilter filter;
    filter.wanted_size = 3;
    EXPECT_EQ(describe(co_await receiver.receive_from(buffer, in(30s), &filter)), "datagram 3" + from);
    EXPECT_EQ(filter.seen, (std::vector<std::string>{"1 bytes, first 5", "2 bytes, first 5", "3 bytes, first 5"}));
    filter.seen.clear();
    EXPECT_EQ(describe(co_await receiver.receive_from(buffer, in(30s), &filter)),
              "error Message too long (os error 90)");
    EXPECT_TRUE(filter.seen.empty());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(describe(co_await receiver.receive_from(buffer, start + 100ms, &filter)), "timed out");
    EXPECT_GE(std::chrono::steady_clock::now(), start + 100ms);
    EXPECT_EQ(filter.seen, (std::vector<std::string>{"4 bytes, first 5"}));
  });
}

// Both ways a socket receives: one datagram, or a batch.
enum class ReceiveKind { One, Batch };

void PrintTo(ReceiveKind kind, std::ostream* out) { *out << (kind == ReceiveKind::One ? "one" : "batch"); }

// One receive of `kind`, described as receive_from's result is.
asio::awaitable<std::string> receive_one(Socket& socket, ReceiveKind kind) {
  if (kind == ReceiveKind::One) {
    std::vector<std::uint8_t> buffer(28);
    co_return describe(co_await socket.receive_from(buffer));
  }
  auto batch = std::make_unique<Batch<4, 28>>();
  const std::size_t n = co_await socket.receive_batch(batch->ref());
  std::string described;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) described += ", ";
    described += describe(batch->entries[i]);
  }
  co_return described;
}

class UdpCancel : public ::testing::TestWithParam<ReceiveKind> {};

INSTANTIATE_TEST_SUITE_P(Kinds, UdpCancel, ::testing::Values(ReceiveKind::One, ReceiveKind::Batch));

// Cancelling the task that waits ends the receive; it is not mistaken for a
// deadline or retried.
TEST_P(UdpCancel, CancellingTheTaskEndsAPendingReceive) {
  const ReceiveKind kind = GetParam();
  auto& runtime = test_runtime();
  std::promise<void> waiting;
  auto handle = runtime.spawn([&](runtime::TaskId) -> asio::awaitable<void> {
    auto socket = must(Socket::bind(co_await asio::this_coro::executor, endpoint("127.0.0.1", 0)));
    waiting.set_value();
    co_await receive_one(socket, kind);
  });
  waiting.get_future().wait();
  handle.abort();
  std::promise<runtime::JoinOutcome> outcome;
  runtime.spawn([&](runtime::TaskId) -> asio::awaitable<void> { outcome.set_value(co_await handle.wait()); });
  auto future = outcome.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready) << "the receive did not end";
  EXPECT_EQ(future.get().kind, runtime::JoinOutcome::Kind::Cancelled);
}

// A receive that loses a wait on several events is cancelled and takes
// nothing: the socket's next receive gets the datagrams sent after it, and a
// receive given up on several times in a row leaves no stale cancellation
// behind.
TEST_P(UdpCancel, AReceiveGivenUpOnTakesNothing) {
  const ReceiveKind kind = GetParam();
  // A task of its own, so that a receive that ignores its cancellation shows
  // as a failure here instead of a hang; what it uses outlives the test.
  auto finished = std::make_shared<std::promise<void>>();
  auto ended = finished->get_future();
  test_runtime().spawn([kind, finished](runtime::TaskId) -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto receiver = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    auto sender = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    const std::string from = fmt::format(" from {}", sender.local_endpoint());
    for (int round = 0; round < 3; ++round) {
      asio::steady_timer timer(executor, 10ms);
      const auto raced = co_await (receive_one(receiver, kind) || timer.async_wait(asio::use_awaitable));
      EXPECT_EQ(raced.index(), 1U) << "round " << round << ": nothing was sent, yet the receive won";
      EXPECT_EQ(describe(co_await sender.send_to(pattern(round + 1, 1), receiver.local_endpoint())), "ok");
      EXPECT_EQ(co_await receive_one(receiver, kind), fmt::format("datagram {}{}", round + 1, from))
          << "round " << round;
    }
    EXPECT_TRUE(quiet(receiver));
    finished->set_value();
  });
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "a receive given up on did not end";
}

// ---- Batches -------------------------------------------------------------------

// Receives batches until `count` results came; each batch's results
// described, with the bytes of each datagram checked against `sent` (the
// payloads of the datagrams in the order they were queued, oversize ones
// included).
template <std::size_t Capacity>
asio::awaitable<std::vector<std::vector<std::string>>> receive_batches(
    Socket& socket, Batch<Capacity, 28>& batch, std::size_t count,
    const std::vector<std::vector<std::uint8_t>>& sent) {
  std::vector<std::vector<std::string>> calls;
  std::size_t results = 0;
  std::size_t datagram = 0;
  while (results < count) {
    const std::size_t n = co_await socket.receive_batch(batch.ref());
    EXPECT_GE(n, 1U);
    EXPECT_LE(n, Capacity);
    std::vector<std::string> call;
    for (std::size_t i = 0; i < n; ++i) {
      const BatchEntry& entry = batch.entries[i];
      call.push_back(describe(entry));
      if (const auto* received = std::get_if<Datagram>(&entry)) {
        if (datagram < sent.size()) {
          const auto bytes = batch.ref().buffer(i).first(received->size);
          EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), sent[datagram].begin(), sent[datagram].end()))
              << "datagram " << datagram;
        }
        ++datagram;
      } else if (std::get<Error>(entry).code() == EMSGSIZE) {
        ++datagram;
      }
    }
    results += n;
    calls.push_back(std::move(call));
  }
  co_return calls;
}

class UdpBatchLoopback : public ::testing::TestWithParam<const char*> {};

INSTANTIATE_TEST_SUITE_P(Families, UdpBatchLoopback, ::testing::Values("127.0.0.1", "::1"));

// Everything is queued before the first receive: an ICMP report, then
// datagrams of every size a bouncer meets. A batch takes what is there up to
// its capacity; the report comes out alone and once, a datagram longer than
// the buffer is consumed as an error of its own, the rest in order with their
// bytes and source.
TEST_P(UdpBatchLoopback, AQueuedBurstComesOutInOrderOneResultPerDatagramOrReport) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  const char* loopback = GetParam();
  const std::uint16_t closed = free_port_range(1);
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto receiver = must(Socket::bind(executor, endpoint(loopback, 0)));
    auto sender = must(Socket::bind(executor, endpoint(loopback, 0)));
    const std::string from = fmt::format(" from {}", sender.local_endpoint());

    EXPECT_EQ(describe(co_await receiver.send_to(pattern(28, 9), endpoint(loopback, closed))), "ok");
    EXPECT_TRUE(report_pending(receiver));

    const std::size_t sizes[] = {28, 27, 0, 29, 28, 65507, 28, 28, 1, 40};
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::size_t i = 0; i < std::size(sizes); ++i) {
      sent.push_back(pattern(sizes[i], static_cast<std::uint8_t>(i)));
      EXPECT_EQ(describe(co_await sender.send_to(sent.back(), receiver.local_endpoint())), "ok");
    }

    auto batch_memory = std::make_unique<Batch<4, 28>>();
    auto& batch = *batch_memory;
    const auto calls = co_await receive_batches(receiver, batch, 1 + std::size(sizes), sent);
    const std::string too_long = "error Message too long (os error 90)";
    const std::vector<std::vector<std::string>> expected = {
        {"error Connection refused (os error 111)"},
        {"datagram 28" + from, "datagram 27" + from, "datagram 0" + from, too_long},
        {"datagram 28" + from, too_long, "datagram 28" + from, "datagram 28" + from},
        {"datagram 1" + from, too_long},
    };
    EXPECT_EQ(calls, expected);
    EXPECT_TRUE(quiet(receiver)) << "a datagram or a report is left";
  });
}

// Linux fails the next send with the pending error of a report: the batch's
// first datagram is tried again and every datagram goes out, in order; the
// report still fails exactly one receive.
TEST_P(UdpBatchLoopback, ABatchAfterAReportIsDeliveredAndTheReportStillSurfacesOnce) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  const char* loopback = GetParam();
  const std::uint16_t closed = free_port_range(1);
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto socket = must(Socket::bind(executor, endpoint(loopback, 0)));
    auto listener = must(Socket::bind(executor, endpoint(loopback, 0)));
    EXPECT_EQ(describe(co_await socket.send_to(pattern(28, 1), endpoint(loopback, closed))), "ok");
    EXPECT_TRUE(report_pending(socket));

    const Endpoint to = listener.local_endpoint();
    const std::vector<std::vector<std::uint8_t>> payloads = {pattern(28, 2), pattern(28, 3), pattern(28, 4)};
    std::vector<Outgoing> outgoing;
    for (const auto& payload : payloads) outgoing.push_back(Outgoing{payload, &to});
    auto batch_memory = std::make_unique<Batch<8, 28>>();
    auto& batch = *batch_memory;
    const BatchSent result = co_await socket.send_batch(outgoing, batch.ref());
    EXPECT_EQ(result.sent, 3U);
    EXPECT_EQ(describe(result.error), "ok");

    auto received_memory = std::make_unique<Batch<8, 28>>();
    auto& received = *received_memory;
    const auto calls = co_await receive_batches(listener, received, 3, payloads);
    const std::string from = fmt::format("datagram 28 from {}", socket.local_endpoint());
    EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{{from, from, from}}));

    auto reports_memory = std::make_unique<Batch<8, 28>>();
    auto& reports = *reports_memory;
    const std::vector<std::vector<std::uint8_t>> none;
    const auto report = co_await receive_batches(socket, reports, 1, none);
    EXPECT_EQ(report, (std::vector<std::vector<std::string>>{{"error Connection refused (os error 111)"}}));
    EXPECT_TRUE(quiet(socket));
    const std::vector<std::vector<std::uint8_t>> marker = {pattern(3, 5)};
    EXPECT_EQ(describe(co_await listener.send_to(marker[0], socket.local_endpoint())), "ok");
    const auto after = co_await receive_batches(socket, reports, 1, marker);
    EXPECT_EQ(after, (std::vector<std::vector<std::string>>{{fmt::format("datagram 3 from {}", to)}}));
  });
}

// A datagram that cannot be sent in the middle of a batch ends its own
// attempt with its error; the ones before and after it still leave, in order,
// and every datagram's attempt ends exactly once.
TEST(UdpBatch, ASendThatFailsInTheMiddleLeavesTheRestToBeSent) {
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto socket = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    auto sink = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    const Endpoint good = sink.local_endpoint();
    const Endpoint port_zero = endpoint("127.0.0.1", 0);
    const Endpoint wrong_family = endpoint("::1", good.port());

    struct Case {
      const Endpoint* to;
      std::string expected;
    };
    const Case cases[] = {
        {&good, "ok"},
        {&good, "ok"},
        {&port_zero, "Invalid argument (os error 22)"},
        {&wrong_family, "Address family not supported by protocol (os error 97)"},
        {&good, "ok"},
        {&good, "ok"},
    };
    std::vector<std::vector<std::uint8_t>> payloads;
    std::vector<Outgoing> outgoing;
    for (std::size_t i = 0; i < std::size(cases); ++i) payloads.push_back(pattern(28, static_cast<std::uint8_t>(i)));
    for (std::size_t i = 0; i < std::size(cases); ++i) outgoing.push_back(Outgoing{payloads[i], cases[i].to});

    // The caller's loop, as a bouncer's: a batch smaller than the list, so a
    // call also stops at the end of its room.
    auto batch_memory = std::make_unique<Batch<4, 28>>();
    auto& batch = *batch_memory;
    std::vector<std::string> outcomes;
    std::vector<std::string> calls;
    for (std::size_t next = 0; next < outgoing.size();) {
      const BatchSent result = co_await socket.send_batch(std::span(outgoing).subspan(next), batch.ref());
      calls.push_back(fmt::format("{} sent, {}", result.sent, describe(result.error)));
      for (std::size_t i = 0; i < result.sent; ++i) outcomes.push_back("ok");
      next += result.sent;
      if (result.error) {
        outcomes.push_back(result.error->text());
        ++next;
      }
      if (calls.size() > 2 * outgoing.size()) break;  // no progress: a fault, not a hang
    }
    std::vector<std::string> expected;
    for (const Case& c : cases) expected.push_back(c.expected);
    EXPECT_EQ(outcomes, expected);
    EXPECT_EQ(calls, (std::vector<std::string>{"2 sent, ok", "0 sent, Invalid argument (os error 22)",
                                               "0 sent, Address family not supported by protocol (os error 97)",
                                               "2 sent, ok"}));

    const std::vector<std::vector<std::uint8_t>> arrived = {payloads[0], payloads[1], payloads[4], payloads[5]};
    auto received_memory = std::make_unique<Batch<8, 28>>();
    auto& received = *received_memory;
    const std::string from = fmt::format("datagram 28 from {}", socket.local_endpoint());
    const auto calls_at_sink = co_await receive_batches(sink, received, 4, arrived);
    EXPECT_EQ(calls_at_sink, (std::vector<std::vector<std::string>>{{from, from, from, from}}));
    EXPECT_TRUE(quiet(sink));
  });
}

// ---- Errors -------------------------------------------------------------------

TEST(UdpError, ClassesAndTexts) {
  struct Case {
    int code;
    ErrorClass error_class;
    const char* text;
  };
  const Case cases[] = {
      {ECONNREFUSED, ErrorClass::PortUnreachable, "Connection refused (os error 111)"},
      {ECONNRESET, ErrorClass::PortUnreachable, "Connection reset by peer (os error 104)"},
      {EHOSTUNREACH, ErrorClass::HostUnreachable, "No route to host (os error 113)"},
      {ENETUNREACH, ErrorClass::NetworkUnreachable, "Network is unreachable (os error 101)"},
      {EMSGSIZE, ErrorClass::Other, "Message too long (os error 90)"},
      {EADDRINUSE, ErrorClass::Other, "Address already in use (os error 98)"},
      {EMFILE, ErrorClass::Other, "Too many open files (os error 24)"},
      {EAFNOSUPPORT, ErrorClass::Other, "Address family not supported by protocol (os error 97)"},
      {EACCES, ErrorClass::Other, "Permission denied (os error 13)"},
      {EHOSTDOWN, ErrorClass::Other, "Host is down (os error 112)"},
  };
  for (const Case& c : cases) {
    const Error error = Error::os(c.code);
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.error_class(), c.error_class) << c.text;
    EXPECT_EQ(error.text(), c.text);
    EXPECT_EQ(fmt::format("{}", error), c.text);
  }
  const Error other = Error::other("could not resolve to any address");
  EXPECT_EQ(other.code(), 0);
  EXPECT_EQ(other.error_class(), ErrorClass::Other);
  EXPECT_EQ(other.text(), "could not resolve to any address");
}

// ---- Addresses ------------------------------------------------------------------

TEST(UdpAddress, LiteralSocketAddresses) {
  struct Case {
    const char* text;
    const char* expected;  // nullptr: not a literal socket address
  };
  const Case cases[] = {
      {"0.0.0.0:6000", "0.0.0.0:6000"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"10.1.2.3:0", "10.1.2.3:0"},
      {"[::]:6000", "[::]:6000"},
      {"[::1]:80", "[::1]:80"},
      {"[::ffff:1.2.3.4]:5", "[::ffff:1.2.3.4]:5"},
      {"[fe80::1%2]:5", "[fe80::1%2]:5"},
      {":::6000", nullptr},
      {"::1:6000", nullptr},
      {"localhost:6000", nullptr},
      {"1.2.3.4", nullptr},
      {"1.2.3.4:", nullptr},
      {"1.2.3.4:65536", nullptr},
      {"1.2.3.4:-1", nullptr},
      {"1.2.3.4:+5", nullptr},
      {"1.2.3.4:5 ", nullptr},
      {"1.2.3:5", nullptr},
      {"256.1.1.1:5", nullptr},
      {"[::1]", nullptr},
      {"[::1]6000", nullptr},
      {"[::1]:", nullptr},
      {"[1.2.3.4]:5", nullptr},
      {"::1", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_socket_address(c.text);
    if (c.expected == nullptr) {
      EXPECT_FALSE(parsed) << c.text << " parsed as " << format_endpoint(*parsed);
    } else {
      ASSERT_TRUE(parsed) << c.text;
      EXPECT_EQ(format_endpoint(*parsed), c.expected);
    }
  }
  EXPECT_FALSE(parse_socket_address(std::string_view("1.2.3.4\0:5", 10)));
}

TEST(UdpAddress, TextForms) {
  EXPECT_EQ(format_endpoint(endpoint("127.0.0.1", 6000)), "127.0.0.1:6000");
  EXPECT_EQ(format_endpoint(endpoint("::1", 6000)), "[::1]:6000");
  EXPECT_EQ(format_endpoint(endpoint("::", 0)), "[::]:0");
  EXPECT_EQ(format_endpoint(endpoint("2001:db8::ff00:42:8329", 65535)), "[2001:db8::ff00:42:8329]:65535");
  EXPECT_EQ(format_endpoint(*parse_socket_address("[ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255%4294967295]:65535")),
            "[ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff%4294967295]:65535");
  EXPECT_EQ(fmt::format("<{}>", endpoint("::1", 6000)), "<[::1]:6000>");
}

// Resolution of "host:port": literal addresses stand for themselves, anything
// else is split at the last colon and the host resolved. (How `localhost`
// resolves: UdpLocalhost below.)
TEST(UdpAddress, Resolve) {
  struct Case {
    std::string text;
    std::string expected;  // the first address, or the error's text
  };
  const Case cases[] = {
      {"0.0.0.0:6000", "0.0.0.0:6000"},
      {"[::]:6000", "[::]:6000"},
      {":::6000", "[::]:6000"},
      {"::1:6000", "[::1]:6000"},
      {"127.1:7", "127.0.0.1:7"},
      {"localhost:abc", "invalid port value"},
      {"localhost:65536", "invalid port value"},
      {"localhost:", "invalid port value"},
      {"::1:", "invalid port value"},
      {"localhost", "invalid socket address"},
      {"nonexistent.invalid:5", not_found()},
      {std::string("localhost\0.invalid:5", 20), "host name contains a nul byte"},
  };
  for (const Case& c : cases) {
    run([&]() -> asio::awaitable<void> {
      const auto resolved = co_await resolve(test_runtime().blocking_executor(), c.text);
      if (const auto* error = std::get_if<Error>(&resolved)) {
        EXPECT_EQ(error->text(), c.expected) << c.text;
        EXPECT_EQ(error->code(), 0) << c.text;
      } else {
        const auto& endpoints = std::get<std::vector<Endpoint>>(resolved);
        EXPECT_FALSE(endpoints.empty()) << c.text;
        if (!endpoints.empty()) {
          EXPECT_EQ(format_endpoint(endpoints.front()), c.expected) << c.text;
        }
        for (const auto& e : endpoints) EXPECT_EQ(e.port(), endpoints.front().port()) << c.text;
      }
    });
  }
}

TEST(UdpBind, AddressTexts) {
  const std::uint16_t base = free_port_range(4);
  struct Case {
    std::string text;
    std::string expected;  // the bound address
  };
  // Distinct ports: a dual-stack [::] bind also takes the IPv4 port.
  const Case cases[] = {
      {fmt::format("0.0.0.0:{}", base), fmt::format("0.0.0.0:{}", base)},
      {fmt::format(":::{}", base + 1), fmt::format("[::]:{}", base + 1)},
      {fmt::format("[::]:{}", base + 2), fmt::format("[::]:{}", base + 2)},
      {fmt::format("::1:{}", base + 3), fmt::format("[::1]:{}", base + 3)},
      {"127.0.0.1:0", ""},
  };
  for (const Case& c : cases) {
    run([&]() -> asio::awaitable<void> {
      auto executor = co_await asio::this_coro::executor;
      auto bound = co_await bind_text(executor, test_runtime().blocking_executor(), c.text);
      if (auto* error = std::get_if<Error>(&bound)) {
        ADD_FAILURE() << c.text << ": " << error->text();
        co_return;
      }
      const Endpoint local = std::get<Socket>(bound).local_endpoint();
      if (c.expected.empty()) {
        EXPECT_NE(local.port(), 0) << c.text;
      } else {
        EXPECT_EQ(format_endpoint(local), c.expected);
      }
    });
  }
}

TEST(UdpBind, Failures) {
  const std::uint16_t port = free_port_range(1);
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto first = must(co_await bind_text(executor, test_runtime().blocking_executor(), fmt::format("127.0.0.1:{}", port)));
    struct Case {
      std::string text;
      std::string expected;
    };
    const Case cases[] = {
        {fmt::format("127.0.0.1:{}", port), "Address already in use (os error 98)"},
        {"nonexistent.invalid:5", not_found()},
        {"localhost:99999", "invalid port value"},
        {"0.0.0.0:x", "invalid port value"},
    };
    for (const Case& c : cases) {
      auto bound = co_await bind_text(executor, test_runtime().blocking_executor(), c.text);
      const auto* error = std::get_if<Error>(&bound);
      EXPECT_TRUE(error) << c.text << " bound";
      if (error) {
        EXPECT_EQ(error->text(), c.expected) << c.text;
      }
    }
    EXPECT_EQ(first.local_endpoint().port(), port);
  });
}

TEST(UdpConnect, AddressTexts) {
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto listener = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    const std::uint16_t port = listener.local_endpoint().port();
    auto socket = must(Socket::bind(executor, endpoint("0.0.0.0", 0)));

    struct Case {
      std::string text;
      std::string expected;
    };
    const Case failures[] = {
        {fmt::format("[::1]:{}", port), "Address family not supported by protocol (os error 97)"},
        {fmt::format("::1:{}", port), "Address family not supported by protocol (os error 97)"},
        {"nonexistent.invalid:5", not_found()},
        {"localhost:port", "invalid port value"},
    };
    for (const Case& c : failures) {
      EXPECT_EQ(describe(co_await connect_text(socket, test_runtime().blocking_executor(), c.text)), c.expected) << c.text;
    }

    EXPECT_EQ(describe(co_await connect_text(socket, test_runtime().blocking_executor(), fmt::format("127.0.0.1:{}", port))), "ok");
    EXPECT_EQ(describe(co_await socket.send(pattern(28, 9))), "ok");
    std::vector<std::uint8_t> buffer(28);
    EXPECT_EQ(describe(co_await listener.receive_from(buffer, in(30s))),
              fmt::format("datagram 28 from 127.0.0.1:{}", socket.local_endpoint().port()));
    EXPECT_EQ(buffer, pattern(28, 9));
  });
}

// ---- localhost ------------------------------------------------------------------

// The same texts with `localhost`, under each hosts file a machine may have:
// 127.0.0.1 alone, or ::1 first and then 127.0.0.1 (Debian's stock file).
class UdpLocalhost : public ::testing::TestWithParam<Localhost> {
 protected:
  void SetUp() override {
    if (!hosts_.unavailable().empty()) GTEST_SKIP() << hosts_.unavailable();
  }

  // "127.0.0.1:<port>", "[::1]:<port>": each address of localhost, in order.
  std::vector<std::string> localhost_endpoints(std::uint16_t port) const {
    std::vector<std::string> texts;
    for (const std::string& address : quarnet::testing::localhost_addresses(GetParam())) {
      texts.push_back(format_endpoint(endpoint(address.c_str(), port)));
    }
    return texts;
  }

  LocalhostAs hosts_{GetParam()};
};

INSTANTIATE_TEST_SUITE_P(HostsFiles, UdpLocalhost, ::testing::Values(Localhost::Ipv4Only, Localhost::Ipv6First),
                         [](const auto& param_info) { return quarnet::testing::name(param_info.param); });

TEST_P(UdpLocalhost, ResolveGivesEveryAddressInTheResolversOrder) {
  run([&]() -> asio::awaitable<void> {
    const auto resolved = co_await resolve(test_runtime().blocking_executor(), "localhost:6000");
    std::vector<std::string> texts;
    if (const auto* endpoints = std::get_if<std::vector<Endpoint>>(&resolved)) {
      for (const Endpoint& e : *endpoints) texts.push_back(format_endpoint(e));
    } else {
      texts.push_back("error " + std::get<Error>(resolved).text());
    }
    EXPECT_EQ(texts, localhost_endpoints(6000));
  });
}

// A bind takes the first address that can be bound; when none can, the last
// error is the one reported.
TEST_P(UdpLocalhost, BindTakesTheFirstAddressThatIsFree) {
  const std::uint16_t base = free_port_range(3);
  const std::vector<std::string> all = localhost_endpoints(base);
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    {
      auto bound = must(co_await bind_text(executor, test_runtime().blocking_executor(), fmt::format("localhost:{}", base)));
      EXPECT_EQ(format_endpoint(bound.local_endpoint()), all.front());
    }

    // Every address of localhost taken at one port.
    const auto taken = static_cast<std::uint16_t>(base + 1);
    std::vector<Socket> holders;
    for (const std::string& text : localhost_endpoints(taken)) holders.push_back(must(co_await bind_text(executor, test_runtime().blocking_executor(), text)));
    auto refused = co_await bind_text(executor, test_runtime().blocking_executor(), fmt::format("localhost:{}", taken));
    const auto* error = std::get_if<Error>(&refused);
    EXPECT_TRUE(error) << "bound though every address is taken";
    if (error) {
      EXPECT_EQ(error->text(), "Address already in use (os error 98)");
    }

    // Only the first one taken: the next one is bound.
    if (all.size() > 1) {
      const auto first_taken = static_cast<std::uint16_t>(base + 2);
      auto holder = must(co_await bind_text(executor, test_runtime().blocking_executor(), localhost_endpoints(first_taken).front()));
      auto bound = must(co_await bind_text(executor, test_runtime().blocking_executor(), fmt::format("localhost:{}", first_taken)));
      EXPECT_EQ(format_endpoint(bound.local_endpoint()), localhost_endpoints(first_taken)[1]);
    }
  });
}

// An IPv4 socket cannot connect to ::1: the connect moves on to 127.0.0.1.
TEST_P(UdpLocalhost, ConnectTakesTheFirstAddressThatFitsTheSocket) {
  run([&]() -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    auto listener = must(Socket::bind(executor, endpoint("127.0.0.1", 0)));
    const std::uint16_t port = listener.local_endpoint().port();
    auto socket = must(Socket::bind(executor, endpoint("0.0.0.0", 0)));
    EXPECT_EQ(describe(co_await connect_text(socket, test_runtime().blocking_executor(), fmt::format("localhost:{}", port))), "ok");
    EXPECT_EQ(describe(co_await socket.send(pattern(28, 9))), "ok");
    std::vector<std::uint8_t> buffer(28);
    EXPECT_EQ(describe(co_await listener.receive_from(buffer, in(30s))),
              fmt::format("datagram 28 from 127.0.0.1:{}", socket.local_endpoint().port()));
    EXPECT_EQ(buffer, pattern(28, 9));
  });
}

TEST(UdpSocket, DebugFormShowsTheLocalAddress) {
  run([&]() -> asio::awaitable<void> {
    auto socket = must(Socket::bind(co_await asio::this_coro::executor, endpoint("127.0.0.1", 0)));
    EXPECT_EQ(socket.debug(), fmt::format("UdpSocket {{ local_addr: 127.0.0.1:{}, fd: {} }}",
                                          socket.local_endpoint().port(), socket.native_handle()));
  });
}

TEST(UdpSocket, RaiseOpenFileLimitLiftsTheSoftLimitToTheHardLimit) {
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  ASSERT_GT(limit.rlim_max, 64u);
  limit.rlim_cur = 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limit), 0);
  raise_open_file_limit();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(limit.rlim_cur, limit.rlim_max);
}

}  // namespace
}  // namespace quarnet::udp
