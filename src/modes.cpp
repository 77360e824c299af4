/*
 * Converts the two mode enumerations to and from their text forms. The display and parse functions
 * assume each name array lists its names in enum value order, so an index in the array and the
 * numeric value of the enum are the same.
 */
#include "modes.hpp"

namespace quarnet {

std::string_view display(OutputMode mode) { return kOutputModeNames[static_cast<std::size_t>(mode)]; }
std::string_view display(ClientMode mode) { return kClientModeNames[static_cast<std::size_t>(mode)]; }

std::string_view debug(OutputMode mode) {
  switch (mode) {
    case OutputMode::Standard: return "Standard";
    case OutputMode::Verbose: return "Verbose";
    case OutputMode::JSON: return "JSON";
  }
  // Reached only for a value outside the three named ones, such as one cast from an integer.
  return "?";
}

std::string_view debug(ClientMode mode) {
  switch (mode) {
    case ClientMode::Parallel: return "Parallel";
    case ClientMode::Safe: return "Safe";
    case ClientMode::Sequential: return "Sequential";
  }
  return "?";
}

std::optional<OutputMode> parse_output_mode(std::string_view text) {
  for (std::size_t i = 0; i < kOutputModeNames.size(); ++i) {
    // The first exact match wins, so "JSON" or " json" finds nothing.
    if (text == kOutputModeNames[i]) return static_cast<OutputMode>(i);
  }
  return std::nullopt;
}

std::optional<ClientMode> parse_client_mode(std::string_view text) {
  for (std::size_t i = 0; i < kClientModeNames.size(); ++i) {
    if (text == kClientModeNames[i]) return static_cast<ClientMode>(i);
  }
  return std::nullopt;
}

}  // namespace quarnet
