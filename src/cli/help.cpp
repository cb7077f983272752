/*
 * Keeps the help as one compile-time string and prints it line by line, colouring a known section
 * heading where it starts a line. Also supplies the version line and the support address. Both
 * come from build definitions, and compilation stops when either is absent.
 */
#include "cli/help.h"

#include <array>

#include "cli/output/style.h"
#include "cli/terminal.h"

#ifndef VW_VERSION
#error "VW_VERSION must be defined by the build"
#endif
#ifndef VW_SUPPORT_EMAIL
#error "VW_SUPPORT_EMAIL must be defined by the build"
#endif

namespace cli {
namespace {

// The support address is joined into the literal at compile time, so the whole help stays one
// constant view with no allocation.
constexpr std::string_view help_body =
    "Vigilwright: keep your computer awake.\n"
    "\n"
    "Usage\n"
    "  vigilwright <command> [args...]    run it, awake until it exits\n"
    "  vigilwright <subcommand> [--json]\n"
    "\n"
    "Subcommands\n"
    "  on [DURATION]       turn on (no DURATION = last used)\n"
    "  off                 turn off\n"
    "  toggle              on with last length, or off\n"
    "  extend DURATION     add time to a running timer\n"
    "  status              state, time left, commands\n"
    "  settings            show all settings\n"
    "  set KEY VALUE       change a setting\n"
    "  run -- CMD...       wrap CMD (for names like \"status\")\n"
    "  quit                quit the menu bar app\n"
    "  skill [--install]   print the agent skill, or install it for your agents\n"
    "  help                this help\n"
    "\n"
    "Wrap options (before the command)\n"
    "  -q, --quiet         no vigilwright status lines\n"
    "  --display           also keep the display awake\n"
    "  --                  end of vigilwright options\n"
    "\n"
    "DURATION\n"
    "  30s  15m  2h  1h30m  45 (minutes)  forever\n"
    "\n"
    "Settings\n"
    "  display  on|off    battery  on|off    launch  on|off\n"
    "  notify   on|off    login    on|off    update  on|off\n"
    "  usage    on|off    default  DURATION  hotkey  KEYS\n"
    "\n"
    "Examples\n"
    "  vigilwright bun run dev\n"
    "  vigilwright claude\n"
    "  vigilwright on 1h30m\n"
    "  vigilwright set display off\n"
    "\n"
    "Support: " VW_SUPPORT_EMAIL "\n";

// Headings are matched as line prefixes. The line "Wrap options (before the command)" matches
// "Wrap options", and only that prefix gets the colour.
constexpr std::array<std::string_view, 6> headings{"Usage", "Subcommands", "Wrap options", "DURATION", "Settings",
                                                  "Examples"};

}  // namespace

std::string_view help_text() { return help_body; }

std::string rendered_help(bool color) {
  std::string out;
  std::string_view rest = help_body;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    // A last line without a line feed is still taken: find gives npos, substr returns the whole
    // rest, and rest becomes empty to end the loop.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::string_view painted;
    for (std::string_view heading : headings) {
      // substr clamps to the line's length, so a line shorter than a heading simply fails to match
      // instead of throwing.
      if (line.substr(0, heading.size()) == heading) {
        painted = heading;
        break;
      }
    }
    // When no heading matched, painted is empty and colour is switched off, so paint returns empty
    // text and the whole line follows unchanged.
    out += output::paint(painted, output::kind_note, color && !painted.empty());
    out += line.substr(painted.size());
    out += '\n';
  }
  return out;
}

void print_help() { output::write_out(rendered_help(terminal::supports_color(terminal::Stream::Output))); }

std::string_view support_address() { return VW_SUPPORT_EMAIL; }

std::string version_text() { return std::string("vigilwright ") + VW_VERSION + "\n"; }

}  // namespace cli
