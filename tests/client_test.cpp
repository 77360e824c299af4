/*
 * Checks two helpers from client.hpp against tables of cases. format_duration prints a nanosecond
 * count with two decimals, rounding halves up, and picks its unit from the unrounded value, so
 * 999'995 ns stays in µs as 1000.00. build_targets turns an address and an inclusive port range
 * into UDP endpoints. ports_of reduces those endpoints to their ports so a whole list can be
 * compared at once.
 */
#include "client.hpp"

#include <netinet/in.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <asio/ip/address.hpp>
#include <gtest/gtest.h>

namespace quarnet {
namespace {

TEST(FormatDuration, Table) {
  struct Case {
    std::uint64_t ns;
    const char* text;
  };
  const Case cases[] = {
      {0, "0ns"},
      {999, "999ns"},
      {1000, "1.00\u00b5s"},
      {1005, "1.01\u00b5s"},  // a half goes up
      {1234, "1.23\u00b5s"},
      {1235, "1.24\u00b5s"},
      {10'050, "10.05\u00b5s"},  // hundredths keep their leading zero
      {999'994, "999.99\u00b5s"},
      {999'995, "1000.00\u00b5s"},  // rounds up past the boundary, unit kept
      {1'000'000, "1.00ms"},
      {12'345'678, "12.35ms"},
      {999'999'999, "1000.00ms"},
      {1'000'000'000, "1.00s"},
      {59'999'999'999, "60.00s"},
      {3'600'000'000'000, "3600.00s"},  // no minutes
      {18'446'744'073'709'551'615ULL, "18446744073.71s"},
  };
  // Streaming c.ns names the failing input in the message.
  for (const auto& c : cases) EXPECT_EQ(format_duration(c.ns), c.text) << c.ns;
}

TEST(FormatDuration, MicroSignIsU00B5NotGreekMu) {
  const std::string text = format_duration(1000);
  // "1.00" takes four bytes, U+00B5 takes two in UTF-8 (C2 B5) and "s" takes one, which makes 7.
  ASSERT_EQ(text.size(), 7u);
  EXPECT_EQ(static_cast<unsigned char>(text[4]), 0xC2);
  EXPECT_EQ(static_cast<unsigned char>(text[5]), 0xB5);
}

std::vector<std::uint16_t> ports_of(const std::vector<asio::ip::udp::endpoint>& targets) {
  std::vector<std::uint16_t> ports;
  for (const auto& t : targets) ports.push_back(t.port());
  return ports;
}

TEST(BuildTargets, PortRanges) {
  struct Case {
    std::uint16_t first;
    std::uint16_t last;
    std::vector<std::uint16_t> ports;
  };
  // A last port below the first gives nothing rather than wrapping round, and a last port of 65535
  // shows the loop ends there without overflowing the 16-bit port.
  const Case cases[] = {
      {6000, 6003, {6000, 6001, 6002, 6003}},
      {6000, 6000, {6000}},                                          // one address
      {65530, 65535, {65530, 65531, 65532, 65533, 65534, 65535}},  // ends at 65535, no wrap
      {65535, 65535, {65535}},
      {0, 2, {0, 1, 2}},
      {6001, 6000, {}},  // last below first: empty
      {65535, 0, {}},
  };
  const auto ip = asio::ip::make_address("192.0.2.7");
  for (const auto& c : cases) {
    const auto targets = build_targets(ip, c.first, c.last);
    EXPECT_EQ(ports_of(targets), c.ports) << c.first << ".." << c.last;
    for (const auto& t : targets) EXPECT_EQ(t.address(), ip);
  }
}

TEST(BuildTargets, FullRangeHoldsEveryPortOnce) {
  const auto targets = build_targets(asio::ip::make_address("10.0.0.1"), 0, 65535);
  ASSERT_EQ(targets.size(), 65536u);
  // Matching index to port proves the ports ascend from 0 with none missing or repeated.
  for (std::size_t i = 0; i < targets.size(); ++i) ASSERT_EQ(targets[i].port(), i);
}

TEST(BuildTargets, Ipv6EntriesCarryNoFlowInformationAndNoScope) {
  const struct {
    const char* address;
    const char* plain;
  } cases[] = {{"2001:db8::1", "2001:db8::1"}, {"::1", "::1"}, {"fe80::1%1", "fe80::1"}};
  for (const auto& c : cases) {
    const auto targets = build_targets(asio::ip::make_address(c.address), 7000, 7001);
    ASSERT_EQ(targets.size(), 2u) << c.address;
    for (const auto& t : targets) {
      EXPECT_EQ(t.address(), asio::ip::make_address(c.plain)) << c.address;
      sockaddr_in6 raw;
      // The endpoint's size equals sockaddr_in6, so the memcpy stays within its bytes.
      ASSERT_EQ(t.size(), sizeof raw);
      std::memcpy(&raw, t.data(), sizeof raw);
      EXPECT_EQ(raw.sin6_family, AF_INET6);
      EXPECT_EQ(raw.sin6_flowinfo, 0u);
      EXPECT_EQ(raw.sin6_scope_id, 0u);
    }
    EXPECT_EQ(ports_of(targets), (std::vector<std::uint16_t>{7000, 7001}));
  }
}

}  // namespace
}  // namespace quarnet
