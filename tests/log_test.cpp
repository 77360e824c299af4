// The log sink: the RUST_LOG filter, the NO_COLOR switch, the text and JSON
// event lines, installation, and that rejected events cost no formatting.
#include "log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime.hpp"
#include "support/log_capture.hpp"
#include "support/process.hpp"

namespace quarnet::log {
namespace {

using namespace std::chrono;
using namespace std::string_literals;
using testing::StderrCapture;

// 2026-03-14T13:03:28.124056700Z
Timestamp fixed_time() {
  return Timestamp{sys_days{2026y / March / 14} + 13h + 3min + 28s + 124056700ns};
}

// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // The old value is copied into old_ before any change, because the pointer getenv returns may
  // stop being valid once setenv or unsetenv runs. An empty optional means unset, not set to "",
  // so the two are restored differently. Only the name pointer is kept, so the name must outlive
  // the object; every caller here passes a string literal.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  // A variable that was unset beforehand is unset again rather than set empty. Objects in one
  // scope are destroyed in reverse order, so nested ScopedEnv objects for the same name restore
  // correctly.
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

const std::string_view kTargets[] = {"quarnet", "quarnet::walker", "quarnet::walker_aggregator",
                                     "quarnet::bouncer", "quarnet::bouncer_aggregator"};

// An event passes when its level is no more verbose than the target's level; the table below
// expects Error, Warn, Info, Debug and Trace in that order. The explicit Off test keeps an Off
// event from passing a target whose level is also Off, which `<=` alone would allow.
bool passes(const Filter& filter, std::string_view target, Level level) {
  return level != Level::Off && level <= filter.level_for(target);
}

// ---------------------------------------------------------------- filter

struct FilterCase {
  const char* rust_log;
  std::string_view target;
  Level level;
  bool pass;
};

// Passing nullptr as the rejection list parses without collecting the "ignoring" reports; only the
// resulting filter is checked.
TEST(Filter, DirectivesDecideWhichEventsPass) {
  const FilterCase cases[] = {
      // Empty: the default INFO for every target.
      {"", "quarnet", Level::Error, true},
      {"", "quarnet", Level::Info, true},
      {"", "quarnet", Level::Debug, false},
      {"", "quarnet::bouncer", Level::Info, true},
      {"", "quarnet::walker", Level::Debug, false},
      {"debug", "quarnet", Level::Debug, true},
      {"debug", "quarnet::walker_aggregator", Level::Debug, true},
      {"debug", "quarnet", Level::Trace, false},
      {"trace", "quarnet::bouncer", Level::Trace, true},
      {"warn", "quarnet", Level::Error, true},
      {"warn", "quarnet", Level::Warn, true},
      {"warn", "quarnet", Level::Info, false},
      {"error", "quarnet::walker", Level::Warn, false},
      {"off", "quarnet", Level::Error, false},
      {"off", "quarnet::walker", Level::Error, false},
      // A target directive covers every target that begins with it, and
      // replaces the default: the bare `quarnet` gets nothing.
      {"quarnet::walker=debug", "quarnet::walker", Level::Debug, true},
      {"quarnet::walker=debug", "quarnet::walker", Level::Trace, false},
      {"quarnet::walker=debug", "quarnet::walker_aggregator", Level::Debug, true},
      {"quarnet::walker=debug", "quarnet", Level::Info, false},
      {"quarnet::walker=debug", "quarnet", Level::Error, false},
      {"quarnet::walker=debug", "quarnet::bouncer", Level::Error, false},
      // The most specific (longest) matching directive wins, in either order.
      {"quarnet=info,quarnet::bouncer=debug", "quarnet::bouncer", Level::Debug, true},
      {"quarnet=info,quarnet::bouncer=debug", "quarnet::bouncer_aggregator", Level::Debug, true},
      {"quarnet=info,quarnet::bouncer=debug", "quarnet", Level::Debug, false},
      {"quarnet=info,quarnet::bouncer=debug", "quarnet", Level::Info, true},
      {"quarnet=info,quarnet::bouncer=debug", "quarnet::walker", Level::Debug, false},
      {"quarnet=info,quarnet::bouncer=debug", "quarnet::walker", Level::Info, true},
      {"quarnet::bouncer=debug,quarnet=info", "quarnet::bouncer", Level::Debug, true},
      {"quarnet::bouncer=debug,quarnet=info", "quarnet", Level::Debug, false},
      {"quarnet::bouncer=error,debug", "quarnet::bouncer", Level::Info, false},
      {"quarnet::bouncer=error,debug", "quarnet::walker", Level::Debug, true},
      {"warn,quarnet=off", "quarnet::walker", Level::Error, false},
      {"quarnet=off,quarnet::walker=info", "quarnet::walker", Level::Info, true},
      {"quarnet=off,quarnet::walker=info", "quarnet::bouncer", Level::Error, false},
      // Level names in any case.
      {"DEBUG", "quarnet", Level::Debug, true},
      {"Warn", "quarnet", Level::Info, false},
      {"Warn", "quarnet", Level::Warn, true},
      {"quarnet::walker=DeBuG", "quarnet::walker", Level::Debug, true},
      {"OFF", "quarnet", Level::Error, false},
      // Empty pieces are skipped.
      {",,debug,,", "quarnet", Level::Debug, true},
      {",", "quarnet", Level::Info, true},
      {",", "quarnet", Level::Debug, false},
      // An invalid piece is left out; the valid ones alone make the filter.
      {"bogus=loud,debug", "quarnet", Level::Debug, true},
      {"quarnet::walker=debug,bogus=loud", "quarnet", Level::Info, false},
      {"quarnet::walker=debug,bogus=loud", "quarnet::walker", Level::Debug, true},
      // Only invalid pieces: the default INFO.
      {"bogus=loud", "quarnet", Level::Info, true},
      {"bogus=loud", "quarnet", Level::Debug, false},
      {"quarnet=verbose,quarnet::walker=", "quarnet::walker", Level::Info, true},
      {"quarnet=verbose,quarnet::walker=", "quarnet::walker", Level::Debug, false},
  };
  for (const auto& c : cases) {
    // A fresh filter is parsed for each row, so no directive carries over from one case to the
    // next.
    const Filter filter = Filter::parse(c.rust_log, nullptr);
    EXPECT_EQ(passes(filter, c.target, c.level), c.pass)
        << "RUST_LOG=\"" << c.rust_log << "\" target " << c.target << " level "
        << level_name(c.level);
  }
}

// The pieces are expected in the order they appear in RUST_LOG, each with the form "ignoring
// `piece`: reason".
TEST(Filter, EachInvalidPieceIsReportedOnce) {
  const struct {
    const char* rust_log;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", {}},
      {",,info,,", {}},
      {"bogus=loud,info", {"bogus=loud"}},
      {"quarnet::walker=debug,quarnet=loud", {"quarnet=loud"}},
      {"a=b,c=d", {"a=b", "c=d"}},
      {"quarnet=", {"quarnet="}},
      {"quarnet=info=debug", {"quarnet=info=debug"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> rejected;
    Filter::parse(c.rust_log, &rejected);
    // ASSERT ends the whole test on a count mismatch, which keeps the index into c.pieces below in
    // range.
    ASSERT_EQ(rejected.size(), c.pieces.size()) << c.rust_log;
    for (std::size_t i = 0; i < rejected.size(); ++i) {
      const std::string prefix = "ignoring `" + c.pieces[i] + "`: ";
      EXPECT_EQ(rejected[i].substr(0, prefix.size()), prefix) << rejected[i];
      // Checking that the line is longer than the prefix proves a reason follows the colon, not
      // just the piece.
      EXPECT_GT(rejected[i].size(), prefix.size()) << "no reason given: " << rejected[i];
    }
  }
}

// After the invalid piece is dropped, only the one valid directive remains, with its target and
// level parsed.
TEST(Filter, ValidDirectivesAloneMakeTheFilter) {
  std::vector<std::string> rejected;
  const Filter filter = Filter::parse("bogus=loud,quarnet::walker=debug", &rejected);
  ASSERT_EQ(filter.directives().size(), 1u);
  EXPECT_EQ(filter.directives()[0].target, "quarnet::walker");
  EXPECT_EQ(filter.directives()[0].level, Level::Debug);
  EXPECT_EQ(rejected.size(), 1u);
}

// ---------------------------------------------------------------- environment

struct EnvCase {
  // std::nullopt leaves the variable unset, while "" sets it to the empty string; the cases below
  // expect both to give the same settings.
  std::optional<std::string> rust_log;
  std::optional<std::string> no_color;
  OutputMode mode;
  // For this file's filter, Level::Off here means target quarnet gets no events at all.
  Level main_level;            // what the filter gives target quarnet
  bool colours;
  // Each counted line must begin with "ignoring `", which the loop at the end of the test checks.
  std::size_t ignoring_lines;  // "ignoring ..." lines on standard error
};

TEST(Environment, RustLogAndNoColorBuildTheSettings) {
  const EnvCase cases[] = {
      {std::nullopt, std::nullopt, OutputMode::Standard, Level::Info, true, 0},
      {"", "", OutputMode::Verbose, Level::Info, true, 0},
      {"debug", "1", OutputMode::Standard, Level::Debug, false, 0},
      {"off", "yes", OutputMode::Standard, Level::Off, false, 0},
      {"bogus=loud,info", std::nullopt, OutputMode::Standard, Level::Info, true, 1},
      {"a=b,c=d", std::nullopt, OutputMode::Standard, Level::Info, true, 2},
      // RUST_LOG that is not valid Unicode counts as empty, silently.
      {"debug\xff", std::nullopt, OutputMode::Standard, Level::Info, true, 0},
      // NO_COLOR that is not valid Unicode leaves colours on.
      {std::nullopt, "\xff", OutputMode::Standard, Level::Info, true, 0},
      // JSON never has colours, whatever NO_COLOR says.
      {std::nullopt, std::nullopt, OutputMode::JSON, Level::Info, false, 0},
      {"warn", "1", OutputMode::JSON, Level::Warn, false, 0},
  };
  for (const auto& c : cases) {
    // Both variables are declared inside the loop body, so each case restores the outer
    // environment before the next case sets its own.
    ScopedEnv rust_log("RUST_LOG", c.rust_log);
    ScopedEnv no_color("NO_COLOR", c.no_color);
    std::optional<Settings> settings;
    std::string err;
    {
      // The inner scope limits the capture to what settings_from_environment writes, and it ends
      // before any expectation is reported.
      StderrCapture capture;
      settings = settings_from_environment(c.mode);
      err = capture.text();
    }
    // value_or prints "<unset>" for a variable the case leaves unset, so an unset variable and an
    // empty one read differently in failure messages.
    const std::string what = "RUST_LOG=" + c.rust_log.value_or("<unset>") +
                             " NO_COLOR=" + c.no_color.value_or("<unset>");
    EXPECT_EQ(settings->filter.level_for("quarnet"), c.main_level) << what;
    EXPECT_EQ(settings->colours, c.colours) << what;
    // The format follows the output mode alone: JSON mode gives Format::Json and every other mode
    // gives Format::Text.
    EXPECT_EQ(settings->format, c.mode == OutputMode::JSON ? Format::Json : Format::Text) << what;
    const auto err_lines = testing::lines(err);
    EXPECT_EQ(err_lines.size(), c.ignoring_lines) << what << "\n" << err;
    // rfind with start position 0 only matches at the beginning, so this is a starts-with check.
    for (const auto& line : err_lines) EXPECT_EQ(line.rfind("ignoring `", 0), 0u) << line;
  }
}

// ---------------------------------------------------------------- rendering

TEST(Render, TimestampIsUtcWithMicrosecondsTruncated) {
  // 124056700ns is 124056.7 microseconds; rounding would give .124057, so the expected .124056
  // shows the digits are truncated.
  EXPECT_EQ(format_timestamp(fixed_time()), "2026-03-14T13:03:28.124056Z");
  const Timestamp almost_next_second{sys_days{2026y / December / 31} + 23h + 59min + 59s +
                                     999999999ns};
  // 999999999ns would round up into the next second and roll over the date; truncation keeps
  // .999999 and the same second.
  EXPECT_EQ(format_timestamp(almost_next_second), "2026-12-31T23:59:59.999999Z");
  const Timestamp whole_second{sys_days{2000y / January / 1}};
  // A stamp with no fraction still prints all six zero digits.
  EXPECT_EQ(format_timestamp(whole_second), "2000-01-01T00:00:00.000000Z");
}

TEST(Render, TimestampIgnoresTheLocalTimeZone) {
  ScopedEnv tz("TZ", "XST-05:30");  // five and a half hours east of UTC
  // tzset makes the C library reread TZ, so the changed zone actually affects local-time
  // conversions during the call below.
  tzset();
  const std::string text = format_timestamp(fixed_time());
  // The stamp is taken first and TZ is restored before the check, so a failing expectation does
  // not leave the odd zone in effect while the failure is reported.
  ScopedEnv restore("TZ", std::nullopt);
  tzset();
  EXPECT_EQ(text, "2026-03-14T13:03:28.124056Z");
}

TEST(Render, PlainTextLines) {
  const Timestamp ts = fixed_time();
  const std::string stamp = "2026-03-14T13:03:28.124056Z ";
  // Plain text layout: stamp, a space, the level name right-aligned to five characters, the target
  // and a colon, then the message.
  Event error(Target::Main, Level::Error);
  error.message("Target must be specified for client mode.");
  EXPECT_EQ(error.render(Format::Text, false, ts),
            stamp + "ERROR quarnet: Target must be specified for client mode.\n");

  Event version(Target::Main, Level::Info);
  // With no message, the line starts with the field; a text value is printed in double quotes.
  version.text("Version", "0.9.9-22de7d0");
  EXPECT_EQ(version.render(Format::Text, false, ts),
            stamp + " INFO quarnet: Version=\"0.9.9-22de7d0\"\n");

  const struct {
    Target target;
    Level level;
    std::string head;
  } levels[] = {
      {Target::Walker, Level::Trace, "TRACE quarnet::walker: "},
      {Target::WalkerAggregator, Level::Debug, "DEBUG quarnet::walker_aggregator: "},
      {Target::Bouncer, Level::Info, " INFO quarnet::bouncer: "},
      {Target::BouncerAggregator, Level::Warn, " WARN quarnet::bouncer_aggregator: "},
      {Target::Main, Level::Error, "ERROR quarnet: "},
  };
  for (const auto& l : levels) {
    Event e(l.target, l.level);
    e.message("m {}", 1);
    // The message is formatted from its placeholders: "m {}" with 1 becomes "m 1".
    EXPECT_EQ(e.render(Format::Text, false, ts), stamp + l.head + "m 1\n");
  }
}

// One event with every kind of field: message, unsigned integer, text value,
// display form and debug form.
Event every_kind() {
  Event e(Target::Walker, Level::Debug);
  // Each builder call returns the event, so the fields chain and are rendered in the order they
  // were added, after the message.
  e.message("Sent {} to {}", 5, "10.0.0.1:6000")
      .u64("seq", 18446744073709551615ull)
      .text("tag", "a\"b\\c\td\x1b")
      .display("mode", "safe")
      .debug("peer", "Some(\"x\")");
  return e;
}

TEST(Render, FieldKindsInText) {
  // display and debug values are written as given, without added quotes, while the text value is
  // quoted and escaped.
  EXPECT_EQ(every_kind().render(Format::Text, false, fixed_time()),
            "2026-03-14T13:03:28.124056Z DEBUG quarnet::walker: Sent 5 to 10.0.0.1:6000 "
            "seq=18446744073709551615 tag=\"a\\\"b\\\\c\\td\\u{1b}\" mode=safe "
            "peer=Some(\"x\")\n");
}

TEST(Render, EventWithoutMessageStartsWithItsFirstField) {
  Event e(Target::Bouncer, Level::Debug);
  e.u64("key", 7).display("from", "[::1]:5");
  // Without a message, the first field follows the target directly, with no extra space.
  EXPECT_EQ(e.render(Format::Text, false, fixed_time()),
            "2026-03-14T13:03:28.124056Z DEBUG quarnet::bouncer: key=7 from=[::1]:5\n");
}

TEST(Render, ColouredTextLines) {
  // Colour layout: dim stamp, the level in its own colour, a dim target with its colon, and each
  // field name italic with a dim "=". Every styled piece ends with reset.
  const std::string dim = "\x1b[2m", reset = "\x1b[0m", italic = "\x1b[3m";
  const std::string stamp = dim + "2026-03-14T13:03:28.124056Z" + reset + " ";

  Event banner(Target::Main, Level::Info);
  banner.message("https://example.org - Quarnet");
  EXPECT_EQ(banner.render(Format::Text, true, fixed_time()),
            stamp + "\x1b[32m INFO" + reset + " " + dim + "quarnet:" + reset +
                " https://example.org - Quarnet\n");

  Event version(Target::Main, Level::Info);
  version.text("Version", "0.9.9-22de7d0");
  EXPECT_EQ(version.render(Format::Text, true, fixed_time()),
            stamp + "\x1b[32m INFO" + reset + " " + dim + "quarnet:" + reset + " " + italic +
                "Version" + reset + dim + "=" + reset + "\"0.9.9-22de7d0\"\n");

  EXPECT_EQ(every_kind().render(Format::Text, true, fixed_time()),
            stamp + "\x1b[34mDEBUG" + reset + " " + dim + "quarnet::walker:" + reset +
                " Sent 5 to 10.0.0.1:6000 " + italic + "seq" + reset + dim + "=" + reset +
                "18446744073709551615 " + italic + "tag" + reset + dim + "=" + reset +
                "\"a\\\"b\\\\c\\td\\u{1b}\" " + italic + "mode" + reset + dim + "=" + reset +
                "safe " + italic + "peer" + reset + dim + "=" + reset + "Some(\"x\")\n");

  const struct {
    Level level;
    std::string styled;
  } levels[] = {
      {Level::Trace, "\x1b[35mTRACE"}, {Level::Debug, "\x1b[34mDEBUG"},
      {Level::Info, "\x1b[32m INFO"},  {Level::Warn, "\x1b[33m WARN"},
      {Level::Error, "\x1b[31mERROR"},
  };
  for (const auto& l : levels) {
    Event e(Target::Main, l.level);
    e.message("x");
    EXPECT_EQ(e.render(Format::Text, true, fixed_time()),
              stamp + l.styled + reset + " " + dim + "quarnet:" + reset + " x\n");
  }
}

// JSON key order is timestamp, level, message or fields, and target always last.
TEST(Render, JsonLines) {
  const Timestamp ts = fixed_time();
  Event error(Target::Main, Level::Error);
  error.message("Target must be specified for client mode.");
  EXPECT_EQ(error.render(Format::Json, false, ts),
            R"({"timestamp":"2026-03-14T13:03:28.124056Z","level":"ERROR",)"
            R"("message":"Target must be specified for client mode.","target":"quarnet"})"
            "\n");

  // No message: the fields alone, still between level and target. Colours
  // never apply to JSON.
  Event version(Target::Main, Level::Info);
  version.text("Version", "0.9.9-22de7d0");
  // Colours are requested here, yet the JSON line has no escape sequences.
  EXPECT_EQ(version.render(Format::Json, true, ts),
            R"({"timestamp":"2026-03-14T13:03:28.124056Z","level":"INFO",)"
            R"("Version":"0.9.9-22de7d0","target":"quarnet"})"
            "\n");

  // Numbers stay numbers (all 64 bits); texts are JSON-escaped, not quoted twice.
  EXPECT_EQ(every_kind().render(Format::Json, false, ts),
            R"({"timestamp":"2026-03-14T13:03:28.124056Z","level":"DEBUG",)"
            R"("message":"Sent 5 to 10.0.0.1:6000","seq":18446744073709551615,)"
            R"j("tag":"a\"b\\c\td\u001b","mode":"safe","peer":"Some(\"x\")",)j"
            R"("target":"quarnet::walker"})"
            "\n");
}

// The client's start event has a field named "target" (the host the user
// gave): it keeps its place and its value, and the log target still ends the line.
TEST(Render, JsonFieldNamedTargetKeepsItsPlaceBeforeTheLogTarget) {
  Event start(Target::Walker, Level::Info);
  // The field and the log target both appear under the key "target": the field in its place among
  // the fields, the log target at the end, with nothing merged or renamed.
  start.message("Starting client target").text("target", "127.0.0.1").u64("base_port", 7000);
  EXPECT_EQ(start.render(Format::Json, false, fixed_time()),
            R"({"timestamp":"2026-03-14T13:03:28.124056Z","level":"INFO","message":"Starting client target",)"
            R"("target":"127.0.0.1","base_port":7000,"target":"quarnet::walker"})"
            "\n");
}

TEST(Render, JsonKeepsNonAsciiAndEscapesControls) {
  Event e(Target::Bouncer, Level::Warn);
  e.message("caf\xc3\xa9\nline\x01");
  EXPECT_EQ(e.render(Format::Json, false, fixed_time()),
            "{\"timestamp\":\"2026-03-14T13:03:28.124056Z\",\"level\":\"WARN\","
            "\"message\":\"caf\xc3\xa9\\nline\\u0001\",\"target\":\"quarnet::bouncer\"}\n");
}

// ---------------------------------------------------------------- installed sink

// The filter this test program installs: walker targets at DEBUG, bouncer
// targets at ERROR, `quarnet` itself nothing.
void install_once() {
  // Only the first installation in a process succeeds, and tests may run filtered or in any order,
  // so every Installed test calls this and whichever runs first installs.
  static std::once_flag once;
  std::call_once(once, [] {
    Settings settings;
    // Target directives replace the default, so target quarnet gets nothing and even Main errors
    // are dropped.
    settings.filter = Filter::parse("quarnet::walker=debug,quarnet::bouncer=error", nullptr);
    settings.format = Format::Text;
    settings.colours = false;
    ASSERT_EQ(install(settings), std::nullopt);
  });
}

TEST(Installed, FilterIsPrecomputedPerTarget) {
  install_once();
  // enabled answers per target from the installed filter; the aggregator targets follow the
  // directive for their prefix.
  EXPECT_FALSE(enabled(Target::Main, Level::Error));
  EXPECT_TRUE(enabled(Target::Walker, Level::Debug));
  EXPECT_FALSE(enabled(Target::Walker, Level::Trace));
  EXPECT_TRUE(enabled(Target::WalkerAggregator, Level::Debug));
  EXPECT_TRUE(enabled(Target::Bouncer, Level::Error));
  EXPECT_FALSE(enabled(Target::Bouncer, Level::Info));
  EXPECT_FALSE(enabled(Target::BouncerAggregator, Level::Info));
}

TEST(Installed, SecondInstallationFails) {
  install_once();
  // Both install and install_logging report the second attempt by returning the failure text
  // rather than aborting.
  EXPECT_NE(install(Settings{}), std::nullopt);
  const auto failure = install_logging(OutputMode::Standard);
  ASSERT_TRUE(failure.has_value()) << "a second installation must fail";
  EXPECT_EQ(failure->rfind("failed to set global default subscriber: ", 0), 0u) << *failure;
  // The first installation still holds.
  EXPECT_TRUE(enabled(Target::Walker, Level::Debug));
  // Main Info stays off, showing the rejected Settings{} did not replace the installed filter.
  EXPECT_FALSE(enabled(Target::Main, Level::Info));
}

// An argument whose formatting is observable.
struct Probe {
  // Points at a counter that the formatter increments each time a Probe is formatted.
  int* formatted;
};

}  // namespace
}  // namespace quarnet::log

// fmt formatters must be specialised in the fmt namespace, hence the test namespaces are closed
// around this.
template <>
struct fmt::formatter<quarnet::log::Probe> : fmt::formatter<std::string_view> {
  // Parsing is inherited from the string_view formatter; formatting counts the call and always
  // writes "probe".
  auto format(const quarnet::log::Probe& p, fmt::format_context& ctx) const {
    ++*p.formatted;
    return fmt::formatter<std::string_view>::format("probe", ctx);
  }
};

namespace quarnet::log {
namespace {

TEST(Installed, RejectedEventsAreNeitherFormattedNorWritten) {
  install_once();
  int formatted = 0;
  StderrCapture capture;
  // Each of these is below its target's level: Main gets nothing, Bouncer stops at Error, Walker
  // stops at Debug. The counter staying 0 shows the arguments were never formatted.
  QN_DEBUG(Target::Main, "rejected {}", Probe{&formatted});
  QN_INFO(Target::Bouncer, "rejected {}", Probe{&formatted});
  QN_LOG(Target::Walker, Level::Trace, "rejected {}", Probe{&formatted});
  EXPECT_EQ(formatted, 0);
  EXPECT_EQ(capture.text(), "");

  // These two pass, so each formats its Probe once, giving 2.
  QN_DEBUG(Target::Walker, "passed {}", Probe{&formatted});
  QN_ERROR(Target::Bouncer, "passed too {}", Probe{&formatted});
  EXPECT_EQ(formatted, 2);
  // events() compares the lines with their timestamps removed.
  EXPECT_EQ(capture.events(), (std::vector<std::string>{"DEBUG quarnet::walker: passed probe",
                                                        "ERROR quarnet::bouncer: passed too probe"}));
}

TEST(Installed, EmittedLineCarriesTheCurrentTime) {
  install_once();
  StderrCapture capture;
  // The stamp is truncated to microseconds, so the lower bound is floored too. Otherwise, at
  // 0.1234567s, before would exceed a stamp of 0.123456s.
  const auto before = floor<microseconds>(system_clock::now());
  Event(Target::Walker, Level::Info).u64("n", 3).emit();
  // after is not floored, since a truncated stamp can only be at or below the exact time of the
  // call.
  const auto after = system_clock::now();
  const std::string text = capture.text();
  ASSERT_EQ(testing::lines(text).size(), 1u) << text;
  EXPECT_EQ(testing::strip_log_timestamp(testing::lines(text)[0]), " INFO quarnet::walker: n=3");
  // The stamp lies between the clock readings around the call.
  std::tm tm{};
  unsigned micros = 0;
  // strptime reads the date and time up to whole seconds, and timegm converts them as UTC,
  // matching the Z in the stamp.
  ASSERT_NE(strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm), nullptr) << text;
  // The date, "T", the time and the dot take 20 characters, so the six microsecond digits start at
  // offset 20.
  ASSERT_EQ(sscanf(text.c_str() + 20, "%6u", &micros), 1) << text;
  const auto stamp = sys_seconds{seconds{timegm(&tm)}} + microseconds{micros};
  EXPECT_LE(before, stamp);
  EXPECT_LE(stamp, after);
}

}  // namespace
}  // namespace quarnet::log
