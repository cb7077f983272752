/*
 * Formats the controller's state as text. Second counts become clocks and lengths, and a one-line
 * summary is followed by the running commands. An update notice can follow, and the settings form
 * a table with a note when the hotkey is unbound.
 */
#include "cli/output/status_text.h"

#include <vector>

#include <fmt/format.h>

#include "cli/table.h"
#include "cli/text.h"

namespace cli::output {

std::string long_clock(std::uint32_t seconds) {
  // 1500 seconds gives "0:25:00". Hours never roll over into days, so 90000 gives "25:00:00".
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, (seconds % 3600) / 60, seconds % 60);
}

// 75 seconds gives "1:15". Minutes are not capped, so 3600 gives "60:00".
std::string short_clock(std::uint32_t seconds) { return fmt::format("{}:{:02}", seconds / 60, seconds % 60); }

std::string format_length(std::uint32_t seconds) {
  struct Unit {
    std::uint32_t size;
    const char* name;
  };
  // Largest unit first, keeping only the remainder each step. 5400 gives 0 days, then 1 hour with
  // 1800 left, then 30 minutes, then 0 seconds: "1h 30m".
  static constexpr Unit units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
  // Zero would skip every unit and leave empty text.
  if (seconds == 0) return "0s";
  std::string text;
  for (const Unit& unit : units) {
    const std::uint32_t count = seconds / unit.size;
    seconds %= unit.size;
    if (count == 0) continue;
    if (!text.empty()) text += ' ';
    text += fmt::format("{}{}", count, unit.name);
  }
  return text;
}

std::string status_text(const controller::Status& status) {
  std::string text;
  // The order matters: a session wins over running commands, forever wins over a remaining time,
  // and a session with neither shows plain "On".
  if (status.session && status.forever) {
    text = "On \u221e (no time limit)";
  } else if (status.session && status.remaining_seconds) {
    text = fmt::format("On {} left", long_clock(*status.remaining_seconds));
  } else if (status.session) {
    text = "On";
  } else if (status.commands.empty()) {
    text = "Off";
  } else if (status.commands.size() == 1) {
    text = "On while 1 command runs";
  } else {
    text = fmt::format("On while {} commands run", status.commands.size());
  }
  if (!status.commands.empty()) {
    text += "\n\nRunning: ";
    bool first = true;
    for (const controller::CommandStatus& command : status.commands) {
      if (!first) text += ", ";
      first = false;
      // Up to 3599 seconds the clock is minutes and seconds. From 3600 it switches to hours, so
      // 3725 gives "1:02:05".
      const std::uint32_t elapsed = command.elapsed_seconds;
      // A name is whatever the wrapping client sent: shown, never acted on by the terminal.
      text += fmt::format("{} ({})", visible(command.name), elapsed <= 3599 ? short_clock(elapsed) : long_clock(elapsed));
    }
  }
  return text;
}

std::string status_report(const controller::Status& status) {
  if (!status.update) return status_text(status);
  return fmt::format("{}\nUpdate available: Vigilwright {} (Update in the menu bar app)", status_text(status),
                     visible(status.update->version));
}

std::string settings_table(const controller::Status& status) {
  const controller::Settings& s = status.settings;
  auto flag = [](bool on) { return std::string(on ? "on" : "off"); };
  // No default length is shown as "forever", the word DURATION accepts.
  const std::string length = s.default_seconds ? format_length(*s.default_seconds) : "forever";
  // Four rows hold two key-value pairs each; the usage row holds one.
  const std::vector<TableRow> rows{
      {"display", flag(s.keep_display_awake), "battery", flag(s.stop_on_battery)},
      {"launch", flag(s.activate_at_launch), "notify", flag(s.notify_on_end)},
      {"login", flag(status.start_at_login), "default", length},
      {"update", flag(s.install_updates), "hotkey", status.hotkey_unbound ? "not bound" : visible(s.hotkey)},
      {"usage", flag(s.share_usage)},
  };
  // A key that the desktop does not hold toggles nothing: the table shows none, and this says why.
  if (status.hotkey_unbound)
    return fmt::format("{}\nThe hotkey {} is not bound: {}", render_table(rows), visible(s.hotkey),
                       visible(*status.hotkey_unbound));
  // Without an unbound hotkey the table is the whole text.
  return render_table(rows);
}

}  // namespace cli::output
