#pragma once
// The report lines of a run, read back: JSON lines with their timestamps and
// counters, sums of their increments, and the timestamps of text log lines.
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quarnet::testing {

using Clock = std::chrono::system_clock;
using Counts = std::map<std::string, std::uint64_t>;

inline const std::vector<std::string> kWalkerCounterNames = {"pkts_sent", "pkts_rcvd", "pkts_lost"};
inline const std::vector<std::string> kBouncerCounterNames = {
    "pkts_rcvd",  "pkts_sent",  "invalid_key",           "decode_error",          "recv_error",
    "send_error", "icmp_port_unreachable", "icmp_host_unreachable", "icmp_network_unreachable"};

struct Report {
  Clock::time_point timestamp;
  std::optional<std::string> tag;
  Counts counts;  // increments of this interval
};

// The JSON report lines among the complete lines of `out` (a last line without
// its line feed is still being written and is left out; other lines such as
// "WE HAVE NO COUNTERS" are skipped). A line that opens like JSON but is not
// a well-formed report with exactly `names` in that order throws.
std::vector<Report> json_reports(const std::string& out, const std::vector<std::string>& names);

// The sum of every counter over `reports`, each of `names` present (0 when no report).
Counts sum_counts(const std::vector<Report>& reports, const std::vector<std::string>& names);

// "2026-03-14T13:03:28.124056700Z" with 0, 3, 6 or 9 fraction digits.
Clock::time_point parse_rfc3339(const std::string& text);

// The timestamp that opens a text log line, if it has one.
std::optional<Clock::time_point> log_line_time(const std::string& line);

// One log event of a process's standard error, text or JSON format alike.
struct LogEvent {
  Clock::time_point time;
  // As the text format writes it without the timestamp:
  // "ERROR quarnet::walker: Walker 3 receive error: ...", " INFO quarnet: ...".
  std::string text;
};

// The log events among the complete lines of `err`; other lines (a panic
// report, a sanitizer's) are left out.
std::vector<LogEvent> log_events(const std::string& err);

// Milliseconds between two instants, signed, for messages.
double millis_between(Clock::time_point from, Clock::time_point to);

}  // namespace quarnet::testing
