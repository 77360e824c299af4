#include "args.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <limits>
#include <map>
#include <span>
#include <sstream>
#include <utility>
#include <variant>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "text.hpp"

namespace quarnet {

namespace {

constexpr std::string_view kAbout = "Session generator";
constexpr std::string_view kLongAbout = "Session generator for firewall testing";


// A non-empty run of ASCII digits that fits in 64 bits; nullopt otherwise.
std::optional<std::uint64_t> parse_digits(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::string_view without_plus(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  return text;
}

}  // namespace

std::optional<std::uint64_t> parse_interval(std::string_view text) {
  const std::optional<std::uint64_t> value = parse_digits(without_plus(text));
  if (!value || *value <= 5) return std::nullopt;
  return value;
}

std::string Args::debug() const {
  const auto optional_text = [](const std::optional<std::string>& t) {
    return t ? fmt::format("Some({})", text::quoted(*t)) : std::string("None");
  };
  return fmt::format(
      "Args {{ server: {}, key: {}, base_port: {}, output_mode: {}, client_mode: {}, "
      "num_sessions: {}, interval: {}, tag: {}, target: {} }}",
      server, key, base_port, quarnet::debug(output_mode), quarnet::debug(client_mode),
      num_sessions, interval, optional_text(tag), optional_text(target));
}

namespace {

// ---------------------------------------------------------------------------
// Typed value parsers: each gives the value or the reason it was rejected.

struct Rejection {
  std::string reason;
};
template <typename T>
using Checked = std::variant<T, Rejection>;

Checked<bool> check_flag(std::string_view text) {
  if (text == "true") return true;
  if (text == "false") return false;
  return Rejection{"expected true or false"};
}

// Only digits after an optional "+": a sign, a space or a separator is refused
// rather than read leniently, since a wrong key silently fails every tracer.
Checked<std::uint64_t> check_key(std::string_view text) {
  if (const auto value = parse_digits(without_plus(text))) return *value;
  return Rejection{"expected a decimal integer in 0..=18446744073709551615"};
}

// Read as a signed decimal integer, then held to the 16-bit range; a number
// too long for 64 bits is as far out of that range as any other.
Checked<std::uint16_t> check_port_number(std::string_view text) {
  const bool negative = text.starts_with('-');
  const std::string_view digits = negative || text.starts_with('+') ? text.substr(1) : text;
  const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) {
    return Rejection{"expected a decimal integer"};
  }
  const std::optional<std::uint64_t> magnitude = parse_digits(digits);
  if (!magnitude || (negative && *magnitude != 0) || *magnitude > 65535) {
    return Rejection{fmt::format("{} is not in 0..=65535", text)};
  }
  return static_cast<std::uint16_t>(*magnitude);
}

Checked<std::uint64_t> check_interval(std::string_view text) {
  if (const auto value = parse_interval(text)) return *value;
  return Rejection{std::string(kIntervalError)};
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The name a mistyped mode most likely meant: same letters in another case,
// a beginning of a name, or a small typo. Never used to accept a value.
std::optional<std::string_view> similar_name(std::string_view text,
                                             std::span<const std::string_view> names) {
  const std::string folded = ascii_lower(text);
  std::optional<std::string_view> best;
  std::size_t best_distance = 3;
  for (const std::string_view name : names) {
    const bool prefix = folded.size() >= 2 && name.starts_with(folded);
    const std::size_t distance = prefix ? 0 : edit_distance(folded, name);
    if (distance < best_distance) best = name, best_distance = distance;
  }
  return best;
}

std::string possible_values_reason(std::string_view text, std::span<const std::string_view> names) {
  std::string reason = fmt::format("[possible values: {}]", fmt::join(names, ", "));
  if (const auto similar = similar_name(text, names)) {
    reason += fmt::format(" (did you mean '{}'?)", *similar);
  }
  return reason;
}

Checked<OutputMode> check_output_mode(std::string_view text) {
  if (const auto mode = parse_output_mode(text)) return *mode;
  return Rejection{possible_values_reason(text, kOutputModeNames)};
}

Checked<ClientMode> check_client_mode(std::string_view text) {
  if (const auto mode = parse_client_mode(text)) return *mode;
  return Rejection{possible_values_reason(text, kClientModeNames)};
}

// ---------------------------------------------------------------------------
// The command definition.

enum Arg : std::size_t {
  kServer, kKey, kBasePort, kOutputMode, kClientMode, kNumSessions, kInterval, kTag, kTarget,
  kArgCount
};

struct ArgumentDef {
  std::string names{};  // CLI11's name list; for the positional, its value name
  std::string value_name{};
  std::string help{};
  std::optional<std::string> default_text{};
  std::vector<std::string_view> possible_values{};
  bool flag = false;
  bool required = false;
  bool positional = false;
};

// The default texts are the display forms of Args' own defaults, so the two
// cannot drift apart; they still pass through the value parsers like typed
// values. Built once, on first use.
const std::array<ArgumentDef, kArgCount>& argument_defs() {
  static const std::array<ArgumentDef, kArgCount> defs = [] {
    const Args defaults;
    std::array<ArgumentDef, kArgCount> d;
    d[kServer] = {.names = "-s,--server", .value_name = "SERVER", .help = "Server mode",
                  .default_text = defaults.server ? "true" : "false", .flag = true};
    d[kKey] = {.names = "-k,--key", .value_name = "KEY", .help = "Key", .required = true};
    d[kBasePort] = {.names = "-p,--port", .value_name = "BASE_PORT", .help = "Base port",
                    .default_text = std::to_string(defaults.base_port)};
    d[kOutputMode] = {.names = "-m,--output_mode", .value_name = "OUTPUT_MODE", .help = "Output mode",
                      .default_text = std::string(display(defaults.output_mode)),
                      .possible_values = {kOutputModeNames.begin(), kOutputModeNames.end()}};
    d[kClientMode] = {.names = "-c,--client_mode", .value_name = "CLIENT_MODE", .help = "Client mode",
                      .default_text = std::string(display(defaults.client_mode)),
                      .possible_values = {kClientModeNames.begin(), kClientModeNames.end()}};
    d[kNumSessions] = {.names = "-n,--sessions", .value_name = "NUM_SESSIONS",
                       .help = "Number of sessions",
                       .default_text = std::to_string(defaults.num_sessions)};
    d[kInterval] = {.names = "-i,--interval", .value_name = "INTERVAL",
                    .help = "Reporting interval in ms",
                    .default_text = std::to_string(defaults.interval)};
    d[kTag] = {.names = "-t,--tag", .value_name = "TAG", .help = "Tag (text identifier)"};
    d[kTarget] = {.names = "TARGET", .value_name = "TARGET", .help = "Target / ListenAddress",
                  .positional = true};
    return d;
  }();
  return defs;
}

// How an error names an argument.
std::string argument_display(const ArgumentDef& def) {
  if (def.positional) return fmt::format("[{}]", def.value_name);
  const std::string long_name = def.names.substr(def.names.find(',') + 1);
  return def.flag ? long_name : fmt::format("{} <{}>", long_name, def.value_name);
}

// ---------------------------------------------------------------------------
// Help text.

// Both help forms from one definition: "-h" gets the about text and one line
// per argument, "--help" the long about text with each help text on a line of
// its own. Arguments appear in definition order, -h/--help as one entry.
class HelpFormat final : public CLI::Formatter {
 public:
  HelpFormat(std::string about, std::string long_about,
             std::map<const CLI::Option*, std::vector<std::string_view>> possible_values)
      : about_(std::move(about)),
        long_about_(std::move(long_about)),
        possible_values_(std::move(possible_values)) {}

  std::string make_help(const CLI::App* app, std::string name, CLI::AppFormatMode mode) const override {
    const bool long_form = mode != CLI::AppFormatMode::Normal;
    std::vector<Row> arguments;
    std::vector<Row> options;
    std::string usage_required;
    std::string usage_positionals;
    bool any_optional = false;
    for (const CLI::Option* opt : app->get_options()) {
      if (opt == app->get_help_all_ptr()) continue;  // one entry with -h
      if (!opt->nonpositional()) {
        arguments.push_back(row(opt));
        const std::string& value_name = opt->get_type_name();
        usage_positionals += opt->get_required() ? " <" + value_name + ">" : " [" + value_name + "]";
      } else if (const CLI::Option* help_all = app->get_help_all_ptr();
                 opt == app->get_help_ptr() && help_all != nullptr) {
        Row help = row(opt);
        help.left = fmt::format("{}, {}", help.left, row(help_all).left);
        if (long_form) help.help = help_all->get_description();
        options.push_back(std::move(help));
      } else {
        options.push_back(row(opt));
        if (opt->get_required()) {
          usage_required += " " + opt->get_name() + value_part(opt);
        } else {
          any_optional = true;
        }
      }
    }

    std::size_t width = 0;
    for (const auto* rows : {&arguments, &options}) {
      for (const Row& r : *rows) width = std::max(width, r.left.size());
    }
    std::string out = fmt::format("{}\n\nUsage: {}{}{}{}\n", long_form ? long_about_ : about_, name,
                                  any_optional ? " [OPTIONS]" : "", usage_required, usage_positionals);
    if (!arguments.empty()) out += "\nArguments:\n" + section(arguments, width + 2, long_form);
    if (!options.empty()) out += "\nOptions:\n" + section(options, width + 2, long_form);
    return out;
  }

 private:
  struct Row {
    std::string left;
    std::string help;
    std::vector<std::string> notes;  // "[default: ...]", "[possible values: ...]"
  };

  static bool takes_value(const CLI::Option* opt) { return opt->get_expected_max() != 0; }

  static std::string value_part(const CLI::Option* opt) {
    return takes_value(opt) ? fmt::format(" <{}>", opt->get_type_name()) : std::string();
  }

  Row row(const CLI::Option* opt) const {
    Row r;
    if (opt->nonpositional()) {
      std::vector<std::string> names;
      for (const std::string& s : opt->get_snames()) names.push_back("-" + s);
      for (const std::string& l : opt->get_lnames()) names.push_back("--" + l);
      r.left = fmt::format("{}{}", fmt::join(names, ", "), value_part(opt));
    } else {
      r.left = fmt::format("[{}]", opt->get_type_name());
    }
    r.help = opt->get_description();
    if (takes_value(opt) && !opt->get_default_str().empty()) {
      r.notes.push_back(fmt::format("[default: {}]", opt->get_default_str()));
    }
    if (const auto it = possible_values_.find(opt); it != possible_values_.end()) {
      r.notes.push_back(fmt::format("[possible values: {}]", fmt::join(it->second, ", ")));
    }
    return r;
  }

  static std::string section(const std::vector<Row>& rows, std::size_t width, bool long_form) {
    constexpr std::string_view kIndent = "          ";
    std::string out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      if (!long_form) {
        out += fmt::format("  {:<{}}{}", r.left, width, r.help);
        for (const std::string& note : r.notes) out += " " + note;
        out += "\n";
        continue;
      }
      if (i > 0) out += "\n";
      out += fmt::format("  {}\n{}{}\n", r.left, kIndent, r.help);
      if (!r.notes.empty()) out += "\n";
      for (const std::string& note : r.notes) out += fmt::format("{}{}\n", kIndent, note);
    }
    return out;
  }

  std::string about_;
  std::string long_about_;
  std::map<const CLI::Option*, std::vector<std::string_view>> possible_values_;
};

// ---------------------------------------------------------------------------
// Parsing.

// CLI11 reads an empty value after "=" ("--tag=") as no value and takes the
// next argument instead, and takes "--server=true" as the flag itself. A NUL
// cannot occur in a process argument, so one placed right after the "=" of
// every "--name=value" keeps such a value present and recognisable; every
// text read back has it removed.
constexpr char kAttachedMark = '\0';

std::vector<std::string> reversed_for_cli11(const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  for (std::size_t i = argv.size(); i > 1; --i) {
    std::string arg = argv[i - 1];
    if (arg.starts_with("--")) {
      if (const auto eq = arg.find('='); eq != std::string::npos) arg.insert(eq + 1, 1, kAttachedMark);
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::string unmarked(std::string text) {
  std::erase(text, kAttachedMark);
  return text;
}

// The value attached to a flag with "=", if any.
std::optional<std::string> attached_value(const CLI::Option* flag) {
  for (const std::string& result : flag->results()) {
    if (!result.empty() && result.front() == kAttachedMark) return unmarked(result);
  }
  return std::nullopt;
}

// The file-name part of argument 0 when it is valid UTF-8, else the command name.
std::string program_name(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::string(kCommandName);
  std::string_view path = argv.front();
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (const auto slash = path.rfind('/'); slash != std::string_view::npos) path.remove_prefix(slash + 1);
  if (path.empty() || !text::is_valid_utf8(path)) return std::string(kCommandName);
  return std::string(path);
}

CLI::ValidationError usage_error(std::string message) {
  return CLI::ValidationError(std::move(message));
}

class Command {
 public:
  explicit Command(std::string name) : app_(std::string(kLongAbout), std::move(name)) {
    std::map<const CLI::Option*, std::vector<std::string_view>> possible_values;
    const auto& defs = argument_defs();
    for (std::size_t i = 0; i < kArgCount; ++i) {
      const ArgumentDef& def = defs[i];
      CLI::Option* opt = def.flag ? app_.add_flag(def.names) : app_.add_option(def.names);
      opt->description(def.help);
      // Repeats are collected and refused afterwards with a message of our own.
      opt->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      if (!def.flag) {
        opt->type_name(def.value_name);
        if (def.default_text) opt->default_str(*def.default_text);
      }
      if (def.required) opt->required();
      if (!def.possible_values.empty()) possible_values.emplace(opt, def.possible_values);
      options_[i] = opt;
    }
    // Defined after the arguments so that the help lists them last.
    app_.set_help_flag("-h", "Print help (see more with '--help')");
    app_.set_help_all_flag("--help", "Print help (see a summary with '-h')");
    app_.set_version_flag("-V,--version", fmt::format("{} {}", kCommandName, kVersion), "Print version");
    app_.formatter(std::make_shared<HelpFormat>(std::string(kAbout), std::string(kLongAbout),
                                                 std::move(possible_values)));
  }

  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  CLI::App& app() { return app_; }

  // A value attached to -h/--help/--version is refused like one attached to
  // --server, rather than ignored.
  void check_builtin_flags() const {
    for (const CLI::Option* flag :
         {app_.get_help_ptr(), app_.get_help_all_ptr(), app_.get_version_ptr()}) {
      if (const auto value = attached_value(flag)) {
        throw usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                      text::to_utf8_lossy(*value), flag->get_name()));
      }
    }
  }

  // CLI11's own report of unexpected arguments, rebuilt: its text would end
  // at the NUL of our mark, and it joins them back to front, written for
  // lists that are reversed like its input (this one is not). Built without
  // the program's name: CLI11 takes that as the error's name, and App::exit
  // picks what to print by the name, so a program called "CallForHelp"
  // would print the help instead of the error.
  CLI::ExtrasError unexpected_arguments() const {
    std::vector<std::string> rest = app_.remaining();
    for (std::string& arg : rest) arg = unmarked(std::move(arg));
    std::reverse(rest.begin(), rest.end());
    return CLI::ExtrasError(std::move(rest));
  }

  // Fills Args field by field, in declared order, from the values CLI11
  // collected or the default texts.
  Args fill() const {
    Args args;
    args.server = typed(kServer, check_flag);
    args.key = typed(kKey, check_key);
    args.base_port = typed(kBasePort, check_port_number);
    args.output_mode = typed(kOutputMode, check_output_mode);
    args.client_mode = typed(kClientMode, check_client_mode);
    args.num_sessions = typed(kNumSessions, check_port_number);
    args.interval = typed(kInterval, check_interval);
    args.tag = value_text(kTag);
    args.target = value_text(kTarget);
    return args;
  }

 private:
  // The one value given for the argument, else its default text; nullopt when
  // it has neither. Throws the usage error for a repeat, a value attached to
  // the flag, or a text that is not UTF-8.
  std::optional<std::string> value_text(Arg arg) const {
    const ArgumentDef& def = argument_defs()[arg];
    const CLI::Option* opt = options_[arg];
    const std::string display = argument_display(def);
    if (opt->results().size() > 1) {
      throw usage_error(fmt::format("the argument '{}' cannot be used multiple times", display));
    }
    if (def.flag) {
      if (const auto value = attached_value(opt)) {
        throw usage_error(fmt::format("unexpected value '{}' for '{}' found; no more were expected",
                                      text::to_utf8_lossy(*value), display));
      }
      return opt->results().empty() ? def.default_text : std::optional<std::string>("true");
    }
    if (opt->results().empty()) return def.default_text;
    std::string value = unmarked(opt->results().front());
    if (!text::is_valid_utf8(value)) {
      std::string reason = "invalid UTF-8";
      if (!def.possible_values.empty()) {
        reason += fmt::format(" [possible values: {}]", fmt::join(def.possible_values, ", "));
      }
      throw usage_error(fmt::format("invalid value '{}' for '{}': {}", text::to_utf8_lossy(value),
                                    display, reason));
    }
    return value;
  }

  // The argument's value text through its value parser.
  template <typename T>
  T typed(Arg arg, Checked<T> (*check)(std::string_view)) const {
    const std::string text = value_text(arg).value();
    Checked<T> checked = check(text);
    if (const auto* rejection = std::get_if<Rejection>(&checked)) {
      throw usage_error(fmt::format("invalid value '{}' for '{}': {}", text,
                                    argument_display(argument_defs()[arg]), rejection->reason));
    }
    return std::get<T>(checked);
  }

  CLI::App app_;
  std::array<CLI::Option*, kArgCount> options_{};
};

// CLI11's texts may quote arguments: without our mark, and readable even when
// an argument was not UTF-8.
std::string cleaned(const std::string& text) { return text::to_utf8_lossy(unmarked(text)); }

}  // namespace

namespace {

// The short options, and the long options that take a value; CLI11 takes
// the argument after such an option as its value, whatever it looks like.
constexpr std::string_view kFlags = "shV";
constexpr std::string_view kValued = "kpmcnit";
constexpr std::array<std::string_view, 7> kValuedLong = {"--key", "--port", "--output_mode", "--client_mode",
                                                         "--sessions", "--interval", "--tag"};

// A short-option cluster such as "-s3x" that goes on past its flags with a
// character that is no option: CLI11 would read the rest ("-3x") as the
// target, a text the user never typed. What is left of the cluster from the
// first character that is no option, or nullopt.
std::optional<std::string_view> stray_in_cluster(const std::vector<std::string>& argv) {
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.starts_with("--")) {
      if (std::find(kValuedLong.begin(), kValuedLong.end(), arg) != kValuedLong.end()) ++i;  // its value
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') continue;
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      if (kFlags.find(c) != std::string_view::npos) continue;
      if (kValued.find(c) != std::string_view::npos) {
        if (k + 1 == arg.size()) ++i;  // the value is the next argument
        break;
      }
      if (k > 1) return arg.substr(k);  // after a flag: CLI11 would make the rest a positional
      break;
    }
  }
  return std::nullopt;
}

enum class Builtin { ShortHelp, LongHelp, Version };

// The help or version the arguments ask for, read as CLI11 reads them (the
// argument after a valued option is its value): the version wins, as it does
// in CLI11, else the first help asked for.
std::optional<Builtin> builtin_asked_for(const std::vector<std::string>& argv) {
  std::optional<Builtin> help;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg == "--version") return Builtin::Version;
    if (arg == "--help") {
      if (!help) help = Builtin::LongHelp;
      continue;
    }
    if (arg.starts_with("--")) {
      if (std::find(kValuedLong.begin(), kValuedLong.end(), arg) != kValuedLong.end()) ++i;
      continue;
    }
    if (arg.size() < 2 || arg[0] != '-') continue;
    for (std::size_t k = 1; k < arg.size(); ++k) {
      const char c = arg[k];
      if (c == 'V') return Builtin::Version;
      if (c == 'h' && !help) help = Builtin::ShortHelp;
      if (kFlags.find(c) != std::string_view::npos) continue;
      if (kValued.find(c) != std::string_view::npos && k + 1 == arg.size()) ++i;
      break;
    }
  }
  return help;
}

}  // namespace

ParseResult parse_command_line(const std::vector<std::string>& argv) {
  if (const auto stray = stray_in_cluster(argv)) {
    ParseResult result;
    result.error = fmt::format("unexpected argument '-{}' found\nRun with -h or --help for more information.\n",
                               text::to_utf8_lossy(*stray));
    return result;
  }
  Command command(program_name(argv));
  std::vector<std::string> args = reversed_for_cli11(argv);
  ParseResult result;
  std::ostringstream out;
  std::ostringstream err;
  try {
    try {
      command.app().parse(args);
      result.args = command.fill();
      result.kind = ParseResult::Kind::Parsed;
      result.exit_code = 0;
      return result;
    } catch (const CLI::CallForHelp&) {
      command.check_builtin_flags();
      throw;
    } catch (const CLI::CallForAllHelp&) {
      command.check_builtin_flags();
      throw;
    } catch (const CLI::ConversionError&) {
      command.check_builtin_flags();  // --version=...
      throw;
    } catch (const CLI::ExtrasError&) {
      throw command.unexpected_arguments();
    } catch (const CLI::ArgumentMismatch&) {
      // Help and version are honoured even without --key; a missing value
      // (the last option given without one) must not hide them either.
      const auto builtin = builtin_asked_for(argv);
      if (!builtin) throw;
      switch (*builtin) {
        case Builtin::ShortHelp: throw CLI::CallForHelp();
        case Builtin::LongHelp: throw CLI::CallForAllHelp();
        case Builtin::Version: throw CLI::CallForVersion(fmt::format("{} {}", kCommandName, kVersion), 0);
      }
      throw;
    }
  } catch (const CLI::CallForHelp& e) {
    command.app().exit(e, out, err);
    result.kind = ParseResult::Kind::Help;
  } catch (const CLI::CallForAllHelp& e) {
    command.app().exit(e, out, err);
    result.kind = ParseResult::Kind::Help;
  } catch (const CLI::CallForVersion& e) {
    command.app().exit(e, out, err);
    result.kind = ParseResult::Kind::Version;
  } catch (const CLI::ParseError& e) {
    command.app().exit(e, out, err);
    result.kind = ParseResult::Kind::UsageError;
  }
  result.exit_code = result.kind == ParseResult::Kind::UsageError ? 2 : 0;
  result.output = out.str();
  result.error = cleaned(err.str());
  return result;
}

ParseResult Args::parse(int argc, char** argv) {
  return parse_command_line(std::vector<std::string>(argv, argv + argc));
}

}  // namespace quarnet
