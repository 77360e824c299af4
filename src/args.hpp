#pragma once
// The command line: the record Args, the two mode enumerations and the value
// parsers. Args::parse is the first thing main_body does; help, version and
// usage errors end the process inside it, before logging exists.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "version.hpp"

namespace quarnet {

inline constexpr std::string_view kCommandName = "quarnet";

// How report lines and log events are written.
enum class OutputMode : std::uint8_t { Standard = 0, Verbose = 1, JSON = 2 };

// How the client starts its walkers. Safe is the only value with bit 0 set;
// the walker tests that bit.
enum class ClientMode : std::uint8_t { Parallel = 0, Safe = 1, Sequential = 2 };

// Display form: the command-line name ("standard", "safe", ...).
std::string_view display(OutputMode mode);
std::string_view display(ClientMode mode);
// Debug form: the capitalised name ("Standard", "JSON", "Safe", ...).
std::string_view debug(OutputMode mode);
std::string_view debug(ClientMode mode);

// Exact, case-sensitive match of the command-line names; nullopt otherwise.
std::optional<OutputMode> parse_output_mode(std::string_view text);
std::optional<ClientMode> parse_client_mode(std::string_view text);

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

  // Parses the process's arguments. Prints help or version on standard output
  // and exits 0, or prints a usage error on standard error and exits 2.
  static Args parse(int argc, char** argv);

  // "Args { server: true, key: 0, ... }"
  std::string debug() const;

  bool operator==(const Args&) const = default;
};

// The outcome of parsing an argument list, without printing or exiting, so
// that tests can look at it. argv[0] names the program.
struct ParseResult {
  enum class Kind { Parsed, Help, Version, UsageError };
  Kind kind = Kind::UsageError;
  Args args;            // meaningful for Parsed
  std::string output;   // text for standard output (help, version)
  std::string error;    // text for standard error (usage error)
  int exit_code = 2;    // 0 for Parsed, Help and Version; 2 for a usage error
};
ParseResult parse_command_line(const std::vector<std::string>& argv);

}  // namespace quarnet
