/*
 * Tests the command-line parser: parse_command_line turns an argument vector into a ParseResult
 * that holds a kind (Parsed, Help, Version or UsageError), an exit code, standard-output and error
 * texts, and the parsed Args. Most tests are tables of cases run through one loop. Each case gets
 * a program name prepended by run and is parsed. It is then judged either by comparing Args::debug
 * against a default Args with the case's changes, or by searching the error text for required
 * fragments. Help tests split the output into lines and find each option row by its trimmed left
 * column. The value parsers and the display and debug text forms of the modes are also called
 * directly.
 */
#include "args.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace quarnet {
namespace {

// kU64Max and its decimal text mark the upper edge of key and interval. kU64MaxPlusOne is one past
// that edge, so any parser must see it overflow and reject it rather than wrap it to 0.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
const std::string kU64MaxText = "18446744073709551615";
const std::string kU64MaxPlusOne = "18446744073709551616";

// Takes the vector by value so the program name can be put at index 0 without touching the table's
// case. parse_command_line reads element 0 as the invoked name, never as an option or target. For
// example, {"-k", "0"} is parsed as {"quarnet", "-k", "0"}.
ParseResult run(std::vector<std::string> args) {
  args.insert(args.begin(), "quarnet");
  return parse_command_line(args);
}

// Brackets each argument so that empty and space-padded arguments stay visible in a SCOPED_TRACE
// message. For example, {"-k", ""} shows as "[-k] [] ".
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const std::string& a : args) out += "[" + a + "] ";
  return out;
}

// Splits on '\n' and keeps empty lines in the middle, so "a\n\nb" gives {"a", "", "b"}. A trailing
// newline adds no empty last element, because the loop stops once start reaches the size. Empty
// text gives an empty vector.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// ---------------------------------------------------------------------------
// Accepted command lines

TEST(ArgsParse, DebugFormMatchesTheDocumentedExample) {
  // The whole debug string is compared, so this pins the field names, their order and every
  // default value in one assertion.
  const ParseResult r = run({"-s", "-k", "0", "0.0.0.0"});
  ASSERT_EQ(r.kind, ParseResult::Kind::Parsed) << r.error;
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.args.debug(),
            "Args { server: true, key: 0, base_port: 6000, output_mode: Standard, client_mode: Safe, "
            "num_sessions: 1, interval: 1000, tag: None, target: Some(\"0.0.0.0\") }");
}

TEST(ArgsParse, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(Args&)> expect;  // changes from the defaults
  };
  // The expect lambdas use the comma operator to set several fields in one statement; the
  // assignments still run left to right.
  const std::vector<Case> cases = {
      // Only the key: client mode, every default, no target.
      {{"-k", "0"}, [](Args&) {}},
      {{"-s", "-k", "1"}, [](Args& a) { a.server = true, a.key = 1; }},
      // Key forms.
      {{"-k", kU64MaxText}, [](Args& a) { a.key = kU64Max; }},
      {{"-k", "+5"}, [](Args& a) { a.key = 5; }},
      {{"-k", "0007"}, [](Args& a) { a.key = 7; }},
      {{"-k5"}, [](Args& a) { a.key = 5; }},
      {{"--key=5"}, [](Args& a) { a.key = 5; }},
      {{"--key", "5"}, [](Args& a) { a.key = 5; }},
      {{"-sk5"}, [](Args& a) { a.server = true, a.key = 5; }},
      // A value that looks like an option cluster is still the value.
      {{"-k0", "-t", "-s3x"}, [](Args& a) { a.tag = "-s3x"; }},
      {{"-k0", "-t-s3x"}, [](Args& a) { a.tag = "-s3x"; }},
      // Ports and sessions: the whole unsigned 16-bit range, one optional sign.
      {{"-k0", "-p", "0"}, [](Args& a) { a.base_port = 0; }},
      {{"-k0", "--port", "65535"}, [](Args& a) { a.base_port = 65535; }},
      {{"-k0", "-p", "+5"}, [](Args& a) { a.base_port = 5; }},
      {{"-k0", "-p", "-0"}, [](Args& a) { a.base_port = 0; }},
      {{"-k0", "--port=7000"}, [](Args& a) { a.base_port = 7000; }},
      {{"-k0", "-n", "0"}, [](Args& a) { a.num_sessions = 0; }},
      {{"-k0", "--sessions", "65535"}, [](Args& a) { a.num_sessions = 65535; }},
      {{"-k0", "-n", "+5"}, [](Args& a) { a.num_sessions = 5; }},
      // Interval.
      {{"-k0", "-i", "6"}, [](Args& a) { a.interval = 6; }},
      {{"-k0", "-i", "+6"}, [](Args& a) { a.interval = 6; }},
      {{"-k0", "-i", "0006"}, [](Args& a) { a.interval = 6; }},
      {{"-k0", "--interval", kU64MaxText}, [](Args& a) { a.interval = kU64Max; }},
      // Modes, every name.
      {{"-k0", "-m", "standard"}, [](Args&) {}},
      {{"-k0", "-m", "verbose"}, [](Args& a) { a.output_mode = OutputMode::Verbose; }},
      {{"-k0", "--output_mode", "json"}, [](Args& a) { a.output_mode = OutputMode::JSON; }},
      {{"-k0", "-mjson"}, [](Args& a) { a.output_mode = OutputMode::JSON; }},
      {{"-k0", "-c", "parallel"}, [](Args& a) { a.client_mode = ClientMode::Parallel; }},
      {{"-k0", "-c", "safe"}, [](Args&) {}},
      {{"-k0", "--client_mode=sequential"}, [](Args& a) { a.client_mode = ClientMode::Sequential; }},
      // Tag: an empty value is a present, empty tag, however it is written.
      {{"-k0", "-t", "lab"}, [](Args& a) { a.tag = "lab"; }},
      {{"-k0", "--tag", ""}, [](Args& a) { a.tag = ""; }},
      {{"-k0", "--tag="}, [](Args& a) { a.tag = ""; }},
      {{"-k0", "--tag=", "host"}, [](Args& a) { a.tag = "", a.target = "host"; }},
      {{"-k0", "--tag=a=b"}, [](Args& a) { a.tag = "a=b"; }},
      // A value is the next argument, whatever it looks like.
      {{"-k0", "-t", "--server"}, [](Args& a) { a.tag = "--server"; }},
      // Target: taken unchanged.
      {{"-k0", "10.1.2.3"}, [](Args& a) { a.target = "10.1.2.3"; }},
      {{"-k0", ""}, [](Args& a) { a.target = ""; }},
      {{"-k0", " spaced name "}, [](Args& a) { a.target = " spaced name "; }},
      {{"10.1.2.3", "-k0"}, [](Args& a) { a.target = "10.1.2.3"; }},
      {{"-k0", "--", "-s"}, [](Args& a) { a.target = "-s"; }},
      {{"-k0", "--", "--server=x"}, [](Args& a) { a.target = "--server=x"; }},
      // Everything at once.
      {{"--server", "--key", "42", "--port", "7000", "--output_mode", "verbose", "--client_mode",
        "parallel", "--sessions", "300", "--interval", "250", "--tag", "t1", "::"},
       [](Args& a) {
         a.server = true, a.key = 42, a.base_port = 7000, a.output_mode = OutputMode::Verbose,
         a.client_mode = ClientMode::Parallel, a.num_sessions = 300, a.interval = 250, a.tag = "t1",
         a.target = "::";
       }},
  };
  // Each case is checked against a baseline Args that the case's lambda edits. Comparing the two
  // debug strings compares every field at once.
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    Args expected;
    // Every case supplies a key, and most use 0, so the baseline sets key to 0 and a lambda
    // changes it only when the case passes another value.
    expected.key = 0;
    c.expect(expected);
    const ParseResult r = run(c.args);
    ASSERT_EQ(r.kind, ParseResult::Kind::Parsed) << r.error;
    EXPECT_EQ(r.exit_code, 0);
    // A successful parse writes nothing to either output text. Only Help and Version fill output,
    // and only UsageError fills error.
    EXPECT_EQ(r.output, "");
    EXPECT_EQ(r.error, "");
    // The debug form separates an absent tag or target (None) from a present empty one (Some("")),
    // which the empty-tag and empty-target cases depend on.
    EXPECT_EQ(r.args.debug(), expected.debug());
  }
}

TEST(ArgsParse, DefaultsAreTheDocumentedValues) {
  const ParseResult r = run({"-k", "9"});
  ASSERT_EQ(r.kind, ParseResult::Kind::Parsed) << r.error;
  EXPECT_FALSE(r.args.server);
  EXPECT_EQ(r.args.base_port, 6000);
  EXPECT_EQ(r.args.output_mode, OutputMode::Standard);
  EXPECT_EQ(r.args.client_mode, ClientMode::Safe);
  EXPECT_EQ(r.args.num_sessions, 1);
  // The unsigned literal matches the unsigned interval field, which the other tests set to the
  // full 64-bit maximum.
  EXPECT_EQ(r.args.interval, 1000u);
  EXPECT_FALSE(r.args.tag.has_value());
  EXPECT_FALSE(r.args.target.has_value());
}

// ---------------------------------------------------------------------------
// Usage errors: exit code 2, nothing for standard output, a message that
// names what went wrong.

TEST(ArgsParse, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> mentions;  // each must appear in the error text
  };
  // Shared message fragments. The interval reason is the same for every rejected interval, whether
  // the value is too small, malformed or overflowing, and the two mode lists must appear in
  // exactly this order.
  const std::string interval = "Interval must be larger than 5ms";
  const std::string range = "is not in 0..=65535";
  const std::string outputs = "standard, verbose, json";
  const std::string clients = "parallel, safe, sequential";
  // Some cases show how tokens are read. "-k=5" fails because a short option's value is the rest
  // of its token, here "=5". In "-s3x", after the flag s the remainder "3x" is reported as the
  // unknown option '-3x' instead of being taken as a target.
  const std::vector<Case> cases = {
      // Missing key.
      {{}, {"--key"}},
      {{"-s", "0.0.0.0"}, {"--key"}},
      // Key values.
      {{"-k", "-1"}, {"'-1'", "--key <KEY>"}},
      {{"-k", "0x10"}, {"'0x10'", "--key <KEY>"}},
      {{"-k", kU64MaxPlusOne}, {"'" + kU64MaxPlusOne + "'", "--key <KEY>"}},
      {{"-k", ""}, {"''", "--key <KEY>"}},
      {{"-k", " 5"}, {"' 5'", "--key <KEY>"}},
      {{"-k", "1_000"}, {"'1_000'"}},
      {{"-k", "++1"}, {"'++1'"}},
      {{"-k", "1e3"}, {"'1e3'"}},
      {{"-k=5"}, {"'=5'"}},
      // Ports and sessions: the reason names the range.
      {{"-k0", "-p", "65536"}, {"'65536'", "--port <BASE_PORT>", "65536 " + range}},
      {{"-k0", "-p", "-1"}, {"'-1'", "--port <BASE_PORT>", "-1 " + range}},
      {{"-k0", "-p", "99999999999999999999"}, {range}},
      {{"-k0", "-p", "abc"}, {"'abc'", "--port <BASE_PORT>"}},
      {{"-k0", "-p", ""}, {"''", "--port <BASE_PORT>"}},
      {{"-k0", "-p", "+-5"}, {"'+-5'"}},
      {{"-k0", "-p", "0x10"}, {"'0x10'"}},
      {{"-k0", "-n", "65536"}, {"'65536'", "--sessions <NUM_SESSIONS>", "65536 " + range}},
      {{"-k0", "-n", "-1"}, {"--sessions <NUM_SESSIONS>", "-1 " + range}},
      // Interval: every rejection gives the one reason.
      {{"-k0", "-i", "5"}, {"'5'", "--interval <INTERVAL>", interval}},
      {{"-k0", "-i", "0"}, {"'0'", interval}},
      {{"-k0", "-i", "+"}, {"'+'", interval}},
      {{"-k0", "-i", "6ms"}, {"'6ms'", interval}},
      {{"-k0", "-i", "1e3"}, {"'1e3'", interval}},
      {{"-k0", "-i", ""}, {"''", interval}},
      {{"-k0", "-i", " 6"}, {"' 6'", interval}},
      {{"-k0", "-i", "-6"}, {"'-6'", interval}},
      {{"-k0", "-i", "++6"}, {"'++6'", interval}},
      {{"-k0", "-i", kU64MaxPlusOne}, {interval}},
      // Modes: exact names only; the error lists the possible values in order.
      {{"-k0", "-m", "JSON"}, {"'JSON'", "--output_mode <OUTPUT_MODE>", outputs}},
      {{"-k0", "-m", "json "}, {"'json '", outputs}},
      {{"-k0", "-m", ""}, {outputs}},
      {{"-k0", "-c", "Safe"}, {"'Safe'", "--client_mode <CLIENT_MODE>", clients}},
      {{"-k0", "-c", "Sequential"}, {"'Sequential'", clients}},
      {{"-k0", "-c", "seq"}, {"'seq'", clients}},
      // Unknown options.
      {{"-k0", "--output-mode", "json"}, {"--output-mode"}},
      {{"-k0", "-x"}, {"-x"}},
      {{"-k0", "--foo=bar"}, {"--foo=bar"}},
      // A flag cluster that goes on with something that is no option: the
      // rest must not become a target the user never typed.
      {{"-k0", "-s3x"}, {"'-3x'"}},
      {{"-k0", "-s!x"}, {"'-!x'"}},
      {{"-k0", "-s-", "-t"}, {"'--'"}},
      {{"-k0", "-sh9"}, {"'-9'"}},
      // Options without their value.
      {{"-k"}, {"--key"}},
      {{"-k0", "--tag"}, {"--tag"}},
      {{"-k0", "-p"}, {"--port"}},
      // Values given to flags.
      {{"-k0", "--server=true"}, {"--server", "'true'"}},
      {{"-k0", "--server=false"}, {"--server", "'false'"}},
      {{"-k0", "--server="}, {"--server", "''"}},
      {{"-k0", "--server={}"}, {"--server", "'{}'"}},
      {{"-k0", "-s=true"}, {"=true"}},
      {{"--help=x"}, {"--help", "'x'"}},
      {{"--version=x"}, {"--version", "'x'"}},
      // Repeats, the flag included.
      {{"-s", "-s", "-k0"}, {"--server", "multiple"}},
      {{"-ss", "-k0"}, {"--server", "multiple"}},
      {{"--key", "1", "--key", "2"}, {"--key", "multiple"}},
      {{"-k1", "--key=1"}, {"--key", "multiple"}},
      {{"-k0", "-t", "a", "-t", "b"}, {"--tag", "multiple"}},
      {{"-k0", "-m", "json", "-m", "json"}, {"--output_mode", "multiple"}},
      // A second positional.
      {{"-k0", "a", "b"}, {"b"}},
      {{"-k0", "a", "b", "c"}, {"b c"}},
      // Text that is not UTF-8, for any argument.
      {{"-k0", "-t", "ab\xff"}, {"--tag <TAG>", "UTF-8"}},
      {{"-k0", "host\xc3"}, {"[TARGET]", "UTF-8"}},
      {{"-k0", "-m", "json\xff"}, {"--output_mode", "UTF-8", outputs}},
      {{"-k", "1\xff"}, {"--key", "UTF-8"}},
      {{"-k0", "--tag=\xed\xa0\x80"}, {"--tag", "UTF-8"}},  // a surrogate
  };
  // For every case the checks are: kind UsageError, exit code 2, nothing for standard output, an
  // error text ending in a newline, the help hint, and each listed mention as a substring.
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const ParseResult r = run(c.args);
    // When a case is wrongly accepted, the parsed Args are printed to show what the parser made of
    // the input.
    ASSERT_EQ(r.kind, ParseResult::Kind::UsageError) << r.args.debug();
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.output, "");
    ASSERT_FALSE(r.error.empty());
    // Calling back() is only reached because the ASSERT_FALSE above ends the case when the error
    // text is empty.
    EXPECT_EQ(r.error.back(), '\n');
    EXPECT_NE(r.error.find("Run with -h or --help"), std::string::npos) << r.error;
    for (const std::string& m : c.mentions) {
      EXPECT_NE(r.error.find(m), std::string::npos) << m << " in " << r.error;
    }
  }
}

// Pins the exact error layout: invalid value 'VALUE' for 'OPTION <NAME>', a colon and the reason,
// then the hint on its own line, with each line ending in a newline.
TEST(ArgsParse, IntervalErrorNamesValueOptionAndReason) {
  const ParseResult r = run({"-k0", "-i", "5"});
  EXPECT_EQ(r.error,
            "invalid value '5' for '--interval <INTERVAL>': Interval must be larger than 5ms\n"
            "Run with -h or --help for more information.\n");
}

// A suggestion appears only for a near miss. "JSON" differs from "json" only in case and "paralel"
// lacks one letter, while "xyzzy" is near no name and gets no suggestion.
TEST(ArgsParse, ModeErrorSuggestsOnlyCloseNames) {
  EXPECT_NE(run({"-k0", "-m", "JSON"}).error.find("did you mean 'json'"), std::string::npos);
  EXPECT_NE(run({"-k0", "-c", "paralel"}).error.find("did you mean 'parallel'"), std::string::npos);
  EXPECT_EQ(run({"-k0", "-c", "xyzzy"}).error.find("did you mean"), std::string::npos);
}

// Bytes that are not valid UTF-8 are replaced in error messages by the three-byte replacement
// sequence. This holds both inside a quoted value and inside an unknown option's text.
TEST(ArgsParse, ErrorsShowTextThatIsNotUtf8Readably) {
  const ParseResult r = run({"-k0", "-t", "ab\xff"});
  EXPECT_NE(r.error.find("'ab\xef\xbf\xbd'"), std::string::npos) << r.error;  // U+FFFD
  const ParseResult unknown = run({"-k0", "--bad\xff=1"});
  EXPECT_NE(unknown.error.find("--bad\xef\xbf\xbd=1"), std::string::npos) << unknown.error;
}

// ---------------------------------------------------------------------------
// Help and version

TEST(ArgsHelp, ShortAndLongHelpBeginWithTheirAboutTexts) {
  // -h yields Help wherever it stands and whether or not a key was given. The short help starts
  // with the short about text, and --help starts with the longer one.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"-h"}, {"-k", "1", "-h"}, {"-h", "-s"}}) {
    SCOPED_TRACE(joined(args));
    const ParseResult r = run(args);
    ASSERT_EQ(r.kind, ParseResult::Kind::Help);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.error, "");
    EXPECT_TRUE(r.output.starts_with("Session generator\n")) << r.output;
  }
  const ParseResult r = run({"--help"});
  ASSERT_EQ(r.kind, ParseResult::Kind::Help);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.error, "");
  EXPECT_TRUE(r.output.starts_with("Session generator for firewall testing\n")) << r.output;
}

TEST(ArgsHelp, UsageLineNamesTheProgramAsInvoked) {
  // Returns the first line that starts with "Usage: ". The name shown is the last path component
  // of argv0; if argv0 is not valid UTF-8, the name falls back to "quarnet".
  const auto usage_of = [](const std::string& argv0) {
    const ParseResult r = parse_command_line({argv0, "-h"});
    for (const std::string& line : lines_of(r.output)) {
      if (line.starts_with("Usage: ")) return line;
    }
    return std::string("no usage line");
  };
  EXPECT_EQ(usage_of("quarnet"), "Usage: quarnet [OPTIONS] --key <KEY> [TARGET]");
  EXPECT_EQ(usage_of("/opt/tools/qn-test"), "Usage: qn-test [OPTIONS] --key <KEY> [TARGET]");
  EXPECT_EQ(usage_of("./bin/qn\xff"), "Usage: quarnet [OPTIONS] --key <KEY> [TARGET]");
  // With no argv0 at all there is nothing to parse, and the result is a usage error instead of a
  // crash.
  EXPECT_EQ(parse_command_line({}).kind, ParseResult::Kind::UsageError);
}

// The option lines in order; `left` is how the help shows each argument.
struct HelpEntry {
  // The argument column exactly as help prints it, for example "-p, --port <BASE_PORT>".
  std::string left;
  std::string help;
  // Bracketed default and possible-value notes, in the order they follow the help text.
  std::vector<std::string> notes;
};
// Listed in help order. Both help tests require each entry to appear on a strictly later line than
// the one before it.
const std::vector<HelpEntry> kHelpEntries = {
    {"[TARGET]", "Target / ListenAddress", {}},
    {"-s, --server", "Server mode", {}},
    {"-k, --key <KEY>", "Key", {}},
    {"-p, --port <BASE_PORT>", "Base port", {"[default: 6000]"}},
    {"-m, --output_mode <OUTPUT_MODE>", "Output mode",
     {"[default: standard]", "[possible values: standard, verbose, json]"}},
    {"-c, --client_mode <CLIENT_MODE>", "Client mode",
     {"[default: safe]", "[possible values: parallel, safe, sequential]"}},
    {"-n, --sessions <NUM_SESSIONS>", "Number of sessions", {"[default: 1]"}},
    {"-i, --interval <INTERVAL>", "Reporting interval in ms", {"[default: 1000]"}},
    {"-t, --tag <TAG>", "Tag (text identifier)", {}},
    {"-h, --help", "Print help", {}},
    {"-V, --version", "Print version", {}},
};

// Strips only spaces, not tabs. An all-space or empty string gives "". For example, "  -s,
// --server  " gives "-s, --server".
std::string trimmed(const std::string& s) {
  const auto first = s.find_first_not_of(' ');
  if (first == std::string::npos) return "";
  return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// In the short help each argument has one row: the left column, at least two spaces, then the help
// text and its notes joined by single spaces.
TEST(ArgsHelp, ShortHelpShowsEveryArgumentOnOneLineInOrder) {
  const std::vector<std::string> lines = lines_of(run({"-h"}).output);
  std::size_t previous = 0;
  for (const HelpEntry& e : kHelpEntries) {
    SCOPED_TRACE(e.left);
    const auto it = std::find_if(lines.begin(), lines.end(), [&](const std::string& l) {
      // Requiring two spaces after the left column keeps an entry from matching a row whose left
      // column merely starts with the same text.
      return trimmed(l).starts_with(e.left + "  ");
    });
    ASSERT_NE(it, lines.end());
    const auto index = static_cast<std::size_t>(it - lines.begin());
    EXPECT_GT(index, previous);
    previous = index;
    std::string expected_rest = e.help;
    for (const std::string& note : e.notes) expected_rest += " " + note;
    const std::string rest = trimmed(trimmed(*it).substr(e.left.size()));
    // Only the start of the help row is checked, because the text after "Print help" is not pinned
    // here.
    if (e.left == "-h, --help") {
      EXPECT_TRUE(rest.starts_with(e.help)) << rest;
    } else {
      EXPECT_EQ(rest, expected_rest);
    }
  }
  // The flag's value name is never shown.
  for (const std::string& l : lines) EXPECT_EQ(l.find("SERVER"), std::string::npos) << l;
}

// In the long help the argument stands alone on its line, its help text starts the next line, and
// each note follows on a later line before the next argument. Blank lines may come between the
// notes.
TEST(ArgsHelp, LongHelpPutsEachHelpTextOnALineBelowItsArgument) {
  const std::vector<std::string> lines = lines_of(run({"--help"}).output);
  std::size_t previous = 0;
  for (const HelpEntry& e : kHelpEntries) {
    SCOPED_TRACE(e.left);
    const auto it = std::find_if(lines.begin(), lines.end(),
                                 [&](const std::string& l) { return trimmed(l) == e.left; });
    ASSERT_NE(it, lines.end());
    const auto index = static_cast<std::size_t>(it - lines.begin());
    EXPECT_GT(index, previous);
    previous = index;
    // Guards the index + 1 access below so a missing help line fails the test instead of reading
    // out of range.
    ASSERT_LT(index + 1, lines.size());
    EXPECT_TRUE(trimmed(lines[index + 1]).starts_with(e.help)) << lines[index + 1];
    // The notes follow before the next argument.
    std::size_t at = index + 2;
    for (const std::string& note : e.notes) {
      while (at < lines.size() && trimmed(lines[at]).empty()) ++at;
      ASSERT_LT(at, lines.size());
      EXPECT_EQ(trimmed(lines[at]), note);
      ++at;
    }
  }
}

// The version line is the same whichever flag is used and whether or not other options come first.
// It goes to output with exit code 0.
TEST(ArgsHelp, VersionPrintsCommandNameAndVersion) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-V"}, {"--version"}, {"-k", "1", "--version"}}) {
    SCOPED_TRACE(joined(args));
    const ParseResult r = run(args);
    ASSERT_EQ(r.kind, ParseResult::Kind::Version);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "quarnet 0.9.9-22de7d0\n");
    EXPECT_EQ(r.error, "");
  }
}

// Help and version are honoured even when --key is missing, so a value
// missing at the end of the line does not hide them; an option that takes
// the next argument as its value hides a help flag, as CLI11 reads it.
TEST(ArgsHelp, HelpAndVersionWinOverAMissingValue) {
  // Rows with kind UsageError need no output_start. They are checked only for exit code 2 and the
  // word "required", because the missing value is reported as a required argument.
  struct Case {
    std::vector<std::string> args;
    ParseResult::Kind kind;
    std::string output_start;  // for help and version
  };
  const std::vector<Case> cases = {
      {{"-h", "-k"}, ParseResult::Kind::Help, "Session generator\n"},
      {{"--help", "-k"}, ParseResult::Kind::Help, "Session generator for firewall testing\n"},
      {{"-V", "-k"}, ParseResult::Kind::Version, "quarnet 0.9.9-22de7d0\n"},
      {{"--version", "--tag"}, ParseResult::Kind::Version, "quarnet 0.9.9-22de7d0\n"},
      {{"-sh", "-i"}, ParseResult::Kind::Help, "Session generator\n"},
      {{"-k", "1", "-h", "-t"}, ParseResult::Kind::Help, "Session generator\n"},
      {{"-h", "-V", "-c"}, ParseResult::Kind::Version, "quarnet 0.9.9-22de7d0\n"},
      // "-h" is the tag here; the missing value of -c stays an error.
      {{"-k", "1", "-t", "-h", "-c"}, ParseResult::Kind::UsageError, ""},
      {{"-k"}, ParseResult::Kind::UsageError, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(joined(c.args));
    const ParseResult r = run(c.args);
    ASSERT_EQ(r.kind, c.kind) << r.error;
    if (c.kind == ParseResult::Kind::UsageError) {
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_NE(r.error.find("required"), std::string::npos) << r.error;
      continue;
    }
    EXPECT_EQ(r.exit_code, 0);
    // rfind with position 0 can only match at the start, so this is a starts-with test.
    EXPECT_EQ(r.output.rfind(c.output_start, 0), 0u) << r.output;
    EXPECT_EQ(r.error, "");
  }
}

// ---------------------------------------------------------------------------
// Value parsers and the text forms

TEST(ParseInterval, FollowsItsSteps) {
  // An empty optional means the text is rejected. Accepted forms are an optional single plus sign,
  // leading zeros and values up to the 64-bit maximum, all above 5. Anything else is rejected,
  // including 5 and 0, signs other than one plus, whitespace, suffixes, other number forms,
  // non-ASCII digits and overflow.
  struct Case {
    std::string text;
    std::optional<std::uint64_t> expected;
  };
  const std::vector<Case> cases = {
      {"6", 6},       {"+6", 6},   {"0006", 6},   {"1000", 1000}, {kU64MaxText, kU64Max},
      {"+" + kU64MaxText, kU64Max},
      {"5", {}},      {"0", {}},   {"+5", {}},    {"", {}},       {"+", {}},
      {"++6", {}},    {"-6", {}},  {"+-6", {}},   {" 6", {}},     {"6 ", {}},
      {"6ms", {}},    {"1e3", {}}, {"0x10", {}},  {"1_000", {}},  {kU64MaxPlusOne, {}},
      {"99999999999999999999999", {}}, {"\xd9\xa6", {}},  // an Arabic-Indic six
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_interval(c.text), c.expected);
  }
}

// display and the parse functions are inverses on the lowercase names. The capitalized debug names
// must not parse, so only exact lowercase input is accepted.
TEST(ModeEnumerations, NamesParseExactlyAndRoundTrip) {
  const std::vector<std::pair<OutputMode, std::string>> outputs = {
      {OutputMode::Standard, "Standard"}, {OutputMode::Verbose, "Verbose"}, {OutputMode::JSON, "JSON"}};
  for (const auto& [mode, debug_form] : outputs) {
    EXPECT_EQ(parse_output_mode(display(mode)), mode);
    EXPECT_EQ(debug(mode), debug_form);
    EXPECT_EQ(parse_output_mode(debug_form), std::nullopt);
  }
  EXPECT_EQ(display(OutputMode::Standard), "standard");
  EXPECT_EQ(display(OutputMode::Verbose), "verbose");
  EXPECT_EQ(display(OutputMode::JSON), "json");

  const std::vector<std::pair<ClientMode, std::string>> clients = {
      {ClientMode::Parallel, "Parallel"},
      {ClientMode::Safe, "Safe"},
      {ClientMode::Sequential, "Sequential"}};
  for (const auto& [mode, debug_form] : clients) {
    EXPECT_EQ(parse_client_mode(display(mode)), mode);
    EXPECT_EQ(debug(mode), debug_form);
    EXPECT_EQ(parse_client_mode(debug_form), std::nullopt);
  }
  EXPECT_EQ(display(ClientMode::Parallel), "parallel");
  EXPECT_EQ(display(ClientMode::Safe), "safe");
  EXPECT_EQ(display(ClientMode::Sequential), "sequential");

  // Each rejected text is tried against both parsers. None of them may match, whether it is empty,
  // a prefix, padded, a different case, ends in a newline or has an extra suffix.
  for (const std::string bad : {"", "jso", "json ", " json", "Json", "safe\n", "seq", "sequentially"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(parse_output_mode(bad), std::nullopt);
    EXPECT_EQ(parse_client_mode(bad), std::nullopt);
  }
  // The walker tests the lowest bit: set for Safe alone.
  EXPECT_EQ(static_cast<int>(ClientMode::Safe) & 1, 1);
  EXPECT_EQ(static_cast<int>(ClientMode::Parallel) & 1, 0);
  EXPECT_EQ(static_cast<int>(ClientMode::Sequential) & 1, 0);
}

// debug escapes a double quote, a backslash and a newline inside texts with a backslash each. An
// empty target prints as Some("") and the full 64-bit key prints in decimal.
TEST(ArgsDebug, QuotesAndEscapesTexts) {
  Args a;
  a.key = kU64Max;
  a.output_mode = OutputMode::JSON;
  a.client_mode = ClientMode::Sequential;
  a.tag = "say \"hi\" \\ there\n";
  a.target = "";
  EXPECT_EQ(a.debug(),
            "Args { server: false, key: 18446744073709551615, base_port: 6000, output_mode: JSON, "
            "client_mode: Sequential, num_sessions: 1, interval: 1000, "
            "tag: Some(\"say \\\"hi\\\" \\\\ there\\n\"), target: Some(\"\") }");
}

// The same escaping applies to a tag that came through the parser, so quote and backslash pass
// through parsing unchanged.
TEST(ArgsDebug, ParsedTagWithQuoteAndBackslash) {
  const ParseResult r = run({"-k0", "-t", "a\"b\\c"});
  ASSERT_EQ(r.kind, ParseResult::Kind::Parsed) << r.error;
  EXPECT_NE(r.args.debug().find("tag: Some(\"a\\\"b\\\\c\")"), std::string::npos) << r.args.debug();
}

}  // namespace
}  // namespace quarnet
