// The command-line tool's front: the parsed arguments and the one entry that runs them.
//
// Arguments are the process's own strings (bytes, not required to be UTF-8), without the program
// path. Everything the tool does starts at cli::run, which returns the process exit code.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cli {

// The KEY of `set`; its word is also the "key" that the control request carries.
enum class SettingKey { Display, Battery, Launch, Notify, Update, Usage, Login, Default, Hotkey };

std::string_view setting_key_word(SettingKey key);
// Exact, case-sensitive match against the nine words.
std::optional<SettingKey> parse_setting_key(std::string_view word);

namespace command {
struct On {
  std::optional<std::string> duration;
};
struct Off {};
struct Toggle {};
struct Extend {
  std::string duration;
};
struct Status {};
struct Settings {};
struct Set {
  SettingKey key = SettingKey::Display;
  std::vector<std::string> value;  // one or more words
};
struct Run {
  std::vector<std::string> program;  // one or more words, passed on unchanged
};
struct Quit {};
struct Help {};
struct Skill {
  bool install = false;
};
// Any first word that is not a subcommand: that word (the program) and everything after it.
struct External {
  std::vector<std::string> words;
};
}  // namespace command

using CliCommand = std::variant<command::On, command::Off, command::Toggle, command::Extend, command::Status,
                                command::Settings, command::Set, command::Run, command::Quit, command::Help,
                                command::Skill, command::External>;

// The parse result of the top level.
struct Cli {
  bool json = false;
  bool quiet = false;
  bool display = false;
  bool help = false;
  std::optional<CliCommand> command;
};

// Runs the command line for these arguments and returns the process exit code. Never throws; every
// failure is reported on standard error and in the code.
int run(std::vector<std::string> args);

}  // namespace cli
