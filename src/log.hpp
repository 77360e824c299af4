#pragma once
// The one log sink of the process: a filter built once from RUST_LOG, a text
// or JSON event format, events written to standard error in one write each.
//
// Call sites test `enabled` first (the QN_* macros do), so a rejected event
// costs one relaxed load and a compare: nothing is formatted or allocated.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "modes.hpp"

namespace quarnet::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The fixed set of event targets, one per module that logs.
enum class Target : std::uint8_t { Main, Walker, WalkerAggregator, Bouncer, BouncerAggregator };
inline constexpr std::size_t kTargetCount = 5;

std::string_view target_name(Target target);   // "quarnet", "quarnet::walker", ...
std::string_view level_name(Level level);       // "ERROR", "INFO", ...

// Most verbose level that passes, per target; Off until logging is installed.
extern std::array<std::atomic<std::uint8_t>, kTargetCount> g_max_level;

inline bool enabled(Target target, Level level) {
  return static_cast<std::uint8_t>(level) <=
         g_max_level[static_cast<std::size_t>(target)].load(std::memory_order_relaxed);
}

// Directives parsed from a RUST_LOG text.
class Filter {
 public:
  struct Directive {
    std::optional<std::string> target;  // absent: every target
    Level level;
  };

  // Splits at ",", skips empty pieces, parses each; every rejected piece adds
  // "ignoring `{piece}`: {reason}" to `rejected`. With no valid directive left
  // the filter is INFO for every target.
  static Filter parse(std::string_view text, std::vector<std::string>* rejected);

  // The level of the most specific directive whose target is a prefix of
  // `target` (a later directive wins a tie); Off when none matches.
  Level level_for(std::string_view target) const;

  const std::vector<Directive>& directives() const { return directives_; }

 private:
  std::vector<Directive> directives_;
};

enum class Format { Text, Json };
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// "2026-03-14T13:03:28.124056Z": UTC, microseconds truncated.
std::string format_timestamp(Timestamp ts);

// One event: level, target and ordered fields (message first when present).
// Built only after `enabled` said yes.
class Event {
 public:
  Event(Target target, Level level) : target_(target), level_(level) {}

  template <typename... A>
  Event& message(fmt::format_string<A...> format, A&&... args) {
    message_ = fmt::format(format, std::forward<A>(args)...);
    return *this;
  }
  Event& u64(std::string_view name, std::uint64_t value);
  Event& text(std::string_view name, std::string_view value);     // quoted in text form
  Event& display(std::string_view name, std::string_view value);  // as is
  Event& debug(std::string_view name, std::string_view value);    // as is

  // The complete line, line feed included.
  std::string render(Format format, bool colours, Timestamp ts) const;
  // Renders with the installed format and the current time, writes to stderr.
  void emit() const;

 private:
  enum class Kind { U64, Text, Display, Debug };
  struct Field {
    std::string_view name;
    Kind kind;
    std::string text;
    std::uint64_t number = 0;
  };
  Target target_;
  Level level_;
  std::optional<std::string> message_;
  std::vector<Field> fields_;
};

struct Settings {
  Filter filter;
  Format format = Format::Text;
  bool colours = true;
};

// Reads RUST_LOG and NO_COLOR, reports rejected directives on standard error,
// and builds the settings for `mode`. Does not install them.
Settings settings_from_environment(OutputMode mode);

// Installs `settings` as the process-wide sink. Fails (returns the reason)
// when a sink is already installed.
std::optional<std::string> install(const Settings& settings);

// install(settings_from_environment(mode)). A failure gives the message
// "failed to set global default subscriber: ...", with which main_body ends
// abnormally (exit 101).
std::optional<std::string> install_logging(OutputMode mode);

}  // namespace quarnet::log

namespace quarnet::log::detail {

// Builds and writes one event with a message. Out of line on purpose: called
// from a coroutine, the Event lives on this function's stack rather than in
// the coroutine's frame, which would keep a slot for every call site for the
// coroutine's whole life (hundreds of bytes per walker).
template <typename... A>
[[gnu::noinline, gnu::cold]] void emit_message(Target target, Level level, fmt::format_string<A...> format,
                                               A&&... args) {
  Event(target, level).message(format, std::forward<A>(args)...).emit();
}

}  // namespace quarnet::log::detail

#define QN_LOG(target, level, ...)                                              \
  do {                                                                          \
    if (::quarnet::log::enabled((target), (level)))                             \
      ::quarnet::log::detail::emit_message((target), (level), __VA_ARGS__);     \
  } while (0)
#define QN_ERROR(target, ...) QN_LOG(target, ::quarnet::log::Level::Error, __VA_ARGS__)
#define QN_INFO(target, ...) QN_LOG(target, ::quarnet::log::Level::Info, __VA_ARGS__)
#define QN_DEBUG(target, ...) QN_LOG(target, ::quarnet::log::Level::Debug, __VA_ARGS__)
