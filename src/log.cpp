/*
 * Reads a RUST_LOG-style filter from the environment, resolves it once into a maximum level per
 * known target, and writes each event to stderr as one text or JSON line.
 * settings_from_environment builds the settings and reports rejected directives on stderr;
 * install() stores format, colours and per-target levels under a mutex and refuses any second
 * call. An Event gathers a message and typed fields and is rendered only at emit().
 */
#include "log.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <fmt/chrono.h>
#include <nlohmann/json.hpp>

#include "process.hpp"
#include "text.hpp"

namespace quarnet::log {

// Indexed by Target; install() fills each slot from the filter.
std::array<std::atomic<std::uint8_t>, kTargetCount> g_max_level{};

namespace {

// Indexed by Target's numeric value, so this order must follow that enum.
constexpr std::array<std::string_view, kTargetCount> kTargetNames = {
    "quarnet", "quarnet::walker", "quarnet::walker_aggregator", "quarnet::bouncer",
    "quarnet::bouncer_aggregator"};

// Written once by install(), before any event passes the filter.
std::atomic<bool> g_installed{false};
// Defaults used by emit() until install() replaces them.
Format g_format = Format::Text;
bool g_colours = true;

// ASCII case is ignored, so "WARN" gives Warn; any other text, empty included, gives nullopt.
std::optional<Level> parse_level(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "off") return Level::Off;
  if (lower == "error") return Level::Error;
  if (lower == "warn") return Level::Warn;
  if (lower == "info") return Level::Info;
  if (lower == "debug") return Level::Debug;
  if (lower == "trace") return Level::Trace;
  return std::nullopt;
}

// An empty target is refused, so "=info" is rejected rather than read as a default.
bool is_target_text(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// Only space, tab, CR and LF are trimmed.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// A directive, or the reason it is not one.
struct ParsedDirective {
  std::optional<Filter::Directive> directive;
  std::string reason;
};

// A bare level name is read as a level, never a target, and sets the default; another bare word
// enables that target at Trace; "quarnet::walker=debug" sets that target to Debug.
ParsedDirective parse_directive(std::string_view piece) {
  constexpr std::string_view kLevels = "expected one of off, error, warn, info, debug, trace";
  // Span and field syntax is refused before any other check.
  if (piece.find_first_of("[]{}") != std::string_view::npos) {
    return {std::nullopt, "span and field filters are not supported"};
  }
  const auto eq = piece.find('=');
  if (eq == std::string_view::npos) {
    if (auto level = parse_level(piece)) return {Filter::Directive{std::nullopt, *level}, {}};
    if (is_target_text(piece)) {
      return {Filter::Directive{std::string(piece), Level::Trace}, {}};
    }
    return {std::nullopt, fmt::format("invalid filter directive: `{}` is neither a level nor a target", piece)};
  }
  const std::string_view target = piece.substr(0, eq);
  const std::string_view level_text = piece.substr(eq + 1);
  if (!is_target_text(target)) {
    return {std::nullopt, fmt::format("invalid filter directive: bad target `{}`", target)};
  }
  auto level = parse_level(level_text);
  if (!level) {
    return {std::nullopt, fmt::format("invalid level `{}`: {}", level_text, kLevels)};
  }
  return {Filter::Directive{std::string(target), *level}, {}};
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kItalic = "\x1b[3m";

// Off falls to red along with Error.
std::string_view level_colour(Level level) {
  switch (level) {
    case Level::Trace: return "\x1b[35m";
    case Level::Debug: return "\x1b[34m";
    case Level::Info: return "\x1b[32m";
    case Level::Warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// Five characters wide so columns line up; level_name trims the padding.
std::string_view padded_level(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return " INFO";
    case Level::Warn: return " WARN";
    default: return "ERROR";
  }
}

}  // namespace

std::string_view target_name(Target target) { return kTargetNames[static_cast<std::size_t>(target)]; }

std::string_view level_name(Level level) { return trim(padded_level(level)); }

// Invalid pieces go to `rejected` when given, else are dropped; empty pieces such as in
// "info,,debug" are skipped, and with no valid directive the filter is a single default Info.
Filter Filter::parse(std::string_view text, std::vector<std::string>* rejected) {
  Filter filter;
  std::size_t start = 0;
  // The loop runs once more after the last comma so the final piece is read; start then passes the
  // size and it ends.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view piece = trim(text.substr(start, comma - start));
    if (!piece.empty()) {
      ParsedDirective parsed = parse_directive(piece);
      if (parsed.directive) {
        filter.directives_.push_back(std::move(*parsed.directive));
      } else if (rejected != nullptr) {
        rejected->push_back(fmt::format("ignoring `{}`: {}", piece, parsed.reason));
      }
    }
    start = comma + 1;
  }
  if (filter.directives_.empty()) filter.directives_.push_back({std::nullopt, Level::Info});
  return filter;
}

// The longest directive target that prefixes `target` wins, a default counting as length zero, and
// on a tie the later one. Matching is a plain prefix: with "warn,quarnet::walker=debug",
// quarnet::walker_aggregator also gets Debug while quarnet::bouncer gets Warn. No match gives Off.
Level Filter::level_for(std::string_view target) const {
  std::optional<Level> best;
  std::size_t best_length = 0;
  for (const Directive& d : directives_) {
    const std::size_t length = d.target ? d.target->size() : 0;
    if (d.target && !target.starts_with(*d.target)) continue;
    if (!best || length >= best_length) {
      best = d.level;
      best_length = length;
    }
  }
  return best.value_or(Level::Off);
}

// Floors to the second, then truncates the remainder to microseconds: a time at .9999999 s prints
// .999999Z.
std::string format_timestamp(Timestamp ts) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(ts);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(ts - seconds).count();
  // fmt 9 prints a system_clock time point in local time; go through gmtime.
  return fmt::format("{:%Y-%m-%dT%H:%M:%S}.{:06}Z",
                     fmt::gmtime(std::chrono::system_clock::to_time_t(seconds)), micros);
}

Event& Event::u64(std::string_view name, std::uint64_t value) {
  fields_.push_back({name, Kind::U64, {}, value});
  return *this;
}
Event& Event::text(std::string_view name, std::string_view value) {
  fields_.push_back({name, Kind::Text, std::string(value)});
  return *this;
}
Event& Event::display(std::string_view name, std::string_view value) {
  fields_.push_back({name, Kind::Display, std::string(value)});
  return *this;
}
Event& Event::debug(std::string_view name, std::string_view value) {
  fields_.push_back({name, Kind::Debug, std::string(value)});
  return *this;
}

std::string Event::render(Format format, bool colours, Timestamp ts) const {
  if (format == Format::Json) {
    // Written key by key rather than built as an object: an event's own field
    // may be named "target" (the client's target host), and both keys must
    // stand in their places. nlohmann escapes every value.
    const auto quoted = [](std::string_view text) {
      // Invalid UTF-8 is replaced instead of throwing.
      return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    };
    std::string line = fmt::format("{{\"timestamp\":{},\"level\":{}", quoted(format_timestamp(ts)),
                                   quoted(level_name(level_)));
    const auto key = [&](std::string_view name) {
      line += ',';
      line += quoted(name);
      line += ':';
    };
    if (message_) {
      key("message");
      line += quoted(*message_);
    }
    for (const Field& f : fields_) {
      key(f.name);
      line += f.kind == Kind::U64 ? fmt::format("{}", f.number) : quoted(f.text);
    }
    // Placed last, after any field that shares its name.
    key("target");
    line += quoted(target_name(target_));
    line += "}\n";
    return line;
  }

  std::string line;
  line.reserve(128);
  // Escape codes are added only when colours are on, so plain output carries none.
  const auto styled = [&](std::string_view style, std::string_view piece) {
    if (colours) {
      line += style;
      line += piece;
      line += kReset;
    } else {
      line += piece;
    }
  };
  styled(kDim, format_timestamp(ts));
  line += ' ';
  styled(level_colour(level_), padded_level(level_));
  line += ' ';
  styled(kDim, fmt::format("{}:", target_name(target_)));
  line += ' ';
  bool first = true;
  if (message_) {
    line += *message_;
    first = false;
  }
  for (const Field& f : fields_) {
    if (!first) line += ' ';
    first = false;
    styled(kItalic, f.name);
    styled(kDim, "=");
    switch (f.kind) {
      case Kind::U64: line += fmt::format("{}", f.number); break;
      // Only Text values are quoted; Display and Debug values are written as given.
      case Kind::Text: line += text::quoted(f.text); break;
      case Kind::Display:
      case Kind::Debug: line += f.text; break;
    }
  }
  line += '\n';
  return line;
}

void Event::emit() const {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now());
  // Stamped when emitted, not when built, and handed to write_all as one whole line.
  write_all(STDERR_FILENO, render(g_format, g_colours, now));
}

Settings settings_from_environment(OutputMode mode) {
  Settings settings;
  std::string_view rust_log;
  // An unset or non-UTF-8 RUST_LOG leaves the text empty, which parses to the default Info.
  if (const char* value = std::getenv("RUST_LOG"); value && text::is_valid_utf8(value)) {
    rust_log = value;
  }
  std::vector<std::string> rejected;
  settings.filter = Filter::parse(rust_log, &rejected);
  for (const std::string& line : rejected) write_all(STDERR_FILENO, line + "\n");

  settings.format = mode == OutputMode::JSON ? Format::Json : Format::Text;
  const char* no_colour = std::getenv("NO_COLOR");
  // A non-empty UTF-8 NO_COLOR turns colours off; JSON never has them.
  const bool plain = no_colour && *no_colour != '\0' && text::is_valid_utf8(no_colour);
  settings.colours = settings.format == Format::Text && !plain;
  return settings;
}

std::optional<std::string> install(const Settings& settings) {
  static std::mutex once;
  std::lock_guard lock(once);
  // Any second call fails and changes nothing, even with identical settings.
  if (g_installed.load()) return std::string("a global default trace dispatcher has already been set");
  g_format = settings.format;
  g_colours = settings.colours;
  for (std::size_t t = 0; t < kTargetCount; ++t) {
    // The filter is resolved here, once per known target name.
    g_max_level[t].store(static_cast<std::uint8_t>(settings.filter.level_for(kTargetNames[t])),
                         std::memory_order_relaxed);
  }
  // Set only after the levels and format are in place.
  g_installed.store(true);
  return std::nullopt;
}

// nullopt on success, otherwise the install failure in one message.
std::optional<std::string> install_logging(OutputMode mode) {
  if (auto failure = install(settings_from_environment(mode))) {
    return fmt::format("failed to set global default subscriber: {}", *failure);
  }
  return std::nullopt;
}

}  // namespace quarnet::log
