// The server role from the outside: the built binary with a small UDP client
// of the test's own. Answers and their bytes, every kind of datagram a network
// can send a bouncer, the counts in the report lines, the log events, the
// listen forms, bind failures, empty ranges, ICMP reports, failed sends (in a
// network namespace of its own, as root), Ctrl+C and a server of 10,000 ports.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/isolation.hpp"
#include "support/process.hpp"
#include "support/udp_peer.hpp"
#include "support/wire.hpp"

namespace quarnet::testing {
namespace {

using Lines = std::vector<std::string>;

// Top bit set, so a key that differs only there must still be refused.
constexpr std::uint64_t kKey = 12345678901234567890ULL;
constexpr std::uint64_t kWrongKey = kKey ^ (1ULL << 63);
constexpr std::uint64_t kPayload = 0x0123456789ABCDEFULL;

Bytes tracer(std::uint64_t seq, std::uint64_t key = kKey, std::uint64_t payload = kPayload,
             std::uint16_t first_port = 0, std::uint16_t last_port = 0) {
  return wire_tracer(seq, key, payload, first_port, last_port);
}

// A valid tracer cut or padded to `size` bytes.
Bytes resized_tracer(std::uint64_t seq, std::size_t size) {
  Bytes bytes = tracer(seq);
  bytes.resize(size, 0x5A);
  return bytes;
}

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Sends a valid tracer and checks its answer: from the port it went to, and
// the bytes the bouncer owes.
void expect_answered(const UdpPeer& client, const Address& to, const Bytes& sent, std::uint16_t first_port,
                     std::uint16_t last_port) {
  client.send(to, sent);
  const auto answer = client.receive();
  ASSERT_TRUE(answer) << "no answer from " << to.text();
  EXPECT_EQ(answer->from.text(), to.text());
  EXPECT_EQ(answer->data, answer_to(sent, first_port, last_port));
}

// ---- The server process -----------------------------------------------------

std::vector<std::string> server_args(std::uint16_t base, std::uint16_t sessions, std::vector<std::string> more) {
  std::vector<std::string> args = {"-s", "-k", std::to_string(kKey), "-p", std::to_string(base),
                                   "-n", std::to_string(sessions)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

Env debug_env() { return Env().set("RUST_LOG", "debug").set("NO_COLOR", "1"); }

// ---- Report lines -----------------------------------------------------------

using Counts = std::map<std::string, std::uint64_t>;

const std::vector<std::string> kCounterNames = {
    "pkts_rcvd",  "pkts_sent",  "invalid_key",           "decode_error",          "recv_error",
    "send_error", "icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable"};

Counts counts(std::initializer_list<std::pair<const std::string, std::uint64_t>> nonzero) {
  Counts c;
  for (const auto& name : kCounterNames) c[name] = 0;
  for (const auto& [name, value] : nonzero) c.at(name) = value;
  return c;
}

// Sums the increments of the complete report lines in `out`, JSON or text
// (a text line leaves out counters that are 0).
Counts sum_reports(const std::string& out, std::size_t* reports = nullptr) {
  static const std::regex text_report(R"(^\d\d:\d\d:\d\d\.\d{3} pkts_rcvd: )");
  static const std::regex pair(R"((\w+): (\d+))");
  Counts sums = counts({});
  std::size_t n = 0;
  const std::string complete = out.substr(0, out.rfind('\n') == std::string::npos ? 0 : out.rfind('\n') + 1);
  for (const std::string& line : lines(complete)) {
    if (line.starts_with('{')) {
      const auto object = nlohmann::json::parse(line);
      for (const auto& name : kCounterNames) sums[name] += object.at(name).get<std::uint64_t>();
      ++n;
    } else if (std::regex_search(line, text_report)) {
      for (auto it = std::sregex_iterator(line.begin(), line.end(), pair); it != std::sregex_iterator(); ++it) {
        sums.at((*it)[1].str()) += std::stoull((*it)[2].str());
      }
      ++n;
    }
  }
  if (reports != nullptr) *reports = n;
  return sums;
}

// Waits until the reports add up to `expected` in every counter, then for two
// more reports, so that a count that comes late or twice shows; returns the
// sums.
Counts settled_counts(Process& server, const Counts& expected) {
  server.wait_for(
      [&](const std::string& out) {
        const Counts sums = sum_reports(out);
        return std::all_of(kCounterNames.begin(), kCounterNames.end(),
                           [&](const std::string& name) { return sums.at(name) >= expected.at(name); });
      },
      true);
  std::size_t reports = 0;
  sum_reports(server.out(), &reports);
  server.wait_for(
      [&](const std::string& out) {
        std::size_t now = 0;
        sum_reports(out, &now);
        return now >= reports + 2;
      },
      true);
  return sum_reports(server.out());
}

// ---- Log events -------------------------------------------------------------

// The text events of target quarnet::bouncer, without timestamps.
Lines bouncer_events(const std::string& err) {
  Lines out;
  for (const std::string& line : lines(err)) {
    std::string event = strip_log_timestamp(line);
    if (event.find(" quarnet::bouncer: ") != std::string::npos) out.push_back(event);
  }
  return out;
}

bool has_line(const std::string& text, const std::regex& pattern) {
  const Lines all = lines(text);
  return std::any_of(all.begin(), all.end(), [&](const std::string& l) {
    return std::regex_match(strip_log_timestamp(l), pattern);
  });
}

std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// The id of each bouncer from its start event, by listen text.
std::map<std::string, std::uint64_t> bouncer_ids(const Lines& events) {
  static const std::regex start(R"re(^DEBUG quarnet::bouncer: Starting bouncer id (\d+) listen_addr="([^"]*)"$)re");
  std::map<std::string, std::uint64_t> ids;
  for (const std::string& event : events) {
    std::smatch m;
    if (std::regex_match(event, m, start)) ids[m[2].str()] = std::stoull(m[1].str());
  }
  return ids;
}

// =============================================================================

TEST(ServerAnswers, ValidTracersOnlyAndEveryDatagramCountedOnce) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  const std::uint16_t base = free_port_range(3);
  auto server = Process::quarnet(server_args(base, 3, {"-m", "json", "-i", "100", "127.0.0.1"}));
  QUARNET_ASSERT_LISTENING(*server, base, 3);
  const std::uint16_t last = base + 2;
  UdpPeer client;

  // A tracer, a probe and a tracer that carries ports of its own all get the
  // server's range, from the port they went to.
  expect_answered(client, address("127.0.0.1", base + 1), tracer(7), base, last);
  expect_answered(client, address("127.0.0.1", base), tracer(0), base, last);
  expect_answered(client, address("127.0.0.1", last), tracer(8, kKey, ~kPayload, 0xBEEF, 0x0102), base, last);

  // None of these is answered: the first answer is the valid tracer's.
  const Address to = address("127.0.0.1", base);
  for (const Bytes& invalid : {Bytes{}, resized_tracer(9, 27), resized_tracer(10, 29),
                               resized_tracer(11, 65507), tracer(12, kWrongKey)}) {
    client.send(to, invalid);
  }
  expect_answered(client, to, tracer(13), base, last);

  const Counts expected = counts(
      {{"pkts_rcvd", 7}, {"pkts_sent", 4}, {"invalid_key", 1}, {"decode_error", 2}, {"recv_error", 2}});
  EXPECT_EQ(settled_counts(*server, expected), expected) << server->out();
}

TEST(ServerAnswers, FloodOfMixedDatagramsOnSeveralPorts) {
  constexpr int kRounds = 200;
  constexpr std::uint16_t kPorts = 3;
  QUARNET_SKIP_UNLESS_ISOLATED();
  const std::uint16_t base = free_port_range(kPorts);
  auto server = Process::quarnet(server_args(base, kPorts, {"-m", "json", "-i", "100", "127.0.0.1"}),
                                 Env().set("RUST_LOG", "off"));
  QUARNET_ASSERT_LISTENING(*server, base, kPorts);
  UdpPeer client;

  std::uint64_t seq = 1000;
  for (int round = 0; round < kRounds; ++round) {
    std::map<std::uint16_t, Bytes> expected;
    for (std::uint16_t i = 0; i < kPorts; ++i) {
      const Address to = address("127.0.0.1", base + i);
      for (const Bytes& invalid : {Bytes{}, resized_tracer(seq, 27), resized_tracer(seq, 29),
                                   resized_tracer(seq, 65507), tracer(seq, kWrongKey)}) {
        client.send(to, invalid);
      }
      ++seq;
      const Bytes valid = tracer(seq, kKey, kPayload + seq);
      client.send(to, valid);
      expected[to.port()] = answer_to(valid, base, base + kPorts - 1);
    }
    // Each port's only answer is to its valid tracer.
    for (std::uint16_t i = 0; i < kPorts; ++i) {
      const auto answer = client.receive();
      ASSERT_TRUE(answer) << "round " << round;
      ASSERT_EQ(expected.count(answer->from.port()), 1U) << "round " << round << " from " << answer->from.text();
      EXPECT_EQ(answer->data, expected[answer->from.port()]) << "round " << round;
      expected.erase(answer->from.port());
    }
  }

  const std::uint64_t per_kind = kRounds * kPorts;
  const Counts expected = counts({{"pkts_rcvd", 4 * per_kind},
                                  {"pkts_sent", per_kind},
                                  {"invalid_key", per_kind},
                                  {"decode_error", 2 * per_kind},
                                  {"recv_error", 2 * per_kind}});
  EXPECT_EQ(settled_counts(*server, expected), expected);
}

// The port is the point here, so it cannot be one that happens to be free.
TEST(ServerAnswers, OnePortAtTheTopOfThePortSpace) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  constexpr std::uint16_t kTop = 65534;
  auto server = Process::quarnet(server_args(kTop, 1, {"-m", "json", "-i", "100"}));
  QUARNET_ASSERT_LISTENING(*server, kTop, 1);
  UdpPeer client;
  expect_answered(client, address("127.0.0.1", kTop), tracer(1), kTop, kTop);
}

// Standard mode with a tag: the exact events of the bouncers at RUST_LOG=debug
// and the Ctrl+C summary.
TEST(ServerEvents, DatagramEventsAndCtrlCSummary) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  const std::uint16_t base = free_port_range(3);
  auto server = Process::quarnet(server_args(base, 3, {"-i", "100", "-t", "lab-a", "127.0.0.1"}), debug_env());
  QUARNET_ASSERT_LISTENING(*server, base, 3);
  UdpPeer client;
  const Address to = address("127.0.0.1", base);

  expect_answered(client, address("127.0.0.1", base + 2), tracer(1), base, base + 2);
  for (const Bytes& invalid : {Bytes{}, resized_tracer(2, 27), resized_tracer(3, 29), resized_tracer(4, 65507),
                               tracer(5, kWrongKey)}) {
    client.send(to, invalid);
  }
  expect_answered(client, to, tracer(6), base, base + 2);

  const Counts expected = counts(
      {{"pkts_rcvd", 5}, {"pkts_sent", 2}, {"invalid_key", 1}, {"decode_error", 2}, {"recv_error", 2}});
  EXPECT_EQ(settled_counts(*server, expected), expected);

  server->signal(SIGINT);
  const Exit exit = server->wait();
  EXPECT_TRUE(exit.exited(0)) << "code " << exit.code << " signal " << exit.signal;

  const Lines out = lines(exit.out);
  ASSERT_GE(out.size(), 2U) << exit.out;
  EXPECT_EQ(out[out.size() - 2], "Server summary:");
  EXPECT_TRUE(std::regex_match(
      out.back(), std::regex(R"(\d\d:\d\d:\d\d\.\d{3} pkts_rcvd: 5 pkts_sent: 2 invalid_key: 1 decode_error: 2 )"
                             R"(\( recv_error: 2 \) tag: lab-a)")))
      << out.back();
  EXPECT_EQ(exit.out.find("Done"), std::string::npos) << exit.out;
  EXPECT_TRUE(has_line(exit.err, std::regex(" INFO quarnet::bouncer_aggregator: CTRL\\+C, exiting"))) << exit.err;

  const Lines events = bouncer_events(exit.err);
  ASSERT_EQ(events.size(), 10U) << exit.err;
  EXPECT_EQ(events[0], " INFO quarnet::bouncer: Starting server listen_addr=\"127.0.0.1\" base_port=" +
                           std::to_string(base) + " num_sessions=3 output_mode=standard tag=\"lab-a\"");
  EXPECT_EQ(events[1], "DEBUG quarnet::bouncer: key=" + std::to_string(kKey));

  // Three start events, in any order between the tasks, each with an id of
  // its own, ids rising in start order.
  const auto ids = bouncer_ids(events);
  ASSERT_EQ(ids.size(), 3U) << exit.err;
  const std::string first = "127.0.0.1:" + std::to_string(base);
  const std::string second = "127.0.0.1:" + std::to_string(base + 1);
  const std::string third = "127.0.0.1:" + std::to_string(base + 2);
  ASSERT_TRUE(ids.count(first) && ids.count(second) && ids.count(third)) << exit.err;
  EXPECT_LT(ids.at(first), ids.at(second));
  EXPECT_LT(ids.at(second), ids.at(third));

  const std::string id = std::to_string(ids.at(first));
  const std::string from = "127.0.0.1:" + std::to_string(client.port());
  const Lines datagram_events(events.begin() + 5, events.end());
  EXPECT_EQ(datagram_events,
            (Lines{
                "ERROR quarnet::bouncer: Bouncer id " + id + " deserialization failed on packet from " + from +
                    ", error: Invalid size",
                "ERROR quarnet::bouncer: Bouncer id " + id + " deserialization failed on packet from " + from +
                    ", error: Invalid size",
                "ERROR quarnet::bouncer: Bouncer id " + id + " error on recv_from(): Message too long (os error 90)",
                "ERROR quarnet::bouncer: Bouncer id " + id + " error on recv_from(): Message too long (os error 90)",
                "DEBUG quarnet::bouncer: Bouncer id " + id + " invalid key " + std::to_string(kWrongKey) +
                    " expected key " + std::to_string(kKey),
            }));
}

TEST(ServerEvents, StartEventWithoutATagHasNoTagField) {
  const std::uint16_t base = free_port_range(1);
  const Exit exit = run_quarnet(server_args(base, 0, {"-m", "verbose"}), debug_env());
  EXPECT_TRUE(exit.exited(0)) << exit.err;
  const Lines events = bouncer_events(exit.err);
  ASSERT_EQ(events.size(), 2U) << exit.err;
  EXPECT_EQ(events[0], " INFO quarnet::bouncer: Starting server listen_addr=\"0.0.0.0\" base_port=" +
                           std::to_string(base) + " num_sessions=0 output_mode=verbose");
}

TEST(ServerEvents, JsonEventsCarryTheFields) {
  const std::uint16_t base = free_port_range(1);
  const Exit exit = run_quarnet(server_args(base, 0, {"-m", "json", "-t", "", "::"}), debug_env());
  EXPECT_TRUE(exit.exited(0)) << exit.err;
  std::vector<nlohmann::ordered_json> events;
  for (const std::string& line : lines(exit.err)) {
    auto event = nlohmann::ordered_json::parse(line);
    if (event.at("target") == "quarnet::bouncer") {
      event.erase("timestamp");
      events.push_back(event);
    }
  }
  ASSERT_EQ(events.size(), 2U) << exit.err;
  EXPECT_EQ(events[0].dump(), R"({"level":"INFO","message":"Starting server","listen_addr":"::","base_port":)" +
                                  std::to_string(base) +
                                  R"(,"num_sessions":0,"output_mode":"json","tag":"","target":"quarnet::bouncer"})");
  EXPECT_EQ(events[1].dump(),
            R"({"level":"DEBUG","key":)" + std::to_string(kKey) + R"(,"target":"quarnet::bouncer"})");
}

// ---- Listen forms -----------------------------------------------------------

struct ListenForm {
  const char* name;
  const char* listen_addr;
  const char* send_to;
  std::optional<Localhost> hosts = std::nullopt;  // how localhost resolves meanwhile
};

void PrintTo(const ListenForm& form, std::ostream* os) { *os << form.listen_addr; }

class ServerListen : public ::testing::TestWithParam<ListenForm> {};

TEST_P(ServerListen, EachFormAnswersOnItsPorts) {
  const ListenForm form = GetParam();
  std::optional<LocalhostAs> hosts;
  if (form.hosts) {
    hosts.emplace(*form.hosts);
    if (!hosts->unavailable().empty()) GTEST_SKIP() << hosts->unavailable();
  }
  const std::string send_to = form.send_to;
  const std::uint16_t base = free_port_range(2);
  auto server = Process::quarnet(server_args(base, 2, {"-i", "100", form.listen_addr}), debug_env());
  QUARNET_ASSERT_LISTENING(*server, base, 2);

  const UdpPeer client(send_to.find(':') != std::string::npos ? "::1" : "127.0.0.1");
  expect_answered(client, address(send_to, base + 1), tracer(1), base, base + 1);
  expect_answered(client, address(send_to, base), tracer(2), base, base + 1);

  // The listen text is the address as typed, a colon and the port. The
  // events are on their way through the pipe while the bouncers answer: they
  // are waited for, not expected at once.
  for (std::uint16_t port : {base, static_cast<std::uint16_t>(base + 1)}) {
    const std::string text = std::string(form.listen_addr) + ":" + std::to_string(port);
    const std::regex start("DEBUG quarnet::bouncer: Starting bouncer id \\d+ listen_addr=\"" + regex_escape(text) + "\"");
    EXPECT_TRUE(server->wait_for([&](const std::string& err) { return has_line(err, start); }, false))
        << server->err();
  }
}

INSTANTIATE_TEST_SUITE_P(Forms, ServerListen,
                         ::testing::Values(ListenForm{"Ipv4Any", "0.0.0.0", "127.0.0.1"},
                                           ListenForm{"BareIpv6Any", "::", "::1"},
                                           ListenForm{"BracketedIpv6Any", "[::]", "::1"},
                                           ListenForm{"BareIpv6Loopback", "::1", "::1"},
                                           // A bouncer binds the first address of its host.
                                           ListenForm{"LocalhostIpv4Only", "localhost", "127.0.0.1", Localhost::Ipv4Only},
                                           ListenForm{"LocalhostIpv6First", "localhost", "::1", Localhost::Ipv6First},
                                           ListenForm{"Ipv4Loopback", "127.0.0.1", "127.0.0.1"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Bind failures ------------------------------------------------------------

TEST(ServerBind, PortInUseEndsTheProcessWithExitCodeOne) {
  // The port the bind fails on is part of what is checked.
  QUARNET_SKIP_UNLESS_ISOLATED();
  const std::uint16_t base = free_port_range(3);
  const UdpPeer blocker("0.0.0.0", base + 1);

  // The exit does not depend on the event passing the filter.
  for (const char* rust_log : {"info", "off"}) {
    const Exit exit = run_quarnet(server_args(base, 3, {}), Env().set("RUST_LOG", rust_log).set("NO_COLOR", "1"));
    EXPECT_TRUE(exit.exited(1)) << rust_log << ": code " << exit.code << " signal " << exit.signal << "\n"
                                << exit.err;
    EXPECT_EQ(exit.out.find("Done"), std::string::npos) << exit.out;
    const std::regex failed("ERROR quarnet::bouncer: Bouncer id \\d+ failed to listen on 0\\.0\\.0\\.0:" +
                            std::to_string(base + 1) + ", error: Address already in use \\(os error 98\\)");
    EXPECT_EQ(has_line(exit.err, failed), std::string(rust_log) == "info") << rust_log << "\n" << exit.err;
  }
}

TEST(ServerBind, UnresolvableHostEndsTheProcessWithExitCodeOne) {
  const std::uint16_t base = free_port_range(1);
  const Exit exit = run_quarnet(server_args(base, 1, {"nosuchhost.invalid"}), Env().set("NO_COLOR", "1"));
  EXPECT_TRUE(exit.exited(1)) << "code " << exit.code << " signal " << exit.signal << "\n" << exit.err;
  EXPECT_TRUE(has_line(exit.err, std::regex("ERROR quarnet::bouncer: Bouncer id \\d+ failed to listen on "
                                            "nosuchhost\\.invalid:" +
                                            std::to_string(base) + ", error: .+")))
      << exit.err;
}

// ---- Empty ranges -------------------------------------------------------------

TEST(ServerRange, NoBouncerWhenTheRangeIsEmptyOrReaches65536) {
  const std::uint16_t free_base = free_port_range(1);
  const struct {
    std::uint16_t base;
    std::uint16_t sessions;
  } cases[] = {{free_base, 0}, {65535, 1}, {60000, 10000}, {1, 65535}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.base) + " + " + std::to_string(c.sessions));
    const Exit exit = run_quarnet(server_args(c.base, c.sessions, {"-i", "100"}), debug_env());
    EXPECT_TRUE(exit.exited(0)) << "code " << exit.code << "\n" << exit.err;
    EXPECT_TRUE(exit.out.ends_with("Done\n")) << exit.out;
    const Lines events = bouncer_events(exit.err);
    EXPECT_EQ(events, (Lines{" INFO quarnet::bouncer: Starting server listen_addr=\"0.0.0.0\" base_port=" +
                                 std::to_string(c.base) + " num_sessions=" + std::to_string(c.sessions) +
                                 " output_mode=standard",
                             "DEBUG quarnet::bouncer: key=" + std::to_string(kKey)}));
    EXPECT_TRUE(has_line(exit.err, std::regex(" INFO quarnet: A main task closed"))) << exit.err;
    EXPECT_FALSE(has_line(exit.err, std::regex(".*Actor handle received bouncer counters"))) << exit.err;
  }
}

// ---- ICMP reports and failed sends ---------------------------------------------

// The report comes within the ICMP rate limits of the network namespace.
TEST(ServerErrors, PortUnreachableReportIsCountedOnTheNextReceive) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  const std::uint16_t base = free_port_range(1);
  auto server = Process::quarnet(server_args(base, 1, {"-i", "100", "127.0.0.1"}), debug_env());
  QUARNET_ASSERT_LISTENING(*server, base, 1);
  const Address to = address("127.0.0.1", base);
  UdpPeer alive;
  expect_answered(alive, to, tracer(1), base, base);

  // The answer to this tracer finds its port closed.
  server->stop();
  {
    UdpPeer gone;
    gone.send(to, tracer(2));
  }
  server->resume();

  const std::regex report(
      "DEBUG quarnet::bouncer: Bouncer id \\d+ port unreachable on recv_from\\(\\): "
      "Connection refused \\(os error 111\\)");
  EXPECT_TRUE(server->wait_for([&](const std::string& err) { return has_line(err, report); }, false))
      << server->err();
  expect_answered(alive, to, tracer(3), base, base);

  const Counts expected = counts({{"pkts_rcvd", 3}, {"pkts_sent", 3}, {"icmp_port_unreachable", 1}});
  EXPECT_EQ(settled_counts(*server, expected), expected);
}

// A UDP datagram with a source of our choosing, as a raw IPv4 packet.
Bytes raw_udp(const std::string& source, std::uint16_t source_port, std::uint16_t port, const Bytes& payload) {
  Bytes packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
  iphdr ip{};
  ip.version = 4;
  ip.ihl = 5;
  ip.ttl = 64;
  ip.protocol = IPPROTO_UDP;
  inet_pton(AF_INET, source.c_str(), &ip.saddr);
  inet_pton(AF_INET, "127.0.0.1", &ip.daddr);  // length, id and checksum: the kernel's
  udphdr udp{};
  udp.source = htons(source_port);
  udp.dest = htons(port);
  udp.len = htons(static_cast<std::uint16_t>(sizeof(udphdr) + payload.size()));  // checksum 0: none
  std::memcpy(packet.data(), &ip, sizeof ip);
  std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
  std::copy(payload.begin(), payload.end(), packet.begin() + sizeof ip + sizeof udp);
  return packet;
}

// A server alone in a network namespace of its own with only loopback, an
// unreachable route for 10.2.0.0/16 and no other route, and a raw socket and a
// client inside it. `skip` says why there is none.
struct ServerWithoutRoutes {
  std::unique_ptr<Process> server;
  int raw = -1;
  std::unique_ptr<UdpPeer> client;
  std::string skip;
  std::string failure;

  ServerWithoutRoutes() = default;
  ServerWithoutRoutes(const ServerWithoutRoutes&) = delete;
  ServerWithoutRoutes& operator=(const ServerWithoutRoutes&) = delete;
  ~ServerWithoutRoutes() {
    if (raw >= 0) close(raw);
  }

  // Sends a valid tracer from a forged source to port `port` of loopback.
  void forge(const std::string& source, std::uint16_t source_port, std::uint16_t port, const Bytes& payload) const;
};

void start_without_routes(ServerWithoutRoutes& lab, std::uint16_t base) {
  if (geteuid() != 0) {
    lab.skip = "needs root for a network namespace and a raw socket";
    return;
  }
  const std::string unshare = "/usr/bin/unshare";
  if (access(unshare.c_str(), X_OK) != 0) {
    lab.skip = "needs " + unshare;
    return;
  }
  std::vector<std::string> argv = {
      unshare, "--net", "--", "/bin/sh", "-c",
      "ip link set lo up && ip route add unreachable 10.2.0.0/16 && exec \"$0\" \"$@\"", quarnet_binary()};
  for (const std::string& arg : server_args(base, 1, {"-m", "json", "-i", "100"})) argv.push_back(arg);
  lab.server = Process::start(argv, Env().set("RUST_LOG", "debug"));
  if (!lab.server->wait_for_lines("Starting server", 1, false)) {
    const Exit exit = lab.server->wait();
    if (exit.err.find("quarnet") == std::string::npos) {
      lab.skip = "cannot give the server a network namespace of its own: " + exit.err;
    } else {
      lab.failure = exit.err;
    }
    return;
  }

  // Sockets belong to the namespace of the thread that opens them.
  std::thread inside([&] {
    const int ns = open(("/proc/" + std::to_string(lab.server->pid()) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    if (ns < 0 || setns(ns, CLONE_NEWNET) != 0) {
      lab.failure = os_error("setns");
    } else {
      lab.raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
      if (lab.raw < 0) lab.failure = os_error("raw socket");
      try {
        lab.client = std::make_unique<UdpPeer>();
      } catch (const std::exception& e) {
        lab.failure = e.what();
      }
    }
    if (ns >= 0) close(ns);
  });
  inside.join();
}

void ServerWithoutRoutes::forge(const std::string& source, std::uint16_t source_port, std::uint16_t port,
                                const Bytes& payload) const {
  const sockaddr_in loopback{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  const Bytes packet = raw_udp(source, source_port, port, payload);
  if (sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&loopback), sizeof loopback) !=
      static_cast<ssize_t>(packet.size())) {
    throw std::runtime_error(os_error("raw sendto"));
  }
}

// The bouncer's events in the JSON log after its start event, as "LEVEL
// message", and its id.
std::pair<std::string, Lines> json_bouncer_events(const std::string& err) {
  std::vector<std::string> events;
  for (const std::string& line : lines(err)) {
    const auto event = nlohmann::json::parse(line);
    if (event.at("target") == "quarnet::bouncer" && event.contains("message")) {
      events.push_back(event.at("level").get<std::string>() + " " + event.at("message").get<std::string>());
    }
  }
  const auto id_of = std::find_if(events.begin(), events.end(),
                                  [](const std::string& e) { return e.starts_with("DEBUG Starting bouncer id "); });
  if (id_of == events.end()) return {};
  return {id_of->substr(std::string("DEBUG Starting bouncer id ").size()), Lines(id_of + 1, events.end())};
}

// In a network namespace with only loopback, an unreachable route for
// 10.2.0.0/16 and no other route, answers to forged sources fail to send:
// network unreachable, host unreachable, and port 0 (invalid argument).
TEST(ServerErrors, FailedSendsCountInTheirClassAndInPktsSent) {
  const std::uint16_t base = free_port_range(1);
  ServerWithoutRoutes lab;
  start_without_routes(lab, base);
  if (!lab.skip.empty()) GTEST_SKIP() << lab.skip;
  ASSERT_EQ(lab.failure, "");
  auto& server = lab.server;
  QUARNET_ASSERT_LISTENING(*server, base, 1);
  const int raw = lab.raw;
  auto& client = lab.client;

  const sockaddr_in loopback{AF_INET, 0, {htonl(INADDR_LOOPBACK)}, {}};
  for (const auto& [source, port] : {std::pair{"10.1.2.3", 5000}, std::pair{"10.2.3.4", 5000},
                                     std::pair{"127.0.0.1", 0}}) {
    const Bytes packet = raw_udp(source, static_cast<std::uint16_t>(port), base, tracer(1));
    ASSERT_EQ(sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<const sockaddr*>(&loopback),
                     sizeof loopback),
              static_cast<ssize_t>(packet.size()))
        << std::strerror(errno);
  }
  // Still serving.
  expect_answered(*client, address("127.0.0.1", base), tracer(2), base, base);

  const Counts expected = counts({{"pkts_rcvd", 4},
                                  {"pkts_sent", 4},
                                  {"send_error", 1},
                                  {"icmp_host_unreachable", 1},
                                  {"icmp_network_unreachable", 1}});
  EXPECT_EQ(settled_counts(*server, expected), expected);

  std::vector<std::string> events;
  for (const std::string& line : lines(server->err())) {
    const auto event = nlohmann::json::parse(line);
    if (event.at("target") == "quarnet::bouncer" && event.contains("message")) {
      events.push_back(event.at("level").get<std::string>() + " " + event.at("message").get<std::string>());
    }
  }
  const auto id_of = std::find_if(events.begin(), events.end(),
                                  [](const std::string& e) { return e.starts_with("DEBUG Starting bouncer id "); });
  ASSERT_NE(id_of, events.end());
  const std::string id = id_of->substr(std::string("DEBUG Starting bouncer id ").size());
  EXPECT_EQ(Lines(id_of + 1, events.end()),
            (Lines{"DEBUG Bouncer id " + id + " network unreachable on send_to(): Network is unreachable (os error 101)",
                   "DEBUG Bouncer id " + id + " host unreachable on send_to(): No route to host (os error 113)",
                   "ERROR Bouncer id " + id + " error on send_to(): Invalid argument (os error 22)"}));
}

// The same failures in the middle of one batch: while the server is stopped,
// valid tracers of the client and forged ones whose answers cannot leave queue
// at the port. Every answer around a failed one still leaves, in receive
// order, and every attempt counts once.
TEST(ServerErrors, FailedSendsInTheMiddleOfABatchLeaveTheOtherAnswersInOrder) {
  const std::uint16_t base = free_port_range(1);
  ServerWithoutRoutes lab;
  start_without_routes(lab, base);
  if (!lab.skip.empty()) GTEST_SKIP() << lab.skip;
  ASSERT_EQ(lab.failure, "");
  QUARNET_ASSERT_LISTENING(*lab.server, base, 1);
  const Address to = address("127.0.0.1", base);
  expect_answered(*lab.client, to, tracer(1), base, base);

  lab.server->stop();
  const struct {
    const char* source;  // forged, or nullptr: the client's own
    std::uint16_t port;
  } queued[] = {{nullptr, 0}, {"10.1.2.3", 5000}, {nullptr, 0}, {"127.0.0.1", 0},
                {nullptr, 0}, {"10.2.3.4", 5000}, {nullptr, 0}};
  std::vector<Bytes> valid;
  std::uint64_t seq = 100;
  for (const auto& datagram : queued) {
    const Bytes sent = tracer(seq++);
    if (datagram.source == nullptr) {
      lab.client->send(to, sent);
      valid.push_back(sent);
    } else {
      lab.forge(datagram.source, datagram.port, base, sent);
    }
  }
  lab.server->resume();

  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto answer = lab.client->receive();
    ASSERT_TRUE(answer) << "answer " << i;
    EXPECT_EQ(answer->data, answer_to(valid[i], base, base)) << "answer " << i;
  }

  const Counts expected = counts({{"pkts_rcvd", 8},
                                  {"pkts_sent", 8},
                                  {"send_error", 1},
                                  {"icmp_host_unreachable", 1},
                                  {"icmp_network_unreachable", 1}});
  EXPECT_EQ(settled_counts(*lab.server, expected), expected);

  // Every event is in once the process has ended.
  lab.server->signal(SIGINT);
  const Exit exit = lab.server->wait();
  EXPECT_TRUE(exit.exited(0)) << "code " << exit.code << " signal " << exit.signal;
  const auto [id, events] = json_bouncer_events(exit.err);
  ASSERT_NE(id, "") << exit.err;
  EXPECT_EQ(events,
            (Lines{"DEBUG Bouncer id " + id + " network unreachable on send_to(): Network is unreachable (os error 101)",
                   "ERROR Bouncer id " + id + " error on send_to(): Invalid argument (os error 22)",
                   "DEBUG Bouncer id " + id + " host unreachable on send_to(): No route to host (os error 113)"}));
}

// What a busy bouncer meets at once: more datagrams of every kind than one
// batch takes, queued while the server is stopped, among them answers that
// draw ICMP reports (their client is gone). Every datagram and report counts
// exactly once, the valid tracers are answered in the order they came, and
// the events are those of one datagram at a time, in that order.
TEST(ServerBatches, AQueuedBurstOfEveryKindIsCountedExactlyAndAnsweredInOrder) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  constexpr int kRounds = 5;
  const std::uint16_t base = free_port_range(1);
  auto server = Process::quarnet(server_args(base, 1, {"-i", "100", "127.0.0.1"}), debug_env());
  QUARNET_ASSERT_LISTENING(*server, base, 1);
  const Address to = address("127.0.0.1", base);
  UdpPeer client;
  expect_answered(client, to, tracer(1), base, base);

  server->stop();
  std::vector<Bytes> valid;
  std::uint64_t seq = 1000;
  {
    UdpPeer gone;
    for (int round = 0; round < kRounds; ++round) {
      const Bytes first = tracer(seq, kKey, kPayload + seq);
      ++seq;
      client.send(to, first);
      valid.push_back(first);
      for (const Bytes& invalid : {resized_tracer(seq++, 27), Bytes{}, resized_tracer(seq++, 29),
                                   tracer(seq++, kWrongKey), resized_tracer(seq++, 65507)}) {
        client.send(to, invalid);
      }
      // Two answers in the burst find their port closed.
      if (round == 1 || round == 3) gone.send(to, tracer(seq++));
      const Bytes second = tracer(seq++, kKey, ~kPayload);
      client.send(to, second);
      valid.push_back(second);
    }
  }
  server->resume();

  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto answer = client.receive();
    ASSERT_TRUE(answer) << "answer " << i;
    EXPECT_EQ(answer->from.text(), to.text());
    EXPECT_EQ(answer->data, answer_to(valid[i], base, base)) << "answer " << i;
  }

  const std::uint64_t rounds = kRounds;
  const Counts expected = counts({{"pkts_rcvd", 1 + 5 * rounds + 2},
                                  {"pkts_sent", 1 + 2 * rounds + 2},
                                  {"invalid_key", rounds},
                                  {"decode_error", 2 * rounds},
                                  {"recv_error", 2 * rounds},
                                  {"icmp_port_unreachable", 2}});
  EXPECT_EQ(settled_counts(*server, expected), expected);

  // Every event is in once the process has ended. The reports come when the
  // kernel has them: they are counted above and left out of the order here.
  server->signal(SIGINT);
  const Exit exit = server->wait();
  EXPECT_TRUE(exit.exited(0)) << "code " << exit.code << " signal " << exit.signal;
  const Lines events = bouncer_events(exit.err);
  const auto ids = bouncer_ids(events);
  ASSERT_EQ(ids.size(), 1U) << exit.err;
  const std::string id = std::to_string(ids.begin()->second);
  const std::string from = "127.0.0.1:" + std::to_string(client.port());
  const std::string report = "DEBUG quarnet::bouncer: Bouncer id " + id +
                             " port unreachable on recv_from(): Connection refused (os error 111)";
  Lines datagram_events;
  std::size_t reports = 0;
  for (const std::string& event : events) {
    if (event == report) {
      ++reports;
    } else if (event.find("Bouncer id " + id + " ") != std::string::npos) {
      datagram_events.push_back(event);
    }
  }
  EXPECT_EQ(reports, 2U) << exit.err;
  Lines expected_events;
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < 2; ++i) {
      expected_events.push_back("ERROR quarnet::bouncer: Bouncer id " + id + " deserialization failed on packet from " +
                                from + ", error: Invalid size");
    }
    expected_events.push_back("ERROR quarnet::bouncer: Bouncer id " + id +
                              " error on recv_from(): Message too long (os error 90)");
    expected_events.push_back("DEBUG quarnet::bouncer: Bouncer id " + id + " invalid key " +
                              std::to_string(kWrongKey) + " expected key " + std::to_string(kKey));
    expected_events.push_back("ERROR quarnet::bouncer: Bouncer id " + id +
                              " error on recv_from(): Message too long (os error 90)");
  }
  EXPECT_EQ(datagram_events, expected_events);
}

// ---- Many ports -------------------------------------------------------------------

// 10,000 free ports in a row are rare on a busy machine.
TEST(ServerScale, TenThousandPortsAnswerAndStopOnCtrlC) {
  QUARNET_SKIP_UNLESS_ISOLATED();
  constexpr std::uint16_t kPorts = 10000;
  const std::uint16_t base = free_port_range(kPorts);
  const std::uint16_t last = base + kPorts - 1;
  auto server = Process::quarnet(server_args(base, kPorts, {"-i", "200"}));
  QUARNET_ASSERT_LISTENING(*server, base, kPorts);

  UdpPeer client;
  expect_answered(client, address("127.0.0.1", last), tracer(1), base, last);
  expect_answered(client, address("127.0.0.1", base), tracer(2), base, last);
  const Counts expected = counts({{"pkts_rcvd", 2}, {"pkts_sent", 2}});
  EXPECT_EQ(settled_counts(*server, expected), expected);

  server->signal(SIGINT);
  const Exit exit = server->wait(60s);
  EXPECT_TRUE(exit.exited(0)) << "code " << exit.code << " signal " << exit.signal << "\n" << exit.err;
  const Lines out = lines(exit.out);
  ASSERT_GE(out.size(), 2U);
  EXPECT_EQ(out[out.size() - 2], "Server summary:");
  EXPECT_TRUE(std::regex_match(out.back(), std::regex(R"(\d\d:\d\d:\d\d\.\d{3} pkts_rcvd: 2 pkts_sent: 2)")))
      << out.back();
  EXPECT_EQ(exit.err.find("ERROR"), std::string::npos) << exit.err;
}

}  // namespace
}  // namespace quarnet::testing
