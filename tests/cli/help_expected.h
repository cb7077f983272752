// The help as a person reads it, kept apart from the program's own copy so that an accidental edit of
// either shows up.
#pragma once

#include <string>

#include "cli/help.h"

namespace cli_test {

inline std::string expected_help_without_support() {
  return R"(Vigilwright: keep your computer awake.

Usage
  vigilwright <command> [args...]    run it, awake until it exits
  vigilwright <subcommand> [--json]

Subcommands
  on [DURATION]       turn on (no DURATION = last used)
  off                 turn off
  toggle              on with last length, or off
  extend DURATION     add time to a running timer
  status              state, time left, commands
  settings            show all settings
  set KEY VALUE       change a setting
  run -- CMD...       wrap CMD (for names like "status")
  quit                quit the menu bar app
  skill [--install]   print the agent skill, or install it for your agents
  help                this help

Wrap options (before the command)
  -q, --quiet         no vigilwright status lines
  --display           also keep the display awake
  --                  end of vigilwright options

DURATION
  30s  15m  2h  1h30m  45 (minutes)  forever

Settings
  display  on|off    battery  on|off    launch  on|off
  notify   on|off    login    on|off    update  on|off
  usage    on|off    default  DURATION  hotkey  KEYS

Examples
  vigilwright bun run dev
  vigilwright claude
  vigilwright on 1h30m
  vigilwright set display off

)";
}

inline std::string expected_help() {
  return expected_help_without_support() + "Support: " + std::string(cli::support_address()) + "\n";
}

// The help with its six headings in amber, as a terminal that shows colours gets it.
inline std::string expected_colored_help() {
  std::string text = expected_help();
  for (std::string heading : {"Usage", "Subcommands", "Wrap options", "DURATION", "Settings", "Examples"}) {
    const std::string at_line_start = "\n" + heading;
    const auto where = text.find(at_line_start);
    text.replace(where, at_line_start.size(), "\n\x1b[38;2;255;179;64m" + heading + "\x1b[39m");
  }
  return text;
}

}  // namespace cli_test
