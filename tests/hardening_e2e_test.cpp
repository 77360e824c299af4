// The built binary against faults and bad input: junk datagrams at the
// bouncers, at the walkers and at the probe; Ctrl+C at random moments; more
// sessions than the process may open sockets or the machine has ports.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/isolation.hpp"
#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/wire.hpp"
#include "support/reports.hpp"
#include "support/udp_peer.hpp"

namespace quarnet::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::uint64_t kKey = 0xC0FFEE0000000001ULL;  // top bit set
constexpr std::size_t kLargestDatagram = 65507;

Bytes tracer(std::uint64_t seq, std::uint64_t key, std::uint64_t payload, std::uint16_t first = 0,
             std::uint16_t last = 0) {
  return wire_tracer(seq, key, payload, first, last);
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t size) {
  Bytes bytes(size);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) put_be(bytes, i, rng(), 8);
  for (; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(rng());
  return bytes;
}

std::size_t uniform(std::mt19937_64& rng, std::size_t low, std::size_t high) {
  return std::uniform_int_distribution<std::size_t>(low, high)(rng);
}

// A seed of its own for every run, printed so that a failure can be replayed.
std::uint64_t test_seed(const char* name) {
  const std::uint64_t seed = (static_cast<std::uint64_t>(std::random_device{}()) << 32) | std::random_device{}();
  std::cout << "[" << name << "] seed " << seed << "\n";
  return seed;
}

// ---- Reports --------------------------------------------------------------------

Counts bouncer_sums(const std::string& out) { return sum_counts(json_reports(out, kBouncerCounterNames), kBouncerCounterNames); }
Counts walker_sums(const std::string& out) { return sum_counts(json_reports(out, kWalkerCounterNames), kWalkerCounterNames); }

// Waits until every counter of the server's reports has reached `expected`,
// then for two reports more, so that a count that comes late or twice
// shows; returns the sums.
Counts settled(Process& server, const Counts& expected) {
  server.wait_for(
      [&](const std::string& out) {
        const Counts sums = bouncer_sums(out);
        return std::all_of(expected.begin(), expected.end(),
                           [&](const auto& e) { return sums.at(e.first) >= e.second; });
      },
      true);
  const std::size_t now = json_reports(server.out(), kBouncerCounterNames).size();
  server.wait_for([&](const std::string& out) { return json_reports(out, kBouncerCounterNames).size() >= now + 2; },
                  true);
  return bouncer_sums(server.out());
}

Counts zero_bouncer_counts() {
  Counts c;
  for (const auto& name : kBouncerCounterNames) c[name] = 0;
  return c;
}

std::size_t count_events(const std::vector<LogEvent>& events, const std::regex& pattern) {
  return static_cast<std::size_t>(std::count_if(events.begin(), events.end(),
                                                [&](const LogEvent& e) { return std::regex_match(e.text, pattern); }));
}

bool ports_bound(pid_t pid, std::uint16_t first, std::uint16_t count) {
  const auto ports = bound_udp_ports(pid);
  for (std::uint16_t p = first; p < first + count; ++p) {
    if (!ports.count(p)) return false;
  }
  return true;
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = SteadyClock::now() + limit;
  while (!done()) {
    if (SteadyClock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// =============================================================================
// Junk at the bouncers
// =============================================================================

// One datagram of junk, and what a bouncer owes for it.
struct Junk {
  enum Kind { Short, WrongKey, RightKey, Long } kind;
  Bytes bytes;
};

// Random length from 0 to 65507 (weighted so that every class comes often),
// random key, random content.
Junk make_junk(std::mt19937_64& rng) {
  switch (uniform(rng, 0, 9)) {
    case 0:
    case 1: return {Junk::Short, random_bytes(rng, uniform(rng, 0, kTracerSize - 1))};
    case 2:
    case 3: {
      Bytes bytes = random_bytes(rng, kTracerSize);
      std::uint64_t key = rng();
      if (key == kKey) key ^= 1;
      put_be(bytes, 8, key, 8);
      return {Junk::WrongKey, bytes};
    }
    case 4: {
      // The right key with everything else random: a valid tracer after all.
      Bytes bytes = random_bytes(rng, kTracerSize);
      put_be(bytes, 8, kKey, 8);
      return {Junk::RightKey, bytes};
    }
    case 5:
    case 6: return {Junk::Long, random_bytes(rng, uniform(rng, kTracerSize + 1, 100))};
    default: return {Junk::Long, random_bytes(rng, uniform(rng, kTracerSize + 1, kLargestDatagram))};
  }
}

// What the server's counters grow by for one datagram of `kind`.
void count(Counts& expected, Junk::Kind kind) {
  switch (kind) {
    case Junk::Short: ++expected["pkts_rcvd"], ++expected["decode_error"]; break;
    case Junk::WrongKey: ++expected["pkts_rcvd"], ++expected["invalid_key"]; break;
    case Junk::RightKey: ++expected["pkts_rcvd"], ++expected["pkts_sent"]; break;
    case Junk::Long: ++expected["recv_error"]; break;
  }
}

// A bounded flood of junk mixed with valid tracers, in two phases.
//
// Paced: each round sends every bouncer one datagram of junk and one valid
// tracer, and waits for the answers. A socket's queue is empty when a round
// begins, and takes any first datagram and a second one after it, so the
// kernel never drops one: every counter must come out exact, and
// RcvbufErrors confirms it.
//
// Unpaced (the kernel's UDP counters are the test's alone in its network
// namespace): a burst without waiting while the server is stopped
// (SIGSTOP), ending with more of the largest datagrams at one port than a
// bouncer's receive buffer holds, so that its queue overflows. What the
// kernel dropped is read from RcvbufErrors (and MemErrors); everything else
// was delivered and counted exactly once when the server went on.
TEST(BouncerJunk, FloodOfJunkAndValidTracersEveryCounterReconciles) {
  constexpr std::uint16_t kPorts = 4;
  constexpr int kRounds = 2500;
  constexpr int kBurst = 4000;
  constexpr int kOverflow = 800;
  const auto kTimeLimit = 20s;  // the flood stops early past this; the counts follow what was sent

  QUARNET_SKIP_UNLESS_ISOLATED();
  const std::uint16_t base = free_port_range(kPorts);
  const std::uint16_t last = base + kPorts - 1;
  // Thousands of ERROR events otherwise.
  auto server = Process::quarnet({"-s", "-k", std::to_string(kKey), "-p", std::to_string(base), "-n",
                                  std::to_string(kPorts), "-m", "json", "-i", "100", "127.0.0.1"},
                                 Env().set("RUST_LOG", "off"));
  QUARNET_ASSERT_LISTENING(*server, base, kPorts);

  std::mt19937_64 rng(test_seed("junk"));
  Counts expected = zero_bouncer_counts();
  std::map<Junk::Kind, std::uint64_t> sent;
  std::uint64_t valid = 0;
  std::uint64_t seq = 1;
  std::string failure;
  std::map<std::string, std::uint64_t> snmp_before;
  std::map<std::string, std::uint64_t> snmp_after;

  const auto paced = [&] {
    UdpPeer client;
    const auto start = SteadyClock::now();
    for (int round = 0; round < kRounds && SteadyClock::now() - start < kTimeLimit; ++round) {
      std::map<std::uint16_t, std::deque<Bytes>> owed;  // per port, in order
      for (std::uint16_t port = base; port <= last; ++port) {
        const Junk junk = make_junk(rng);
        client.send(port, junk.bytes);
        count(expected, junk.kind);
        ++sent[junk.kind];
        if (junk.kind == Junk::RightKey) owed[port].push_back(answer_to(junk.bytes, base, last));
        const Bytes tracer_bytes = tracer(seq++, kKey, rng());
        client.send(port, tracer_bytes);
        count(expected, Junk::RightKey);
        ++valid;
        owed[port].push_back(answer_to(tracer_bytes, base, last));
      }
      for (std::size_t left = [&] {
             std::size_t n = 0;
             for (const auto& [port, answers] : owed) n += answers.size();
             return n;
           }();
           left > 0; --left) {
        const auto answer = client.receive(30s);
        if (!answer) {
          failure = fmt::format("round {}: {} answers missing", round, left);
          return;
        }
        auto& queue = owed[answer->from.port()];
        if (queue.empty() || answer->data != queue.front()) {
          failure = fmt::format("round {}: unexpected answer from port {}", round, answer->from.port());
          return;
        }
        queue.pop_front();
      }
    }
  };

  Counts paced_sums;
  const auto burst = [&] {
    UdpPeer client;
    client.large_receive_buffer(64 << 20);  // the answers must not be what overflows
    // A server that reads nothing meanwhile: its queues surely overflow.
    server->stop();
    const auto start = SteadyClock::now();
    Counts burst_expected = zero_bouncer_counts();
    std::map<Junk::Kind, std::uint64_t> burst_sent;
    for (int i = 0; i < kBurst && SteadyClock::now() - start < kTimeLimit; ++i) {
      const Junk junk = make_junk(rng);
      client.send(static_cast<std::uint16_t>(base + i % kPorts), junk.bytes);
      count(burst_expected, junk.kind);
      ++burst_sent[junk.kind];
    }
    // About 50 MB at one port: more than a bouncer's receive buffer holds.
    const Bytes largest = random_bytes(rng, kLargestDatagram);
    for (int i = 0; i < kOverflow && SteadyClock::now() - start < kTimeLimit; ++i) {
      client.send(base, largest);
      count(burst_expected, Junk::Long);
      ++burst_sent[Junk::Long];
    }
    // Every datagram has been queued or dropped when its send returns, so the
    // drop counter is final now.
    const auto snmp = udp_counters();
    const std::uint64_t dropped = (snmp.at("RcvbufErrors") - snmp_before.at("RcvbufErrors")) +
                                  (snmp.at("MemErrors") - snmp_before.at("MemErrors"));
    std::uint64_t sent_total = 0;
    for (const auto& [kind, n] : burst_sent) sent_total += n;
    server->resume();

    // The bouncers catch up: delivered = counted, per datagram once.
    const auto delivered = [&](const Counts& sums) {
      return (sums.at("pkts_rcvd") + sums.at("recv_error")) - (paced_sums.at("pkts_rcvd") + paced_sums.at("recv_error"));
    };
    Counts sums;
    server->wait_for(
        [&](const std::string& out) {
          sums = bouncer_sums(out);
          return delivered(sums) >= sent_total - dropped;
        },
        true);
    sums = settled(*server, sums);
    std::cout << fmt::format("[junk] burst: {} datagrams sent, {} dropped by the kernel (RcvbufErrors {} -> {}), {} delivered\n",
                             sent_total, dropped, snmp_before.at("RcvbufErrors"), snmp.at("RcvbufErrors"),
                             delivered(sums));
    EXPECT_EQ(delivered(sums), sent_total - dropped);
    // Each class counted at most what was sent of it, and together the
    // shortfalls are exactly the drops.
    const Counts grown = [&] {
      Counts g;
      for (const auto& name : kBouncerCounterNames) g[name] = sums.at(name) - paced_sums.at(name);
      return g;
    }();
    std::uint64_t shortfall = 0;
    for (const char* name : {"decode_error", "invalid_key", "recv_error"}) {
      EXPECT_LE(grown.at(name), burst_expected.at(name)) << name;
      shortfall += burst_expected.at(name) - std::min(grown.at(name), burst_expected.at(name));
    }
    EXPECT_LE(grown.at("pkts_sent"), burst_expected.at("pkts_sent"));
    shortfall += burst_expected.at("pkts_sent") - std::min(grown.at("pkts_sent"), burst_expected.at("pkts_sent"));
    EXPECT_EQ(shortfall, dropped);
    for (const char* name : {"send_error", "icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable"}) {
      EXPECT_EQ(grown.at(name), 0U) << name;
    }

    // Every answer was well-formed, and every bouncer still answers.
    std::uint64_t answers = 0;
    while (const auto answer = client.receive_now()) {
      ++answers;
      EXPECT_EQ(answer->data.size(), kTracerSize);
      if (answer->data.size() == kTracerSize) {
        EXPECT_EQ(get_be(answer->data, 24, 2), base);
        EXPECT_EQ(get_be(answer->data, 26, 2), last);
      }
    }
    EXPECT_EQ(answers, grown.at("pkts_sent"));
    for (std::uint16_t port = base; port <= last; ++port) {
      const Bytes tracer_bytes = tracer(seq++, kKey, rng());
      client.send(port, tracer_bytes);
      const auto answer = client.receive(30s);
      ASSERT_TRUE(answer) << "port " << port;
      EXPECT_EQ(answer->data, answer_to(tracer_bytes, base, last)) << "port " << port;
    }
  };

  snmp_before = udp_counters();
  paced();
  ASSERT_EQ(failure, "");
  std::cout << fmt::format(
      "[junk] paced: {} valid tracers, junk {} short, {} wrong key, {} right key, {} long; every valid one answered\n",
      valid, sent[Junk::Short], sent[Junk::WrongKey], sent[Junk::RightKey], sent[Junk::Long]);
  paced_sums = settled(*server, expected);
  EXPECT_EQ(paced_sums, expected);
  snmp_after = udp_counters();
  EXPECT_EQ(snmp_after.at("RcvbufErrors"), snmp_before.at("RcvbufErrors")) << "the pacing let the kernel drop";
  EXPECT_EQ(snmp_after.at("MemErrors"), snmp_before.at("MemErrors"));
  snmp_before = snmp_after;
  burst();
}

// =============================================================================
// Junk at the walkers and at the probe
// =============================================================================

// A server of the test's own on 127.0.0.1: it answers the probe and the
// walkers' tracers as a bouncer would, but around each answer it sprays
// junk at the asking socket, from the address the client asked (the target
// address) and from others. What it does per tracer, chosen at random:
//   answered   small junk, then the right answer (sometimes a duplicate
//              after it): the walker must count exactly one received;
//   long       small junk, then a datagram longer than 28 bytes: the
//              walker's receive fails ("Message too long") and it moves on;
//   junk only  near misses from the target and the exact right answer from
//              other addresses, no answer: the walker must count a loss.
// Past `active` tracers it goes silent: it notes tracers and answers none.
class JunkServer {
 public:
  struct Tally {
    std::uint64_t probes = 0;
    std::uint64_t tracers = 0;
    std::uint64_t answered = 0;
    std::uint64_t long_ended = 0;
    std::uint64_t junk_only = 0;
    std::uint64_t silent = 0;
    std::uint64_t target_junk = 0;  // small junk from the target address while a walker waited
    // Tracers this server itself answered half a second or more after they
    // came in (a machine too busy to run it), whose answers may so have come
    // after the walker's deadline.
    std::uint64_t late = 0;
    std::set<std::uint16_t> walker_ports;
  };

  JunkServer(std::uint16_t base, std::uint16_t count, std::uint64_t seed, std::uint64_t active)
      : base_(base), last_(static_cast<std::uint16_t>(base + count - 1)), rng_(seed), active_(active) {
    for (std::uint16_t i = 0; i < count; ++i) {
      ports_.push_back(std::make_unique<UdpPeer>("127.0.0.1", base + i));
      ports_.back()->stamp_arrivals();
    }
    strangers_.push_back(std::make_unique<UdpPeer>("127.0.0.1"));
    // Another loopback address, where the machine has one.
    try {
      strangers_.push_back(std::make_unique<UdpPeer>("127.0.0.2"));
    } catch (const std::exception&) {
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~JunkServer() {
    stop_ = true;
    thread_.join();
  }

  Tally tally() const {
    std::lock_guard lock(mutex_);
    return tally_;
  }

 private:
  enum class Plan { Answered, Long, JunkOnly };

  void serve() {
    std::vector<pollfd> polls;
    for (const auto& port : ports_) polls.push_back({port->fd(), POLLIN, 0});
    while (!stop_) {
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      for (std::size_t i = 0; i < polls.size(); ++i) {
        if ((polls[i].revents & POLLIN) == 0) continue;
        while (const auto datagram = ports_[i]->receive_now()) handle(*ports_[i], *datagram);
      }
    }
  }

  const UdpPeer& stranger() { return *strangers_[uniform(rng_, 0, strangers_.size() - 1)]; }

  // Small junk (never more than 28 bytes) for the tracer `asked`, from the
  // target address (each one draws one check_tracer error) or from others
  // (ignored by address alone).
  void small_junk(const UdpPeer& target, const Received& from, const Bytes& asked, std::size_t items,
                  std::uint64_t& target_items) {
    const Bytes right = answer_to(asked, base_, last_);
    for (std::size_t n = 0; n < items; ++n) {
      Bytes junk;
      switch (uniform(rng_, 0, 5)) {
        case 0: junk = random_bytes(rng_, uniform(rng_, 0, kTracerSize - 1)); break;
        case 1: junk = random_bytes(rng_, kTracerSize); break;
        case 2: junk = right, put_be(junk, 0, get_be(right, 0, 8) + (uniform(rng_, 0, 1) ? 1 : -1), 8); break;
        case 3: junk = right, put_be(junk, 8, kKey ^ (1ULL << uniform(rng_, 0, 63)), 8); break;
        case 4: junk = right, put_be(junk, 16, get_be(right, 16, 8) ^ 1, 8); break;
        default: junk = right; break;  // the right bytes: from a stranger only
      }
      const bool from_target = junk != right && uniform(rng_, 0, 1) == 0;
      (from_target ? target : stranger()).send(from.from, junk);
      target_items += from_target;
    }
  }

  void handle(const UdpPeer& target, const Received& from) {
    if (from.data.size() != kTracerSize || get_be(from.data, 8, 8) != kKey) return;
    const std::uint64_t seq = get_be(from.data, 0, 8);
    std::lock_guard lock(mutex_);
    if (seq == 0) {
      if (tally_.probes++ == 0) probe_junk(target, from);
      target.send(from.from, answer_to(from.data, base_, last_));
      return;
    }
    tally_.walker_ports.insert(from.from.port());
    if (tally_.tracers++ >= active_) {
      ++tally_.silent;
      return;
    }
    const Plan plan = tally_.tracers % 29 == 7       ? Plan::JunkOnly
                      : uniform(rng_, 0, 4) == 0 ? Plan::Long
                                                 : Plan::Answered;
    switch (plan) {
      case Plan::Answered: {
        small_junk(target, from, from.data, uniform(rng_, 0, 4), tally_.target_junk);
        const Bytes right = answer_to(from.data, base_, last_);
        target.send(from.from, right);
        // Read while the walker waits for its next tracer, from another port.
        if (uniform(rng_, 0, 2) == 0) target.send(from.from, right);
        ++tally_.answered;
        break;
      }
      case Plan::Long: {
        small_junk(target, from, from.data, uniform(rng_, 0, 3), tally_.target_junk);
        const Bytes long_junk = random_bytes(rng_, uniform(rng_, kTracerSize + 1, kLargestDatagram));
        (uniform(rng_, 0, 1) ? target : stranger()).send(from.from, long_junk);
        ++tally_.long_ended;
        break;
      }
      case Plan::JunkOnly: {
        small_junk(target, from, from.data, uniform(rng_, 2, 6), tally_.target_junk);
        stranger().send(from.from, answer_to(from.data, base_, last_));
        ++tally_.junk_only;
        break;
      }
    }
    if (!from.arrived || std::chrono::system_clock::now() - *from.arrived >= 500ms) ++tally_.late;
  }

  // Before the right answer: one of each kind the probe must turn down, and
  // a perfect answer naming other ports from strangers, which the probe's
  // connected socket never sees.
  void probe_junk(const UdpPeer& target, const Received& from) {
    const Bytes right = answer_to(from.data, base_, last_);
    Bytes wrong_key = right;
    put_be(wrong_key, 8, kKey ^ 2, 8);
    Bytes wrong_payload = right;
    put_be(wrong_payload, 16, get_be(right, 16, 8) + 1, 8);
    const Bytes other_ports = answer_to(from.data, 1, 1);
    for (const auto& s : strangers_) s->send(from.from, other_ports);
    target.send(from.from, random_bytes(rng_, 0));
    target.send(from.from, random_bytes(rng_, kTracerSize - 1));
    target.send(from.from, wrong_key);
    target.send(from.from, wrong_payload);
    target.send(from.from, random_bytes(rng_, kLargestDatagram));
  }

  std::uint16_t base_;
  std::uint16_t last_;
  std::mt19937_64 rng_;
  std::uint64_t active_;
  std::vector<std::unique_ptr<UdpPeer>> ports_;
  std::vector<std::unique_ptr<UdpPeer>> strangers_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  Tally tally_;
};

TEST(WalkerJunk, OnlyTheRightAnswerFromTheTargetCountsAndNothingBreaks) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  constexpr std::uint16_t kWalkers = 3;
  constexpr std::uint64_t kActive = 450;
  const std::uint16_t base = free_port_range(2);
  JunkServer server(base, 2, test_seed("walker junk"), kActive);
  auto client = Process::quarnet({"-k", std::to_string(kKey), "-p", std::to_string(base), "-n",
                                  std::to_string(kWalkers), "-c", "parallel", "-m", "json", "-i", "100", "127.0.0.1"},
                                 Env().set("NO_COLOR", "1"));

  // Past its active tracers the server answers nothing: the walkers' counts
  // of what was answered are final, and every junk-only tracer is lost a
  // second after its send.
  ASSERT_TRUE(wait_until([&] { return server.tally().silent >= kWalkers; }, 120s)) << client->err();
  JunkServer::Tally tally = server.tally();
  // A tracer answered late may be lost, and its answers then meet the next
  // tracer: at most two tracers' counts move for each.
  ASSERT_TRUE(client->wait_for(
      [&](const std::string& out) {
        const Counts sums = walker_sums(out);
        return sums.at("pkts_rcvd") + 2 * tally.late >= tally.answered && sums.at("pkts_lost") >= tally.junk_only;
      },
      true))
      << client->out();
  const std::size_t reports = json_reports(client->out(), kWalkerCounterNames).size();
  ASSERT_TRUE(client->wait_for(
      [&](const std::string& out) { return json_reports(out, kWalkerCounterNames).size() >= reports + 2; }, true));

  client->signal(SIGINT);
  const Exit exit = client->wait(30s);
  EXPECT_TRUE(exit.exited(0)) << "code " << exit.code << " signal " << exit.signal << "\n" << exit.err;
  EXPECT_EQ(exit.err.find("panicked"), std::string::npos) << exit.err;
  const Counts sums = walker_sums(exit.out);
  const auto events = log_events(exit.err);
  tally = server.tally();  // the silent tracers went on until the end
  std::cout << fmt::format(
      "[walker junk] tracers {}: answered {}, ended by a long datagram {}, junk only {}, then silent {}; "
      "junk from the target {}, answered late {}; client sent {} rcvd {} lost {}\n",
      tally.tracers, tally.answered, tally.long_ended, tally.junk_only, tally.silent, tally.target_junk, tally.late,
      sums.at("pkts_sent"), sums.at("pkts_rcvd"), sums.at("pkts_lost"));

  EXPECT_EQ(tally.walker_ports.size(), kWalkers);
  EXPECT_LE(sums.at("pkts_sent"), tally.tracers);
  EXPECT_LE(sums.at("pkts_rcvd"), tally.answered);
  EXPECT_GE(sums.at("pkts_lost"), tally.junk_only);
  // The exact counts need every answer within the second; on a machine too
  // busy to run this server on time, the bounds above are what holds.
  const bool on_time = tally.late == 0;
  if (on_time) {
    EXPECT_EQ(sums.at("pkts_rcvd"), tally.answered);
    EXPECT_LE(sums.at("pkts_lost"), tally.junk_only + tally.silent);
  }

  // Each small datagram from the target drew one check_tracer error; each
  // long one ended its tracer with a receive error; nothing else went wrong.
  const std::size_t check_errors =
      count_events(events, std::regex(R"(ERROR quarnet::walker: (Error in check_tracer: Invalid size|)"
                                      R"(Invalid seq, expected \d+ got \d+|Invalid key, got \d+|Invalid payload))"));
  if (on_time) {
    EXPECT_EQ(check_errors, tally.target_junk);
  }
  const std::size_t long_errors = count_events(
      events, std::regex(R"(ERROR quarnet::walker: Walker \d+ receive error: Message too long \(os error 90\))"));
  if (on_time) {
    EXPECT_EQ(long_errors, tally.long_ended);
  }

  // The probe turned down each kind once, never heard the strangers, and
  // took the range of the right answer.
  EXPECT_EQ(tally.probes, 1U) << "a second probe: the junk was sent once only";
  EXPECT_EQ(count_events(events, std::regex(R"(ERROR quarnet::walker: Decode failed: Invalid size)")), 2U);
  EXPECT_EQ(count_events(events, std::regex(R"(ERROR quarnet::walker: Invalid key in probe resonse)")), 1U);
  EXPECT_EQ(count_events(events, std::regex(R"(ERROR quarnet::walker: Invalid payload in probe response)")), 1U);
  EXPECT_EQ(count_events(events, std::regex(R"(ERROR quarnet::walker: Probe receive error: Message too long \(os error 90\))")),
            1U);
  EXPECT_EQ(count_events(events, std::regex(fmt::format(R"( INFO quarnet::walker: Probe response ports {} to {})",
                                                        base, base + 1))),
            1U);
  const std::size_t errors = count_events(events, std::regex("ERROR .*"));
  EXPECT_EQ(errors, check_errors + long_errors + 5) << exit.err;
}

// =============================================================================
// Ctrl+C at random moments
// =============================================================================

// One run interrupted `delay` after its start.
struct Interrupted {
  std::string what;  // role and options, for messages
  bool client = false;
  std::string mode;
  std::chrono::milliseconds delay{};
  bool line_before_signal = false;
  double latency_ms = 0;  // from the signal to the reaped exit (reaping polls every 5 ms)
  Exit exit;
};

const std::regex kWalkerText(R"(^\d\d:\d\d:\d\d\.\d{3} pkts_sent: \d+ pkts_rcvd: \d+( pkts_lost: \d+)?( tag: (cc)?)?$)");
const std::regex kBouncerText(
    R"(^\d\d:\d\d:\d\d\.\d{3} pkts_rcvd: \d+ pkts_sent: \d+( send_error: \d+)?( invalid_key: \d+)?( decode_error: \d+)?)"
    R"(( \(( icmp_port_unreachable: \d+)?( icmp_host_unreachable: \d+)?( icmp_network_unreachable: \d+)?( recv_error: \d+)? \))?)"
    R"(( tag: (ss)?)?$)");

// Every way a run may end, and never anything else.
void check_interrupted(const Interrupted& run) {
  SCOPED_TRACE(fmt::format("{} -m {}, Ctrl+C after {} ms", run.what, run.mode, run.delay.count()));
  const Exit& exit = run.exit;
  ASSERT_FALSE(exit.hung) << "no end within 10 s of Ctrl+C\n" << exit.err;
  EXPECT_TRUE(exit.exited(0) || exit.signal == SIGINT) << "code " << exit.code << " signal " << exit.signal << "\n"
                                                       << exit.err;
  EXPECT_EQ(exit.err.find("panicked"), std::string::npos) << exit.err;
  EXPECT_EQ(exit.err.find("Sanitizer"), std::string::npos) << exit.err;
  EXPECT_EQ(exit.err.find("runtime error"), std::string::npos) << exit.err;
  EXPECT_TRUE(exit.out.empty() || exit.out.ends_with('\n')) << "a half-written line:\n" << exit.out;
  EXPECT_TRUE(exit.err.empty() || exit.err.ends_with('\n')) << "a half-written event:\n" << exit.err;

  const std::vector<std::string> out = lines(exit.out);
  const std::string header = run.client ? "Client summary:" : "Server summary:";
  const auto summary = std::find(out.begin(), out.end(), header);
  const bool handled = exit.err.find("CTRL+C, exiting") != std::string::npos;
  bool reports = false;
  for (auto line = out.begin(); line != summary; ++line) {
    if (*line == "WE HAVE NO COUNTERS") continue;
    reports = true;
    if (run.mode == "json") {
      EXPECT_NO_THROW(json_reports(*line + "\n", run.client ? kWalkerCounterNames : kBouncerCounterNames)) << *line;
      EXPECT_TRUE(line->starts_with('{')) << *line;
    } else {
      EXPECT_TRUE(std::regex_match(*line, run.client ? kWalkerText : kBouncerText)) << *line;
    }
  }
  EXPECT_EQ(std::find(out.begin(), out.end(), "Done"), out.end());

  if (run.what.ends_with("(never answered)")) {
    // Still probing: the aggregator does not exist yet.
    EXPECT_EQ(exit.signal, SIGINT);
  }
  if (exit.signal == SIGINT) {
    // Ended by the default action: before the aggregator waited for Ctrl+C.
    EXPECT_FALSE(run.line_before_signal) << "a line was out, so the aggregator was waiting:\n" << exit.out;
    EXPECT_TRUE(out.empty()) << exit.out;
    EXPECT_FALSE(handled);
    return;
  }
  EXPECT_TRUE(handled) << exit.err;
  if (summary != out.end()) {
    EXPECT_NE(run.mode, "json");
    ASSERT_EQ(summary + 2, out.end()) << "the totals line ends the output:\n" << exit.out;
    EXPECT_TRUE(std::regex_match(*(summary + 1), run.client ? kWalkerText : kBouncerText)) << *(summary + 1);
  } else {
    // With counters registered the text modes always sum up.
    EXPECT_TRUE(run.mode == "json" || !reports) << exit.out;
  }
}

// Some clients probe a port where nobody may answer meanwhile.
TEST(CtrlC, AtRandomMomentsEveryRunEndsPromptlyAndCleanly) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  constexpr int kRunsPerRole = 40;
  constexpr int kParallel = 6;
  const std::uint16_t server_base = free_port_range(3);
  // The client runs walk against this one (it never gets Ctrl+C).
  auto target = Process::quarnet({"-s", "-k", "7", "-p", std::to_string(server_base), "-n", "3", "127.0.0.1"},
                                 Env().set("RUST_LOG", "off"));
  QUARNET_ASSERT_LISTENING(*target, server_base, 3);

  std::mt19937_64 rng(test_seed("ctrl+c"));
  const std::vector<std::string> modes = {"standard", "verbose", "json"};
  const std::vector<std::string> client_modes = {"parallel", "safe", "sequential"};
  // Nobody answers there: such a client probes until Ctrl+C ends it.
  const std::uint16_t silent_base = free_port_range(1);
  struct Plan {
    bool client;
    bool answered;  // client: a server answers its probe
    std::string mode;
    std::string client_mode;
    int sessions;
    std::chrono::milliseconds delay;
  };
  std::vector<Plan> plans;
  for (int i = 0; i < 2 * kRunsPerRole; ++i) {
    // A quarter of the runs are stopped in their first 50 ms, where start-up
    // and the aggregator's first steps are.
    const std::size_t latest = uniform(rng, 0, 3) == 0 ? 50 : 2000;
    plans.push_back({i % 2 == 0, i % 8 != 0, modes[uniform(rng, 0, 2)], client_modes[uniform(rng, 0, 2)],
                     static_cast<int>(uniform(rng, 1, 20)), std::chrono::milliseconds(uniform(rng, 0, latest))});
  }

  std::vector<Interrupted> runs(plans.size());
  std::atomic<std::size_t> next{0};
  const auto worker = [&] {
    for (std::size_t i; (i = next++) < plans.size();) {
      const Plan& plan = plans[i];
      Interrupted& run = runs[i];
      run.client = plan.client;
      run.mode = plan.mode;
      run.delay = plan.delay;
      std::vector<std::string> args;
      if (plan.client) {
        args = {"-k", "7", "-p", std::to_string(plan.answered ? server_base : silent_base), "-n", "2", "-c",
                plan.client_mode, "-m", plan.mode, "-i", "100", "-t", "cc", "127.0.0.1"};
        run.what = "client -c " + plan.client_mode + (plan.answered ? "" : " (never answered)");
      } else {
        const std::uint16_t base = free_port_range(static_cast<std::uint16_t>(plan.sessions));
        args = {"-s", "-k", "7", "-p", std::to_string(base), "-n", std::to_string(plan.sessions), "-m", plan.mode,
                "-i", "100", "-t", "ss", "127.0.0.1"};
        run.what = fmt::format("server -n {}", plan.sessions);
      }
      auto process = Process::quarnet(args, Env().set("NO_COLOR", "1"));
      std::this_thread::sleep_for(plan.delay);
      run.line_before_signal = process->out().find('\n') != std::string::npos;
      const auto signalled = SteadyClock::now();
      process->signal(SIGINT);
      run.exit = process->wait(10s);
      run.latency_ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - signalled).count();
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kParallel; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();

  for (const bool client : {true, false}) {
    std::vector<double> latencies;
    int summarised = 0;
    int killed = 0;
    for (const Interrupted& run : runs) {
      if (run.client != client) continue;
      check_interrupted(run);
      latencies.push_back(run.latency_ms);
      summarised += run.exit.exited(0);
      killed += run.exit.signal == SIGINT;
    }
    std::sort(latencies.begin(), latencies.end());
    std::cout << fmt::format(
        "[ctrl+c] {}: {} runs, {} ended with exit code 0, {} by SIGINT; signal to exit: median {:.1f} ms, "
        "worst {:.1f} ms\n",
        client ? "client" : "server", latencies.size(), summarised, killed, latencies[latencies.size() / 2],
        latencies.back());
  }
}

// =============================================================================
// Resource limits
// =============================================================================

const char* kPrlimit = "/usr/bin/prlimit";

// More ports (server) or walkers (client) than the open-file limit allows,
// at every limit from one that barely lets the process start to a roomy one:
// the bind error and exit code 1. The limit decides where the descriptors
// run out: at a session's socket, at the first socket of a worker thread,
// whose I/O reactor needs descriptors of its own, or, at the lowest limits,
// at the aggregator's thread or its Ctrl+C wait, which cannot be set up: that ends the
// process with the abnormal-end report and exit code 101, never silently.
// The servers' range is never bound, so nothing may take a port of it meanwhile.
TEST(ResourceLimits, MoreSessionsThanOpenFilesAlwaysEndWithTheBindError) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  if (::access(kPrlimit, X_OK) != 0) GTEST_SKIP() << "needs " << kPrlimit;
  constexpr std::uint16_t kSessions = 40;
  const std::uint16_t target_base = free_port_range(1);
  auto target = Process::quarnet({"-s", "-k", "7", "-p", std::to_string(target_base), "-n", "1", "127.0.0.1"},
                                 Env().set("RUST_LOG", "off"));
  QUARNET_ASSERT_LISTENING(*target, target_base, 1);
  const std::uint16_t server_base = free_port_range(kSessions);

  const std::regex server_error(R"(ERROR quarnet::bouncer: Bouncer id \d+ failed to listen on 127\.0\.0\.1:\d+, )"
                                R"(error: Too many open files \(os error 24\))");
  const std::regex client_error(R"(ERROR quarnet::walker: (Walker unable to bind socket|bind\(\) error): )"
                                R"(Too many open files \(os error 24\))");
  // UBSan checks an object's dynamic type by probing memory through a pipe
  // of its own: out of descriptors it takes readable memory for unreadable
  // and reports a member call "on address ... which does not point to an
  // object of type ...", ending the process with code 1. Such a run still
  // shows that nothing hung or ended well, and no more. (The same code runs
  // with descriptors to spare in every other test, where the check holds.)
  const auto starved_sanitizer = [](const Exit& exit) {
    return exit.err.find("which does not point to an object of type") != std::string::npos;
  };
  int inconclusive = 0;
  int aggregator_starved = 0;
  std::vector<int> limits;
  for (int n = 6; n <= 40; ++n) limits.push_back(n);
  limits.push_back(64);
  for (const int limit : limits) {
    for (const bool client : {false, true}) {
      SCOPED_TRACE(fmt::format("{} under --nofile={}", client ? "client" : "server", limit));
      std::vector<std::string> argv = {kPrlimit, fmt::format("--nofile={0}:{0}", limit), quarnet_binary(), "-k", "7",
                                       "-n", std::to_string(kSessions), "-i", "100"};
      if (client) {
        // Safe mode starts one walker at a time and waits for each one's report.
        argv.insert(argv.end(), {"-p", std::to_string(target_base), "-c", "safe", "127.0.0.1"});
      } else {
        argv.insert(argv.end(), {"-s", "-p", std::to_string(server_base), "127.0.0.1"});
      }
      const Exit exit = Process::start(argv, Env().set("NO_COLOR", "1"))->wait(10s);
      ASSERT_FALSE(exit.hung) << "still running 10 s later\n" << exit.err;
      if (starved_sanitizer(exit)) {
        ++inconclusive;
        EXPECT_EQ(exit.signal, 0);
        EXPECT_NE(exit.code, 0);
        continue;
      }
      if (exit.exited(101)) {
        ++aggregator_starved;
        EXPECT_NE(exit.err.find("thread 'quarnet-report' panicked at"), std::string::npos) << exit.err;
        EXPECT_NE(exit.err.find("Too many open files"), std::string::npos) << exit.err;
        EXPECT_EQ(exit.out.find("Done"), std::string::npos) << exit.out;
        continue;
      }
      EXPECT_TRUE(exit.exited(1)) << "code " << exit.code << " signal " << exit.signal << "\n" << exit.err;
      EXPECT_GE(count_events(log_events(exit.err), client ? client_error : server_error), 1U) << exit.err;
      EXPECT_EQ(exit.out.find("Done"), std::string::npos) << exit.out;
      EXPECT_EQ(exit.err.find("A main task panicked"), std::string::npos) << exit.err;
    }
  }
  std::cout << fmt::format(
      "[limits] {} runs, {} of them cut short by the sanitizer's own want of descriptors, {} by the aggregator's\n",
      2 * limits.size(), inconclusive, aggregator_starved);
  EXPECT_LT(aggregator_starved, static_cast<int>(limits.size())) << "the bind error must show at most limits";
}

// The walkers of one client share the ephemeral ports of its address; in a
// namespace whose range holds 10 ports, the eleventh walker finds none.
TEST(ResourceLimits, ClientWithMoreWalkersThanEphemeralPortsEndsWithTheBindError) {
  const std::string why = namespaces_unavailable({kSysctl});
  if (!why.empty()) GTEST_SKIP() << why;
  Namespace ns("ports");
  ns.run({kIp, "link", "set", "lo", "up"});
  ns.sysctl("net.ipv4.ip_local_port_range", "40000 40009");
  auto server = Process::start(ns.exec_argv({quarnet_binary(), "-s", "-k", "7", "-p", "6000", "-n", "1", "127.0.0.1"}),
                               Env().set("RUST_LOG", "off"));
  ASSERT_TRUE(wait_until([&] { return ns.holds(server->pid()) && ports_bound(server->pid(), 6000, 1); }));
  const Exit exit =
      Process::start(ns.exec_argv({quarnet_binary(), "-k", "7", "-p", "6000", "-n", "30", "-c", "parallel", "-i",
                                   "100", "127.0.0.1"}),
                     Env().set("NO_COLOR", "1"))
          ->wait(30s);
  EXPECT_TRUE(exit.exited(1)) << "code " << exit.code << " signal " << exit.signal << " hung " << exit.hung << "\n"
                              << exit.err;
  EXPECT_GE(count_events(log_events(exit.err),
                         std::regex(R"(ERROR quarnet::walker: Walker unable to bind socket: Address already in use \(os error 98\))")),
            1U)
      << exit.err;
  EXPECT_EQ(exit.out.find("Done"), std::string::npos);
  EXPECT_EQ(exit.err.find("panicked"), std::string::npos) << exit.err;
}

}  // namespace
}  // namespace quarnet::testing
