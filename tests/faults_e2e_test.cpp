// What a user measuring a firewall change meets, end to end with the real
// binaries on loopback: a server outage, a flood at one port, Ctrl+C totals
// that must add up between the two sides, and report lines that cannot be
// written. The tests count exact events of the kernel (refusals, datagrams
// received), so they need a network namespace of their own.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/isolation.hpp"
#include "support/process.hpp"
#include "support/reports.hpp"
#include "support/udp_peer.hpp"
#include "support/wire.hpp"

namespace quarnet::testing {
namespace {

constexpr std::uint64_t kKey = 7;

Env plain() { return Env{}.set("NO_COLOR", "1"); }

// A server on 127.0.0.1 that holds every port of its range.
std::unique_ptr<Process> start_server(std::uint16_t base, std::uint16_t ports, std::vector<std::string> extra = {},
                                      const Env& env = Env{}.set("RUST_LOG", "off")) {
  std::vector<std::string> args = {"-s", "-k", std::to_string(kKey), "-p", std::to_string(base), "-n",
                                   std::to_string(ports)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back("127.0.0.1");
  auto server = Process::quarnet(args, env);
  const Listening listening = wait_until_listening(*server, base, ports);
  if (!listening.ok) throw std::runtime_error("the server does not listen: " + listening.why);
  return server;
}

// ---- A server outage --------------------------------------------------------

// The user's repro: 16 walkers in parallel mode, the server stopped for six
// seconds and started again. Every walker goes on walking through the
// outage, one refused tracer a second, each refusal logged once; the losses
// of the tracers in flight at the stop are reported before the server is
// back, and none after.
TEST(ServerOutage, EveryWalkerKeepsWalkingAtOneTracerASecondAndNoLossComesLate) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  constexpr std::uint16_t kPorts = 20;
  constexpr int kWalkers = 16;
  const std::uint16_t base = free_port_range(kPorts);
  auto server = start_server(base, kPorts);
  auto client = Process::quarnet({"-k", std::to_string(kKey), "-p", std::to_string(base), "-n",
                                  std::to_string(kWalkers), "-c", "parallel", "-m", "json", "-i", "200", "127.0.0.1"},
                                 Env{}.set("RUST_LOG", "info"));
  ASSERT_TRUE(client->wait_for_lines("walkers have completed first walk", 1, false)) << client->err();
  std::this_thread::sleep_for(1s);

  const auto stopped = Clock::now();
  server->signal(SIGINT);
  ASSERT_TRUE(server->wait().exited(0));
  std::this_thread::sleep_for(6s);
  const auto restarting = Clock::now();
  server = start_server(base, kPorts);
  std::this_thread::sleep_for(3s);
  client->signal(SIGINT);
  const Exit exit = client->wait();
  ASSERT_TRUE(exit.exited(0)) << exit.err;

  // Refusals per walker during the outage.
  const std::regex refused(R"(ERROR quarnet::walker: Walker (\d+) receive error: Connection refused \(os error 111\))");
  std::map<std::string, std::vector<Clock::time_point>> refusals;
  for (const LogEvent& event : log_events(exit.err)) {
    std::smatch m;
    if (std::regex_match(event.text, m, refused)) refusals[m[1]].push_back(event.time);
  }
  ASSERT_EQ(refusals.size(), static_cast<std::size_t>(kWalkers)) << "a walker fell silent during the outage\n"
                                                                 << exit.err.substr(0, 4000);
  const double outage_s = millis_between(stopped, restarting) / 1000.0;
  for (const auto& [walker, times] : refusals) {
    EXPECT_GE(times.size(), 3u) << "walker " << walker << " was refused only " << times.size() << " times";
    // At most one tracer per second: the span of its refusals bounds their
    // number (half a second spare for a refusal logged late on a busy machine).
    const double span_s = millis_between(times.front(), times.back()) / 1000.0;
    EXPECT_LE(static_cast<double>(times.size()), span_s + 1.5) << "walker " << walker;
    EXPECT_LE(span_s, outage_s + 3.0) << "walker " << walker;
  }

  // A tracer sent to the restarted server is lost a second after its send at
  // the earliest, and one sent during the outage is refused, not lost. So a
  // loss reported before a second after the restart was a tracer in flight
  // at the stop; later ones may be the new server's, should a busy machine
  // keep it from answering within the second, and are left out.
  const auto reports = json_reports(exit.out, kWalkerCounterNames);
  const auto new_losses_possible = restarting + 1s;
  std::uint64_t lost = 0;
  for (const Report& r : reports) {
    if (r.timestamp >= new_losses_possible) continue;
    lost += r.counts.at("pkts_lost");
    if (r.counts.at("pkts_lost") > 0) {
      EXPECT_LT(r.timestamp, restarting) << "a loss reported after the server was back, "
                                         << millis_between(stopped, r.timestamp) << " ms after the stop";
    }
  }
  EXPECT_LE(lost, static_cast<std::uint64_t>(kWalkers)) << "only the tracers in flight at the stop can be lost";
}

// ---- A flood at one port ----------------------------------------------------

// Six senders flood port +0 with valid tracers; every other port of the
// server, those that share a worker thread with port +0 among them, still
// answers. The wait for an answer is long and a probe is sent again every
// 100 ms, so that a probe the loaded kernel drops cannot fail the test.
TEST(BouncerFlood, EveryOtherPortStillAnswersWhileOnePortIsFlooded) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  constexpr std::uint16_t kPorts = 16;
  const std::uint16_t base = free_port_range(kPorts);
  auto server = start_server(base, kPorts);

  std::atomic<bool> flooding{true};
  std::vector<std::thread> flood;
  for (int i = 0; i < 6; ++i) {
    flood.emplace_back([&, i] {
      const UdpPeer socket;
      const Address to = address("127.0.0.1", base);
      for (std::uint64_t seq = 1; flooding.load(std::memory_order_relaxed); ++seq) {
        socket.try_send(to, wire_tracer(seq, kKey, static_cast<std::uint64_t>(i)), MSG_DONTWAIT);
      }
    });
  }
  std::map<std::uint16_t, int> unanswered;
  for (std::uint16_t port = base + 1; port < base + kPorts; ++port) {
    const UdpPeer probe;
    const Bytes tracer = wire_tracer(port, kKey, 0xfeed);
    bool answered = false;
    for (int attempt = 0; attempt < 300 && !answered; ++attempt) {
      probe.try_send(address("127.0.0.1", port), tracer);
      while (auto reply = probe.receive(100ms)) {
        if (reply->data == answer_to(tracer, base, static_cast<std::uint16_t>(base + kPorts - 1))) answered = true;
      }
    }
    if (!answered) unanswered[port] = 300;
  }
  flooding = false;
  for (auto& t : flood) t.join();
  EXPECT_TRUE(unanswered.empty()) << unanswered.size() << " ports never answered in 30 s, the first "
                                  << (unanswered.empty() ? 0 : unanswered.begin()->first - base) << " above the flooded one";
}

// ---- Ctrl+C totals ------------------------------------------------------------

struct Summary {
  std::uint64_t sent = 0;
  std::uint64_t received = 0;
};

// The counters of the text line after "Client summary:" / "Server summary:".
Summary summary_of(const std::string& out, const std::string& header) {
  const auto all = lines(out);
  const auto at = std::find(all.begin(), all.end(), header);
  if (at == all.end() || at + 1 == all.end()) throw std::runtime_error("no " + header + " in\n" + out);
  std::smatch m;
  const std::string& line = *(at + 1);
  Summary s;
  if (std::regex_search(line, m, std::regex(R"(pkts_sent: (\d+))"))) s.sent = std::stoull(m[1]);
  if (std::regex_search(line, m, std::regex(R"(pkts_rcvd: (\d+))"))) s.received = std::stoull(m[1]);
  return s;
}

std::size_t count_lines_with(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (const auto& line : lines(text)) n += line.find(needle) != std::string::npos;
  return n;
}

// Users reconcile the two summaries with each other and with the firewall's
// counters, so once a side has read its totals it sends nothing more. Both
// orders of stopping, a few times each, with every walker at full speed.
TEST(CtrlCTotals, TheTwoSummariesAddUpWhicheverSideStopsFirst) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  constexpr std::uint16_t kPorts = 8;
  for (int round = 0; round < 6; ++round) {
    const bool client_first = round % 2 == 0;
    SCOPED_TRACE(fmt::format("round {}: the {} stops first", round, client_first ? "client" : "server"));
    const std::uint16_t base = free_port_range(kPorts);
    auto server = start_server(base, kPorts, {"-i", "100"}, plain().set("RUST_LOG", "off"));
    auto client = Process::quarnet({"-k", std::to_string(kKey), "-p", std::to_string(base), "-n", "48", "-c",
                                    "parallel", "-i", "100", "127.0.0.1"},
                                   plain());
    ASSERT_TRUE(client->wait_for_lines("walkers have completed first walk", 1, false)) << client->err();
    std::this_thread::sleep_for(500ms);

    Exit first;
    Exit second;
    if (client_first) {
      client->signal(SIGINT);
      first = client->wait();
      // Every datagram the client sent has been taken once two reports in a
      // row count nothing new.
      ASSERT_TRUE(server->wait_for(
          [](const std::string& out) {
            const auto all = lines(out);
            int quiet = 0;
            for (auto it = all.rbegin(); it != all.rend() && quiet < 2; ++it) {
              if (it->find("pkts_rcvd: 0 pkts_sent: 0") == std::string::npos) break;
              ++quiet;
            }
            return quiet >= 2;
          },
          true));
      server->signal(SIGINT);
      second = server->wait();
    } else {
      server->signal(SIGINT);
      first = server->wait();
      client->signal(SIGINT);
      second = client->wait();
    }
    const Exit& client_exit = client_first ? first : second;
    const Exit& server_exit = client_first ? second : first;
    ASSERT_TRUE(client_exit.exited(0)) << client_exit.err;
    ASSERT_TRUE(server_exit.exited(0)) << server_exit.err;
    const Summary c = summary_of(client_exit.out, "Client summary:");
    const Summary s = summary_of(server_exit.out, "Server summary:");
    const std::size_t probes = count_lines_with(client_exit.err, "Probe sent to");
    if (client_first) {
      EXPECT_EQ(c.sent + probes, s.received) << "the server received tracers the client's totals do not count";
    } else {
      EXPECT_LE(s.received, c.sent + probes);
    }
    EXPECT_LE(c.received, s.sent) << "the client received answers the server's totals do not count";
    EXPECT_GT(c.sent, 1000u) << "the walkers hardly ran";
  }
}

// ---- Report lines that cannot be written ----------------------------------------

TEST(ReportOutput, ALineThatCannotBeWrittenIsAnErrorAndExitCode1) {
  const std::uint16_t base = free_port_range(1);
  const Exit exit =
      Process::start({"/bin/sh", "-c",
                      fmt::format("exec {} -s -k 7 -p {} -n 1 -i 50 127.0.0.1 >/dev/full", quarnet_binary(), base)},
                     plain())
          ->wait();
  if (exit.err.find("failed to listen on") != std::string::npos) GTEST_SKIP() << "another program took the port";
  EXPECT_TRUE(exit.exited(1)) << "code " << exit.code << " signal " << exit.signal << "\n" << exit.err;
  EXPECT_EQ(count_lines_with(exit.err, "ERROR quarnet::bouncer_aggregator: Cannot write report line: No space left "
                                       "on device (os error 28)"),
            1u)
      << exit.err;
}

TEST(ReportOutput, AClosedPipeStillEndsTheProcessBySigpipe) {
  const std::uint16_t base = free_port_range(1);
  const Exit exit =
      Process::start({"/bin/bash", "-c",
                      fmt::format("{} -s -k 7 -p {} -n 1 -i 50 127.0.0.1 | true; echo \"status ${{PIPESTATUS[0]}}\"",
                                  quarnet_binary(), base)},
                     plain())
          ->wait();
  if (exit.err.find("failed to listen on") != std::string::npos) GTEST_SKIP() << "another program took the port";
  ASSERT_TRUE(exit.exited(0)) << exit.err;
  EXPECT_EQ(exit.out, fmt::format("status {}\n", 128 + SIGPIPE));
}

}  // namespace
}  // namespace quarnet::testing
