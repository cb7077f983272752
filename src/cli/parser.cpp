/*
 * Turns command-line words into one action. prescan splits off a program forced after leading
 * global flags and "--". parse reads global flags, then either a subcommand with its own flags and
 * arguments or an external program to run. plan maps the outcome to printing the version, help or
 * a usage error, wrapping a program, the skill, or a control command. Every error keeps a fixed
 * wording, and plan keeps only its first line.
 */
#include "cli/parser.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.h"

namespace cli {

namespace {

// Read both ways: setting_key_word maps a key to its word, parse_setting_key maps a word to its
// key.
constexpr std::array<std::pair<SettingKey, std::string_view>, 9> setting_words{{
    {SettingKey::Display, "display"},
    {SettingKey::Battery, "battery"},
    {SettingKey::Launch, "launch"},
    {SettingKey::Notify, "notify"},
    {SettingKey::Update, "update"},
    {SettingKey::Usage, "usage"},
    {SettingKey::Login, "login"},
    {SettingKey::Default, "default"},
    {SettingKey::Hotkey, "hotkey"},
}};

// The argument goes through utf8::lossy, so ill-formed bytes are replaced in the message rather
// than copied.
ParseError unexpected_argument(std::string_view arg) {
  return {fmt::format("unexpected argument '{}' found", utf8::lossy(arg))};
}
ParseError unexpected_value(std::string_view value, std::string_view flag) {
  return {fmt::format("unexpected value '{}' for '{}' found; no more were expected", utf8::lossy(value), flag)};
}
ParseError used_twice(std::string_view flag) {
  return {fmt::format("the argument '{}' cannot be used multiple times", flag)};
}
ParseError missing_required() { return {"the following required arguments were not provided:"}; }
ParseError invalid_utf8() { return {"invalid UTF-8 was detected in one or more arguments"}; }

// One flag of the definition: where it stores, its long name (as messages show it), its short letter.
struct Flag {
  // Each target starts false, so true means the flag was already given once.
  bool* target;
  std::string_view long_name;
  char short_name;  // 0: none
};

// Sets a flag, refusing a second use.
std::optional<ParseError> set_flag(const Flag& flag) {
  // A repeat, such as "--json --json", is refused with the flag's long name, even when it was
  // typed as a short letter.
  if (*flag.target) return used_twice(fmt::format("--{}", flag.long_name));
  *flag.target = true;
  return std::nullopt;
}

// substr clamps, so a text shorter than the prefix compares unequal instead of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Reads one option argument ("--name", "--name=value", "-abc") against the flags. `version` says
// whether -V/--version is known here; it ends parsing with a version request.
std::optional<ParseResult> read_option(std::string_view arg, const std::vector<Flag>& flags, bool version) {
  // The name is the text before the first "=". No flag takes a value, so "--json=1" gives:
  // unexpected value '1' for '--json'.
  if (starts_with(arg, "--")) {
    const std::string_view body = arg.substr(2);
    const auto eq = body.find('=');
    const std::string_view name = body.substr(0, eq);
    // The version check comes before the flags, and only where the caller allows it; after a
    // subcommand, "--version" is an unknown argument.
    if (version && name == "version") {
      if (eq != std::string_view::npos) return ParseResult{unexpected_value(body.substr(eq + 1), "--version")};
      return ParseResult{VersionRequest{}};
    }
    for (const Flag& flag : flags) {
      if (flag.long_name != name) continue;
      if (eq != std::string_view::npos)
        return ParseResult{unexpected_value(body.substr(eq + 1), fmt::format("--{}", name))};
      if (auto error = set_flag(flag)) return ParseResult{*error};
      return std::nullopt;
    }
    // An unknown long name is quoted whole, with any "=value" included.
    return ParseResult{unexpected_argument(arg)};
  }
  // A cluster of short flags: -q, or -qh.
  for (std::size_t i = 1; i < arg.size(); ++i) {
    const char letter = arg[i];
    // 'V' ends parsing at once, even after earlier letters were set; letters after it are not
    // checked.
    if (version && letter == 'V') return ParseResult{VersionRequest{}};
    const Flag* found = nullptr;
    for (const Flag& flag : flags)
      if (flag.short_name != 0 && flag.short_name == letter) found = &flag;
    // An unknown letter is shown as the rest of the cluster would be typed on its own.
    if (!found) return ParseResult{unexpected_argument(i == 1 ? arg : fmt::format("-{}", arg.substr(i)))};
    if (auto error = set_flag(*found)) return ParseResult{*error};
  }
  return std::nullopt;
}

// A lone "-" is not an option, so it is read as a word: a subcommand name or a program.
bool is_option(std::string_view arg) { return arg.size() > 1 && arg[0] == '-'; }

enum class Sub { On, Off, Toggle, Extend, Status, Settings, Set, Run, Quit, Help, Skill };

std::optional<Sub> subcommand(std::string_view word) {
  static constexpr std::array<std::pair<std::string_view, Sub>, 11> words{{
      {"on", Sub::On},
      {"off", Sub::Off},
      {"toggle", Sub::Toggle},
      {"extend", Sub::Extend},
      {"status", Sub::Status},
      {"settings", Sub::Settings},
      {"set", Sub::Set},
      {"run", Sub::Run},
      {"quit", Sub::Quit},
      {"help", Sub::Help},
      {"skill", Sub::Skill},
  }};
  for (const auto& [name, sub] : words)
    if (name == word) return sub;
  return std::nullopt;
}

// `run`: flags and one "--" may come before the first word; from the first word on, everything is
// the program and its arguments.
ParseResult parse_run(Cli cli, const std::vector<std::string>& args, std::size_t start) {
  bool past_separator = false;
  std::size_t i = start;
  // The loop stops right after "--" has moved i past it, so only flags before the separator are
  // read.
  for (; i < args.size() && !past_separator; ++i) {
    const std::string& arg = args[i];
    std::optional<ParseError> error;
    if (arg == "--") {
      past_separator = true;
    } else if (arg == "--json") {
      error = set_flag({&cli.json, "json", 0});
    } else if (arg == "-q" || arg == "--quiet") {
      error = set_flag({&cli.quiet, "quiet", 'q'});
    } else if (arg == "--display") {
      error = set_flag({&cli.display, "display", 0});
    } else {
      // The first word that is not a known flag or "--" starts the program. "run -q -- ls -l"
      // gives quiet and the program "ls -l"; "run -- --json" gives the program "--json".
      break;
    }
    if (error) return *error;
  }
  // No word left after the flags gives the required-arguments error.
  if (i >= args.size()) return missing_required();
  cli.command = command::Run{std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end())};
  return cli;
}

ParseResult parse_subcommand(Cli cli, Sub sub, const std::vector<std::string>& args, std::size_t start) {
  if (sub == Sub::Run) return parse_run(std::move(cli), args, start);

  bool install = false;
  // The global flags are accepted after a subcommand too, but -h and --help are not: "on -h" is an
  // unknown argument. Only skill adds its install flag.
  std::vector<Flag> flags{{&cli.json, "json", 0}, {&cli.quiet, "quiet", 'q'}, {&cli.display, "display", 0}};
  if (sub == Sub::Skill) flags.push_back({&install, "install", 0});

  std::optional<std::string> duration;
  std::optional<SettingKey> key;
  std::vector<std::string> value;

  // After "--", words starting with "-" count as arguments, so "extend -- -5m" takes "-5m" as the
  // duration.
  bool positional_only = false;
  for (std::size_t i = start; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (!positional_only) {
      if (arg == "--") {
        positional_only = true;
        continue;
      }
      if (is_option(arg)) {
        if (auto result = read_option(arg, flags, false)) return std::move(*result);
        continue;
      }
    }
    switch (sub) {
      case Sub::On:
      case Sub::Extend:
        // A second duration is an unexpected argument.
        if (duration) return unexpected_argument(arg);
        if (!utf8::is_valid(arg)) return invalid_utf8();
        duration = arg;
        break;
      case Sub::Set:
        if (!utf8::is_valid(arg)) return invalid_utf8();
        // The first word names the key and must be in the table. Every later word joins the value,
        // so "set hotkey ctrl shift k" keeps three words.
        if (!key) {
          key = parse_setting_key(arg);
          if (!key) return ParseError{fmt::format("invalid value '{}' for '<KEY>'", arg)};
        } else {
          value.push_back(arg);
        }
        break;
      // Subcommands that take no words (off, toggle, status, settings, quit, help, skill) refuse
      // any word.
      default:
        return unexpected_argument(arg);
    }
  }

  // Only extend requires a duration. on may leave it empty to reuse the last length, and set needs
  // a key and at least one value word.
  switch (sub) {
    case Sub::On:
      cli.command = command::On{duration};
      break;
    case Sub::Off:
      cli.command = command::Off{};
      break;
    case Sub::Toggle:
      cli.command = command::Toggle{};
      break;
    case Sub::Extend:
      if (!duration) return missing_required();
      cli.command = command::Extend{*duration};
      break;
    case Sub::Status:
      cli.command = command::Status{};
      break;
    case Sub::Settings:
      cli.command = command::Settings{};
      break;
    case Sub::Set:
      if (!key || value.empty()) return missing_required();
      cli.command = command::Set{*key, std::move(value)};
      break;
    case Sub::Quit:
      cli.command = command::Quit{};
      break;
    case Sub::Help:
      cli.command = command::Help{};
      break;
    case Sub::Skill:
      cli.command = command::Skill{install};
      break;
    case Sub::Run:
      break;  // handled above
  }
  return cli;
}

ParseResult external(Cli cli, const std::vector<std::string>& args, std::size_t start) {
  // "--" at the very end leaves the Cli without a command.
  if (start >= args.size()) return cli;
  // Only the program's name is checked for UTF-8; its arguments pass unchecked.
  if (!utf8::is_valid(args[start])) return invalid_utf8();
  cli.command = command::External{std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(start), args.end())};
  return cli;
}

}  // namespace

std::string_view setting_key_word(SettingKey key) {
  for (const auto& [k, word] : setting_words)
    if (k == key) return word;
  return {};
}

std::optional<SettingKey> parse_setting_key(std::string_view word) {
  for (const auto& [key, w] : setting_words)
    if (w == word) return key;
  return std::nullopt;
}

Prescan prescan(std::vector<std::string> args) {
  // Only exact spellings count. A cluster like "-qh", or "--json=x", ends the leading run.
  static constexpr std::array<std::string_view, 6> leading{"-q", "-h", "--json", "--help", "--quiet", "--display"};
  std::size_t i = 0;
  while (i < args.size()) {
    bool is_leading = false;
    for (std::string_view flag : leading) is_leading = is_leading || args[i] == flag;
    if (!is_leading) break;
    ++i;
  }
  Prescan result;
  // For "-q -- status", forced becomes ["status"] and the parser sees only ["-q"], so status is
  // run as a program rather than the subcommand.
  if (i < args.size() && args[i] == "--") {
    result.forced = std::vector<std::string>(std::make_move_iterator(args.begin() + static_cast<std::ptrdiff_t>(i) + 1),
                                             std::make_move_iterator(args.end()));
    args.resize(i);
  }
  result.parser_args = std::move(args);
  return result;
}

ParseResult parse(const std::vector<std::string>& args) {
  Cli cli;
  const std::vector<Flag> flags{{&cli.json, "json", 0},
                                {&cli.quiet, "quiet", 'q'},
                                {&cli.display, "display", 0},
                                {&cli.help, "help", 'h'}};
  // Once a flag has been seen, the next word is never taken as a subcommand.
  bool after_flag = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--") return external(std::move(cli), args, i + 1);
    if (is_option(arg)) {
      if (auto result = read_option(arg, flags, true)) return std::move(*result);
      after_flag = true;
      continue;
    }
    // A flag before the first word means the word is a program to run, whatever it is called.
    if (!after_flag) {
      // "vigilwright status" gives the subcommand; "vigilwright -q status" wraps a program named
      // status.
      if (auto sub = subcommand(arg)) return parse_subcommand(std::move(cli), *sub, args, i + 1);
    }
    return external(std::move(cli), args, i);
  }
  // No words, or flags only: the Cli has no command, and plan then decides between the forced
  // words and the help.
  return cli;
}

namespace {

// A refusal is shown as one line after "vigilwright: ", whatever the arguments it quotes hold: only
// the text before the first line break counts (a "\r" before it included).
std::string first_line(std::string message) {
  // find gives npos when there is no line feed, and min with the size keeps the whole text.
  message.resize(std::min(message.find('\n'), message.size()));
  if (!message.empty() && message.back() == '\r') message.pop_back();
  return message;
}

}  // namespace

Action plan(std::vector<std::string> args) {
  Prescan split = prescan(std::move(args));
  ParseResult parsed = parse(split.parser_args);
  // The version comes before help: "-h -V" prints the version, because read_option returns as soon
  // as it meets V.
  if (std::holds_alternative<VersionRequest>(parsed)) return action::PrintVersion{};
  if (auto* error = std::get_if<ParseError>(&parsed)) return action::UsageError{first_line(std::move(error->message))};
  Cli& cli = std::get<Cli>(parsed);

  // help wins over any command given with it: "-h status" wraps status as a program, yet help is
  // printed.
  if (cli.help) return action::PrintHelp{};
  if (!cli.command) {
    // "vigilwright -q -- make" wraps make quietly. A bare "vigilwright --" leaves forced empty and
    // prints the help.
    if (split.forced && !split.forced->empty())
      return action::Wrap{std::move(*split.forced), cli.quiet, cli.display};
    return action::PrintHelp{};
  }
  CliCommand& cmd = *cli.command;
  if (std::holds_alternative<command::Help>(cmd)) return action::PrintHelp{};
  if (auto* run = std::get_if<command::Run>(&cmd)) return action::Wrap{std::move(run->program), cli.quiet, cli.display};
  if (auto* ext = std::get_if<command::External>(&cmd)) return action::Wrap{std::move(ext->words), cli.quiet, cli.display};
  // skill is handled apart from the control channel.
  if (auto* skill = std::get_if<command::Skill>(&cmd)) return action::Skill{skill->install, cli.json};
  // What remains (on, off, toggle, extend, status, settings, set, quit) goes to the running
  // application, with the json choice.
  return action::Control{std::move(cmd), cli.json};
}

}  // namespace cli
