#include "args.hpp"

// Placeholder until the command line lands.
namespace quarnet {
std::string_view display(OutputMode m) { return m == OutputMode::JSON ? "json" : m == OutputMode::Verbose ? "verbose" : "standard"; }
std::string_view display(ClientMode m) { return m == ClientMode::Parallel ? "parallel" : m == ClientMode::Safe ? "safe" : "sequential"; }
std::string Args::debug() const { return "Args"; }
Args Args::parse(int, char**) { Args a; a.server = true; return a; }
}
