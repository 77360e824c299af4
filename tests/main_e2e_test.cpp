// The built binary from the outside: start-up events under the RUST_LOG and
// NO_COLOR variants, both event formats, the missing client target, the
// normal end of a main task, and a runtime that cannot be built.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace quarnet::testing {
namespace {

const std::string kBanner = "https://example.org - Quarnet";
const std::string kArgsDebug =
    "Args { server: false, key: 1, base_port: 6000, output_mode: Standard, client_mode: Safe, "
    "num_sessions: 1, interval: 1000, tag: None, target: None }";

const std::regex kPlainStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z )");
const std::regex kColouredStamp(R"(^\x1b\[2m\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\x1b\[0m )");
const std::regex kJsonStamp(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$)");

// The standard error lines, each checked for its timestamp and then
// stripped of it.
std::vector<std::string> events(const std::string& err, bool coloured) {
  std::vector<std::string> out;
  for (const auto& line : lines(err)) {
    EXPECT_TRUE(std::regex_search(line, coloured ? kColouredStamp : kPlainStamp))
        << "no timestamp: " << line;
    out.push_back(strip_log_timestamp(line));
  }
  return out;
}

using Lines = std::vector<std::string>;

const Lines kPlainStartAndNoTarget = {
    " INFO quarnet: " + kBanner,
    " INFO quarnet: Version=\"0.9.9-22de7d0\"",
    "ERROR quarnet: Target must be specified for client mode.",
};

TEST(ClientWithoutTarget, PlainLinesExitTwo) {
  const Exit exit = run_quarnet({"-k", "1"}, Env().set("NO_COLOR", "1"));
  EXPECT_TRUE(exit.exited(2)) << "code " << exit.code << " signal " << exit.signal;
  EXPECT_EQ(exit.out, "");
  EXPECT_EQ(events(exit.err, false), kPlainStartAndNoTarget) << exit.err;
}

TEST(ClientWithoutTarget, ColouredLinesUnlessNoColorHasAValue) {
  const std::string dim = "\x1b[2m", reset = "\x1b[0m";
  const Lines coloured = {
      "\x1b[32m INFO" + reset + " " + dim + "quarnet:" + reset + " " + kBanner,
      "\x1b[32m INFO" + reset + " " + dim + "quarnet:" + reset + " \x1b[3mVersion" + reset + dim +
          "=" + reset + "\"0.9.9-22de7d0\"",
      "\x1b[31mERROR" + reset + " " + dim + "quarnet:" + reset +
          " Target must be specified for client mode.",
  };
  for (const Env& env : {Env(), Env().set("NO_COLOR", "")}) {
    const Exit exit = run_quarnet({"-k", "1"}, env);
    EXPECT_TRUE(exit.exited(2)) << "code " << exit.code;
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(events(exit.err, true), coloured) << exit.err;
  }
}

TEST(ClientWithoutTarget, RustLogVariants) {
  const struct {
    const char* rust_log;
    Lines expected;
  } cases[] = {
      {"off", {}},
      {"OFF", {}},
      {"debug",
       {"DEBUG quarnet: Args: " + kArgsDebug, kPlainStartAndNoTarget[0], kPlainStartAndNoTarget[1],
        kPlainStartAndNoTarget[2]}},
      {"warn", {kPlainStartAndNoTarget[2]}},
      {"quarnet::walker=debug", {}},
      {"quarnet::walker=debug,quarnet=error", {kPlainStartAndNoTarget[2]}},
      {"", kPlainStartAndNoTarget},
      {",,", kPlainStartAndNoTarget},
  };
  for (const auto& c : cases) {
    const Exit exit = run_quarnet({"-k", "1"}, Env().set("NO_COLOR", "1").set("RUST_LOG", c.rust_log));
    EXPECT_TRUE(exit.exited(2)) << c.rust_log << ": code " << exit.code;
    EXPECT_EQ(exit.out, "") << c.rust_log;
    EXPECT_EQ(events(exit.err, false), c.expected) << c.rust_log << "\n" << exit.err;
  }
}

TEST(ClientWithoutTarget, InvalidDirectiveIsReportedThenSkipped) {
  const Exit exit =
      run_quarnet({"-k", "1"}, Env().set("NO_COLOR", "1").set("RUST_LOG", "bogus=loud,info"));
  EXPECT_TRUE(exit.exited(2)) << "code " << exit.code;
  const Lines all = lines(exit.err);
  ASSERT_EQ(all.size(), 4u) << exit.err;
  EXPECT_EQ(all[0].rfind("ignoring `bogus=loud`: ", 0), 0u) << all[0];
  EXPECT_GT(all[0].size(), std::string("ignoring `bogus=loud`: ").size()) << "no reason";
  EXPECT_EQ(events(exit.err.substr(exit.err.find('\n') + 1), false), kPlainStartAndNoTarget);

  // Nothing valid at all: one line per piece, then the default INFO.
  const Exit invalid_only =
      run_quarnet({"-k", "1"}, Env().set("NO_COLOR", "1").set("RUST_LOG", "a=b,c=d"));
  const Lines err = lines(invalid_only.err);
  ASSERT_EQ(err.size(), 5u) << invalid_only.err;
  EXPECT_EQ(err[0].rfind("ignoring `a=b`: ", 0), 0u) << err[0];
  EXPECT_EQ(err[1].rfind("ignoring `c=d`: ", 0), 0u) << err[1];
  EXPECT_EQ(strip_log_timestamp(err[2]), kPlainStartAndNoTarget[0]);
}

TEST(ClientWithoutTarget, JsonLines) {
  // NO_COLOR has no say over JSON: never colours.
  for (const Env& env : {Env(), Env().set("NO_COLOR", "1")}) {
    const Exit exit = run_quarnet({"-m", "json", "-k", "1"}, env);
    EXPECT_TRUE(exit.exited(2)) << "code " << exit.code;
    EXPECT_EQ(exit.out, "");
    const Lines all = lines(exit.err);
    ASSERT_EQ(all.size(), 3u) << exit.err;
    const std::vector<std::vector<std::string>> keys = {
        {"timestamp", "level", "message", "target"},
        {"timestamp", "level", "Version", "target"},
        {"timestamp", "level", "message", "target"},
    };
    const std::vector<std::vector<std::string>> values = {
        {"INFO", kBanner, "quarnet"},
        {"INFO", "0.9.9-22de7d0", "quarnet"},
        {"ERROR", "Target must be specified for client mode.", "quarnet"},
    };
    for (std::size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ(all[i].find('\x1b'), std::string::npos) << all[i];
      const auto object = nlohmann::ordered_json::parse(all[i]);
      std::vector<std::string> got_keys;
      for (const auto& item : object.items()) got_keys.push_back(item.key());
      EXPECT_EQ(got_keys, keys[i]) << all[i];
      const std::string stamp = object["timestamp"];
      EXPECT_TRUE(std::regex_match(stamp, kJsonStamp)) << stamp;
      EXPECT_EQ(object["level"], values[i][0]);
      EXPECT_EQ(object[keys[i][2]], values[i][1]);
      EXPECT_EQ(object["target"], values[i][2]);
      // Compact: the line is exactly the serialised object.
      EXPECT_EQ(all[i], object.dump()) << all[i];
    }
  }
}

TEST(MainTask, NormalEndPrintsDone) {
  const Exit exit = run_quarnet({"-s", "-k", "1", "-n", "0"}, Env().set("NO_COLOR", "1"));
  EXPECT_TRUE(exit.exited(0)) << "code " << exit.code << "\n" << exit.err;
  EXPECT_EQ(exit.out, "Done\n");
  const Lines err = events(exit.err, false);
  EXPECT_EQ(std::count(err.begin(), err.end(), " INFO quarnet: A main task closed"), 1) << exit.err;
  EXPECT_EQ(err.front(), " INFO quarnet: " + kBanner) << exit.err;
}

TEST(MainTask, NormalEndWithJsonEvents) {
  const Exit exit = run_quarnet({"-s", "-k", "1", "-n", "0", "-m", "json"});
  EXPECT_TRUE(exit.exited(0)) << "code " << exit.code << "\n" << exit.err;
  EXPECT_EQ(exit.out, "Done\n");
  bool closed = false;
  for (const auto& line : lines(exit.err)) {
    const auto object = nlohmann::ordered_json::parse(line);
    if (object.value("message", "") == "A main task closed") {
      closed = true;
      EXPECT_EQ(object["level"], "INFO");
      EXPECT_EQ(object["target"], "quarnet");
    }
  }
  EXPECT_TRUE(closed) << exit.err;
}

// Worker threads cannot start when every thread's stack reservation is
// larger than the memory the kernel will commit: with a stack limit of about
// a terabyte, thread creation fails under the kernel's default overcommit
// heuristic. Where the kernel commits anyway, there is nothing to test.
TEST(Runtime, FailedBuildEndsWith101) {
#ifdef __SANITIZE_THREAD__
  // TSan's own runtime maps its shadow memory by the stack limit and may
  // abort before main ("unexpected memory mapping"), so the program under
  // test never runs.
  GTEST_SKIP() << "ThreadSanitizer cannot start with a terabyte stack limit";
#endif
  const Exit exit =
      Process::start({"/bin/sh", "-c", "ulimit -s 1000000000 || exit 77; exec \"$0\" \"$@\"",
                      quarnet_binary(), "-s", "-k", "1", "-n", "0"},
                     Env().set("NO_COLOR", "1"))
          ->wait();
  if (exit.exited(77)) GTEST_SKIP() << "cannot raise the stack limit here: " << exit.err;
  if (exit.exited(0)) {
    GTEST_SKIP() << "threads with a terabyte stack limit still start here "
                    "(vm.overcommit_memory=1?); cannot make the runtime build fail";
  }
  EXPECT_TRUE(exit.exited(101)) << "code " << exit.code << " signal " << exit.signal << "\n"
                                << exit.err;
  EXPECT_EQ(exit.out, "");
  EXPECT_NE(exit.err.find("Failed building the Runtime: "), std::string::npos) << exit.err;
  // Logging does not exist yet: no event line.
  EXPECT_EQ(exit.err.find("Quarnet"), std::string::npos) << exit.err;
}

}  // namespace
}  // namespace quarnet::testing
