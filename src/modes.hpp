#pragma once
// The two enumerations the command line chooses and every layer reads: how
// report lines and log events are written, and how the client starts its
// walkers. Their text forms are the command-line names ("display") and the
// value names ("debug").
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quarnet {

// How report lines and log events are written.
enum class OutputMode : std::uint8_t { Standard = 0, Verbose = 1, JSON = 2 };

// How the client starts its walkers.
enum class ClientMode : std::uint8_t { Parallel = 0, Safe = 1, Sequential = 2 };

// Display form: the command-line name ("standard", "safe", ...).
std::string_view display(OutputMode mode);
std::string_view display(ClientMode mode);
// Debug form: the capitalised name ("Standard", "JSON", "Safe", ...).
std::string_view debug(OutputMode mode);
std::string_view debug(ClientMode mode);

// The command-line names of each enumeration, in value order.
inline constexpr std::array<std::string_view, 3> kOutputModeNames = {"standard", "verbose", "json"};
inline constexpr std::array<std::string_view, 3> kClientModeNames = {"parallel", "safe", "sequential"};

// Exact, case-sensitive match of the command-line names; nullopt otherwise.
std::optional<OutputMode> parse_output_mode(std::string_view text);
std::optional<ClientMode> parse_client_mode(std::string_view text);

}  // namespace quarnet
