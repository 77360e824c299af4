/*
 * Tests the aggregator core with the walker and bouncer roles. interval_summary is checked for
 * per-interval increments and wrapping totals, and the interval timer for its tick schedule under
 * a manual clock. The report loop is driven tick by tick through DrivenAggregator, and Ctrl+C is
 * tested in a child process. The in-process tests run an io_context by hand with poll, so each
 * clock advance is followed by exactly the work it makes due. The child tests start a helper
 * binary, send it SIGINT, and check its stdout, stderr and exit status.
 */
#include <signal.h>

#include <chrono>
#include <limits>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bouncer_aggregator.hpp"
#include "runtime.hpp"
#include "support/manual_clock.hpp"
#include "support/process.hpp"
#include "walker_aggregator.hpp"

namespace quarnet {
namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(IntervalSummary, IncrementsAreModulo2To64AndTotalsBecomeTheSums) {
  auto a = std::make_shared<WalkerCounters>();
  auto b = std::make_shared<WalkerCounters>();
  std::vector<std::shared_ptr<WalkerCounters>> counters{a, b};
  WalkerSummary totals{};

  // First report: everything counted since the records were created.
  a->pkts_sent.fetch_add(kMax - 2);
  b->pkts_sent.fetch_add(1);
  a->pkts_rcvd.fetch_add(7);
  // The first call sees everything since the records were made: (kMax - 2) + 1 = kMax - 1 sent,
  // and the totals take the same values.
  WalkerSummary first = interval_summary<WalkerRole>(counters, totals);
  EXPECT_EQ(first.pkts_sent, kMax - 1);
  EXPECT_EQ(first.pkts_rcvd, 7u);
  EXPECT_EQ(first.pkts_lost, 0u);
  EXPECT_TRUE(first.timestamp.has_value());
  // interval_summary stamps the interval it returns but sets no tag.
  EXPECT_FALSE(first.tag.has_value());
  EXPECT_EQ(totals.pkts_sent, kMax - 1);

  // The sum wraps past 2^64 - 1: the increment is still the number counted.
  b->pkts_sent.fetch_add(5);
  // A tag left on the running totals must be gone after the next call, and the totals never carry
  // a timestamp.
  totals.tag = "left over";
  WalkerSummary second = interval_summary<WalkerRole>(counters, totals);
  // The totals go from kMax - 1 to (kMax - 2) + 6, which wraps to 3; 3 minus (kMax - 1), taken
  // modulo 2^64, is 5, the number b counted.
  EXPECT_EQ(second.pkts_sent, 5u);
  EXPECT_EQ(second.pkts_rcvd, 0u);
  EXPECT_EQ(totals.pkts_sent, 3u);  // (2^64 - 1) + 5 wrapped
  EXPECT_FALSE(totals.tag.has_value());
  EXPECT_FALSE(totals.timestamp.has_value());
}

TEST(IntervalSummary, BouncerFieldsStayApart) {
  auto record = std::make_shared<BouncerCounters>();
  std::vector<std::shared_ptr<BouncerCounters>> counters{record};
  // Nine distinct values, so a summary field wired to the wrong counter shows up as a misplaced
  // number.
  record->pkts_rcvd.fetch_add(1);
  record->pkts_sent.fetch_add(2);
  record->invalid_key.fetch_add(3);
  record->decode_error.fetch_add(4);
  record->recv_error.fetch_add(5);
  record->send_error.fetch_add(6);
  record->icmp_port_unreachable.fetch_add(7);
  record->icmp_host_unreachable.fetch_add(8);
  record->icmp_network_unreachable.fetch_add(9);
  BouncerSummary totals{};
  const BouncerSummary s = interval_summary<BouncerRole>(counters, totals);
  EXPECT_EQ(std::vector<std::uint64_t>({s.pkts_rcvd, s.pkts_sent, s.invalid_key, s.decode_error,
                                        s.recv_error, s.send_error, s.icmp_port_unreachable,
                                        s.icmp_host_unreachable, s.icmp_network_unreachable}),
            std::vector<std::uint64_t>({1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// An aggregator on an io_context that the test runs by hand, timed by a
// manual clock and writing into a string: every tick is the test's own.
template <typename Role>
struct DrivenAggregator {
  // A one-slot channel carries records to the aggregator task. The completion handler notes that
  // run_aggregator ended and with which exception. The first poll runs the task up to its first
  // wait.
  DrivenAggregator(std::uint64_t interval, OutputMode mode, std::optional<std::string> tag,
                   ReportOutput* out = nullptr) {
    auto [tx, rx] = make_channel<std::shared_ptr<typename Role::Counters>>(1);
    sender = std::move(tx);
    asio::co_spawn(context,
                   run_aggregator<Role>(Aggregator<Role>{std::move(tag), std::move(rx), interval}, mode,
                                        AggregatorContext{out != nullptr ? out : &output, &clock, nullptr}),
                   [this](std::exception_ptr e) {
                     // Runs on the context's thread when the coroutine finishes, whether by return
                     // or by exception.
                     ended = true;
                     failure = e;
                   });
    context.poll();
  }

  // Moves the clock first, then polls, so that everything due at the new time has run before the
  // test looks.
  void advance(std::chrono::milliseconds step) {
    clock.advance(step);
    context.poll();
  }
  void add(std::shared_ptr<typename Role::Counters> record) {
    // The send may wait for room in the channel; spawned detached and polled, it lets the
    // aggregator take the record within this call.
    asio::co_spawn(context, sender.send(std::move(record)), asio::detached);
    context.poll();
  }
  std::vector<std::string> lines() const { return testing::lines(output.text); }

  testing::ManualClock clock;
  testing::StringOutput output;
  bool ended = false;
  std::exception_ptr failure;
  asio::io_context context{1};  // after what its frames use: they go first
  Sender<std::shared_ptr<typename Role::Counters>> sender;
};

TEST(IntervalTimer, FirstTickAtOnceAndMissedTicksAreSkipped) {
  testing::ManualClock clock;
  asio::io_context context{1};  // after the clock: its frames go first
  const auto start = clock.now();
  std::vector<std::chrono::milliseconds> ticks;  // when each tick was delivered
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    // A 40 ms interval; ticks are measured from the manual clock's start.
    detail::IntervalTimer timer(clock, 40);
    for (;;) {
      co_await timer.tick();
      ticks.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start));
    }
  }, asio::detached);
  context.poll();
  EXPECT_EQ(ticks, std::vector<std::chrono::milliseconds>({0ms})) << "the first tick is due at creation";
  // 39 ms is one short of the second tick, so nothing is delivered.
  clock.advance(39ms);
  context.poll();
  EXPECT_EQ(ticks.size(), 1u);
  clock.advance(1ms);
  context.poll();
  EXPECT_EQ(ticks.back(), 40ms);
  // Late by three and a half intervals: one tick at once, none for the
  // intervals missed meanwhile, then the next whole multiple of the interval.
  clock.advance(140ms);
  context.poll();
  // At 180 ms the tick due at 80 fires late, the ones at 120 and 160 are dropped, and the next is
  // due at 200, the first multiple of 40 after 180.
  EXPECT_EQ(ticks, std::vector<std::chrono::milliseconds>({0ms, 40ms, 180ms}));
  // 180 + 19 = 199, one short of 200.
  clock.advance(19ms);
  context.poll();
  EXPECT_EQ(ticks.size(), 3u);
  clock.advance(1ms);
  context.poll();
  EXPECT_EQ(ticks.back(), 200ms);
}

TEST(IntervalTimer, RealTimeSmoke) {
  runtime::Runtime rt(1);
  rt.block_on([]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    // Three ticks 20 ms apart, the first at once, so at least two intervals, 40 ms, must have
    // passed.
    detail::IntervalTimer timer(system_clock(), 20);
    co_await timer.tick();
    co_await timer.tick();
    co_await timer.tick();
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
  }());
}

TEST(IntervalTimer, HugeIntervalIsNeverDueAndDoesNotOverflow) {
  testing::ManualClock clock;
  asio::io_context context{1};
  asio::co_spawn(context, [&]() -> asio::awaitable<void> {
    // An interval of 2^64 - 1 ms cannot be added to now; next_due must saturate at
    // Clock::Instant::max() instead of wrapping.
    detail::IntervalTimer timer(clock, kMax);
    co_await timer.tick();
    EXPECT_EQ(timer.next_due(), Clock::Instant::max());
    // 365 * 24 * 3600 * 1000 ms is exactly 365 days, small enough to add without saturating.
    detail::IntervalTimer year(clock, 365ull * 24 * 3600 * 1000);
    co_await year.tick();
    EXPECT_EQ(year.next_due(), clock.now() + std::chrono::hours(24 * 365));
  }, asio::detached);
  context.poll();
}

// Reads JSON report lines.
std::vector<nlohmann::json> json_reports(const std::string& out) {
  std::vector<nlohmann::json> reports;
  for (const auto& line : testing::lines(out)) {
    // Lines that are not JSON, such as the no-counters line, are skipped.
    if (line.starts_with("{")) reports.push_back(nlohmann::json::parse(line));
  }
  return reports;
}

TEST(Aggregator, EachTickReportsTheIncrementsOfItsIntervalStampedWithTheClock) {
  DrivenAggregator<WalkerRole> aggregator(1000, OutputMode::JSON, std::string("lab"));
  aggregator.advance(1000ms);
  // Before any registration, a tick prints this plain line even in JSON mode.
  EXPECT_EQ(aggregator.lines(), std::vector<std::string>({"WE HAVE NO COUNTERS"}));

  auto record = std::make_shared<WalkerCounters>();
  record->pkts_sent.fetch_add(7);  // counted before it was registered
  aggregator.add(record);
  // The 7 counted before registration appear in the first report after it.
  aggregator.advance(1000ms);
  record->pkts_sent.fetch_add(3);
  record->pkts_lost.fetch_add(1);
  aggregator.advance(1000ms);
  aggregator.advance(1000ms);
  const auto lines = aggregator.lines();
  ASSERT_EQ(lines.size(), 4u) << aggregator.output.text;
  // The timestamps come from the manual clock, one second apart, one per advance.
  EXPECT_EQ(lines[1], R"({"timestamp":"2026-03-14T13:03:30Z","tag":"lab","pkts_sent":7,"pkts_rcvd":0,"pkts_lost":0})");
  EXPECT_EQ(lines[2], R"({"timestamp":"2026-03-14T13:03:31Z","tag":"lab","pkts_sent":3,"pkts_rcvd":0,"pkts_lost":1})");
  // A tick with nothing new still reports, with every field at 0.
  EXPECT_EQ(lines[3], R"({"timestamp":"2026-03-14T13:03:32Z","tag":"lab","pkts_sent":0,"pkts_rcvd":0,"pkts_lost":0})");
  EXPECT_FALSE(aggregator.ended);
}

TEST(Aggregator, NoRegistrationIsLostWhenTheHandleIsDroppedWithOneBuffered) {
  DrivenAggregator<WalkerRole> aggregator(20, OutputMode::JSON, std::string("t"));
  // Five registrations in one go; the aggregator takes each before the next
  // fits, and the last one is still in the channel when the sender goes.
  asio::co_spawn(aggregator.context, [&]() -> asio::awaitable<void> {
    // Moving the sender into this coroutine drops the last handle when it finishes, while the
    // fifth record may still sit in the channel.
    auto sender = std::move(aggregator.sender);
    for (int i = 0; i < 5; ++i) {
      auto record = std::make_shared<WalkerCounters>();
      record->pkts_sent.fetch_add(100);
      co_await sender.send(record);
    }
  }, asio::detached);
  // Runs the sends and the aggregator's takes to completion; reports come only with the clock
  // advances below.
  aggregator.context.poll();
  for (int i = 0; i < 5; ++i) aggregator.advance(20ms);
  std::uint64_t sent = 0;
  const auto reports = json_reports(aggregator.output.text);
  ASSERT_EQ(reports.size(), 5u) << aggregator.output.text;
  for (const auto& r : reports) {
    sent += r["pkts_sent"].get<std::uint64_t>();
    EXPECT_EQ(r["tag"], "t");
  }
  EXPECT_EQ(sent, 500u) << aggregator.output.text;
  // All five records, 5 × 100, are registered before the first tick, so the later reports carry 0.
  EXPECT_EQ(reports.front()["pkts_sent"], 500u) << "every record is in the first report";
}

// A loop that fails must not leave the others waiting for ever: && cancels
// the channel receive and the Ctrl+C wait, and the failure leaves the task.
TEST(Aggregator, AFailingLoopCancelsTheOtherWaitsAndEndsTheTask) {
  struct Throwing final : ReportOutput {
    // Every report write throws, so the first tick fails the report loop.
    int write_line(std::string_view) override { throw std::runtime_error("disk on fire"); }
  } throwing;
  DrivenAggregator<WalkerRole> aggregator(50, OutputMode::Standard, std::nullopt, &throwing);
  EXPECT_FALSE(aggregator.ended);
  aggregator.advance(50ms);
  // A few more polls let the cancelled waits complete before the task can end.
  for (int i = 0; i < 10 && !aggregator.ended; ++i) aggregator.context.poll();
  ASSERT_TRUE(aggregator.ended) << "the other loops were not cancelled";
  try {
    // The exception that ended the task must be the one write_line threw.
    std::rethrow_exception(aggregator.failure);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "disk on fire");
  }
}

// Ctrl+C, in a child process that runs one aggregator.
struct CtrlCCase {
  std::vector<std::string> args;
  std::string expect_stdout_tail;  // regex for what follows the last report before Ctrl+C
  bool summary;
};

std::unique_ptr<testing::Process> start_child(const std::vector<std::string>& args) {
  std::vector<std::string> argv{QUARNET_AGGREGATOR_CHILD};
  argv.insert(argv.end(), args.begin(), args.end());
  // NO_COLOR=1 keeps colour codes out of the child's log lines, so the text matches below are
  // exact.
  return testing::Process::start(argv, testing::Env().set("NO_COLOR", "1"));
}

TEST(CtrlC, WalkerStandardWithRecordsPrintsTheTotalsAndExitsZero) {
  auto child = start_child({"walker", "standard", "3", "50", "lab a"});
  // A report line first, so the aggregator is in its loop and waiting for Ctrl+C when the signal
  // comes.
  ASSERT_TRUE(child->wait_for_lines("pkts_sent:", 1, true));
  child->signal(SIGINT);
  const testing::Exit exit = child->wait();
  ASSERT_TRUE(exit.exited(0)) << exit.err;
  const auto out = testing::lines(exit.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[out.size() - 2], "Client summary:");
  // The summary is one line of totals, stamped with the time of day to milliseconds and ending
  // with the tag.
  EXPECT_TRUE(std::regex_match(out.back(), std::regex(
      R"(\d\d:\d\d:\d\d\.\d{3} pkts_sent: 30 pkts_rcvd: 30 pkts_lost: 30 tag: lab a)")))
      << out.back();
  EXPECT_EQ(exit.out.find("Done"), std::string::npos);
  // The exit is logged at INFO on stderr, under the walker aggregator's target.
  EXPECT_NE(exit.err.find(" INFO quarnet::walker_aggregator: CTRL+C, exiting"), std::string::npos);
}

TEST(CtrlC, BouncerVerboseWithoutTagShowsEveryCounterAndAnEmptyTag) {
  auto child = start_child({"bouncer", "verbose", "2", "50"});
  ASSERT_TRUE(child->wait_for_lines("pkts_rcvd:", 1, true));
  child->signal(SIGINT);
  const testing::Exit exit = child->wait();
  ASSERT_TRUE(exit.exited(0)) << exit.err;
  const auto out = testing::lines(exit.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[out.size() - 2], "Server summary:");
  // Verbose output lists every bouncer counter, puts the four error counters in parentheses, and
  // ends with an empty tag when none was given.
  EXPECT_TRUE(std::regex_match(out.back(), std::regex(
      R"(\d\d:\d\d:\d\d\.\d{3} pkts_rcvd: 20 pkts_sent: 20 send_error: 20 invalid_key: 20 decode_error: 20 \( icmp_port_unreachable: 20 icmp_host_unreachable: 20 icmp_network_unreachable: 20 recv_error: 20 \) tag: )")))
      << out.back();
}

TEST(CtrlC, JsonModePrintsNoSummary) {
  auto child = start_child({"walker", "json", "2", "50"});
  ASSERT_TRUE(child->wait_for_lines("\"pkts_sent\"", 1, true));
  child->signal(SIGINT);
  const testing::Exit exit = child->wait();
  ASSERT_TRUE(exit.exited(0)) << exit.err;
  for (const auto& line : testing::lines(exit.out)) {
    // In JSON mode stdout holds only report lines: no summary header and no summary.
    EXPECT_TRUE(line.starts_with("{\"timestamp\":")) << line;
  }
  // The log on stderr is JSON too, so the message appears as a JSON field.
  EXPECT_NE(exit.err.find("\"message\":\"CTRL+C, exiting\""), std::string::npos) << exit.err;
}

TEST(CtrlC, WithoutRecordsNothingButNoCountersLines) {
  auto child = start_child({"walker", "standard", "0", "50"});
  // Two no-counter lines, so at least two ticks have passed before the signal.
  ASSERT_TRUE(child->wait_for_lines("WE HAVE NO COUNTERS", 2, true));
  child->signal(SIGINT);
  const testing::Exit exit = child->wait();
  ASSERT_TRUE(exit.exited(0)) << exit.err;
  for (const auto& line : testing::lines(exit.out)) EXPECT_EQ(line, "WE HAVE NO COUNTERS");
  EXPECT_NE(exit.err.find("CTRL+C, exiting"), std::string::npos);
}

TEST(CtrlC, BeforeAnyWaitTheProcessEndsBySigint) {
  auto child = start_child({"none"});
  ASSERT_TRUE(child->wait_for_lines("READY", 1, true));
  child->signal(SIGINT);
  const testing::Exit exit = child->wait();
  // Killed by the signal rather than exiting: before any wait, nothing handles SIGINT, so the
  // default action ends the process.
  EXPECT_EQ(exit.signal, SIGINT);
  EXPECT_EQ(exit.out, "READY\n");
}

TEST(CtrlC, ManySigintsInARowStillEndWithOneSummary) {
  auto child = start_child({"walker", "standard", "1", "10"});
  ASSERT_TRUE(child->wait_for_lines("pkts_sent:", 1, true));
  // Five signals in quick succession must still end in exit code 0 with exactly one summary.
  for (int i = 0; i < 5; ++i) child->signal(SIGINT);
  const testing::Exit exit = child->wait();
  ASSERT_TRUE(exit.exited(0)) << exit.err;
  std::size_t headers = 0;
  for (const auto& line : testing::lines(exit.out)) headers += line == "Client summary:";
  EXPECT_EQ(headers, 1u);
}

}  // namespace
}  // namespace quarnet
