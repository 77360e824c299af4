#include <signal.h>

#include <chrono>
#include <limits>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bouncer_aggregator.hpp"
#include "runtime.hpp"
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
  WalkerSummary first = interval_summary<WalkerRole>(counters, totals);
  EXPECT_EQ(first.pkts_sent, kMax - 1);
  EXPECT_EQ(first.pkts_rcvd, 7u);
  EXPECT_EQ(first.pkts_lost, 0u);
  EXPECT_TRUE(first.timestamp.has_value());
  EXPECT_FALSE(first.tag.has_value());
  EXPECT_EQ(totals.pkts_sent, kMax - 1);

  // The sum wraps past 2^64 - 1: the increment is still the number counted.
  b->pkts_sent.fetch_add(5);
  totals.tag = "left over";
  WalkerSummary second = interval_summary<WalkerRole>(counters, totals);
  EXPECT_EQ(second.pkts_sent, 5u);
  EXPECT_EQ(second.pkts_rcvd, 0u);
  EXPECT_EQ(totals.pkts_sent, 3u);  // (2^64 - 1) + 5 wrapped
  EXPECT_FALSE(totals.tag.has_value());
  EXPECT_FALSE(totals.timestamp.has_value());
}

TEST(IntervalSummary, BouncerFieldsStayApart) {
  auto record = std::make_shared<BouncerCounters>();
  std::vector<std::shared_ptr<BouncerCounters>> counters{record};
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

TEST(IntervalTimer, FirstTickAtOnceAndMissedTicksAreSkipped) {
  runtime::Runtime rt(1);
  rt.block_on([]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    detail::IntervalTimer timer(co_await asio::this_coro::executor, 40);
    co_await timer.tick();  // due at creation
    co_await timer.tick();  // due at start + 40 ms
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);

    // Stall past several due ticks: one late tick comes, then the schedule resumes
    // at the next multiple of the interval instead of a burst of catch-up ticks.
    std::this_thread::sleep_for(150ms);
    const auto stalled = std::chrono::steady_clock::now();
    co_await timer.tick();
    const auto late = std::chrono::steady_clock::now();
    co_await timer.tick();
    const auto next = std::chrono::steady_clock::now();
    const auto slot = [&](auto t) { return (t - start) / 40ms; };
    EXPECT_EQ(slot(late), slot(stalled)) << "the late tick is delivered at once";
    EXPECT_GT(slot(next), slot(late)) << "the following tick waits for the next multiple";
  }());
}

TEST(IntervalTimer, HugeIntervalIsNeverDueAndDoesNotOverflow) {
  runtime::Runtime rt(1);
  rt.block_on([]() -> asio::awaitable<void> {
    detail::IntervalTimer timer(co_await asio::this_coro::executor, kMax);
    co_await timer.tick();
    EXPECT_EQ(timer.next_due(), std::chrono::steady_clock::time_point::max());
    detail::IntervalTimer year(co_await asio::this_coro::executor, 365ull * 24 * 3600 * 1000);
    co_await year.tick();
    EXPECT_GT(year.next_due(), std::chrono::steady_clock::now() + std::chrono::hours(24 * 364));
    EXPECT_LT(year.next_due(), std::chrono::steady_clock::time_point::max());
  }());
}

// Reads JSON report lines from a captured stdout until `done` says so.
std::vector<nlohmann::json> json_reports(const std::string& out) {
  std::vector<nlohmann::json> reports;
  for (const auto& line : testing::lines(out)) {
    if (line.starts_with("{")) reports.push_back(nlohmann::json::parse(line));
  }
  return reports;
}

TEST(Aggregator, NoRegistrationIsLostWhenTheHandleIsDroppedWithOneBuffered) {
  runtime::Runtime rt(2);
  ::testing::internal::CaptureStdout();
  std::string out;  // everything printed so far
  const auto collect = [&] {
    std::fflush(stdout);
    out += ::testing::internal::GetCapturedStdout();
    ::testing::internal::CaptureStdout();
  };
  const auto sent_so_far = [&] {
    std::uint64_t sent = 0;
    for (const auto& r : json_reports(out)) sent += r["pkts_sent"].get<std::uint64_t>();
    return sent;
  };
  rt.block_on([&]() -> asio::awaitable<void> {
    {
      auto handle = WalkerAggregatorHandle::create(20, OutputMode::JSON, std::string("t"));
      for (int i = 0; i < 5; ++i) {
        auto record = std::make_shared<WalkerCounters>();
        record->pkts_sent.fetch_add(100);  // counted before it was registered
        co_await handle.add_counters(record);
      }
    }  // the handle goes while the last registration may still sit in the channel
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < 1500 && sent_so_far() < 500; ++i) {
      pause.expires_after(20ms);
      co_await pause.async_wait(asio::use_awaitable);
      collect();
    }
    // A few more intervals: the sum must not grow past what was counted.
    pause.expires_after(100ms);
    co_await pause.async_wait(asio::use_awaitable);
    collect();
  }());
  std::fflush(stdout);
  out += ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(sent_so_far(), 500u) << out;
  for (const auto& r : json_reports(out)) EXPECT_EQ(r["tag"], "t");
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
  return testing::Process::start(argv, testing::Env().set("NO_COLOR", "1"));
}

TEST(CtrlC, WalkerStandardWithRecordsPrintsTheTotalsAndExitsZero) {
  auto child = start_child({"walker", "standard", "3", "50", "lab a"});
  ASSERT_TRUE(child->wait_for_lines("pkts_sent:", 1, true));
  child->signal(SIGINT);
  const testing::Exit exit = child->wait();
  ASSERT_TRUE(exit.exited(0)) << exit.err;
  const auto out = testing::lines(exit.out);
  ASSERT_GE(out.size(), 3u);
  EXPECT_EQ(out[out.size() - 2], "Client summary:");
  EXPECT_TRUE(std::regex_match(out.back(), std::regex(
      R"(\d\d:\d\d:\d\d\.\d{3} pkts_sent: 30 pkts_rcvd: 30 pkts_lost: 30 tag: lab a)")))
      << out.back();
  EXPECT_EQ(exit.out.find("Done"), std::string::npos);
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
    EXPECT_TRUE(line.starts_with("{\"timestamp\":")) << line;
  }
  EXPECT_NE(exit.err.find("\"message\":\"CTRL+C, exiting\""), std::string::npos) << exit.err;
}

TEST(CtrlC, WithoutRecordsNothingButNoCountersLines) {
  auto child = start_child({"walker", "standard", "0", "50"});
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
  EXPECT_EQ(exit.signal, SIGINT);
  EXPECT_EQ(exit.out, "READY\n");
}

TEST(CtrlC, ManySigintsInARowStillEndWithOneSummary) {
  auto child = start_child({"walker", "standard", "1", "10"});
  ASSERT_TRUE(child->wait_for_lines("pkts_sent:", 1, true));
  for (int i = 0; i < 5; ++i) child->signal(SIGINT);
  const testing::Exit exit = child->wait();
  ASSERT_TRUE(exit.exited(0)) << exit.err;
  std::size_t headers = 0;
  for (const auto& line : testing::lines(exit.out)) headers += line == "Client summary:";
  EXPECT_EQ(headers, 1u);
}

}  // namespace
}  // namespace quarnet
