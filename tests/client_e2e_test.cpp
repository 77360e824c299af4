// The client binary end to end: against the real server binary, and against
// servers of our own that answer on some ports and not on others.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/isolation.hpp"
#include "support/process.hpp"
#include "support/udp_peer.hpp"
#include "tracer.hpp"

namespace quarnet {
namespace {

using namespace std::chrono_literals;
using testing::Env;
using testing::Process;
using testing::free_port_range;
using testing::lines;
using testing::strip_log_timestamp;

Env plain() { return Env{}.set("NO_COLOR", "1"); }

// A server of our own on 127.0.0.1: one socket per port of a range it picks
// and binds itself; it answers each 28-byte datagram as a bouncer would
// (bytes 0..23, then the range), except on the ports that `answers` turns
// down (by their place in the range, from 0), and notes what came.
class FakeServer {
 public:
  struct Seen {
    std::uint16_t port;       // where it came in
    std::uint16_t from_port;  // the sender's port
    std::uint64_t seq;
  };

  explicit FakeServer(std::uint16_t count,
                      std::function<bool(std::uint16_t)> answers = [](std::uint16_t) { return true; })
      : answers_(std::move(answers)) {
    // On a shared loopback another program may take a port between the
    // check and the bind: then another range.
    for (int attempt = 0; ports_.empty(); ++attempt) {
      base_ = testing::free_port_range(count);
      last_ = static_cast<std::uint16_t>(base_ + count - 1);
      for (std::uint16_t i = 0; i < count; ++i) {
        try {
          ports_.push_back(std::make_unique<testing::UdpPeer>("127.0.0.1", static_cast<std::uint16_t>(base_ + i)));
        } catch (const std::runtime_error&) {
          ports_.clear();
          if (testing::isolated() || attempt == 10) throw;
          break;
        }
      }
    }
    thread_ = std::thread([this] { serve(); });
  }

  std::uint16_t base() const { return base_; }
  ~FakeServer() {
    stop_ = true;
    thread_.join();
  }

  std::vector<Seen> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // Waits (30 s at most, to catch a hang) until `done` holds for what came.
  bool wait_until(const std::function<bool(const std::vector<Seen>&)>& done) const {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < limit) {
      if (done(seen())) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // The tracers of each walker (seq 0, the probe, left out), by sender port.
  std::map<std::uint16_t, std::vector<Seen>> by_walker() const {
    std::map<std::uint16_t, std::vector<Seen>> walkers;
    for (const Seen& s : seen()) {
      if (s.seq != 0) walkers[s.from_port].push_back(s);
    }
    return walkers;
  }

 private:
  void serve() {
    std::vector<pollfd> polls;
    for (const auto& port : ports_) polls.push_back({port->fd(), POLLIN, 0});
    while (!stop_) {
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if ((polls[i].revents & POLLIN) == 0) continue;
        const auto received = ports_[i]->receive_now();
        if (!received) continue;
        auto tracer = Tracer::decode(received->data);
        if (!tracer) continue;
        const auto port = static_cast<std::uint16_t>(base_ + i);
        {
          std::lock_guard lock(mutex_);
          seen_.push_back({port, received->from.port(), tracer->seq});
        }
        if (!answers_(static_cast<std::uint16_t>(i))) continue;
        tracer->first_port = base_;
        tracer->last_port = last_;
        const auto answer = tracer->encode();
        ports_[i]->try_send(received->from, testing::Bytes(answer.begin(), answer.end()));
      }
    }
  }

  std::uint16_t base_ = 0;
  std::uint16_t last_ = 0;
  std::function<bool(std::uint16_t)> answers_;
  std::vector<std::unique_ptr<testing::UdpPeer>> ports_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
};

// The log lines of a process's standard error, timestamps removed.
std::vector<std::string> events(const std::string& err) {
  std::vector<std::string> out;
  for (const auto& line : lines(err)) out.push_back(strip_log_timestamp(line));
  return out;
}

std::vector<std::string> matching(const std::vector<std::string>& events, const std::regex& pattern) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (std::regex_search(e, pattern)) out.push_back(e);
  }
  return out;
}

// Starts the real server on 127.0.0.1 (QUARNET_ASSERT_LISTENING waits for it).
std::unique_ptr<Process> start_server(std::uint16_t base, std::uint16_t count,
                                      std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-s", "-k", "7", "-p", std::to_string(base), "-n", std::to_string(count)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("127.0.0.1");
  return Process::quarnet(args, plain());
}

std::unique_ptr<Process> start_client(std::uint16_t base, const std::string& mode, std::uint16_t sessions,
                                      std::vector<std::string> extra = {}, const Env& env = plain()) {
  std::vector<std::string> args = {"-k", "7", "-p", std::to_string(base), "-c", mode, "-n",
                                   std::to_string(sessions)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("127.0.0.1");
  return Process::quarnet(args, env);
}

const std::regex kWalkerLine(R"(^ INFO quarnet::walker: (Walker \d+/\d+ .*|All \d+ walkers .*)$)");
const std::string kDuration = R"((\d+ns|\d+\.\d\d(µs|ms|s)))";

// ---- client modes against the real server -----------------------------------

TEST(ClientModes, SequentialStartsEachWalkerAfterThePreviousOneFinishedItsFirstWalk) {
  const std::uint16_t base = free_port_range(3);
  auto server = start_server(base, 3);
  QUARNET_ASSERT_LISTENING(*server, base, 3);
  auto client = start_client(base, "sequential", 3);
  ASSERT_TRUE(client->wait_for_lines("All 3 walkers active", 1, false)) << client->err();
  const auto walker_lines = matching(events(client->err()), kWalkerLine);
  ASSERT_EQ(walker_lines.size(), 4u) << client->err();
  for (int n = 1; n <= 3; ++n) {
    EXPECT_TRUE(std::regex_match(
        walker_lines[n - 1],
        std::regex(fmt::format(R"( INFO quarnet::walker: Walker {}/3 completed first walk in {})", n, kDuration))))
        << walker_lines[n - 1];
  }
  EXPECT_EQ(walker_lines[3], " INFO quarnet::walker: All 3 walkers active");
  client->signal(SIGINT);
  EXPECT_TRUE(client->wait().exited(0));
  server->signal(SIGINT);
  EXPECT_TRUE(server->wait().exited(0));
}

TEST(ClientModes, SafeStartsEachWalkerAfterAWalkWithoutLosses) {
  const std::uint16_t base = free_port_range(3);
  auto server = start_server(base, 3);
  QUARNET_ASSERT_LISTENING(*server, base, 3);
  auto client = start_client(base, "safe", 2);
  ASSERT_TRUE(client->wait_for_lines("All 2 walkers active", 1, false)) << client->err();
  const auto walker_lines = matching(events(client->err()), kWalkerLine);
  ASSERT_EQ(walker_lines.size(), 3u) << client->err();
  for (int n = 1; n <= 2; ++n) {
    EXPECT_TRUE(std::regex_match(
        walker_lines[n - 1],
        std::regex(fmt::format(R"( INFO quarnet::walker: Walker {}/2 completed walk in {})", n, kDuration))))
        << walker_lines[n - 1];
  }
  client->signal(SIGINT);
  EXPECT_TRUE(client->wait().exited(0));
  server->signal(SIGINT);
  server->wait();
}

TEST(ClientModes, ParallelLogsOnlyWhenEveryWalkerHasFinishedItsFirstWalk) {
  const std::uint16_t base = free_port_range(4);
  auto server = start_server(base, 4);
  QUARNET_ASSERT_LISTENING(*server, base, 4);
  auto client = start_client(base, "parallel", 3);
  ASSERT_TRUE(client->wait_for_lines("All 3 walkers have completed first walk", 1, false)) << client->err();
  const auto walker_lines = matching(events(client->err()), kWalkerLine);
  EXPECT_EQ(walker_lines,
            std::vector<std::string>{" INFO quarnet::walker: All 3 walkers have completed first walk"});
  client->signal(SIGINT);
  EXPECT_TRUE(client->wait().exited(0));
  server->signal(SIGINT);
  server->wait();
}

// ---- against servers of our own --------------------------------------------

// Counts what reaches the server, which only the client may send.
TEST(ClientModes, SafeHoldsTheNextWalkerBackWhileAPortDrops) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  FakeServer server(3, [](std::uint16_t place) { return place != 1; });
  const std::uint16_t base = server.base();
  auto client = start_client(base, "safe", 2);
  ASSERT_TRUE(client->wait_for_lines("Walker 1/2 failed walk with 1 drops", 3, false)) << client->err();
  const auto walker_lines = matching(events(client->err()), kWalkerLine);
  for (const auto& line : walker_lines) {
    EXPECT_EQ(line, " INFO quarnet::walker: Walker 1/2 failed walk with 1 drops") << "every walk fails, nothing else";
  }
  // Only one walker ever sent tracers.
  EXPECT_EQ(server.by_walker().size(), 1u);
  client->signal(SIGINT);
  EXPECT_TRUE(client->wait().exited(0));
}

// Counts what reaches the server, which only the client may send.
TEST(ClientWalkers, EachWalkerNumbersItsTracers1And2And3AcrossWalks) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  FakeServer server(3);
  const std::uint16_t base = server.base();
  auto client = start_client(base, "parallel", 2);
  ASSERT_TRUE(server.wait_until([&](const auto&) {
    const auto walkers = server.by_walker();
    return walkers.size() == 2 && walkers.begin()->second.size() >= 7 && walkers.rbegin()->second.size() >= 7;
  })) << client->err();
  client->signal(SIGINT);
  client->wait();

  // The probe: seq 0, to the base port.
  const auto seen = server.seen();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front().seq, 0u);
  EXPECT_EQ(seen.front().port, base);
  for (const auto& [from_port, tracers] : server.by_walker()) {
    for (std::size_t i = 0; i < tracers.size(); ++i) {
      EXPECT_EQ(tracers[i].seq, i + 1) << "walker at port " << from_port;
      EXPECT_EQ(tracers[i].port, base + i % 3) << "the range in order, then again";
    }
  }
}

TEST(ClientWalkers, ZeroSessionsEndTheClientAfterTheModesClosingLine) {
  const struct {
    const char* mode;
    const char* closing;
  } cases[] = {{"parallel", "All 0 walkers have completed first walk"},
               {"safe", "All 0 walkers active"},
               {"sequential", "All 0 walkers active"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeServer server(1);
    const auto exit = start_client(server.base(), c.mode, 0)->wait();
    EXPECT_TRUE(exit.exited(0)) << exit.err;
    const auto all = events(exit.err);
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[all.size() - 2], fmt::format(" INFO quarnet::walker: {}", c.closing));
    EXPECT_EQ(all.back(), " INFO quarnet: A main task closed");
    EXPECT_TRUE(exit.out.ends_with("Done\n")) << exit.out;
  }
}

// ---- counts on both sides ----------------------------------------------------

struct Totals {
  std::map<std::string, std::uint64_t> values;
  std::uint64_t operator[](const std::string& name) const { return values.at(name); }
};

// The totals line after "<header>" on standard output (verbose mode: every counter shown).
Totals summary_after(const std::string& out, const std::string& header) {
  const auto all = lines(out);
  Totals totals;
  for (std::size_t i = 0; i + 1 < all.size(); ++i) {
    if (all[i] != header) continue;
    static const std::regex field(R"((\w+): (\d+))");
    for (std::sregex_iterator it(all[i + 1].begin(), all[i + 1].end(), field), end; it != end; ++it) {
      totals.values[(*it)[1]] = std::stoull((*it)[2]);
    }
  }
  return totals;
}

// Bounds the server's counts by what the client sent: only the client may send.
TEST(ClientAndServer, WhatTheClientSentTheServerReceived) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  const std::uint16_t sessions = 4;
  const std::uint16_t base = free_port_range(sessions);
  auto server = start_server(base, sessions, {"-m", "verbose", "-i", "200"});
  QUARNET_ASSERT_LISTENING(*server, base, sessions);
  auto client = start_client(base, "parallel", sessions, {"-m", "verbose", "-i", "200"});
  ASSERT_TRUE(client->wait_for_lines("All 4 walkers have completed first walk", 1, false)) << client->err();
  ASSERT_TRUE(client->wait_for_lines("pkts_sent", 3, true));

  // With the server stopped, no answer comes back: each walker has one
  // tracer in flight and sends the next only when a one-second deadline
  // passes. The client's totals are taken while the walkers keep running up
  // to its exit, so that bounds what it sends beyond them.
  server->stop();
  const auto frozen = std::chrono::steady_clock::now();
  client->signal(SIGINT);
  const auto client_exit = client->wait();
  const auto seconds_to_exit =
      std::chrono::ceil<std::chrono::seconds>(std::chrono::steady_clock::now() - frozen).count();
  ASSERT_TRUE(client_exit.exited(0)) << client_exit.err;

  // The server takes what waited in its sockets; a report of nothing
  // received says it is done.
  const auto offset = server->out().size();
  server->resume();
  ASSERT_TRUE(server->wait_for(
      [&](const std::string& out) {
        return out.size() > offset && out.find(" pkts_rcvd: 0 pkts_sent: 0 ", offset) != std::string::npos;
      },
      true));
  server->signal(SIGINT);
  const auto server_exit = server->wait();
  ASSERT_TRUE(server_exit.exited(0));

  const Totals c = summary_after(client_exit.out, "Client summary:");
  const Totals s = summary_after(server_exit.out, "Server summary:");
  ASSERT_EQ(c.values.size(), 3u) << client_exit.out;
  ASSERT_GE(s.values.size(), 9u) << server_exit.out;
  const auto probes = static_cast<std::uint64_t>(
      matching(events(client_exit.err), std::regex("Probe sent to")).size());
  const auto sent_after_totals = sessions * static_cast<std::uint64_t>(1 + seconds_to_exit);
  EXPECT_GT(c["pkts_sent"], 0u);
  // Besides the tracers, the server got at least the probe it answered.
  EXPECT_GE(s["pkts_rcvd"], c["pkts_sent"] + 1);
  EXPECT_LE(s["pkts_rcvd"], c["pkts_sent"] + probes + sent_after_totals);
  // At most one tracer per walker was unsettled when the totals were taken.
  EXPECT_LE(c["pkts_sent"], c["pkts_rcvd"] + c["pkts_lost"] + sessions);
  EXPECT_LE(c["pkts_rcvd"], s["pkts_sent"]);
  EXPECT_EQ(s["invalid_key"] + s["decode_error"] + s["recv_error"] + s["send_error"], 0u);
}

// ---- the probe from the outside ------------------------------------------------

// The refusal comes within the ICMP rate limits of the network namespace,
// from a port where nobody may listen meanwhile.
TEST(ClientProbe, CtrlCWhileProbingEndsTheProcessBySigintWithoutSummary) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  const std::uint16_t base = free_port_range(1);  // nobody listens there
  auto client = Process::quarnet(
      {"-k", "7", "-p", std::to_string(base), "-c", "sequential", "-n", "2", "-t", "lab \"a\"", "127.0.0.1"},
      plain().set("RUST_LOG", "quarnet::walker=debug"));
  ASSERT_TRUE(client->wait_for_lines("Probe receive error", 1, false)) << client->err();
  client->signal(SIGINT);
  const auto exit = client->wait();
  EXPECT_EQ(exit.signal, SIGINT);
  EXPECT_EQ(exit.out, "");
  const auto all = events(exit.err);
  ASSERT_GE(all.size(), 5u) << exit.err;
  const std::vector<std::string> expected = {
      fmt::format(" INFO quarnet::walker: Starting client target target=\"127.0.0.1\" base_port={} num_sessions=2 "
                  "interval=1000 output_mode=standard client_mode=sequential tag=\"lab \\\"a\\\"\"",
                  base),
      "DEBUG quarnet::walker: key=7",
      fmt::format(" INFO quarnet::walker: Probing target 127.0.0.1:{}", base),
      fmt::format(" INFO quarnet::walker: Probe sent to 127.0.0.1:{} 28 bytes", base),
      "ERROR quarnet::walker: Probe receive error: Connection refused (os error 111)",
  };
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + 5), expected);
}

TEST(ClientProbe, ATargetThatCannotBeConnectedEndsTheProcessWithCode1) {
  const struct {
    const char* target;
    const char* error;
  } cases[] = {
      {"::1", "connect() error: Address family not supported by protocol (os error 97)"},
      {"[::1]", "connect() error: "},  // not a host text at all, or IPv6 only: either way no connect
      {"nosuchhost.invalid", "connect() error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto exit = testing::run_quarnet({"-k", "7", c.target}, plain());
    EXPECT_TRUE(exit.exited(1)) << exit.err;
    EXPECT_EQ(exit.out, "");
    const auto all = events(exit.err);
    ASSERT_FALSE(all.empty());
    EXPECT_TRUE(all.back().starts_with(std::string("ERROR quarnet::walker: ") + c.error)) << all.back();
    EXPECT_TRUE(matching(all, std::regex("Probe sent")).empty()) << "nothing is sent";
  }
}

// ---- Ctrl+C once the aggregator runs -------------------------------------------

TEST(ClientCtrlC, AfterTheAggregatorStartedTheTextModesPrintTheTotals) {
  const struct {
    const char* mode;
    bool summary;
  } cases[] = {{"standard", true}, {"verbose", true}, {"json", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    FakeServer server(2);
    auto client = start_client(server.base(), "safe", 1, {"-m", c.mode, "-i", "100"});
    // A report with the walker's record in it: the aggregator waits for Ctrl+C.
    ASSERT_TRUE(client->wait_for_lines("pkts_sent", 1, true)) << client->err();
    client->signal(SIGINT);
    const auto exit = client->wait();
    EXPECT_TRUE(exit.exited(0));
    EXPECT_EQ(exit.out.find("Done"), std::string::npos);
    const auto out = lines(exit.out);
    const auto header = std::find(out.begin(), out.end(), "Client summary:");
    if (!c.summary) {
      EXPECT_EQ(header, out.end()) << exit.out;
      continue;
    }
    ASSERT_NE(header, out.end()) << exit.out;
    ASSERT_EQ(header + 2, out.end()) << "the totals line ends the output";
    EXPECT_TRUE(std::regex_match(*(header + 1), std::regex(R"(\d\d:\d\d:\d\d\.\d{3} pkts_sent: \d+ pkts_rcvd: \d+.*)")))
        << *(header + 1);
  }
}

}  // namespace
}  // namespace quarnet
