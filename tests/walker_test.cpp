// Walkers and the probe in-process, against peers of our own that misbehave
// on purpose: the test thread plays the server, one datagram at a time, and
// checks each event the walker logs and its exact effect on the counters.
#include "walker.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <asio/ip/address.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "channel.hpp"
#include "counters.hpp"
#include "probe.hpp"
#include "runtime.hpp"
#include "support/isolation.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"
#include "support/test_runtime.hpp"
#include "support/udp_peer.hpp"
#include "tracer.hpp"
#include "udp.hpp"

namespace quarnet {
namespace {

using namespace std::chrono_literals;
using testing::StderrCapture;
using testing::UdpPeer;
using testing::block_on_value;
using testing::test_runtime;

constexpr std::uint64_t kKey = 0x0123456789abcdefULL;

// A peer as the walker is given it, and as the walker writes it in its events.
udp::Endpoint endpoint(const UdpPeer& peer) {
  const testing::Address local = peer.local();
  udp::Endpoint endpoint;
  std::memcpy(endpoint.data(), &local.storage, local.size);
  endpoint.resize(local.size);
  return endpoint;
}
std::string text(const UdpPeer& peer) { return udp::format_endpoint(endpoint(peer)); }

struct Sent {
  Tracer tracer;
  testing::Address from;
};

// The next datagram within `wait`, if any; it must be a 28-byte Tracer.
std::optional<Sent> receive_within(const UdpPeer& peer, std::chrono::milliseconds wait) {
  const auto received = peer.receive(wait);
  if (!received) return std::nullopt;
  auto tracer = Tracer::decode(received->data);
  if (!tracer) throw std::runtime_error(fmt::format("not a tracer: {} bytes", received->data.size()));
  return Sent{*tracer, received->from};
}

// The next datagram, which must be a 28-byte Tracer. The wait of 30 s only
// catches a walker that hangs.
Sent receive(const UdpPeer& peer) {
  auto sent = receive_within(peer, 30s);
  if (!sent) throw std::runtime_error("the walker sent nothing for 30 s");
  return *sent;
}

// The bytes a bouncer would answer `tracer` with, cut or padded to `length`.
std::vector<std::uint8_t> echo(Tracer tracer, std::size_t length = Tracer::kSize) {
  tracer.first_port = 6000;
  tracer.last_port = 6009;
  const auto bytes = tracer.encode();
  std::vector<std::uint8_t> out(length, 0xAA);
  std::copy_n(bytes.begin(), std::min(length, bytes.size()), out.begin());
  return out;
}

Tracer changed(Tracer tracer, std::uint64_t Tracer::*field, std::uint64_t value) {
  tracer.*field = value;
  return tracer;
}

struct Walker {
  std::shared_ptr<WalkerCounters> counters = std::make_shared<WalkerCounters>();
  std::optional<Receiver<WalkerMessage>> reports;
  runtime::JoinHandle handle;

  std::uint64_t id() const { return handle.id(); }
  std::vector<std::uint64_t> counts() const {
    return {read_counter(counters->pkts_sent), read_counter(counters->pkts_rcvd),
            read_counter(counters->pkts_lost)};
  }
  WalkerMessage next_report() {
    auto message = block_on_value(reports->receive());
    if (!message) throw std::runtime_error("report channel closed");
    return *message;
  }
  runtime::JoinOutcome stop() {
    stopped = true;
    reports.reset();
    handle.abort();
    return block_on_value(handle.wait());
  }
  ~Walker() {
    if (!stopped) stop();
  }
  bool stopped = false;
};

// `blocked`: the report channel (room for one) is full before the walker
// starts, so at the end of its first walk the walker waits for room and its
// counters stand still until the test takes a report.
std::unique_ptr<Walker> start_walker(std::vector<udp::Endpoint> targets, ClientMode mode, bool blocked,
                                     std::size_t room = 1) {
  auto walker = std::make_unique<Walker>();
  auto [sender, receiver] = make_channel<WalkerMessage>(room);
  if (blocked) {
    EXPECT_FALSE(block_on_value(sender.send(FirstWalk{42})).has_value());
  }
  walker->reports.emplace(std::move(receiver));
  auto shared = std::make_shared<const std::vector<udp::Endpoint>>(std::move(targets));
  walker->handle = test_runtime().spawn(
      [shared, counters = walker->counters, sender, mode](runtime::TaskId id) -> asio::awaitable<void> {
        co_await run_walker(shared, kKey, counters, sender, mode, id);
      });
  return walker;
}

// Waits (30 s at most, to catch a hang) until the counters read `expected`.
void wait_for_counts(const Walker& walker, const std::vector<std::uint64_t>& expected) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (walker.counts() != expected && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(walker.counts(), expected) << "pkts_sent, pkts_rcvd, pkts_lost";
}

// The walker's events in order, with the bind line (which shows a port and a
// descriptor of the system's choosing) checked and left out.
std::vector<std::string> walker_events(const StderrCapture& capture, std::uint64_t id) {
  std::vector<std::string> events;
  const std::string bind = fmt::format("DEBUG quarnet::walker: Walker {} bind: UdpSocket {{ local_addr: 0.0.0.0:", id);
  bool bound = false;
  for (auto& line : capture.events()) {
    if (line.starts_with(bind)) {
      bound = true;
      continue;
    }
    events.push_back(std::move(line));
  }
  EXPECT_TRUE(bound) << "no bind event";
  return events;
}

class WalkerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::install_test_logging(); }
};

TEST_F(WalkerTest, EachMisbehaviourOfThePeerHasItsEventAndItsCount) {
  UdpPeer peer;
  UdpPeer other_port;
  UdpPeer other_address("127.0.0.2", endpoint(peer).port());
  const std::string a = text(peer);
  StderrCapture capture;
  // One walk of nine tracers to the same address, then the walker blocks.
  auto walker = start_walker(std::vector<udp::Endpoint>(9, endpoint(peer)), ClientMode::Sequential, true);

  // 1: an answer from another port first, then the right one.
  auto r = receive(peer);
  EXPECT_EQ(r.tracer.seq, 1u);
  EXPECT_EQ(r.tracer.key, kKey);
  EXPECT_EQ(r.tracer.first_port, 0u);
  EXPECT_EQ(r.tracer.last_port, 0u);
  const std::uint64_t payload = r.tracer.payload;
  other_port.send(r.from, echo(r.tracer));
  peer.send(r.from, echo(r.tracer));
  // 2: a wrong payload first.
  r = receive(peer);
  EXPECT_EQ(r.tracer.payload, payload) << "one payload per walker";
  peer.send(r.from, echo(changed(r.tracer, &Tracer::payload, payload + 1)));
  peer.send(r.from, echo(r.tracer));
  // 3: 27 bytes first: a wrong size, the wait goes on.
  r = receive(peer);
  peer.send(r.from, echo(r.tracer, 27));
  const auto before_fourth = std::chrono::steady_clock::now();
  peer.send(r.from, echo(r.tracer));
  // 4: 29 bytes, three times: a receive error, logged once; the walker waits
  // out the tracer's second and drops what else comes meanwhile.
  r = receive(peer);
  for (int i = 0; i < 3; ++i) peer.send(r.from, echo(r.tracer, 29));
  // 5: no answer in time; its answer comes late, while 6 waits.
  r = receive(peer);
  EXPECT_GE(std::chrono::steady_clock::now() - before_fourth, 1s) << "tracer 5 left before tracer 4's second was out";
  EXPECT_EQ(r.tracer.seq, 5u);
  const Tracer fifth = r.tracer;
  r = receive(peer);
  EXPECT_EQ(r.tracer.seq, 6u);
  peer.send(r.from, echo(fifth));
  peer.send(r.from, echo(r.tracer));
  // 7: a wrong key first.
  r = receive(peer);
  peer.send(r.from, echo(changed(r.tracer, &Tracer::key, 999)));
  peer.send(r.from, echo(r.tracer));
  // 8: the right bytes from the right port of another address first.
  r = receive(peer);
  other_address.send(r.from, echo(r.tracer));
  peer.send(r.from, echo(r.tracer));
  // 9: a plain answer.
  r = receive(peer);
  EXPECT_EQ(r.tracer.seq, 9u);
  peer.send(r.from, echo(r.tracer));

  wait_for_counts(*walker, {9, 7, 1});
  const auto id = walker->id();
  const std::string sent = fmt::format("DEBUG quarnet::walker: Walker {} sent tracer to {} 28 bytes", id, a);
  const std::string received = fmt::format("DEBUG quarnet::walker: Tracer received, len: 28 src: {}", a);
  const std::vector<std::string> expected = {
      fmt::format("DEBUG quarnet::walker: Starting walker id {} key={}", id, kKey),
      sent,
      fmt::format("DEBUG quarnet::walker: Ignoring response from {}", text(other_port)),
      received,
      sent,
      "ERROR quarnet::walker: Invalid payload",
      received,
      sent,
      "ERROR quarnet::walker: Error in check_tracer: Invalid size",
      received,
      sent,
      fmt::format("ERROR quarnet::walker: Walker {} receive error: Message too long (os error 90)", id),
      sent,
      fmt::format("DEBUG quarnet::walker: Walker {} timeout on {}", id, a),
      sent,
      "ERROR quarnet::walker: Invalid seq, expected 6 got 5",
      received,
      sent,
      "ERROR quarnet::walker: Invalid key, got 999",
      received,
      sent,
      fmt::format("DEBUG quarnet::walker: Ignoring response from {}", text(other_address)),
      received,
      sent,
      received,
  };
  EXPECT_EQ(walker_events(capture, id), expected);

  // The report that waited for room: the first walk, once.
  EXPECT_EQ(walker->next_report(), WalkerMessage(FirstWalk{42}));
  EXPECT_TRUE(std::holds_alternative<FirstWalk>(walker->next_report()));
  EXPECT_EQ(walker->stop().kind, runtime::JoinOutcome::Kind::Cancelled);
}

class SerialWalkerTest : public WalkerTest {};

TEST_F(SerialWalkerTest, AClosedPortIsAReceiveErrorAndASilentPortALoss) {
  QUARNET_SKIP_UNLESS_ISOLATED();  // the refusal comes within the namespace's ICMP rate limits
  UdpPeer answering;
  UdpPeer silent;
  udp::Endpoint closed;
  {
    UdpPeer gone;  // a port that was free a moment ago: nobody listens there now
    closed = endpoint(gone);
  }
  StderrCapture capture;
  auto walker = start_walker({endpoint(answering), closed, endpoint(silent)}, ClientMode::Safe, true);
  auto r = receive(answering);
  const auto before_refused = std::chrono::steady_clock::now();
  answering.send(r.from, echo(r.tracer));
  r = receive(silent);
  EXPECT_EQ(r.tracer.seq, 3u) << "the closed port used up number 2";
  EXPECT_GE(std::chrono::steady_clock::now() - before_refused, 1s)
      << "a refused tracer's second is waited out before the next port";

  // The walk ends after the silent port's second, and its report waits.
  wait_for_counts(*walker, {3, 1, 1});
  const auto id = walker->id();
  const std::vector<std::string> expected = {
      fmt::format("DEBUG quarnet::walker: Starting walker id {} key={}", id, kKey),
      fmt::format("DEBUG quarnet::walker: Walker {} sent tracer to {} 28 bytes", id, text(answering)),
      fmt::format("DEBUG quarnet::walker: Tracer received, len: 28 src: {}", text(answering)),
      fmt::format("DEBUG quarnet::walker: Walker {} sent tracer to {} 28 bytes", id, udp::format_endpoint(closed)),
      fmt::format("ERROR quarnet::walker: Walker {} receive error: Connection refused (os error 111)", id),
      fmt::format("DEBUG quarnet::walker: Walker {} sent tracer to {} 28 bytes", id, text(silent)),
      fmt::format("DEBUG quarnet::walker: Walker {} timeout on {}", id, text(silent)),
  };
  EXPECT_EQ(walker_events(capture, id), expected);

  walker->next_report();  // the one that filled the channel
  const auto report = walker->next_report();
  ASSERT_TRUE(std::holds_alternative<WalkResult>(report));
  EXPECT_EQ(std::get<WalkResult>(report).drops, 1u) << "the receive error is no loss";
}

TEST_F(WalkerTest, WrongAnswersDoNotMoveTheDeadline) {
  UdpPeer peer;
  UdpPeer other_port;
  auto walker = start_walker({endpoint(peer), endpoint(peer)}, ClientMode::Safe, true);
  const auto first = receive(peer);
  // Wrong answers keep coming, from the target and from elsewhere, far more
  // often than once a second; the walker still gives up on tracer 1 and
  // sends tracer 2. (The loop ends at 30 s only if the walker hangs.)
  const Tracer wrong = changed(first.tracer, &Tracer::payload, first.tracer.payload + 1);
  std::optional<Sent> next;
  for (int i = 0; i < 300 && !next; ++i) {
    peer.send(first.from, echo(wrong));
    other_port.send(first.from, echo(first.tracer));
    next = receive_within(peer, 100ms);
  }
  ASSERT_TRUE(next.has_value()) << "the wait for tracer 1 never ended";
  EXPECT_EQ(next->tracer.seq, 2u);
  peer.send(next->from, echo(next->tracer));
  // The walk is over; the channel is full, so the walker now waits.
  wait_for_counts(*walker, {2, 1, 1});
}

TEST_F(WalkerTest, AFailedSendCountsNothingAndUsesUpItsNumber) {
  UdpPeer peer;
  const udp::Endpoint port_zero(asio::ip::make_address("127.0.0.1"), 0);
  const udp::Endpoint broadcast(asio::ip::make_address("127.255.255.255"), 9);
  StderrCapture capture;
  const auto before_start = std::chrono::steady_clock::now();
  auto walker = start_walker({port_zero, endpoint(peer), broadcast}, ClientMode::Safe, true);
  const auto r = receive(peer);
  EXPECT_EQ(r.tracer.seq, 2u) << "number 1 went to the failed send";
  EXPECT_GE(std::chrono::steady_clock::now() - before_start, 1s)
      << "a failed send's second is waited out before the next port";
  peer.send(r.from, echo(r.tracer));
  wait_for_counts(*walker, {1, 1, 0});

  walker->next_report();  // makes room for the report of the walk
  const auto report = walker->next_report();
  ASSERT_TRUE(std::holds_alternative<WalkResult>(report));
  EXPECT_EQ(std::get<WalkResult>(report).drops, 0u) << "failed sends are no losses";
  const auto id = walker->id();
  const std::vector<std::string> expected = {
      fmt::format("DEBUG quarnet::walker: Starting walker id {} key={}", id, kKey),
      fmt::format("ERROR quarnet::walker: Walker {} send_to() error: Invalid argument (os error 22)", id),
      fmt::format("DEBUG quarnet::walker: Walker {} sent tracer to {} 28 bytes", id, text(peer)),
      fmt::format("DEBUG quarnet::walker: Tracer received, len: 28 src: {}", text(peer)),
      fmt::format("ERROR quarnet::walker: Walker {} send_to() error: Permission denied (os error 13)", id),
  };
  const auto events = walker_events(capture, id);
  ASSERT_GE(events.size(), expected.size());
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + expected.size()), expected);
}

TEST_F(WalkerTest, SafeModeReportsEveryWalkUntilOneWithoutLosses) {
  UdpPeer peer;
  auto walker = start_walker(std::vector<udp::Endpoint>(3, endpoint(peer)), ClientMode::Safe, false, 4);
  // Walk 1 loses 2 and 3; walks 2 and 3 lose nothing.
  for (std::uint64_t seq = 1; seq <= 9; ++seq) {
    const auto r = receive(peer);
    ASSERT_EQ(r.tracer.seq, seq);
    if (seq != 2 && seq != 3) peer.send(r.from, echo(r.tracer));
  }
  // Number 10 opens walk 4: every report of walks 1 to 3 is in the channel by now.
  EXPECT_EQ(receive(peer).tracer.seq, 10u);
  EXPECT_EQ(walker->reports->buffered(), 2u) << "walk 3 comes after a walk without losses: no report";
  const auto first = walker->next_report();
  const auto second = walker->next_report();
  ASSERT_TRUE(std::holds_alternative<WalkResult>(first));
  ASSERT_TRUE(std::holds_alternative<WalkResult>(second));
  EXPECT_EQ(std::get<WalkResult>(first).drops, 2u);
  EXPECT_EQ(std::get<WalkResult>(second).drops, 0u);
  // The first walk waited out two full deadlines, measured from the walker's start.
  EXPECT_GE(std::get<WalkResult>(first).elapsed_ns, 2'000'000'000u);
  EXPECT_EQ(walker->counts()[2], 2u);
}

TEST_F(WalkerTest, ParallelAndSequentialReportOnlyTheFirstWalk) {
  for (const ClientMode mode : {ClientMode::Parallel, ClientMode::Sequential}) {
    SCOPED_TRACE(std::string(display(mode)));
    UdpPeer peer;
    auto walker = start_walker(std::vector<udp::Endpoint>(2, endpoint(peer)), mode, false, 4);
    for (std::uint64_t seq = 1; seq <= 6; ++seq) {
      const auto r = receive(peer);
      ASSERT_EQ(r.tracer.seq, seq) << "sequence numbers run on across walks";
      peer.send(r.from, echo(r.tracer));
    }
    EXPECT_EQ(receive(peer).tracer.seq, 7u);
    EXPECT_EQ(walker->reports->buffered(), 1u);
    EXPECT_TRUE(std::holds_alternative<FirstWalk>(walker->next_report()));
  }
}

TEST_F(WalkerTest, AReportNobodyTakesIsIgnoredAndTheWalkGoesOn) {
  for (const ClientMode mode : {ClientMode::Safe, ClientMode::Sequential}) {
    SCOPED_TRACE(std::string(display(mode)));
    UdpPeer peer;
    auto walker = start_walker({endpoint(peer)}, mode, false);
    walker->reports.reset();  // the receiving side is gone
    // Walk 1 loses its tracer (in mode safe a report with drops), the others
    // do not: every report fails, and each next walk still comes.
    for (std::uint64_t seq = 1; seq <= 4; ++seq) {
      const auto r = receive(peer);
      ASSERT_EQ(r.tracer.seq, seq);
      if (seq != 1) peer.send(r.from, echo(r.tracer));
    }
    EXPECT_EQ(receive(peer).tracer.seq, 5u);
    EXPECT_EQ(read_counter(walker->counters->pkts_rcvd), 3u);
  }
}

TEST_F(WalkerTest, AnEmptyTargetListReportsOnceThenIdles) {
  const struct {
    ClientMode mode;
    bool every_walk;
  } cases[] = {{ClientMode::Parallel, false}, {ClientMode::Safe, true}, {ClientMode::Sequential, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(display(c.mode)));
    auto walker = start_walker({}, c.mode, false, 4);
    const auto report = walker->next_report();
    if (c.every_walk) {
      ASSERT_TRUE(std::holds_alternative<WalkResult>(report));
      EXPECT_EQ(std::get<WalkResult>(report).drops, 0u);
    } else {
      EXPECT_TRUE(std::holds_alternative<FirstWalk>(report));
    }
    EXPECT_EQ(walker->reports->buffered(), 0u);
    EXPECT_EQ(walker->counts(), (std::vector<std::uint64_t>{0, 0, 0}));
    // Still alive: it idles until it is stopped, and then it ends as cancelled.
    EXPECT_EQ(walker->stop().kind, runtime::JoinOutcome::Kind::Cancelled);
  }
}

// The sanitizers' runtime checks open descriptors of their own (a pipe to
// probe memory), so with none left they report errors that are not ours.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// Makes every further descriptor fail to open: the lowest free one becomes the limit.
void run_out_of_descriptors() {
  const int lowest_free = ::dup(0);
  ::close(lowest_free);
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(lowest_free);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void walk_without_descriptors() {
  testing::install_test_logging();
  auto& rt = test_runtime();
  auto channel = make_channel<WalkerMessage>(1);
  auto targets = std::make_shared<const std::vector<udp::Endpoint>>();
  run_out_of_descriptors();
  rt.block_on(run_walker(targets, 1, std::make_shared<WalkerCounters>(), channel.first, ClientMode::Safe, 77));
}

TEST(WalkerDeathTest, ASocketThatCannotBeBoundEndsTheProcessWithCode1) {
  if (kSanitized) GTEST_SKIP() << "needs a build without sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(walk_without_descriptors(), ::testing::ExitedWithCode(1),
      "ERROR quarnet::walker: Walker unable to bind socket: Too many open files \\(os error 24\\)");
}

// ---- the probe -------------------------------------------------------------

TEST(ProbeTest, WrongAnswersAreLoggedAndTheFirstValidOneGivesThePortsAsTheyStand) {
  testing::install_test_logging();
  UdpPeer peer;
  const std::string target = text(peer);
  StderrCapture capture;
  std::pair<std::uint16_t, std::uint16_t> ports;
  std::thread client([&] { ports = block_on_value(probe_target(test_runtime().blocking_executor(), target, kKey)); });

  auto first = receive(peer);
  EXPECT_EQ(first.tracer.seq, 0u);
  EXPECT_EQ(first.tracer.key, kKey);
  EXPECT_EQ(first.tracer.first_port, 0u);
  EXPECT_EQ(first.tracer.last_port, 0u);
  peer.send(first.from, echo(changed(first.tracer, &Tracer::key, kKey + 1)));
  // The next probe, a second later, repeats the very same message.
  const auto second = receive(peer);
  EXPECT_EQ(second.tracer, first.tracer);
  peer.send(second.from, echo(second.tracer, 27));
  peer.send(second.from, echo(second.tracer, 29));
  peer.send(second.from, echo(changed(second.tracer, &Tracer::payload, second.tracer.payload + 1)));
  Tracer answer = changed(second.tracer, &Tracer::seq, 12345);  // the seq is not looked at
  answer.first_port = 7000;
  answer.last_port = 6990;
  const auto bytes = answer.encode();
  peer.send(second.from, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  client.join();

  EXPECT_EQ(ports, std::make_pair(std::uint16_t{7000}, std::uint16_t{6990}));
  const std::string sent = fmt::format(" INFO quarnet::walker: Probe sent to {} 28 bytes", target);
  std::vector<std::string> events = capture.events();
  // A stalled machine may fit one more send in; where it falls is not the point here.
  EXPECT_GE(std::count(events.begin(), events.end(), sent), 2);
  EXPECT_EQ(events.at(1), sent) << "the first send goes out at once";
  std::erase(events, sent);
  const std::vector<std::string> expected = {
      fmt::format(" INFO quarnet::walker: Probing target {}", target),
      "ERROR quarnet::walker: Invalid key in probe resonse",
      "ERROR quarnet::walker: Decode failed: Invalid size",
      "ERROR quarnet::walker: Probe receive error: Message too long (os error 90)",
      "ERROR quarnet::walker: Invalid payload in probe response",
      " INFO quarnet::walker: Probe response ports 7000 to 6990",
  };
  EXPECT_EQ(events, expected);
}

TEST(ProbeTest, EachCallDrawsItsOwnPayload) {
  testing::install_test_logging();
  UdpPeer peer;
  std::vector<std::uint64_t> payloads;
  for (int call = 0; call < 2; ++call) {
    std::thread client([&] { block_on_value(probe_target(test_runtime().blocking_executor(), text(peer), kKey)); });
    const auto r = receive(peer);
    payloads.push_back(r.tracer.payload);
    peer.send(r.from, echo(r.tracer));
    client.join();
  }
  EXPECT_NE(payloads[0], payloads[1]);
}

TEST(ProbeDeathTest, ASocketThatCannotBeBoundEndsTheProcessWithCode1) {
  if (kSanitized) GTEST_SKIP() << "needs a build without sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        testing::install_test_logging();
        auto& rt = test_runtime();
        run_out_of_descriptors();
        rt.block_on([]() -> asio::awaitable<void> { co_await probe_target(test_runtime().blocking_executor(), "127.0.0.1:9", 1); }());
      },
      ::testing::ExitedWithCode(1), "ERROR quarnet::walker: bind\\(\\) error: Too many open files \\(os error 24\\)");
}

}  // namespace
}  // namespace quarnet
