/*
 * Tests the summary formatters, which turn walker and bouncer counters plus an optional time and
 * tag into one line of text or JSON. Two time forms are checked first: local wall-clock time
 * truncated to milliseconds, and UTC RFC 3339 time with as few fraction digits as stay exact.
 * Table-driven cases then fix, field by field, which counters each mode prints, in what order, and
 * when a zero counter or an absent tag is left out. The suite pins TZ to one hour ahead of UTC for
 * every test, so local times are predictable. Finally, standard output is redirected into a
 * temporary file to show that each print call writes exactly what its format call returns.
 */
#include "output.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace quarnet {
namespace {

using namespace std::chrono;

// All 64 bits set: 18446744073709551615, the largest counter value, which must print in full with
// no sign or exponent.
constexpr std::uint64_t kMax = ~0ull;

// Builds a UTC instant at nanosecond resolution from a calendar date; for example, at(2026, 3, 14,
// 13, 3, 28, 1) is one nanosecond after 13:03:28.
SummaryTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} +
         nanoseconds{ns};
}

// The two instants of the documented examples: 13:03:27.123 and
// 13:03:28.1240567 UTC, printed one hour ahead.
const SummaryTime kFirst = at(2026, 3, 14, 13, 3, 27, 123'000'000);
// Seven fraction digits (.1240567): local text truncates this to .124, while RFC 3339 pads it to
// nine digits, .124056700, because no group of three digits is exact.
const SummaryTime kSecond = at(2026, 3, 14, 13, 3, 28, 124'056'700);

// A tag with everything JSON must escape and everything it must not.
const std::string kAwkwardTag = "a b \"q\" \\ /\b\t\n\f\r\x01\x1f\x7f é ✓";
const std::string kAwkwardTagJson = R"(a b \"q\" \\ /\b\t\n\f\r\u0001\u001f)"
                                    "\x7f é ✓";

// Local time is fixed at one hour ahead of UTC for every test here.
class OutputTest : public ::testing::Test {
 protected:
  // In a POSIX TZ string the sign is inverted, so "UTC-1" means one hour east of UTC. tzset() must
  // follow setenv, or the local-time conversion keeps the old zone.
  static void SetUpTestSuite() {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "UTC-1", 1);
    tzset();
  }
  // Restores the zone seen before the suite, unsetting TZ if it was absent, so later suites in the
  // same binary see the original local time.
  static void TearDownTestSuite() {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // An optional, so that "TZ was unset" stays distinct from "TZ was set to an empty string".
  static inline std::optional<std::string> saved_tz_;
};

TEST_F(OutputTest, LocalTimeTruncatesToMilliseconds) {
  struct Case {
    SummaryTime time;
    std::string text;
  };
  // Each case shows truncation, not rounding: .124900 gives .124, and .999999999 stays in second
  // 28 instead of carrying into 29. The 23:30 UTC case wraps past midnight to 00:30 local. The
  // 1969 instant is 3600.5 s before 1970, so its whole second is -3601, not -3600.
  const std::vector<Case> cases = {
      {kFirst, "14:03:27.123"},
      {kSecond, "14:03:28.124"},
      {at(2026, 3, 14, 13, 3, 28, 124'900'000), "14:03:28.124"},
      {at(2026, 3, 14, 13, 3, 28, 999'999'999), "14:03:28.999"},
      {at(2026, 3, 14, 13, 3, 28), "14:03:28.000"},
      {at(2026, 3, 14, 23, 30, 5, 7'000'000), "00:30:05.007"},
      // Before 1970 the fraction still counts forward from the whole second.
      {at(1969, 12, 31, 22, 59, 59, 500'000'000), "23:59:59.500"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_local_time(c.time), c.text);
}

TEST_F(OutputTest, Rfc3339UsesTheFewestExactFractionDigits) {
  struct Case {
    SummaryTime time;
    std::string text;
  };
  // Fraction digits come in groups of three: 100 ms prints .100 (not .1), 124056 µs prints six
  // digits, and 1 ns prints nine. The 2262 case is the largest signed 64-bit nanosecond count
  // after 1970.
  const std::vector<Case> cases = {
      {at(2026, 3, 14, 13, 3, 28), "2026-03-14T13:03:28Z"},
      {at(2026, 3, 14, 13, 3, 28, 124'000'000), "2026-03-14T13:03:28.124Z"},
      {at(2026, 3, 14, 13, 3, 28, 100'000'000), "2026-03-14T13:03:28.100Z"},
      {at(2026, 3, 14, 13, 3, 28, 124'056'000), "2026-03-14T13:03:28.124056Z"},
      {at(2026, 3, 14, 13, 3, 28, 1'000), "2026-03-14T13:03:28.000001Z"},
      {kSecond, "2026-03-14T13:03:28.124056700Z"},
      {at(2026, 3, 14, 13, 3, 28, 1), "2026-03-14T13:03:28.000000001Z"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00:00:00Z"},
      {at(1969, 12, 31, 23, 59, 59, 500'000'000), "1969-12-31T23:59:59.500Z"},
      {at(2262, 4, 11, 23, 47, 16, 854'775'807), "2262-04-11T23:47:16.854775807Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_rfc3339(c.time), c.text);
}

TEST_F(OutputTest, WalkerLines) {
  struct Case {
    std::string name;
    WalkerSummary summary;
    OutputMode mode;
    std::string line;
  };
  // Builds a summary in field order: time, tag, sent, received, lost.
  const auto walker = [](std::optional<SummaryTime> t, std::optional<std::string> tag,
                         std::uint64_t sent, std::uint64_t rcvd, std::uint64_t lost) {
    return WalkerSummary{t, std::move(tag), sent, rcvd, lost};
  };
  // Zero loss and no tag: the standard line drops both pkts_lost and tag, while verbose keeps them
  // and prints an empty tag.
  const WalkerSummary quiet = walker(kFirst, std::nullopt, 250, 250, 0);
  const WalkerSummary lossy = walker(kSecond, "lab-a", 250, 247, 3);
  // JSON leaves out the timestamp and tag keys when they are absent, but keeps an empty tag as "".
  // Counters are always bare integers, and the JSON timestamp is UTC RFC 3339, not local time.
  const std::vector<Case> cases = {
      {"example standard 1", quiet, OutputMode::Standard,
       "14:03:27.123 pkts_sent: 250 pkts_rcvd: 250\n"},
      {"example standard 2", lossy, OutputMode::Standard,
       "14:03:28.124 pkts_sent: 250 pkts_rcvd: 247 pkts_lost: 3 tag: lab-a\n"},
      {"example verbose 1", quiet, OutputMode::Verbose,
       "14:03:27.123 pkts_sent: 250 pkts_rcvd: 250 pkts_lost: 0 tag: \n"},
      {"example verbose 2", lossy, OutputMode::Verbose,
       "14:03:28.124 pkts_sent: 250 pkts_rcvd: 247 pkts_lost: 3 tag: lab-a\n"},
      {"example json", lossy, OutputMode::JSON,
       R"({"timestamp":"2026-03-14T13:03:28.124056700Z","tag":"lab-a","pkts_sent":250,"pkts_rcvd":247,"pkts_lost":3})"
       "\n"},
      {"json without tag", quiet, OutputMode::JSON,
       R"({"timestamp":"2026-03-14T13:03:27.123Z","pkts_sent":250,"pkts_rcvd":250,"pkts_lost":0})"
       "\n"},
      {"json without timestamp", walker(std::nullopt, "x", 1, 2, 3), OutputMode::JSON,
       R"({"tag":"x","pkts_sent":1,"pkts_rcvd":2,"pkts_lost":3})"
       "\n"},
      {"json without either", walker(std::nullopt, std::nullopt, 0, 0, 0), OutputMode::JSON,
       R"({"pkts_sent":0,"pkts_rcvd":0,"pkts_lost":0})"
       "\n"},
      {"empty tag standard", walker(kFirst, "", 1, 1, 0), OutputMode::Standard,
       "14:03:27.123 pkts_sent: 1 pkts_rcvd: 1 tag: \n"},
      {"empty tag json", walker(kFirst, "", 1, 1, 0), OutputMode::JSON,
       R"({"timestamp":"2026-03-14T13:03:27.123Z","tag":"","pkts_sent":1,"pkts_rcvd":1,"pkts_lost":0})"
       "\n"},
      {"largest counters text", walker(kFirst, std::nullopt, kMax, kMax, kMax), OutputMode::Standard,
       "14:03:27.123 pkts_sent: 18446744073709551615 pkts_rcvd: 18446744073709551615 "
       "pkts_lost: 18446744073709551615\n"},
      {"largest counters json", walker(std::nullopt, std::nullopt, kMax, kMax, kMax), OutputMode::JSON,
       R"({"pkts_sent":18446744073709551615,"pkts_rcvd":18446744073709551615,"pkts_lost":18446744073709551615})"
       "\n"},
      {"awkward tag text", walker(kFirst, kAwkwardTag, 0, 0, 0), OutputMode::Standard,
       "14:03:27.123 pkts_sent: 0 pkts_rcvd: 0 tag: " + kAwkwardTag + "\n"},
      {"awkward tag json", walker(kFirst, kAwkwardTag, 0, 0, 0), OutputMode::JSON,
       R"({"timestamp":"2026-03-14T13:03:27.123Z","tag":")" + kAwkwardTagJson +
           R"(","pkts_sent":0,"pkts_rcvd":0,"pkts_lost":0})"
           "\n"},
      // Cannot come from the command line; the line must still be written.
      {"ill-formed tag json", walker(std::nullopt, std::string("a\xff" "b"), 0, 0, 0), OutputMode::JSON,
       R"({"tag":"a)"
       "\xEF\xBF\xBD"
       R"(b","pkts_sent":0,"pkts_rcvd":0,"pkts_lost":0})"
       "\n"},
  };
  // SCOPED_TRACE tags any failing expectation with the case name, since every case runs through
  // the same assertion.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_summary(c.summary, c.mode), c.line);
  }
}

TEST_F(OutputTest, BouncerLines) {
  struct Case {
    std::string name;
    BouncerSummary summary;
    OutputMode mode;
    std::string line;
  };
  // Starts every bouncer summary at 250 received and 250 sent, leaving the other counters at their
  // defaults (zero, as the quiet lines show). The callback then changes only the fields a case
  // needs.
  const auto bouncer = [](std::optional<SummaryTime> t, std::optional<std::string> tag,
                          auto change) {
    BouncerSummary s{t, std::move(tag), 250, 250};
    change(s);
    return s;
  };
  const auto none = [](BouncerSummary&) {};
  const BouncerSummary quiet = bouncer(kFirst, std::nullopt, none);
  const BouncerSummary busy = bouncer(kSecond, "lab-a", [](BouncerSummary& s) {
    s.pkts_rcvd = 252;
    s.invalid_key = 2;
    s.icmp_port_unreachable = 4;
  });
  // Bouncer text puts pkts_rcvd before pkts_sent, the reverse of the walker line.
  const std::string head = "14:03:27.123 pkts_rcvd: 250 pkts_sent: 250";
  // In standard mode a zero error counter is omitted. The brackets appear only if at least one
  // ICMP counter or recv_error is nonzero: send_error alone prints no brackets, recv_error alone
  // prints "( recv_error: 7 )". JSON always prints all nine counters, in its own order.
  const std::vector<Case> cases = {
      {"example standard 1", quiet, OutputMode::Standard, head + "\n"},
      {"example standard 2", busy, OutputMode::Standard,
       "14:03:28.124 pkts_rcvd: 252 pkts_sent: 250 invalid_key: 2 ( icmp_port_unreachable: 4 ) "
       "tag: lab-a\n"},
      {"example verbose 1", quiet, OutputMode::Verbose,
       head +
           " send_error: 0 invalid_key: 0 decode_error: 0 ( icmp_port_unreachable: 0 "
           "icmp_host_unreachable: 0 icmp_network_unreachable: 0 recv_error: 0 ) tag: \n"},
      {"example verbose 2", busy, OutputMode::Verbose,
       "14:03:28.124 pkts_rcvd: 252 pkts_sent: 250 send_error: 0 invalid_key: 2 decode_error: 0 "
       "( icmp_port_unreachable: 4 icmp_host_unreachable: 0 icmp_network_unreachable: 0 "
       "recv_error: 0 ) tag: lab-a\n"},
      {"example json", busy, OutputMode::JSON,
       R"({"timestamp":"2026-03-14T13:03:28.124056700Z","tag":"lab-a","pkts_rcvd":252,"pkts_sent":250,"invalid_key":2,"decode_error":0,"recv_error":0,"send_error":0,"icmp_port_unreachable":4,"icmp_host_unreachable":0,"icmp_network_unreachable":0})"
       "\n"},
      {"only recv_error", bouncer(kFirst, std::nullopt, [](BouncerSummary& s) { s.recv_error = 7; }),
       OutputMode::Standard, head + " ( recv_error: 7 )\n"},
      {"only send_error", bouncer(kFirst, std::nullopt, [](BouncerSummary& s) { s.send_error = 7; }),
       OutputMode::Standard, head + " send_error: 7\n"},
      {"only decode_error",
       bouncer(kFirst, std::nullopt, [](BouncerSummary& s) { s.decode_error = 1; }),
       OutputMode::Standard, head + " decode_error: 1\n"},
      {"only host unreachable",
       bouncer(kFirst, std::nullopt, [](BouncerSummary& s) { s.icmp_host_unreachable = 3; }),
       OutputMode::Standard, head + " ( icmp_host_unreachable: 3 )\n"},
      {"only network unreachable",
       bouncer(kFirst, std::nullopt, [](BouncerSummary& s) { s.icmp_network_unreachable = 3; }),
       OutputMode::Standard, head + " ( icmp_network_unreachable: 3 )\n"},
      // Each counter under its own label: distinct values catch a swapped pair.
      {"every counter, own order", bouncer(kFirst, "t", [](BouncerSummary& s) {
         // Values 1 to 9 go to distinct fields, so any label that prints another field's value
         // shows up as a wrong number.
         s.pkts_rcvd = 1, s.pkts_sent = 2, s.invalid_key = 3, s.decode_error = 4;
         s.recv_error = 5, s.send_error = 6, s.icmp_port_unreachable = 7;
         s.icmp_host_unreachable = 8, s.icmp_network_unreachable = 9;
       }),
       OutputMode::Standard,
       "14:03:27.123 pkts_rcvd: 1 pkts_sent: 2 send_error: 6 invalid_key: 3 decode_error: 4 ( "
       "icmp_port_unreachable: 7 icmp_host_unreachable: 8 icmp_network_unreachable: 9 "
       "recv_error: 5 ) tag: t\n"},
      {"every counter, record order in json", bouncer(std::nullopt, std::nullopt, [](BouncerSummary& s) {
         s.pkts_rcvd = 1, s.pkts_sent = 2, s.invalid_key = 3, s.decode_error = 4;
         s.recv_error = 5, s.send_error = 6, s.icmp_port_unreachable = 7;
         s.icmp_host_unreachable = 8, s.icmp_network_unreachable = 9;
       }),
       OutputMode::JSON,
       R"({"pkts_rcvd":1,"pkts_sent":2,"invalid_key":3,"decode_error":4,"recv_error":5,"send_error":6,"icmp_port_unreachable":7,"icmp_host_unreachable":8,"icmp_network_unreachable":9})"
       "\n"},
      {"empty tag verbose", bouncer(kFirst, "", none), OutputMode::Verbose,
       head +
           " send_error: 0 invalid_key: 0 decode_error: 0 ( icmp_port_unreachable: 0 "
           "icmp_host_unreachable: 0 icmp_network_unreachable: 0 recv_error: 0 ) tag: \n"},
      {"largest counters text", bouncer(kFirst, std::nullopt, [](BouncerSummary& s) {
         s.pkts_rcvd = kMax, s.recv_error = kMax;
       }),
       OutputMode::Standard,
       "14:03:27.123 pkts_rcvd: 18446744073709551615 pkts_sent: 250 ( recv_error: "
       "18446744073709551615 )\n"},
      {"largest counters json", bouncer(std::nullopt, std::nullopt, [](BouncerSummary& s) {
         s.icmp_network_unreachable = kMax;
       }),
       OutputMode::JSON,
       R"({"pkts_rcvd":250,"pkts_sent":250,"invalid_key":0,"decode_error":0,"recv_error":0,"send_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,"icmp_network_unreachable":18446744073709551615})"
       "\n"},
      {"awkward tag text", bouncer(kFirst, kAwkwardTag, none), OutputMode::Standard,
       head + " tag: " + kAwkwardTag + "\n"},
      {"awkward tag json", bouncer(kFirst, kAwkwardTag, none), OutputMode::JSON,
       R"({"timestamp":"2026-03-14T13:03:27.123Z","tag":")" + kAwkwardTagJson +
           R"(","pkts_rcvd":250,"pkts_sent":250,"invalid_key":0,"decode_error":0,"recv_error":0,"send_error":0,"icmp_port_unreachable":0,"icmp_host_unreachable":0,"icmp_network_unreachable":0})"
           "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_summary(c.summary, c.mode), c.line);
  }
}

// The Ctrl+C totals carry no timestamp: their text line shows the local time
// of printing.
TEST_F(OutputTest, TextWithoutTimestampShowsTheTimeOfPrinting) {
  // Cast to nanoseconds to match the time type the formatter takes.
  const auto now = [] { return time_point_cast<nanoseconds>(system_clock::now()); };
  const std::string before = format_local_time(now());
  const std::string walker = format_text(WalkerSummary{std::nullopt, "lab-a", 5, 4, 1}, false);
  // An all-default bouncer summary in verbose form: every counter prints as 0, and the absent tag
  // still prints as "tag: ".
  const std::string bouncer = format_text(BouncerSummary{}, true);
  const std::string after = format_local_time(now());

  // Captures the leading HH:MM:SS.mmm field, which is exactly 12 characters and followed by a
  // space.
  const std::regex time(R"(^(\d\d:\d\d:\d\d\.\d\d\d) )");
  for (const std::string& line : {walker, bouncer}) {
    SCOPED_TRACE(line);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, time));
    // Bracket the printed time, unless the clock crossed midnight meanwhile.
    if (before <= after) {
      EXPECT_LE(before, m[1].str());
      EXPECT_LE(m[1].str(), after);
    }
  }
  // substr(12) drops the variable time, leaving the fixed rest of the line to compare exactly.
  EXPECT_EQ(walker.substr(12), " pkts_sent: 5 pkts_rcvd: 4 pkts_lost: 1 tag: lab-a\n");
  EXPECT_EQ(bouncer.substr(12),
            " pkts_rcvd: 0 pkts_sent: 0 send_error: 0 invalid_key: 0 decode_error: 0 ( "
            "icmp_port_unreachable: 0 icmp_host_unreachable: 0 icmp_network_unreachable: 0 "
            "recv_error: 0 ) tag: \n");
}

// Redirects standard output into a temporary file while it lives.
class StdoutCapture {
 public:
  // Flushes first, so output buffered before the capture goes to the real stdout. The file is
  // unlinked right after creation, so it disappears once its last descriptor closes.
  StdoutCapture() {
    std::fflush(stdout);
    char path[] = "/tmp/quarnet-stdout-XXXXXX";
    file_fd_ = mkstemp(path);
    unlink(path);
    saved_fd_ = dup(STDOUT_FILENO);
    dup2(file_fd_, STDOUT_FILENO);
  }
  // Flushes before restoring, so buffered captured bytes land in the file and not on the terminal.
  ~StdoutCapture() {
    std::fflush(stdout);
    dup2(saved_fd_, STDOUT_FILENO);
    close(saved_fd_);
    close(file_fd_);
  }
  // Reads with pread from offset 0. The file shares its descriptor offset with fd 1, so read()
  // would move that offset and misplace later writes.
  std::string text() {
    std::fflush(stdout);
    std::string out;
    char buffer[4096];
    off_t offset = 0;
    for (ssize_t n; (n = pread(file_fd_, buffer, sizeof buffer, offset)) > 0; offset += n) {
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  // The original stdout, duplicated so the destructor can put it back.
  int saved_fd_ = -1;
  // The temporary file; it also serves as fd 1 while the capture lives.
  int file_fd_ = -1;
};

TEST_F(OutputTest, PrintersWriteTheirLineToStandardOutput) {
  const WalkerSummary walker{kSecond, "lab-a", 250, 247, 3};
  // Positional initialization sets the nine counters to 1 through 9 in their declaration order
  // after time and tag.
  const BouncerSummary bouncer{kFirst, std::nullopt, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  StdoutCapture capture;
  std::string expected;
  // Each mode prints the walker, then the bouncer, and the expected text is built in the same
  // order, so the captured output must match byte for byte.
  for (const OutputMode mode : {OutputMode::Standard, OutputMode::Verbose, OutputMode::JSON}) {
    print_summary(walker, mode);
    print_summary(bouncer, mode);
    expected += format_summary(walker, mode) + format_summary(bouncer, mode);
  }
  print_text(walker, true);
  print_json(bouncer);
  expected += format_text(walker, true) + format_json(bouncer);
  // Read while the capture is still alive, before the destructor restores stdout.
  EXPECT_EQ(capture.text(), expected);
  // The dispatch picks the right form for each mode.
  EXPECT_EQ(format_summary(walker, OutputMode::Standard), format_text(walker, false));
  EXPECT_EQ(format_summary(walker, OutputMode::Verbose), format_text(walker, true));
  EXPECT_EQ(format_summary(bouncer, OutputMode::JSON), format_json(bouncer));
  // With every counter nonzero, standard and verbose differ only by the tag: standard omits the
  // absent tag, while verbose prints "tag: ".
  EXPECT_NE(format_summary(bouncer, OutputMode::Standard), format_summary(bouncer, OutputMode::Verbose));
}

}  // namespace
}  // namespace quarnet
