/*
 * Checks the pure tray helpers that turn a controller::Status into what the tray shows: the menu
 * rows, the status line, tooltip and title, the clock formats, and the parsing of a clicked row's
 * id back into a choice. The small builders below make the statuses: off, timed, forever and
 * holding, optionally with commands added. picture flattens a TrayMenuModel into strings, so that
 * a whole menu can be compared at once against sections joined with concat. TrayMenuSnapshot and
 * TrayLook are tested for which changes count: a snapshot changes only with the menu's structure,
 * and a look change applies only the parts that differ.
 */
#include "app/tray_menu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include <optional>
#include <string>
#include <vector>

namespace {

using app::TrayRowRole;
using controller::CommandStatus;
using controller::Status;
using controller::UpdateStatus;

Status off() { return Status{}; }

// ends_at is a fixed instant plus the seconds left, so timed(899) gives remaining 899, total 3600
// and ends_at 1'700'000'899.
Status timed(std::uint32_t left, std::uint32_t total = 3600) {
  Status s;
  s.active = s.session = true;
  s.remaining_seconds = left;
  s.total_seconds = total;
  s.ends_at = 1'700'000'000 + left;
  return s;
}

Status forever() {
  Status s;
  s.active = s.session = s.forever = true;
  return s;
}

// The pid is 4000 + id and the cwd and start time are fixed, so only id, name and elapsed vary
// between commands.
CommandStatus command(std::uint32_t id, std::string name, std::uint32_t elapsed) {
  CommandStatus c;
  c.id = id;
  c.name = std::move(name);
  c.cwd = "/tmp";
  c.pid = 4000 + id;
  c.started_at = 1'700'000'000;
  c.elapsed_seconds = elapsed;
  return c;
}

// Active without a session: the computer is kept awake only by the held commands.
Status holding(std::vector<CommandStatus> commands) {
  Status s;
  s.active = true;
  s.commands = std::move(commands);
  return s;
}

// A compact picture of a menu: "label" for enabled rows, "(label)" for disabled ones, "-" for a
// separator, with "#id" after rows that carry a fixed id.
std::vector<std::string> picture(const app::TrayMenuModel& menu) {
  std::vector<std::string> out;
  for (const auto& row : menu.rows) {
    if (row.role == TrayRowRole::Separator) {
      out.push_back("-");
      continue;
    }
    // Disabled rows are wrapped in parentheses, so an expected picture tells an enabled row from a
    // disabled one with the same label.
    std::string text = row.enabled ? row.label : "(" + row.label + ")";
    if (!row.id.empty()) text += " #" + row.id;
    out.push_back(text);
  }
  return out;
}

// The seven duration rows appear in every menu whatever the state; each id carries seconds, so
// "on-900" is 15 minutes.
const std::vector<std::string> kDurations = {
    "Keep Awake \u221E #on-forever", "15 Minutes #on-900", "30 Minutes #on-1800", "1 Hour #on-3600",
    "2 Hours #on-7200",              "4 Hours #on-14400",  "8 Hours #on-28800"};

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

TEST(Clock, LongAndShortForms) {
  // The long form always shows hours, while the short one drops them under an hour (899 gives
  // 0:14:59 and 14:59). Hours are not capped: 4294967295 s is 1193046 h plus 1695 s, which is 28
  // min 15 s.
  const std::tuple<std::uint32_t, std::string, std::string> cases[] = {
      {0, "0:00:00", "0:00"},          {5, "0:00:05", "0:05"},          {600, "0:10:00", "10:00"},
      {899, "0:14:59", "14:59"},       {3599, "0:59:59", "59:59"},      {3600, "1:00:00", "1:00:00"},
      {32400, "9:00:00", "9:00:00"},   {360000, "100:00:00", "100:00:00"},
      {4294967295u, "1193046:28:15", "1193046:28:15"},
  };
  for (const auto& [seconds, hms, clock] : cases) {
    EXPECT_EQ(app::format_hms(seconds), hms) << seconds;
    EXPECT_EQ(app::format_clock(seconds), clock) << seconds;
  }
}

TEST(TrayMenu, NothingOn) {
  const Status s = off();
  // With nothing on there is no status row and "Add 15 Minutes" is disabled; the status line is
  // nullopt.
  EXPECT_EQ(picture(app::tray_menu_model(s)),
            concat({{"Open Vigilwright #open", "-", "Turn On #toggle", "-"}, kDurations,
                    {"-", "(Add 15 Minutes) #extend-900", "-", "Contact Support\u2026 #support",
                     "Quit Vigilwright #quit"}}));
  EXPECT_EQ(app::tray_status_line(s), std::nullopt);
  EXPECT_EQ(app::tray_tooltip(s), "Vigilwright: Off");
}

TEST(TrayMenu, TimedSession) {
  const Status s = timed(899);
  // A timed session adds a disabled status row between the separator and the toggle, and enables
  // the extend row.
  EXPECT_EQ(picture(app::tray_menu_model(s)),
            concat({{"Open Vigilwright #open", "-", "(On, 0:14:59 left)", "Turn Off #toggle", "-"}, kDurations,
                    {"-", "Add 15 Minutes #extend-900", "-", "Contact Support\u2026 #support",
                     "Quit Vigilwright #quit"}}));
  EXPECT_EQ(app::tray_tooltip(s), "Vigilwright: On, 0:14:59 left");
}

TEST(TrayMenu, StatusLineAndTooltipUseTheLongClock) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0, "0:00:00"}, {59, "0:00:59"}, {32400, "9:00:00"}, {360000, "100:00:00"}};
  for (const auto& [left, text] : cases) {
    EXPECT_EQ(app::tray_status_line(timed(left)), "On, " + text + " left");
    EXPECT_EQ(app::tray_tooltip(timed(left)), "Vigilwright: On, " + text + " left");
  }
}

TEST(TrayMenu, NoTimeLimit) {
  const auto menu = picture(app::tray_menu_model(forever()));
  // Index 2 is the status row, after "Open" and its separator.
  EXPECT_EQ(menu[2], "(On, no time limit)");
  EXPECT_NE(std::find(menu.begin(), menu.end(), "(Add 15 Minutes) #extend-900"), menu.end());
  EXPECT_EQ(app::tray_tooltip(forever()), "Vigilwright: On, no time limit");
}

TEST(TrayMenu, HeldCommandWithoutSession) {
  const Status s = holding({command(7, "npm test", 3599)});
  const auto model = app::tray_menu_model(s);
  // A hold row is the name, four spaces, then the short clock of its elapsed time. When commands
  // are held the toggle reads "Turn Off…".
  EXPECT_EQ(picture(model),
            concat({{"Open Vigilwright #open", "-", "(Awake while running:)", "(npm test    59:59)", "-",
                     "Turn Off\u2026 #toggle", "-"},
                    kDurations,
                    {"-", "(Add 15 Minutes) #extend-900", "-", "Contact Support\u2026 #support",
                     "Quit Vigilwright #quit"}}));
  // Row 3 follows open, separator and the disabled header, so it is the first hold row, and it
  // carries the command's id.
  EXPECT_EQ(model.rows[3].role, TrayRowRole::Hold);
  EXPECT_EQ(model.rows[3].command, 7u);
  EXPECT_EQ(app::hold_item_label("npm test", 3600), "npm test    1:00:00");
  EXPECT_EQ(app::tray_tooltip(s), "Vigilwright: Awake while 1 command runs");
}

TEST(TrayMenu, SessionAndTwoHeldCommands) {
  Status s = timed(600);
  s.commands = {command(1, "make", 5), command(2, "cargo build", 61)};
  const auto model = app::tray_menu_model(s);
  const auto menu = picture(model);
  // With both a session and commands, the held commands come first, then a separator, then the
  // session's status row and the toggle.
  EXPECT_EQ(std::vector<std::string>(menu.begin() + 2, menu.begin() + 8),
            (std::vector<std::string>{"(Awake while running:)", "(make    0:05)", "(cargo build    1:01)", "-",
                                      "(On, 0:10:00 left)", "Turn Off\u2026 #toggle"}));
  EXPECT_EQ(model.rows[3].command, 1u);
  EXPECT_EQ(model.rows[4].command, 2u);
  EXPECT_EQ(model.rows[6].role, TrayRowRole::Status);
  // The session wins over the commands in the tooltip.
  EXPECT_EQ(app::tray_tooltip(s), "Vigilwright: On, 0:10:00 left");
  EXPECT_EQ(app::tray_tooltip(holding({command(1, "a", 0), command(2, "b", 0)})),
            "Vigilwright: Awake while 2 commands run");
}

// A build that holds thousands of commands gets a menu of a screenful: the first kShownHolds in
// registration order by name, the rest counted in one row that opens the popover.
TEST(TrayMenu, HeldCommandsPastAScreenfulAreCountedInOneRow) {
  struct Case {
    std::size_t held;
    std::size_t named;
    std::optional<std::string> count_row;
  };
  // The last case also pins kShownHolds: 3840 held with 3820 counted leaves 20 named.
  const Case cases[] = {
      {1, 1, std::nullopt},
      {app::kShownHolds, app::kShownHolds, std::nullopt},
      {app::kShownHolds + 1, app::kShownHolds, "and 1 more\u2026"},
      {3840, app::kShownHolds, "and 3820 more\u2026"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    std::vector<CommandStatus> commands;
    // Ids start at 100 in registration order, so the named rows must be exactly the first c.named
    // ids in that order.
    for (std::size_t i = 0; i < c.held; ++i)
      commands.push_back(command(static_cast<std::uint32_t>(100 + i), "make target" + std::to_string(i), 1));
    const Status s = holding(commands);
    const auto rows = app::tray_menu_model(s).rows;
    std::vector<std::uint32_t> named;
    std::vector<app::TrayRow> counts;
    for (const auto& row : rows) {
      if (row.role == TrayRowRole::Hold) named.push_back(*row.command);
      if (row.role == TrayRowRole::MoreHolds) counts.push_back(row);
    }
    std::vector<std::uint32_t> first;
    for (std::size_t i = 0; i < c.named; ++i) first.push_back(static_cast<std::uint32_t>(100 + i));
    EXPECT_EQ(named, first);
    ASSERT_EQ(counts.size(), c.count_row ? 1u : 0u);
    if (c.count_row) {
      EXPECT_EQ(counts[0].label, *c.count_row);
      EXPECT_TRUE(counts[0].enabled);
      EXPECT_EQ(app::tray_choice(counts[0].id), app::TrayChoice{app::TrayChoice::Kind::Open});
      // It stands right after the named ones, before the separator that ends the held commands.
      const auto at = std::find(rows.begin(), rows.end(), counts[0]) - rows.begin();
      EXPECT_EQ(rows[static_cast<std::size_t>(at) - 1].command, first.back());
      EXPECT_EQ(rows[static_cast<std::size_t>(at) + 1].role, TrayRowRole::Separator);
    }
    // The tooltip counts them all; the structure's model holds what the menu names, and the rest's number.
    EXPECT_EQ(app::tray_tooltip(s), c.held == 1 ? "Vigilwright: Awake while 1 command runs"
                                                : "Vigilwright: Awake while " + std::to_string(c.held) + " commands run");
    // The snapshot keeps only the named holds and the number of the rest, so thousands of held
    // commands stay a small structure.
    const auto snapshot = app::TrayMenuSnapshot::from_status(s);
    EXPECT_EQ(snapshot.holds.size(), c.named);
    EXPECT_EQ(snapshot.more_holds, c.held - c.named);
  }
}

TEST(TrayMenu, UpdateRow) {
  struct Case {
    bool installing, ready, install_updates;
    std::string label;
    bool enabled;
  };
  const Case cases[] = {
      {true, true, true, "Updating to 0.4.0\u2026", false},
      {false, true, true, "Restart to Update (0.4.0)", true},
      {false, true, false, "Update to 0.4.0\u2026", true},  // downloaded, automatic updates off
      {false, false, true, "Update to 0.4.0\u2026", true},
  };
  for (const auto& c : cases) {
    Status s = off();
    s.settings.install_updates = c.install_updates;
    s.update = UpdateStatus{"0.4.0", std::nullopt, false, c.ready, c.installing, std::nullopt, std::nullopt};
    EXPECT_EQ(app::update_item_label(s), std::make_pair(c.label, c.enabled)) << c.label;
    const auto menu = picture(app::tray_menu_model(s));
    // Directly above the support row, with no separator between them.
    ASSERT_GE(menu.size(), 3u);
    // The last two rows are support and quit, so the update row is third from the end.
    EXPECT_EQ(menu[menu.size() - 3], (c.enabled ? c.label : "(" + c.label + ")") + " #update");
  }
  // Without an update there is no update row at all.
  EXPECT_EQ(app::update_item_label(off()), std::nullopt);
}

TEST(TrayMenuSnapshot, ChangesOnlyWithTheMenuStructure) {
  using Snapshot = app::TrayMenuSnapshot;
  // Time passing changes texts only.
  EXPECT_EQ(Snapshot::from_status(timed(900)), Snapshot::from_status(timed(899)));
  // Only the elapsed time differs (5 against 6), which is text, so the snapshots are equal.
  Status held_a = holding({command(1, "make", 5)});
  Status held_b = holding({command(1, "make", 6)});
  EXPECT_EQ(Snapshot::from_status(held_a), Snapshot::from_status(held_b));

  const Snapshot base = Snapshot::from_status(timed(900));
  EXPECT_NE(base, Snapshot::from_status(off()));       // the session ended
  // A forever session disables extend, which changes the row's enabled flag and so the structure.
  EXPECT_NE(base, Snapshot::from_status(forever()));   // extend becomes disabled
  Status with_command = timed(900);
  with_command.commands = {command(1, "make", 0)};
  EXPECT_NE(base, Snapshot::from_status(with_command));  // a command is held
  Status renamed = held_a;
  renamed.commands[0].name = "make all";
  EXPECT_NE(Snapshot::from_status(held_a), Snapshot::from_status(renamed));
  Status other_id = held_a;
  other_id.commands[0].id = 2;
  EXPECT_NE(Snapshot::from_status(held_a), Snapshot::from_status(other_id));

  Status pending = timed(900);
  pending.update = UpdateStatus{"0.4.0", std::nullopt, false, false, false, std::nullopt, std::nullopt};
  EXPECT_NE(base, Snapshot::from_status(pending));
  Status progress = pending;
  // Progress is not shown in the row, so it does not change the snapshot, whereas installing
  // changes the row's label and enabled flag.
  progress.update->progress = 40;  // not part of the row
  EXPECT_EQ(Snapshot::from_status(pending), Snapshot::from_status(progress));
  Status installing = pending;
  installing.update->installing = true;
  EXPECT_NE(Snapshot::from_status(pending), Snapshot::from_status(installing));
}

TEST(TrayLook, TitleAndWhatARefreshApplies) {
  // Off has no title, forever shows ∞ and a timed session the short clock (65 gives 1:05). With
  // only holds it shows the play sign and 0:07, the first command's elapsed time, not the second's
  // 1:39.
  EXPECT_EQ(app::tray_title(off()), "");
  EXPECT_EQ(app::tray_title(forever()), "\u221E");
  EXPECT_EQ(app::tray_title(timed(65)), "1:05");
  EXPECT_EQ(app::tray_title(holding({command(1, "a", 7), command(2, "b", 99)})), "\u25B6 0:07");

  const auto look_on = app::TrayLook::from_status(timed(65));
  // The first refresh applies both.
  auto first = app::look_change(std::nullopt, look_on);
  EXPECT_TRUE(first.set_tooltip);
  EXPECT_EQ(first.set_image, app::TrayIcon::On);
  // Nothing changed: nothing applied.
  auto same = app::look_change(look_on, look_on);
  EXPECT_FALSE(same.set_tooltip);
  EXPECT_EQ(same.set_image, std::nullopt);
  // Time passed: the tooltip again, the image stays.
  auto later = app::look_change(look_on, app::TrayLook::from_status(timed(64)));
  EXPECT_TRUE(later.set_tooltip);
  EXPECT_EQ(later.set_image, std::nullopt);
  // Turned off: tooltip and the off image.
  auto ended = app::look_change(look_on, app::TrayLook::from_status(off()));
  EXPECT_TRUE(ended.set_tooltip);
  EXPECT_EQ(ended.set_image, app::TrayIcon::Off);
}

TEST(TrayChoice, IdsAreMatchedExactly) {
  using Kind = app::TrayChoice::Kind;
  // Ids are matched case-sensitively and in full. A leading + is accepted, any other sign or a
  // space is not, and a number past 4294967295 is refused rather than wrapped. Extend takes only
  // 900.
  const std::pair<std::string, std::optional<app::TrayChoice>> cases[] = {
      {"quit", app::TrayChoice{Kind::Quit}},
      {"open", app::TrayChoice{Kind::Open}},
      {"toggle", app::TrayChoice{Kind::Toggle}},
      {"update", app::TrayChoice{Kind::Update}},
      {"support", app::TrayChoice{Kind::Support}},
      {"on-forever", app::TrayChoice{Kind::OnForever}},
      {"extend-900", app::TrayChoice{Kind::Extend, 900}},
      {"on-900", app::TrayChoice{Kind::On, 900}},
      {"on-+900", app::TrayChoice{Kind::On, 900}},
      {"on-0", app::TrayChoice{Kind::On, 0}},  // applied, and refused there
      {"on-4294967295", app::TrayChoice{Kind::On, 4294967295u}},
      {"on-4294967296", std::nullopt},
      {"on-abc", std::nullopt},
      {"on-", std::nullopt},
      {"on-+", std::nullopt},
      {"on--5", std::nullopt},
      {"on- 5", std::nullopt},
      {"Quit", std::nullopt},
      {"extend-1800", std::nullopt},
  };
  for (const auto& [id, choice] : cases) EXPECT_EQ(app::tray_choice(id), choice) << id;
  // Every row the menu offers is understood.
  Status s = timed(600);
  s.update = UpdateStatus{"0.4.0", std::nullopt, false, false, false, std::nullopt, std::nullopt};
  // A session and a pending update together put every row kind in the menu, so each id the model
  // emits must parse.
  for (const auto& row : app::tray_menu_model(s).rows) {
    if (!row.id.empty()) {
      EXPECT_TRUE(app::tray_choice(row.id).has_value()) << row.id;
    }
  }
}

}  // namespace
