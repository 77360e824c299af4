// A real firewall between the real client and server: three network
// namespaces made by the test (client, firewall, server) joined by veth
// pairs, addresses from the benchmarking range 198.18.0.0/15, the firewall
// forwarding and filtering with nftables and tracking flows with conntrack.
//
//   client 198.18.0.2 ── 198.18.0.1 firewall 198.19.0.1 ── 198.19.0.2 server
//
// The firewall's own rule counters are the ground truth each side's report
// lines are checked against:
//   "to-server"  client -> server datagrams that got through (tracers, probes)
//   "to-client"  server -> client answers that got through
//   "rule"       the scenario's drop or reject rule, when there is one
//   "cut"        the rule that ends a run: every client -> server datagram
//                dropped from then on, so that both sides come to rest and
//                their report lines can be added up exactly.
// Nothing is sent outside these namespaces. Runs only as root; skipped
// otherwise with the reason.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/netns.hpp"
#include "support/process.hpp"
#include "support/reports.hpp"

namespace quarnet::testing {
namespace {

constexpr std::uint64_t kKey = 424242;
constexpr std::uint16_t kBase = 6000;  // ports are the server namespace's own
constexpr const char* kClientIp = "198.18.0.2";
constexpr const char* kServerIp = "198.19.0.2";
constexpr int kInterval = 200;  // ms
const auto kSecond = std::chrono::seconds(1);

std::string seconds_text(Clock::time_point t) {
  return fmt::format("{:.6f}s", std::chrono::duration<double>(t.time_since_epoch()).count());
}

using Event = LogEvent;

std::size_t count_matching(const std::vector<Event>& all, const std::regex& pattern) {
  return static_cast<std::size_t>(std::count_if(
      all.begin(), all.end(), [&](const Event& e) { return std::regex_search(e.text, pattern); }));
}

// Every line on standard output is a whole JSON report of the role or
// "WE HAVE NO COUNTERS"; in JSON mode nothing else, not even at Ctrl+C.
void expect_only_json_reports(const std::string& out, const std::vector<std::string>& names) {
  EXPECT_TRUE(out.empty() || out.ends_with('\n')) << "a half-written line:\n" << out;
  for (const std::string& line : lines(out)) {
    if (line.starts_with('{')) continue;  // checked by json_reports
    EXPECT_EQ(line, "WE HAVE NO COUNTERS");
  }
  EXPECT_NO_THROW(json_reports(out, names)) << out;
}

class FirewallLab : public ::testing::Test {
 protected:
  struct Scenario {
    std::uint16_t ports;
    std::uint16_t walkers;
    std::string rust_log = "";  // the client's; empty: the default
    bool rule_drops = false;    // the scenario's rule drops (its tracers are lost)
  };

  // What a finished run counted, on each side and at the firewall.
  struct Outcome {
    std::vector<Report> client_reports;
    std::vector<Report> server_reports;
    Counts client;
    Counts server;
    std::map<std::string, std::uint64_t> firewall;
    std::uint64_t probes = 0;  // "Probe sent" events: each probe passes and is answered
    std::vector<Event> client_events;
    std::vector<Event> server_events;
    Clock::time_point cut_from{};  // the cut was added between these
    Clock::time_point cut_to{};
  };

  void SetUp() override {
    const std::string why = namespaces_unavailable({kNft, kConntrack, kSysctl});
    if (!why.empty()) GTEST_SKIP() << why;

    client_ns_ = std::make_unique<Namespace>("client");
    firewall_ns_ = std::make_unique<Namespace>("fw");
    server_ns_ = std::make_unique<Namespace>("server");
    const std::string c = client_ns_->name();
    const std::string f = firewall_ns_->name();
    const std::string s = server_ns_->name();

    ip({"-n", c, "link", "add", "eth0", "type", "veth", "peer", "name", "toclient", "netns", f});
    ip({"-n", s, "link", "add", "eth0", "type", "veth", "peer", "name", "toserver", "netns", f});
    ip({"-n", c, "addr", "add", "198.18.0.2/24", "dev", "eth0"});
    ip({"-n", f, "addr", "add", "198.18.0.1/24", "dev", "toclient"});
    ip({"-n", f, "addr", "add", "198.19.0.1/24", "dev", "toserver"});
    ip({"-n", s, "addr", "add", "198.19.0.2/24", "dev", "eth0"});
    for (const auto& [ns, dev] : {std::pair{c, "eth0"}, std::pair{f, "toclient"}, std::pair{f, "toserver"},
                                  std::pair{s, "eth0"}, std::pair{c, "lo"}, std::pair{f, "lo"},
                                  std::pair{s, "lo"}}) {
      ip({"-n", ns, "link", "set", dev, "up"});
    }
    ip({"-n", c, "route", "add", "default", "via", "198.18.0.1"});
    ip({"-n", s, "route", "add", "default", "via", "198.19.0.1"});

    firewall_ns_->sysctl("net.ipv4.ip_forward", "1");
    // Without these the firewall holds back most of its rejects, and the
    // walkers would count timeouts where they should see refusals.
    firewall_ns_->sysctl("net.ipv4.icmp_ratelimit", "0");
    firewall_ns_->sysctl("net.ipv4.icmp_msgs_per_sec", "1000000");
    firewall_ns_->sysctl("net.ipv4.icmp_msgs_burst", "1000000");

    // The ct rule makes the namespace track connections; the two counters
    // come after any scenario rule, so they see only what got through.
    nft(fmt::format(
        "add table ip lab; "
        "add chain ip lab forward {{ type filter hook forward priority filter; policy accept; }}; "
        "add rule ip lab forward ct state new counter comment \"track\"; "
        "add rule ip lab forward ip saddr {0} ip daddr {1} ip protocol udp counter comment \"to-server\"; "
        "add rule ip lab forward ip saddr {1} ip daddr {0} ip protocol udp counter comment \"to-client\"",
        kClientIp, kServerIp));
  }

  static void ip(std::vector<std::string> args) {
    args.insert(args.begin(), kIp);
    const Exit exit = run_command(args);
    if (!exit.exited(0)) throw std::runtime_error(fmt::format("{}\n{}", fmt::join(args, " "), exit.err));
  }

  void nft(const std::string& script) { firewall_ns_->run({kNft, script}); }

  // A counting rule in front of every other one.
  void insert_rule(const std::string& match, const std::string& verdict, const std::string& comment) {
    nft(fmt::format("insert rule ip lab forward {} counter {} comment \"{}\"", match, verdict, comment));
  }

  std::map<std::string, std::uint64_t> firewall_counters() {
    const auto listing = nlohmann::json::parse(firewall_ns_->run({kNft, "-j", "list", "chain", "ip", "lab", "forward"}));
    std::map<std::string, std::uint64_t> counters;
    for (const auto& item : listing.at("nftables")) {
      if (!item.contains("rule") || !item.at("rule").contains("comment")) continue;
      for (const auto& expr : item.at("rule").at("expr")) {
        if (expr.contains("counter")) {
          counters[item.at("rule").at("comment").get<std::string>()] =
              expr.at("counter").at("packets").get<std::uint64_t>();
        }
      }
    }
    return counters;
  }

  // The server on kBase.., then the client, walking once the probe is answered.
  void start(const Scenario& scenario) {
    scenario_ = scenario;
    server_ = Process::start(
        server_ns_->exec_argv({quarnet_binary(), "-s", "-k", std::to_string(kKey), "-p", std::to_string(kBase),
                               "-n", std::to_string(scenario.ports), "-m", "json", "-i",
                               std::to_string(kInterval), kServerIp}),
        Env().set("NO_COLOR", "1"));
    const auto limit = std::chrono::steady_clock::now() + 30s;
    const auto listening = [&] {
      if (!server_ns_->holds(server_->pid())) return false;
      const auto ports = bound_udp_ports(server_->pid());
      for (std::uint16_t p = kBase; p < kBase + scenario.ports; ++p) {
        if (!ports.count(p)) return false;
      }
      return true;
    };
    while (!listening() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(listening()) << server_->err();

    Env env = Env().set("NO_COLOR", "1");
    if (!scenario.rust_log.empty()) env.set("RUST_LOG", scenario.rust_log);
    client_ = Process::start(
        client_ns_->exec_argv({quarnet_binary(), "-k", std::to_string(kKey), "-p", std::to_string(kBase), "-n",
                               std::to_string(scenario.walkers), "-c", "parallel", "-m", "json", "-i",
                               std::to_string(kInterval), kServerIp}),
        env);
  }

  // Waits (30 s at most, a hang) until the client's reports satisfy `done`.
  bool wait_for_client(const std::function<bool(const std::vector<Report>&)>& done) {
    return client_->wait_for([&](const std::string& out) { return done(json_reports(out, kWalkerCounterNames)); },
                             true);
  }
  bool wait_for_server(const std::function<bool(const std::vector<Report>&)>& done) {
    return server_->wait_for([&](const std::string& out) { return done(json_reports(out, kBouncerCounterNames)); },
                             true);
  }

  // `count` more reports of the client than it has now.
  bool wait_for_more_client_reports(std::size_t count) {
    const std::size_t now = json_reports(client_->out(), kWalkerCounterNames).size();
    return wait_for_client([&](const std::vector<Report>& r) { return r.size() >= now + count; });
  }
  bool wait_for_more_server_reports(std::size_t count) {
    const std::size_t now = json_reports(server_->out(), kBouncerCounterNames).size();
    return wait_for_server([&](const std::vector<Report>& r) { return r.size() >= now + count; });
  }

  // The client has walked: `count` reports in which tracers came back.
  void wait_until_walking(std::size_t count = 2) {
    ASSERT_TRUE(wait_for_client([&](const std::vector<Report>& reports) {
      return static_cast<std::size_t>(std::count_if(reports.begin(), reports.end(), [](const Report& r) {
               return r.counts.at("pkts_rcvd") > 0;
             })) >= count;
    })) << client_->err();
  }

  // Cuts the client off, lets both sides come to rest, stops them with
  // Ctrl+C and collects what they counted.
  //
  // After the cut nothing reaches the server: once the server reports
  // nothing new, everything that got through has been received and
  // answered. Every answer that got through reaches the client within its
  // deadline, so the client's pkts_rcvd then comes to "to-client" less the
  // probe answers; two reports more show that nothing comes late or twice.
  // With a drop rule, the losses of all it dropped are waited for too: a
  // loss is counted one second after its send.
  Outcome finish() {
    Outcome o;
    o.cut_from = Clock::now();
    insert_rule(fmt::format("ip saddr {} ip daddr {} ip protocol udp", kClientIp, kServerIp), "drop", "cut");
    o.cut_to = Clock::now();

    EXPECT_TRUE(wait_for_server([&](const std::vector<Report>& reports) {
      std::size_t quiet = 0;
      for (auto r = reports.rbegin(); r != reports.rend() && r->timestamp > o.cut_to; ++r) {
        if (r->counts.at("pkts_rcvd") != 0) break;
        ++quiet;
      }
      return quiet >= 2;
    })) << server_->out();
    const auto firewall = firewall_counters();
    const std::uint64_t probes = count_matching(log_events(client_->err()), std::regex("Probe sent to "));
    const std::uint64_t answers = firewall.at("to-client") - probes;
    const std::uint64_t dropped = firewall.count("rule") ? firewall.at("rule") : 0;
    const bool rule_drops = scenario_.rule_drops;
    EXPECT_TRUE(wait_for_client([&](const std::vector<Report>& reports) {
      const Counts sums = sum_counts(reports, kWalkerCounterNames);
      return sums.at("pkts_rcvd") >= answers && (!rule_drops || sums.at("pkts_lost") >= dropped);
    })) << client_->out();
    EXPECT_TRUE(wait_for_more_client_reports(2));
    EXPECT_TRUE(wait_for_more_server_reports(2));

    const Exit client = stop(*client_, kWalkerCounterNames);
    const Exit server = stop(*server_, kBouncerCounterNames);
    o.client_reports = json_reports(client.out, kWalkerCounterNames);
    o.server_reports = json_reports(server.out, kBouncerCounterNames);
    o.client = sum_counts(o.client_reports, kWalkerCounterNames);
    o.server = sum_counts(o.server_reports, kBouncerCounterNames);
    o.client_events = log_events(client.err);
    o.server_events = log_events(server.err);
    o.probes = count_matching(o.client_events, std::regex("^ INFO quarnet::walker: Probe sent to "));
    o.firewall = firewall_counters();
    return o;
  }

  // Ctrl+C in JSON mode: exit code 0, nothing more on standard output.
  Exit stop(Process& process, const std::vector<std::string>& names) {
    process.signal(SIGINT);
    const Exit exit = process.wait(30s);
    EXPECT_TRUE(exit.exited(0)) << "code " << exit.code << " signal " << exit.signal << "\n" << exit.err;
    expect_only_json_reports(exit.out, names);
    EXPECT_EQ(exit.out.find("Done"), std::string::npos);
    EXPECT_EQ(exit.err.find("panicked"), std::string::npos) << exit.err;
    return exit;
  }

  // The server's side: it received exactly what got through the firewall,
  // answered all of it, and nothing else went wrong.
  void expect_server_saw_what_passed(const Outcome& o) {
    EXPECT_EQ(o.server.at("pkts_rcvd"), o.firewall.at("to-server"));
    EXPECT_EQ(o.server.at("pkts_sent"), o.server.at("pkts_rcvd"));
    EXPECT_EQ(o.firewall.at("to-client"), o.server.at("pkts_sent"));
    for (const auto& name : kBouncerCounterNames) {
      if (name != "pkts_rcvd" && name != "pkts_sent") {
        EXPECT_EQ(o.server.at(name), 0U) << name;
      }
    }
    // Every answer that got through was counted once, by the walker that
    // waited for it (the probe's answers go to the probe).
    EXPECT_EQ(o.client.at("pkts_rcvd") + o.probes, o.server.at("pkts_sent"));
    EXPECT_GE(o.probes, 1U);
  }

  // Losses the client counted in reports made before `until`.
  static std::uint64_t losses_reported_before(const Outcome& o, Clock::time_point until) {
    std::uint64_t lost = 0;
    for (const Report& r : o.client_reports) {
      if (r.timestamp < until) lost += r.counts.at("pkts_lost");
    }
    return lost;
  }

  static void print(const std::string& scenario, const Outcome& o) {
    std::cout << fmt::format(
        "[lab] {}: client sent {} rcvd {} lost {}; server rcvd {} sent {}; probes {}; firewall to-server {} "
        "to-client {} rule {} cut {}\n",
        scenario, o.client.at("pkts_sent"), o.client.at("pkts_rcvd"), o.client.at("pkts_lost"),
        o.server.at("pkts_rcvd"), o.server.at("pkts_sent"), o.probes, o.firewall.at("to-server"),
        o.firewall.at("to-client"), o.firewall.count("rule") ? o.firewall.at("rule") : 0, o.firewall.at("cut"));
  }

  Scenario scenario_{};
  // Declared before the processes: those are killed first on the way out.
  std::unique_ptr<Namespace> client_ns_;
  std::unique_ptr<Namespace> firewall_ns_;
  std::unique_ptr<Namespace> server_ns_;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> client_;
};

// The flows of the firewall's connection table from the client to the
// server, as (source port, destination port).
std::set<std::pair<std::uint16_t, std::uint16_t>> client_flows(const std::string& listing) {
  static const std::regex flow(R"(^udp\s+17\s+\d+\s+src=(\S+) dst=(\S+) sport=(\d+) dport=(\d+))");
  std::set<std::pair<std::uint16_t, std::uint16_t>> flows;
  for (const std::string& line : lines(listing)) {
    std::smatch m;
    if (!std::regex_search(line, m, flow)) continue;
    if (m[1].str() != kClientIp || m[2].str() != kServerIp) continue;
    flows.insert({static_cast<std::uint16_t>(std::stoul(m[3].str())),
                  static_cast<std::uint16_t>(std::stoul(m[4].str()))});
  }
  return flows;
}

// =============================================================================

// Nothing filtered: nothing lost, and both sides agree with the firewall.
// The connection table holds one flow per walker and port.
TEST_F(FirewallLab, EverythingAllowedNothingIsLostAndTheConnectionTableHoldsEveryFlow) {
  ASSERT_NO_FATAL_FAILURE(start({.ports = 4, .walkers = 3}));
  ASSERT_NO_FATAL_FAILURE(wait_until_walking());

  // The client namespace holds the walkers' sockets only (the probe's is
  // closed before they start).
  const std::set<std::uint16_t> walker_ports = bound_udp_ports(client_->pid());
  ASSERT_EQ(walker_ports.size(), 3U);
  const auto flows = client_flows(firewall_ns_->run({kConntrack, "-L", "-p", "udp"}));
  std::set<std::pair<std::uint16_t, std::uint16_t>> walker_flows;
  std::set<std::pair<std::uint16_t, std::uint16_t>> other_flows;
  for (const auto& f : flows) (walker_ports.count(f.first) ? walker_flows : other_flows).insert(f);
  std::set<std::pair<std::uint16_t, std::uint16_t>> expected;
  for (std::uint16_t w : walker_ports) {
    for (std::uint16_t p = kBase; p < kBase + 4; ++p) expected.insert({w, p});
  }
  EXPECT_EQ(walker_flows, expected);
  // Besides: the probe's flow to the base port, unless a walker got the
  // probe's port again (then the flows are the same).
  EXPECT_LE(other_flows.size(), 1U);
  for (const auto& f : other_flows) EXPECT_EQ(f.second, kBase);
  std::cout << fmt::format("[lab] connection table: {} walker flows for 3 walkers x 4 ports, {} other\n",
                           walker_flows.size(), other_flows.size());

  const Outcome o = finish();
  print("everything allowed", o);
  expect_server_saw_what_passed(o);
  // No tracer was dropped before the cut, and a loss is counted one second
  // after its send: no report before then has one.
  EXPECT_EQ(losses_reported_before(o, o.cut_from + kSecond), 0U);
  EXPECT_LE(o.client.at("pkts_lost"), o.firewall.at("cut"));
  // What the client sent and did not lose reached the server, but for the
  // tracers in flight when the last report was made (one per walker at most).
  const std::uint64_t kept = o.client.at("pkts_sent") - o.client.at("pkts_lost");
  const std::uint64_t tracers_at_server = o.server.at("pkts_rcvd") - o.probes;
  EXPECT_GE(kept, tracers_at_server);
  EXPECT_LE(kept, tracers_at_server + 3);
  EXPECT_GT(o.client.at("pkts_rcvd"), 100U) << "the walkers hardly walked";
  EXPECT_EQ(count_matching(o.client_events, std::regex("^ERROR")), 0U);
}

// One port of four dropped: exactly its tracers are lost, one per walker per
// walk, and the server never sees them. The walkers log every tracer here
// (each walk waits a second on the dropped port, so there are few).
TEST_F(FirewallLab, OneDroppedPortLosesExactlyItsTracers) {
  constexpr std::uint16_t kDropped = kBase + 2;
  insert_rule(fmt::format("ip daddr {} udp dport {}", kServerIp, kDropped), "drop", "rule");
  ASSERT_NO_FATAL_FAILURE(start({.ports = 4, .walkers = 3, .rust_log = "quarnet::walker=debug", .rule_drops = true}));
  // Three seconds of walks: each walker loses a tracer about once a second.
  ASSERT_TRUE(wait_for_client([](const std::vector<Report>& reports) {
    return sum_counts(reports, kWalkerCounterNames).at("pkts_lost") >= 9;
  })) << client_->err();

  const Outcome o = finish();
  print("one port dropped", o);
  expect_server_saw_what_passed(o);

  // Each walker's tracers in order: a send, then a timeout if it was lost;
  // a send followed directly by the walker's next send was answered.
  static const std::regex sent(R"(^DEBUG quarnet::walker: Walker (\d+) sent tracer to 198\.19\.0\.2:(\d+) 28 bytes$)");
  static const std::regex timeout(R"(^DEBUG quarnet::walker: Walker (\d+) timeout on 198\.19\.0\.2:(\d+)$)");
  struct Tracer {
    Clock::time_point sent;
    std::uint16_t port;
    std::optional<bool> lost;  // unknown for the last one
  };
  std::map<std::string, std::vector<Tracer>> walkers;
  for (const Event& e : o.client_events) {
    std::smatch m;
    if (std::regex_match(e.text, m, sent)) {
      auto& tracers = walkers[m[1].str()];
      if (!tracers.empty() && !tracers.back().lost) tracers.back().lost = false;
      tracers.push_back({e.time, static_cast<std::uint16_t>(std::stoul(m[2].str())), std::nullopt});
    } else if (std::regex_match(e.text, m, timeout)) {
      auto& tracers = walkers[m[1].str()];
      ASSERT_FALSE(tracers.empty()) << e.text;
      EXPECT_EQ(tracers.back().port, std::stoul(m[2].str())) << e.text;
      EXPECT_FALSE(tracers.back().lost) << "a second outcome: " << e.text;
      tracers.back().lost = true;
    }
  }
  ASSERT_EQ(walkers.size(), 3U);
  std::uint64_t lost_before_cut = 0;
  for (const auto& [id, tracers] : walkers) {
    std::uint64_t walks = 0;
    std::uint64_t lost = 0;
    for (const Tracer& t : tracers) {
      // Sent well before the cut (the event follows the send): only the
      // dropped port loses, every time.
      if (t.sent >= o.cut_from - 100ms || !t.lost) continue;
      EXPECT_EQ(*t.lost, t.port == kDropped) << "walker " << id << " port " << t.port << " at " << seconds_text(t.sent);
      walks += t.port == kDropped;
      lost += *t.lost;
    }
    EXPECT_EQ(lost, walks) << "walker " << id;
    EXPECT_GE(walks, 2U) << "walker " << id;
    lost_before_cut += lost;
  }
  std::cout << fmt::format("[lab] one port dropped: {} tracers lost before the cut, all on port {}\n",
                           lost_before_cut, kDropped);
  // Every tracer the rule dropped was counted lost, and no other one until
  // the cut.
  EXPECT_GE(o.client.at("pkts_lost"), o.firewall.at("rule"));
  EXPECT_LE(o.client.at("pkts_lost"), o.firewall.at("rule") + o.firewall.at("cut"));
}

// One port rejected with an ICMP port unreachable: the walkers see a refusal
// on that port, once per rejected tracer, and lose nothing.
TEST_F(FirewallLab, OneRejectedPortIsARefusalNotALoss) {
  constexpr std::uint16_t kRejected = kBase + 1;
  insert_rule(fmt::format("ip daddr {} udp dport {}", kServerIp, kRejected), "reject with icmp type port-unreachable",
              "rule");
  ASSERT_NO_FATAL_FAILURE(start({.ports = 3, .walkers = 2}));
  const std::regex refused(R"(^ERROR quarnet::walker: Walker (\d+) receive error: Connection refused \(os error 111\)$)");
  // Every walker refused: only the lines not looked at yet are read (there
  // are thousands).
  const std::regex refusal(R"(Walker (\d+) receive error: Connection refused \(os error 111\))");
  std::set<std::string> refused_walkers;
  std::size_t read = 0;
  ASSERT_TRUE(client_->wait_for(
      [&](const std::string& err) {
        const auto end = err.rfind('\n');
        if (end != std::string::npos && end + 1 > read) {
          for (const std::string& line : lines(err.substr(read, end + 1 - read))) {
            std::smatch m;
            if (std::regex_search(line, m, refusal)) refused_walkers.insert(m[1].str());
          }
          read = end + 1;
        }
        return refused_walkers.size() == 2;
      },
      false))
      << client_->err();
  ASSERT_NO_FATAL_FAILURE(wait_until_walking(3));

  const Outcome o = finish();
  print("one port rejected", o);
  expect_server_saw_what_passed(o);

  // Each rejected tracer drew one ICMP report and one refusal, on every
  // walker; no other error.
  std::set<std::string> ids;
  std::uint64_t refusals = 0;
  for (const Event& e : o.client_events) {
    if (!e.text.starts_with("ERROR")) continue;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(e.text, m, refused)) << e.text;
    ids.insert(m[1].str());
    ++refusals;
  }
  EXPECT_EQ(ids.size(), 2U);
  EXPECT_EQ(refusals, o.firewall.at("rule"));
  std::cout << fmt::format("[lab] one port rejected: {} refusals logged, {} rejects at the firewall\n", refusals,
                           o.firewall.at("rule"));

  // A refusal is no loss: none until the cut's own losses can come.
  EXPECT_EQ(losses_reported_before(o, o.cut_from + kSecond), 0U);
  EXPECT_LE(o.client.at("pkts_lost"), o.firewall.at("cut"));
  // Sent = received + refused + lost + in flight (one per walker at most).
  const std::uint64_t settled = o.client.at("pkts_rcvd") + refusals + o.client.at("pkts_lost");
  EXPECT_GE(o.client.at("pkts_sent"), settled);
  EXPECT_LE(o.client.at("pkts_sent"), settled + 2);
}

// A drop rule added while the walkers run.
//
// The expectation: the walkers cycle through the ports in microseconds, so
// each sends to the dropped port within a walk of the rule's arrival, and
// that tracer is counted lost when its one-second deadline passes. So no
// report made before rule + 1 s shows a loss (the rule dropped nothing
// before it came, and nothing else is dropped); the first losses show in
// the report whose interval holds rule + 1 s (at 200 ms, five reports after
// the one whose interval holds the rule), one per walker; from then on each
// walker loses one tracer per walk, a walk lasting a second. pkts_rcvd falls
// at once, in the interval the rule came in, as every walk now waits a
// second. Only the lower bound is a fact of the program's logic; the upper
// one depends on scheduling and is printed, not asserted.
TEST_F(FirewallLab, RuleAddedMidRunLossesStartOneDeadlineAfterIt) {
  constexpr std::uint16_t kDropped = kBase + 2;
  ASSERT_NO_FATAL_FAILURE(start({.ports = 3, .walkers = 2, .rule_drops = true}));
  ASSERT_NO_FATAL_FAILURE(wait_until_walking(3));

  const Clock::time_point rule_from = Clock::now();
  insert_rule(fmt::format("ip daddr {} udp dport {}", kServerIp, kDropped), "drop", "rule");
  const Clock::time_point rule_to = Clock::now();
  // Losses, then two more seconds of them.
  Clock::time_point first_loss{};
  ASSERT_TRUE(wait_for_client([&](const std::vector<Report>& reports) {
    for (const Report& r : reports) {
      if (r.counts.at("pkts_lost") > 0) {
        first_loss = r.timestamp;
        return true;
      }
    }
    return false;
  })) << client_->err();
  ASSERT_TRUE(wait_for_client([&](const std::vector<Report>& reports) {
    return !reports.empty() && reports.back().timestamp >= first_loss + 2 * kSecond;
  }));

  const Outcome o = finish();
  print("rule added mid-run", o);
  expect_server_saw_what_passed(o);

  // Where the rule came in, and where the losses start.
  std::size_t rule_report = 0;
  std::size_t first_loss_report = o.client_reports.size();
  for (std::size_t i = 0; i < o.client_reports.size(); ++i) {
    if (o.client_reports[i].timestamp < rule_from) rule_report = i + 1;
  }
  for (std::size_t i = 0; i < o.client_reports.size(); ++i) {
    if (o.client_reports[i].counts.at("pkts_lost") > 0) {
      first_loss_report = i;
      break;
    }
  }
  ASSERT_LT(first_loss_report, o.client_reports.size());
  std::string table;
  for (std::size_t i = rule_report > 2 ? rule_report - 2 : 0; i < std::min(o.client_reports.size(), first_loss_report + 8);
       ++i) {
    const Report& r = o.client_reports[i];
    table += fmt::format("[lab]   report {:3} at rule{:+8.1f} ms: sent {:6} rcvd {:6} lost {}{}\n", i,
                         millis_between(rule_from, r.timestamp), r.counts.at("pkts_sent"), r.counts.at("pkts_rcvd"),
                         r.counts.at("pkts_lost"), i == rule_report ? "   <- the rule came in" : "");
  }
  std::cout << fmt::format(
                   "[lab] rule added mid-run (took {:.1f} ms): first loss in report {}, {} reports after the rule's, "
                   "{:.1f} ms after the rule\n",
                   millis_between(rule_from, rule_to), first_loss_report, first_loss_report - rule_report,
                   millis_between(rule_from, o.client_reports[first_loss_report].timestamp))
            << table;

  EXPECT_EQ(losses_reported_before(o, rule_from + kSecond), 0U);
  EXPECT_GE(o.client_reports[first_loss_report].timestamp, rule_from + kSecond);
  // Every tracer the rule dropped was counted lost; none before it came.
  EXPECT_GE(o.client.at("pkts_lost"), o.firewall.at("rule"));
  EXPECT_LE(o.client.at("pkts_lost"), o.firewall.at("rule") + o.firewall.at("cut"));
  EXPECT_GE(o.firewall.at("rule"), 2U);
}

}  // namespace
}  // namespace quarnet::testing
