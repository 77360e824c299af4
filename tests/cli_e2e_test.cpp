// The command line as a user meets it: the built binary's exit code and what
// it writes on each stream for help, version and usage errors. Help, version
// and usage errors end the process before logging exists, so standard error
// holds the usage error alone and no log line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/process.hpp"

namespace quarnet::testing {
namespace {

std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "] ";
  return out;
}

TEST(CliEndToEnd, NoArgumentsIsAUsageErrorForTheMissingKey) {
  // A log filter that would show every event proves none is written.
  const Exit e = run_quarnet({}, Env().set("RUST_LOG", "trace"));
  EXPECT_TRUE(e.exited(2)) << "code " << e.code << " signal " << e.signal;
  EXPECT_EQ(e.out, "");
  EXPECT_EQ(e.err, "--key is required\nRun with -h or --help for more information.\n");
}

TEST(CliEndToEnd, ShortHelp) {
  const Exit e = run_quarnet({"-h"});
  EXPECT_TRUE(e.exited(0)) << "code " << e.code << " signal " << e.signal;
  EXPECT_EQ(e.err, "");
  EXPECT_TRUE(e.out.starts_with("Session generator\n\nUsage: quarnet [OPTIONS] --key <KEY> [TARGET]\n"))
      << e.out;
  EXPECT_NE(e.out.find("-V, --version"), std::string::npos) << e.out;
}

TEST(CliEndToEnd, LongHelp) {
  const Exit e = run_quarnet({"--help"});
  EXPECT_TRUE(e.exited(0)) << "code " << e.code << " signal " << e.signal;
  EXPECT_EQ(e.err, "");
  EXPECT_TRUE(e.out.starts_with(
      "Session generator for firewall testing\n\nUsage: quarnet [OPTIONS] --key <KEY> [TARGET]\n"))
      << e.out;
  EXPECT_NE(e.out.find("  -i, --interval <INTERVAL>\n          Reporting interval in ms\n"),
            std::string::npos)
      << e.out;
}

TEST(CliEndToEnd, Version) {
  for (const std::string flag : {"-V", "--version"}) {
    SCOPED_TRACE(flag);
    const Exit e = run_quarnet({flag});
    EXPECT_TRUE(e.exited(0)) << "code " << e.code << " signal " << e.signal;
    EXPECT_EQ(e.out, "quarnet 0.9.9-22de7d0\n");
    EXPECT_EQ(e.err, "");
  }
}

TEST(CliEndToEnd, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;  // of standard error
  };
  const std::vector<Case> cases = {
      {{"-k", "1", "-i", "5"},
       "invalid value '5' for '--interval <INTERVAL>': Interval must be larger than 5ms"},
      {{"-k", "1", "--port", "65536"},
       "invalid value '65536' for '--port <BASE_PORT>': 65536 is not in 0..=65535"},
      {{"-k", "1", "-m", "JSON", "-s"},
       "invalid value 'JSON' for '--output_mode <OUTPUT_MODE>': "
       "[possible values: standard, verbose, json] (did you mean 'json'?)"},
      {{"-s", "-s", "-k", "1"}, "the argument '--server' cannot be used multiple times"},
      {{"--server=true", "-k", "1"},
       "unexpected value 'true' for '--server' found; no more were expected"},
      {{"-k", "1", "--output-mode", "json"}, "The following argument was not expected: --output-mode"},
      {{"-k", "1", "-s", "a", "b"}, "The following argument was not expected: b"},
      {{"-k", "-1", "-s"},
       "invalid value '-1' for '--key <KEY>': expected a decimal integer in 0..=18446744073709551615"},
      {{"-k", "1", "-s", "-t", "bad\xff"},
       "invalid value 'bad\xef\xbf\xbd' for '--tag <TAG>': invalid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const Exit e = run_quarnet(c.args);
    EXPECT_TRUE(e.exited(2)) << "code " << e.code << " signal " << e.signal;
    EXPECT_EQ(e.out, "");
    EXPECT_EQ(e.err, c.first_line + "\nRun with -h or --help for more information.\n");
  }
}

}  // namespace
}  // namespace quarnet::testing
