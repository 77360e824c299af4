/*
 * Turns walker and bouncer summaries into report lines and writes each one through a ReportOutput.
 * The print functions first build the whole line with the format functions, then pass it to
 * write_line in one call; format_summary picks text or JSON by output mode. Text lines are built
 * in a fmt memory buffer: the time first, then counters that are nonzero or wanted in verbose
 * mode. JSON lines use an insertion-ordered object, so timestamp and tag come first and the
 * counters follow in field order.
 */
#include "output.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iterator>
#include <string_view>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quarnet {

namespace {

using Buffer = fmt::memory_buffer;

// Wall-clock time at nanosecond precision, used when a text line's summary has no timestamp (the
// Ctrl+C totals).
SummaryTime now() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

void put(Buffer& out, std::string_view text) { out.append(text); }

// " label: value", shown when it is not zero or every counter is wanted.
void put_counter(Buffer& out, std::string_view label, std::uint64_t value, bool verbose) {
  // For example, pkts_lost 0 in standard mode adds nothing, while pkts_lost 3 adds " pkts_lost:
  // 3".
  if (value != 0 || verbose) fmt::format_to(std::back_inserter(out), " {}: {}", label, value);
}

void put_tag(Buffer& out, const std::optional<std::string>& tag, bool verbose) {
  // The tag goes out as given: it is the user's own label for the line.
  if (tag) {
    put(out, " tag: ");
    put(out, *tag);
  } else if (verbose) {
    put(out, " tag: ");
  }
}

void put_time(Buffer& out, const std::optional<SummaryTime>& timestamp) {
  // The time opens the line with no leading space; every later field brings its own.
  put(out, format_local_time(timestamp ? *timestamp : now()));
}

// Fields shared by both records, in their declared order.
template <typename Summary>
nlohmann::ordered_json json_head(const Summary& summary) {
  // Starting from an empty ordered object means timestamp and tag, when present, are always the
  // first keys.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  if (summary.timestamp) object["timestamp"] = format_rfc3339(*summary.timestamp);
  if (summary.tag) object["tag"] = *summary.tag;
  return object;
}

std::string json_line(const nlohmann::ordered_json& object) {
  // A tag that is not valid UTF-8 cannot come from the command line; should
  // one arrive anyway, the line shows U+FFFD instead of the report throwing.
  std::string line =
      object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  line += '\n';
  return line;
}

class StandardOutput final : public ReportOutput {
 public:
  int write_line(std::string_view line) override {
    // The line feed at the end makes the line-buffered stream write it now,
    // so a failure (a full disk, a broken device) shows here.
    errno = 0;
    if (std::fwrite(line.data(), 1, line.size(), stdout) == line.size() && std::ferror(stdout) == 0) return 0;
    // The stream's error flag stays set after any earlier failure, so later writes report failure
    // too. EIO stands in when the failure left errno at 0, so a failed write never returns 0.
    return errno != 0 ? errno : EIO;
  }
};

template <typename Summary>
std::string dispatch(const Summary& summary, OutputMode mode) {
  switch (mode) {
    case OutputMode::Standard: return format_text(summary, false);
    case OutputMode::Verbose: return format_text(summary, true);
    case OutputMode::JSON: return format_json(summary);
  }
  // Reached only for a mode value outside the three named ones; it falls back to the standard text
  // form.
  return format_text(summary, false);
}

}  // namespace

ReportOutput& standard_output() {
  // Built on first use; every caller shares this one object.
  static StandardOutput output;
  return output;
}

std::string format_local_time(SummaryTime time) {
  // floor rather than a plain cast keeps the sub-second part non-negative before the epoch: -0.25
  // s gives second -1 and 750 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  // Cut to whole milliseconds, never rounded: .1249 s shows .124.
  const auto millis = std::chrono::floor<std::chrono::milliseconds>(time - seconds).count();
  const std::time_t t = seconds.time_since_epoch().count();
  std::tm local{};
  // If local conversion fails, the line still gets a time, shown in UTC.
  if (localtime_r(&t, &local) == nullptr) gmtime_r(&t, &local);
  return fmt::format("{:%H:%M:%S}.{:03}", local, millis);
}

std::string format_rfc3339(SummaryTime time) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  const auto nanos = (time - seconds).count();
  const std::time_t t = seconds.time_since_epoch().count();
  std::tm utc{};
  gmtime_r(&t, &utc);
  // Picks the fewest digits that show the nanoseconds exactly: 500,000,000 ns gives ".500", and
  // 124,056,000 ns gives ".124056".
  if (nanos == 0) return fmt::format("{:%Y-%m-%dT%H:%M:%S}Z", utc);
  if (nanos % 1'000'000 == 0) return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:03}Z", utc, nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z", utc, nanos / 1'000);
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:09}Z", utc, nanos);
}

std::string format_text(const WalkerSummary& s, bool verbose) {
  Buffer out;
  put_time(out, s.timestamp);
  // Both packet counts always appear, even at zero, for example "14:03:28.124 pkts_sent: 10
  // pkts_rcvd: 9 pkts_lost: 1".
  fmt::format_to(std::back_inserter(out), " pkts_sent: {} pkts_rcvd: {}", s.pkts_sent, s.pkts_rcvd);
  put_counter(out, "pkts_lost", s.pkts_lost, verbose);
  put_tag(out, s.tag, verbose);
  put(out, "\n");
  return fmt::to_string(out);
}

std::string format_text(const BouncerSummary& s, bool verbose) {
  Buffer out;
  put_time(out, s.timestamp);
  fmt::format_to(std::back_inserter(out), " pkts_rcvd: {} pkts_sent: {}", s.pkts_rcvd, s.pkts_sent);
  put_counter(out, "send_error", s.send_error, verbose);
  put_counter(out, "invalid_key", s.invalid_key, verbose);
  put_counter(out, "decode_error", s.decode_error, verbose);
  const bool errors = s.icmp_port_unreachable != 0 || s.icmp_host_unreachable != 0 ||
                      s.icmp_network_unreachable != 0 || s.recv_error != 0;
  // The bracketed group appears only in verbose mode or when one of its counters is nonzero; in
  // standard mode it holds only the nonzero ones, for example " ( recv_error: 2 )".
  if (verbose || errors) {
    put(out, " (");
    put_counter(out, "icmp_port_unreachable", s.icmp_port_unreachable, verbose);
    put_counter(out, "icmp_host_unreachable", s.icmp_host_unreachable, verbose);
    put_counter(out, "icmp_network_unreachable", s.icmp_network_unreachable, verbose);
    put_counter(out, "recv_error", s.recv_error, verbose);
    put(out, " )");
  }
  put_tag(out, s.tag, verbose);
  put(out, "\n");
  return fmt::to_string(out);
}

std::string format_json(const WalkerSummary& s) {
  nlohmann::ordered_json object = json_head(s);
  // Unlike the standard text form, JSON writes every counter, zero or not.
  object["pkts_sent"] = s.pkts_sent;
  object["pkts_rcvd"] = s.pkts_rcvd;
  object["pkts_lost"] = s.pkts_lost;
  return json_line(object);
}

std::string format_json(const BouncerSummary& s) {
  nlohmann::ordered_json object = json_head(s);
  object["pkts_rcvd"] = s.pkts_rcvd;
  object["pkts_sent"] = s.pkts_sent;
  object["invalid_key"] = s.invalid_key;
  object["decode_error"] = s.decode_error;
  object["recv_error"] = s.recv_error;
  object["send_error"] = s.send_error;
  object["icmp_port_unreachable"] = s.icmp_port_unreachable;
  object["icmp_host_unreachable"] = s.icmp_host_unreachable;
  object["icmp_network_unreachable"] = s.icmp_network_unreachable;
  return json_line(object);
}

std::string format_summary(const WalkerSummary& summary, OutputMode mode) {
  return dispatch(summary, mode);
}
std::string format_summary(const BouncerSummary& summary, OutputMode mode) {
  return dispatch(summary, mode);
}

int print_summary(const WalkerSummary& summary, OutputMode mode, ReportOutput& out) {
  // The line is complete before the single write_line call, so it reaches the output whole.
  return out.write_line(format_summary(summary, mode));
}
int print_summary(const BouncerSummary& summary, OutputMode mode, ReportOutput& out) {
  return out.write_line(format_summary(summary, mode));
}
int print_text(const WalkerSummary& summary, bool verbose, ReportOutput& out) {
  return out.write_line(format_text(summary, verbose));
}
int print_text(const BouncerSummary& summary, bool verbose, ReportOutput& out) {
  return out.write_line(format_text(summary, verbose));
}
int print_json(const WalkerSummary& summary, ReportOutput& out) { return out.write_line(format_json(summary)); }
int print_json(const BouncerSummary& summary, ReportOutput& out) { return out.write_line(format_json(summary)); }

}  // namespace quarnet
