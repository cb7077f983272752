// Our own argument parser. Its rules do not fit a general-purpose parser:
//  - a flag before the first word makes that word a command to run, even a subcommand's name
//    (`vigilwright -q status` runs a program called status);
//  - "--" splits off a command to run only when it follows nothing but leading flags;
//  - a flag given twice is refused; `-V`/`--version` and `-h`/`--help` exist only at the top level;
//  - after the program word of `run` or of an external command nothing is parsed.
// Refusals carry a one-line message, shown after "vigilwright: " as a usage error.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli.h"

namespace cli {

// The arguments split by the "--" pre-scan.
struct Prescan {
  std::vector<std::string> parser_args;             // what the parser sees
  std::optional<std::vector<std::string>> forced;   // the words after a leading "--" (maybe none)
};
Prescan prescan(std::vector<std::string> args);

struct VersionRequest {};
struct ParseError {
  std::string message;  // one line, without "error: "
};
using ParseResult = std::variant<Cli, VersionRequest, ParseError>;

// Parses the arguments (without the program name and without the pre-scan's "--" part).
ParseResult parse(const std::vector<std::string>& args);

// What cli::run does for a list of arguments, decided without side effects.
namespace action {
struct PrintHelp {};
struct PrintVersion {};
struct UsageError {
  std::string message;
};
struct Control {
  CliCommand command;
  bool json = false;
};
struct Wrap {
  std::vector<std::string> words;
  bool quiet = false;
  bool display = false;
};
struct Skill {
  bool install = false;
  bool json = false;
};
}  // namespace action

using Action = std::variant<action::PrintHelp, action::PrintVersion, action::UsageError, action::Control,
                            action::Wrap, action::Skill>;

Action plan(std::vector<std::string> args);

}  // namespace cli
