// Feeds arbitrary argument lists to parse_command_line, as a user or a
// script could hand them to the process, and checks the contract of its
// result.
//
// Input layout: the arguments separated by NUL bytes, argument 0 (the
// program) first. A process argument can hold any byte but NUL, so every
// such list, empty and non-UTF-8 arguments included, is reachable; an empty
// input is the empty list that a process started without argument 0 sees.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "text.hpp"

namespace {

using quarnet::Args;
using quarnet::ParseResult;
using Kind = ParseResult::Kind;

std::string joined(const std::vector<std::string>& argv) {
  std::string out;
  for (const std::string& arg : argv) {
    out += out.empty() ? "[" : ", ";
    out += quarnet::text::quoted(quarnet::text::to_utf8_lossy(arg));
  }
  return out + "]";
}

[[noreturn]] void fail(const std::vector<std::string>& argv, const std::string& what) {
  std::fprintf(stderr, "args_fuzz: invariant broken: %s\nargv: %s\n", what.c_str(), joined(argv).c_str());
  std::fflush(stderr);
  std::abort();
}

// The message is built only when the check fails.
#define REQUIRE(condition, message) \
  do {                              \
    if (!(condition)) fail(argv, message); \
  } while (0)

std::vector<std::string> split_arguments(std::string_view input) {
  std::vector<std::string> argv;
  if (input.empty()) return argv;
  for (;;) {
    const std::size_t nul = input.find('\0');
    argv.emplace_back(input.substr(0, nul));
    if (nul == std::string_view::npos) return argv;
    input.remove_prefix(nul + 1);
  }
}

// Our marks and internal texts must never leak out: every text the parser
// gives back is readable UTF-8 without a NUL.
bool clean_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos && quarnet::text::is_valid_utf8(text);
}

// True when `text` could have come from the command line: part of one of
// arguments 1 onwards.
bool from_arguments(const std::vector<std::string>& argv, const std::string& text) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].find(text) != std::string::npos) return true;
  }
  return false;
}

// One way of writing `args` on a command line; parsing it must give `args` back.
std::vector<std::string> canonical_arguments(const Args& args) {
  std::vector<std::string> argv = {
      "quarnet",
      "--key=" + std::to_string(args.key),
      "--port=" + std::to_string(args.base_port),
      "--output_mode=" + std::string(quarnet::display(args.output_mode)),
      "--client_mode=" + std::string(quarnet::display(args.client_mode)),
      "--sessions=" + std::to_string(args.num_sessions),
      "--interval=" + std::to_string(args.interval),
  };
  if (args.server) argv.push_back("--server");
  if (args.tag) argv.push_back("--tag=" + *args.tag);
  if (args.target) {
    argv.push_back("--");
    argv.push_back(*args.target);
  }
  return argv;
}

void check_parsed(const std::vector<std::string>& argv, const Args& args) {
  const std::string debug = args.debug();
  REQUIRE(quarnet::text::is_valid_utf8(debug), "debug form is not UTF-8: " + debug);
  REQUIRE(debug.starts_with("Args { server: ") && debug.ends_with(" }"), "debug form: " + debug);
  REQUIRE(args.interval > 5, "interval " + std::to_string(args.interval));
  for (const auto* text : {&args.tag, &args.target}) {
    if (!*text) continue;
    REQUIRE(clean_text(**text), "tag or target not clean: " + debug);
    REQUIRE(from_arguments(argv, **text), "tag or target not from the command line: " + debug);
  }

  const std::vector<std::string> canonical = canonical_arguments(args);
  const ParseResult again = quarnet::parse_command_line(canonical);
  REQUIRE(again.kind == Kind::Parsed && again.args == args,
          "canonical form " + joined(canonical) + " does not parse back to " + debug + ", got " +
              (again.kind == Kind::Parsed ? again.args.debug() : again.error));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string> argv =
      split_arguments(std::string_view(reinterpret_cast<const char*>(data), size));
  const ParseResult result = quarnet::parse_command_line(argv);

  REQUIRE(result.exit_code == 0 || result.exit_code == 2, "exit code " + std::to_string(result.exit_code));
  REQUIRE((result.exit_code == 2) == (result.kind == Kind::UsageError),
          "exit code 2 exactly for a usage error, got " + std::to_string(result.exit_code));
  REQUIRE(clean_text(result.output), "output not clean: " + result.output);
  REQUIRE(clean_text(result.error), "error not clean: " + result.error);
  switch (result.kind) {
    case Kind::Parsed:
      REQUIRE(result.output.empty() && result.error.empty(), "a parse printed: " + result.output + result.error);
      check_parsed(argv, result.args);
      break;
    case Kind::UsageError:
      REQUIRE(result.output.empty(), "a usage error printed on standard output: " + result.output);
      REQUIRE(!result.error.empty(), "a usage error without a message");
      break;
    case Kind::Help:
      REQUIRE(result.error.empty(), "help printed an error: " + result.error);
      REQUIRE(result.output.starts_with("Session generator"), "help text: " + result.output);
      break;
    case Kind::Version:
      REQUIRE(result.error.empty(), "version printed an error: " + result.error);
      REQUIRE(result.output == std::string(quarnet::kCommandName) + " " + std::string(quarnet::kVersion) + "\n",
              "version text: " + result.output);
      break;
  }

  // Nothing carries over from one parse to the next.
  const ParseResult again = quarnet::parse_command_line(argv);
  REQUIRE(again.kind == result.kind && again.exit_code == result.exit_code &&
              again.output == result.output && again.error == result.error &&
              (result.kind != Kind::Parsed || again.args == result.args),
          "a second parse of the same arguments differs");
  return 0;
}
