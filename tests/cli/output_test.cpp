/*
 * Tests the text the command line prints from a controller::Status: the state line with any
 * running commands, the report that adds a pending update, the two-column settings table, the
 * compact length format, and the escaping of outside text by cli::visible. The helpers command and
 * session build minimal values and leave everything else at its defaults, so each case sets only
 * what it checks. Lengths are also fed back through controller::parse_duration, so that what the
 * listing shows can be typed back unchanged.
 */
#include "cli/output/status_text.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "cli/text.h"
#include "controller/parsers.h"

namespace {

using cli::output::format_length;
using cli::output::settings_table;
using cli::output::status_report;
using cli::output::status_text;
using controller::CommandStatus;
using controller::Status;

// A running command with only its name and elapsed seconds set; the other fields keep their
// defaults.
CommandStatus command(std::string name, std::uint32_t elapsed) {
  CommandStatus c;
  c.name = std::move(name);
  c.elapsed_seconds = elapsed;
  return c;
}

// Sets both active and session, so a session reads as On. A missing remaining time with forever
// false gives the bare "On" case.
Status session(std::optional<std::uint32_t> remaining, bool forever = false) {
  Status s;
  s.active = s.session = true;
  s.forever = forever;
  s.remaining_seconds = remaining;
  return s;
}

// Timers show hours:minutes:seconds with no cap on hours: 1500 gives 0:25:00 and 360000 gives
// 100:00:00. Command times leave the hour out while it is zero: 725 gives 12:05 and 3599 gives
// 59:59, but 3600 gains it as 1:00:00. Running commands follow after a blank line, and an active
// timer's text stays first.
TEST(StatusText, FirstPartByState) {
  struct Case {
    Status status;
    std::string text;
  };
  Status off;
  Status one_command;
  one_command.commands = {command("npm run dev", 725)};
  Status two_commands;
  two_commands.commands = {command("make", 3599), command("cargo build", 3600)};
  Status timed_with_command = session(1500);
  timed_with_command.commands = {command("sleep", 5)};
  const Case cases[] = {
      {off, "Off"},
      {session(std::nullopt, true), "On \u221e (no time limit)"},
      {session(1500), "On 0:25:00 left"},
      {session(59), "On 0:00:59 left"},
      {session(360000), "On 100:00:00 left"},
      {session(std::nullopt), "On"},
      {one_command, "On while 1 command runs\n\nRunning: npm run dev (12:05)"},
      {two_commands, "On while 2 commands run\n\nRunning: make (59:59), cargo build (1:00:00)"},
      {timed_with_command, "On 0:25:00 left\n\nRunning: sleep (0:05)"},
  };
  for (const Case& c : cases) EXPECT_EQ(status_text(c.status), c.text);
}

// The update line is added even though the update was dismissed and the state is Off.
TEST(StatusReport, AddsAPendingUpdateWhateverItsState) {
  Status status;
  EXPECT_EQ(status_report(status), "Off");
  controller::UpdateStatus update;
  update.version = "0.4.0";
  update.dismissed = true;
  status.update = update;
  EXPECT_EQ(status_report(status), "Off\nUpdate available: Vigilwright 0.4.0 (Update in the menu bar app)");
}

// A default-constructed Status supplies every default shown. Names and values are padded into
// fixed columns, and the ninth setting sits alone on the last line.
TEST(SettingsTable, Defaults) {
  EXPECT_EQ(settings_table(Status{}),
            "display  on   battery  off\n"
            "launch   off  notify   on\n"
            "login    off  default  1h\n"
            "update   off  hotkey   Ctrl+Alt+C\n"
            "usage    on");
}

// An empty default_seconds prints as forever, and the hotkey is printed exactly as stored, spaces
// included.
TEST(SettingsTable, EveryValueInItsCell) {
  Status status;
  status.start_at_login = true;
  status.settings.keep_display_awake = false;
  status.settings.stop_on_battery = true;
  status.settings.activate_at_launch = true;
  status.settings.notify_on_end = false;
  status.settings.default_seconds = std::nullopt;
  status.settings.hotkey = "Ctrl + Shift + K";
  status.settings.install_updates = true;
  status.settings.share_usage = false;
  EXPECT_EQ(settings_table(status),
            "display  off  battery  on\n"
            "launch   on   notify   off\n"
            "login    on   default  forever\n"
            "update   on   hotkey   Ctrl + Shift + K\n"
            "usage    off");
}

// Units with a zero count are left out: 90061 = 86400 + 3600 + 60 + 1 gives "1d 1h 1m 1s", and 31
// days stays in days.
TEST(FormatLength, NumberUnitPairs) {
  const std::pair<std::uint32_t, const char*> cases[] = {
      {45, "45s"}, {90, "1m 30s"}, {3600, "1h"}, {5400, "1h 30m"}, {86400, "1d"}, {90061, "1d 1h 1m 1s"},
      {31 * 86400, "31d"},
  };
  for (const auto& [seconds, text] : cases) EXPECT_EQ(format_length(seconds), text);
}

// Whatever the listing shows, `set default` must read back as the same length.
TEST(FormatLength, ReadsBackThroughTheDurationParser) {
  // The values sit on unit boundaries and one second either side (59/60/61, 3599/3600/3601,
  // 86399/86400), and run up to the largest uint32, which the parser must give back exact.
  const std::uint32_t cases[] = {1,        59,       60,       61,       3599,       3600,      3601,
                                 5400,     86399,    86400,    90061,    2'629'746, 2'592'000, 31'536'000,
                                 31'556'952, 100'000'000, std::numeric_limits<std::uint32_t>::max()};
  for (std::uint32_t seconds : cases) {
    const std::string text = format_length(seconds);
    auto parsed = controller::parse_duration(text);
    ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
    // The parse must succeed and must also hold a length, not an empty optional.
    ASSERT_TRUE(parsed->has_value()) << text;
    EXPECT_EQ(**parsed, seconds) << text;
  }
}

// What others sent (a peer's error, a bus error, a command's name, a hotkey read from a file) is
// printed with its control characters shown, so it can neither drive the terminal nor forge a line.
TEST(Visible, ControlCharactersAreShownNotSent) {
  const std::pair<std::string, std::string> cases[] = {
      {"Permission denied", "Permission denied"},
      {"Permission denied \x1b[31mred\x1b[0m", "Permission denied \\x1b[31mred\\x1b[0m"},
      {"one\ntwo\r\tthree", "one\\x0atwo\\x0d\\x09three"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"del\x7f", "del\\x7f"},
      {"csi\xC2\x9B" "31m", "csi\\u009b31m"},              // U+009B, the one-byte CSI, in UTF-8
      {"\xC2\xA0\xC3\xA9\u203a", "\xC2\xA0\xC3\xA9\u203a"},  // not controls: kept
      {"raw \x9B byte", "raw \uFFFD byte"},                 // not UTF-8: replaced
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(cli::visible(text), shown) << text;
}

// The newline inside the command name stays escaped on the Running line, so the fake "On 1:00:00
// left" never starts a line of its own. The hotkey in the table and the version in the report are
// escaped the same way.
TEST(Visible, OutsideTextInTheStatusAndTheListing) {
  Status s;
  s.commands = {command("evil\x1b]0;title\x07\nOn 1:00:00 left", 5)};
  EXPECT_EQ(status_text(s), "On while 1 command runs\n\nRunning: evil\\x1b]0;title\\x07\\x0aOn 1:00:00 left (0:05)");
  s.settings.hotkey = "Ctrl+\x1b[2J";
  EXPECT_NE(settings_table(s).find("hotkey   Ctrl+\\x1b[2J"), std::string::npos) << settings_table(s);
  controller::UpdateStatus update;
  update.version = "9\x1b[8m";
  s.update = update;
  EXPECT_NE(status_report(s).find("Vigilwright 9\\x1b[8m (Update"), std::string::npos) << status_report(s);
}

}  // namespace
