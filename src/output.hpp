#pragma once
// Report lines: one summary record in, one line on standard output.
//
// The aggregator of each role builds a summary per interval (increments, with
// a timestamp) and one at Ctrl+C (totals, no timestamp) and hands it to
// print_summary, which picks the text or JSON form by output mode and writes
// the line to the ReportOutput the aggregator was handed. Only that one task
// prints, so lines never interleave. Each line goes out in a single write.
//
// The format_* functions build the exact line (line feed included) without
// writing it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "modes.hpp"
#include "clock.hpp"

namespace quarnet {

// Where report lines go: standard output in the program, a buffer in tests.
class ReportOutput {
 public:
  virtual ~ReportOutput() = default;
  // Writes one whole line, line feed included. Returns 0, or the errno of
  // the write that failed.
  virtual int write_line(std::string_view line) = 0;
};

// Standard output, through its stdio stream, which main makes line-buffered
// (also into a pipe or a file): each line reaches the reader when written.
ReportOutput& standard_output();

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
// Each returns what `out.write_line` returned.
int print_summary(const WalkerSummary& summary, OutputMode mode, ReportOutput& out = standard_output());
int print_summary(const BouncerSummary& summary, OutputMode mode, ReportOutput& out = standard_output());
int print_text(const WalkerSummary& summary, bool verbose, ReportOutput& out = standard_output());
int print_text(const BouncerSummary& summary, bool verbose, ReportOutput& out = standard_output());
int print_json(const WalkerSummary& summary, ReportOutput& out = standard_output());
int print_json(const BouncerSummary& summary, ReportOutput& out = standard_output());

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
