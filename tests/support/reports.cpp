/*
 * Reads back what a run's processes wrote. JSON report lines from standard output become Reports,
 * each with a timestamp, an optional tag and counters. Standard error becomes LogEvents, whether
 * its lines are JSON or text. Every time string goes through parse_rfc3339, including the stamps
 * that log_line_time finds on text lines. Both readers cut their input at the last line feed
 * before splitting it with lines, so a line still being written is never parsed.
 */
#include "support/reports.hpp"

#include <ctime>
#include <regex>
#include <stdexcept>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace quarnet::testing {

Clock::time_point parse_rfc3339(const std::string& text) {
  // The string must end in Z, and a fraction, if present, has exactly 3, 6 or 9 digits; any other
  // form throws. The static regex is compiled once per program.
  static const std::regex form(R"(^(\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)(?:\.(\d{3}|\d{6}|\d{9}))?Z$)");
  std::smatch m;
  if (!std::regex_match(text, m, form)) throw std::runtime_error("not an RFC 3339 time: " + text);
  std::tm tm{};
  tm.tm_year = std::stoi(m[1].str()) - 1900;
  tm.tm_mon = std::stoi(m[2].str()) - 1;
  tm.tm_mday = std::stoi(m[3].str());
  tm.tm_hour = std::stoi(m[4].str());
  tm.tm_min = std::stoi(m[5].str());
  tm.tm_sec = std::stoi(m[6].str());
  // Pads the fraction to nine digits on the right, so ".124" becomes "124000000", which is
  // 124,000,000 ns.
  std::int64_t nanos = 0;
  if (m[7].matched) {
    std::string digits = m[7].str();
    digits.resize(9, '0');
    nanos = std::stoll(digits);
  }
  // timegm reads the broken-down time as UTC, with no local time zone applied.
  const auto seconds = Clock::from_time_t(::timegm(&tm));
  // The cast to the clock's duration truncates any nanoseconds finer than the clock's tick.
  return seconds + std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(nanos));
}

std::optional<Clock::time_point> log_line_time(const std::string& line) {
  // Only an opening stamp with exactly six fraction digits counts, optionally behind one escape
  // sequence, because the ^ anchors regex_search at the start of the line.
  static const std::regex stamp(R"(^(?:\x1b\[2m)?(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z))");
  std::smatch m;
  if (!std::regex_search(line, m, stamp)) return std::nullopt;
  return parse_rfc3339(m[1].str());
}

std::vector<Report> json_reports(const std::string& out, const std::vector<std::string>& names) {
  std::vector<Report> reports;
  // With no line feed at all there is no complete line, so the result is empty.
  const auto end = out.rfind('\n');
  if (end == std::string::npos) return reports;
  for (const std::string& line : lines(out.substr(0, end + 1))) {
    if (!line.starts_with('{')) continue;
    // ordered_json keeps the keys in their written order, which the order check below needs.
    // Malformed JSON throws here.
    const auto object = nlohmann::ordered_json::parse(line);
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    // The expected key order is timestamp, then tag if present, then the names in order; for
    // kWalkerCounterNames that is timestamp, pkts_sent, pkts_rcvd, pkts_lost.
    std::vector<std::string> expected = {"timestamp"};
    if (object.contains("tag")) expected.push_back("tag");
    expected.insert(expected.end(), names.begin(), names.end());
    if (keys != expected) throw std::runtime_error("report with other fields: " + line);
    Report report;
    report.timestamp = parse_rfc3339(object.at("timestamp").get<std::string>());
    if (object.contains("tag")) report.tag = object.at("tag").get<std::string>();
    for (const auto& name : names) {
      // Negative, fractional or non-numeric counters throw.
      if (!object.at(name).is_number_unsigned()) throw std::runtime_error("not a counter: " + line);
      report.counts[name] = object.at(name).get<std::uint64_t>();
    }
    reports.push_back(std::move(report));
  }
  return reports;
}

Counts sum_counts(const std::vector<Report>& reports, const std::vector<std::string>& names) {
  Counts sums;
  // Seeded with zeros so that every name is present, even for an empty list; at() throws if a
  // report lacks a name.
  for (const auto& name : names) sums[name] = 0;
  for (const Report& report : reports) {
    for (const auto& name : names) sums[name] += report.counts.at(name);
  }
  return sums;
}

std::vector<LogEvent> log_events(const std::string& err) {
  std::vector<LogEvent> events;
  const auto end = err.rfind('\n');
  if (end == std::string::npos) return events;
  for (const std::string& line : lines(err.substr(0, end + 1))) {
    if (line.starts_with('{')) {
      // Parsing without exceptions gives a discarded value for malformed JSON, which is then
      // skipped like a line without timestamp or level.
      const auto event = nlohmann::json::parse(line, nullptr, false);
      if (event.is_discarded() || !event.contains("timestamp") || !event.contains("level")) continue;
      const std::string message = event.contains("message") ? event.at("message").get<std::string>() : "";
      // The level is right-aligned to width 5, so "INFO" becomes " INFO", matching the text form.
      // A missing message gives an empty one.
      events.push_back({parse_rfc3339(event.at("timestamp").get<std::string>()),
                        fmt::format("{:>5} {}: {}", event.at("level").get<std::string>(),
                                    event.at("target").get<std::string>(), message)});
    } else if (const auto time = log_line_time(line)) {
      events.push_back({*time, strip_log_timestamp(line)});
    }
  }
  return events;
}

double millis_between(Clock::time_point from, Clock::time_point to) {
  // Signed: to before from gives a negative value. A gap of 1500 µs gives 1.5.
  return std::chrono::duration<double, std::milli>(to - from).count();
}

}  // namespace quarnet::testing
