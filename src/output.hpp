#pragma once
// Report lines: one summary record in, one line on standard output.
//
// The aggregator of each role builds a summary per interval (increments, with
// a timestamp) and one at Ctrl+C (totals, no timestamp) and hands it to
// print_summary, which picks the text or JSON form by output mode. Only that
// one task prints, so lines never interleave. Each line goes out in a single
// stdio write; standard output is line-buffered, so nothing here flushes.
//
// The format_* functions build the exact line (line feed included) without
// writing it.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "args.hpp"

namespace quarnet {

using SummaryTime = std::chrono::sys_time<std::chrono::nanoseconds>;

struct WalkerSummary {
  std::optional<SummaryTime> timestamp;  // absent in the Ctrl+C totals
  std::optional<std::string> tag;        // absent when no --tag was given
  std::uint64_t pkts_sent = 0;
  std::uint64_t pkts_rcvd = 0;
  std::uint64_t pkts_lost = 0;

  bool operator==(const WalkerSummary&) const = default;
};

struct BouncerSummary {
  std::optional<SummaryTime> timestamp;
  std::optional<std::string> tag;
  std::uint64_t pkts_rcvd = 0;
  std::uint64_t pkts_sent = 0;
  std::uint64_t invalid_key = 0;
  std::uint64_t decode_error = 0;
  std::uint64_t recv_error = 0;
  std::uint64_t send_error = 0;
  std::uint64_t icmp_port_unreachable = 0;
  std::uint64_t icmp_host_unreachable = 0;
  std::uint64_t icmp_network_unreachable = 0;

  bool operator==(const BouncerSummary&) const = default;
};

// Standard: text; Verbose: text with every counter and the tag label; JSON.
void print_summary(const WalkerSummary& summary, OutputMode mode);
void print_summary(const BouncerSummary& summary, OutputMode mode);
void print_text(const WalkerSummary& summary, bool verbose);
void print_text(const BouncerSummary& summary, bool verbose);
void print_json(const WalkerSummary& summary);
void print_json(const BouncerSummary& summary);

// The line print_summary writes.
std::string format_summary(const WalkerSummary& summary, OutputMode mode);
std::string format_summary(const BouncerSummary& summary, OutputMode mode);
// Text line; its time is the summary's timestamp, or now when it has none,
// shown in local time.
std::string format_text(const WalkerSummary& summary, bool verbose);
std::string format_text(const BouncerSummary& summary, bool verbose);
// Compact JSON object, keys in field order, absent optionals left out.
std::string format_json(const WalkerSummary& summary);
std::string format_json(const BouncerSummary& summary);

// "14:03:28.124": local time, milliseconds truncated.
std::string format_local_time(SummaryTime time);
// "2026-03-14T13:03:28.124056700Z": UTC, with 0, 3, 6 or 9 fraction digits,
// the fewest that show the nanoseconds exactly.
std::string format_rfc3339(SummaryTime time);

}  // namespace quarnet
