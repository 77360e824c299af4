#pragma once
// The command line: the record Args and the value parsers. Args::parse is
// the first thing main_body does; for help, version and usage errors it
// gives the text to print and the exit code, and main_body ends the process
// with them, before logging exists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "modes.hpp"
#include "version.hpp"

namespace quarnet {

inline constexpr std::string_view kCommandName = "quarnet";

inline constexpr std::string_view kIntervalError = "Interval must be larger than 5ms";

// The reporting interval in milliseconds: one optional leading "+", then
// ASCII digits that fit in 64 bits, value above 5. Anything else is nullopt,
// which the command line reports with kIntervalError.
std::optional<std::uint64_t> parse_interval(std::string_view text);

struct Args {
  bool server = false;
  std::uint64_t key = 0;
  std::uint16_t base_port = 6000;
  OutputMode output_mode = OutputMode::Standard;
  ClientMode client_mode = ClientMode::Safe;
  std::uint16_t num_sessions = 1;
  std::uint64_t interval = 1000;
  std::optional<std::string> tag;
  std::optional<std::string> target;

  // Parses the process's arguments (argv[0] names the program).
  static struct ParseResult parse(int argc, char** argv);

  // "Args { server: true, key: 0, ... }"
  std::string debug() const;

  bool operator==(const Args&) const = default;
};

// The outcome of parsing an argument list: the Args, or what to print and
// the exit code for help, version and usage errors.
struct ParseResult {
  enum class Kind { Parsed, Help, Version, UsageError };
  Kind kind = Kind::UsageError;
  Args args;            // meaningful for Parsed
  std::string output;   // text for standard output (help, version)
  std::string error;    // text for standard error (usage error)
  int exit_code = 2;    // 0 for Parsed, Help and Version; 2 for a usage error
};
// The same for an argument list held as strings; argv[0] names the program.
ParseResult parse_command_line(const std::vector<std::string>& argv);

}  // namespace quarnet
