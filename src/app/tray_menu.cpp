/*
 * Turns one controller::Status into everything the tray shows and back again. format_hms and
 * format_clock build every time text used by the status line, tooltip, hold rows and title.
 * tray_menu_model and TrayMenuSnapshot::from_status both use shown_holds, so the snapshot's held
 * commands and leftover count always match the Hold and MoreHolds rows. look_change compares the
 * look in place with the next one. tray_choice reads a chosen row's id back, including the
 * duration ids from kDurationRows.
 */
#include "app/tray_menu.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace app {

// Each timed id is "on-" followed by its own seconds, so tray_choice parses it straight into an On
// choice; "on-forever" is matched by name before that numeric path.
const DurationRow kDurationRows[7] = {
    {"on-forever", "Keep Awake \u221E", std::nullopt}, {"on-900", "15 Minutes", 900},
    {"on-1800", "30 Minutes", 1800},                   {"on-3600", "1 Hour", 3600},
    {"on-7200", "2 Hours", 7200},                      {"on-14400", "4 Hours", 14400},
    {"on-28800", "8 Hours", 28800},
};

std::string format_hms(std::uint32_t seconds) {
  // 3725 gives "1:02:05"; hours have no cap, so 360000 gives "100:00:00".
  return fmt::format("{}:{:02}:{:02}", seconds / 3600, seconds % 3600 / 60, seconds % 60);
}

std::string format_clock(std::uint32_t seconds) {
  // 3599 gives "59:59"; at 3600 the format switches to "1:00:00".
  if (seconds >= 3600) return format_hms(seconds);
  return fmt::format("{}:{:02}", seconds / 60, seconds % 60);
}

std::optional<std::string> tray_status_line(const controller::Status& status) {
  if (!status.session) return std::nullopt;
  // forever is checked before remaining_seconds, so a session without a limit never shows a time;
  // a session with neither gives no line.
  if (status.forever) return std::string("On, no time limit");
  if (status.remaining_seconds) return fmt::format("On, {} left", format_hms(*status.remaining_seconds));
  return std::nullopt;
}

std::string tray_tooltip(const controller::Status& status) {
  // The session cases come first, so held commands are only counted when no session is on; exactly
  // one command takes the singular wording.
  if (status.session && status.forever) return "Vigilwright: On, no time limit";
  if (status.session && status.remaining_seconds) {
    return fmt::format("Vigilwright: On, {} left", format_hms(*status.remaining_seconds));
  }
  const auto held = status.commands.size();
  if (held == 1) return "Vigilwright: Awake while 1 command runs";
  if (held > 1) return fmt::format("Vigilwright: Awake while {} commands run", held);
  return "Vigilwright: Off";
}

std::optional<std::pair<std::string, bool>> update_item_label(const controller::Status& status) {
  if (!status.update) return std::nullopt;
  const auto& update = *status.update;
  // While installing, the row is disabled; a ready update offers a restart only when
  // install_updates is set, and otherwise stays the enabled "Update to" row.
  if (update.installing) return std::pair{fmt::format("Updating to {}\u2026", update.version), false};
  if (update.ready && status.settings.install_updates) {
    return std::pair{fmt::format("Restart to Update ({})", update.version), true};
  }
  return std::pair{fmt::format("Update to {}\u2026", update.version), true};
}

std::string hold_item_label(std::string_view name, std::uint32_t elapsed_seconds) {
  return fmt::format("{}    {}", name, format_clock(elapsed_seconds));
}

std::string more_holds_label(std::size_t more) { return fmt::format("and {} more\u2026", more); }

namespace {

// Shared by the menu and the snapshot, so the two always agree on how many Hold rows exist.
std::size_t shown_holds(const controller::Status& status) { return std::min(status.commands.size(), kShownHolds); }

}  // namespace

TrayMenuModel tray_menu_model(const controller::Status& status) {
  TrayMenuModel menu;
  auto& rows = menu.rows;
  // Separators have an empty id and label and are disabled.
  const auto separator = [&] { rows.push_back({TrayRowRole::Separator, "", "", false, std::nullopt}); };
  const auto item = [&](TrayRowRole role, std::string_view id, std::string label, bool enabled) {
    rows.push_back({role, std::string(id), std::move(label), enabled, std::nullopt});
  };

  item(TrayRowRole::Open, "open", "Open Vigilwright", true);
  separator();
  const bool held = !status.commands.empty();
  if (held) {
    item(TrayRowRole::Heading, "", "Awake while running:", false);
    const std::size_t shown = shown_holds(status);
    for (std::size_t i = 0; i < shown; ++i) {
      const auto& command = status.commands[i];
      // Hold rows have no id, so choosing one gives none in tray_choice; the command's id is what
      // tells the rows apart.
      rows.push_back({TrayRowRole::Hold, "", hold_item_label(command.name, command.elapsed_seconds), false, command.id});
    }
    // With 25 held commands, 20 Hold rows appear, then "and 5 more…", which opens the window like
    // the Open row.
    if (status.commands.size() > shown) item(TrayRowRole::MoreHolds, "open", more_holds_label(status.commands.size() - shown), true);
    separator();
  }
  if (auto line = tray_status_line(status)) item(TrayRowRole::Status, "", std::move(*line), false);
  // Inactive gives "Turn On"; active with held commands gives "Turn Off…", otherwise "Turn Off".
  item(TrayRowRole::Toggle, "toggle", !status.active ? "Turn On" : held ? "Turn Off\u2026" : "Turn Off", true);
  separator();
  for (const auto& duration : kDurationRows) {
    item(TrayRowRole::Duration, duration.id, std::string(duration.label), true);
  }
  separator();
  // The row is always present but enabled only for a session with a time limit.
  item(TrayRowRole::Extend, "extend-900", "Add 15 Minutes", status.session && !status.forever);
  separator();
  if (auto update = update_item_label(status)) item(TrayRowRole::Update, "update", update->first, update->second);
  item(TrayRowRole::Support, "support", "Contact Support\u2026", true);
  item(TrayRowRole::Quit, "quit", "Quit Vigilwright", true);
  return menu;
}

TrayMenuSnapshot TrayMenuSnapshot::from_status(const controller::Status& status) {
  TrayMenuSnapshot snapshot;
  const std::size_t shown = shown_holds(status);
  for (std::size_t i = 0; i < shown; ++i) snapshot.holds.emplace_back(status.commands[i].id, status.commands[i].name);
  // shown never exceeds the command count, so this is zero up to kShownHolds commands and cannot
  // wrap.
  snapshot.more_holds = status.commands.size() - shown;
  snapshot.update = update_item_label(status);
  snapshot.active = status.active;
  snapshot.session = status.session;
  // Elapsed and remaining times are left out, so a ticking clock never forces a menu rebuild.
  snapshot.extend_enabled = status.session && !status.forever;
  return snapshot;
}

std::string tray_title(const controller::Status& status) {
  if (status.session && status.forever) return "\u221E";
  if (status.session && status.remaining_seconds) return format_clock(*status.remaining_seconds);
  // The first registered command's elapsed time.
  if (!status.commands.empty()) return "\u25B6 " + format_clock(status.commands.front().elapsed_seconds);
  return "";
}

TrayLook TrayLook::from_status(const controller::Status& status) {
  return {status.active, tray_title(status), tray_tooltip(status)};
}

LookChange look_change(const std::optional<TrayLook>& applied, const TrayLook& next) {
  LookChange change;
  // Any difference, even in the title alone, sets the tooltip; the image is set only before the
  // first refresh or when active flips.
  if (applied && *applied == next) return change;
  change.set_tooltip = true;
  if (!applied || applied->active != next.active) change.set_image = tray_icon(next.active);
  return change;
}

std::optional<TrayChoice> tray_choice(std::string_view id) {
  using Kind = TrayChoice::Kind;
  if (id == "quit") return TrayChoice{Kind::Quit};
  if (id == "open") return TrayChoice{Kind::Open};
  if (id == "toggle") return TrayChoice{Kind::Toggle};
  if (id == "update") return TrayChoice{Kind::Update};
  if (id == "support") return TrayChoice{Kind::Support};
  if (id == "on-forever") return TrayChoice{Kind::OnForever};
  if (id == "extend-900") return TrayChoice{Kind::Extend, 900};
  // After the exact ids, "on-+1800" gives On 1800, while "on-", "on-+" and "on-12a" give none.
  if (id.substr(0, 3) != "on-") return std::nullopt;
  std::string_view number = id.substr(3);
  if (!number.empty() && number.front() == '+') number.remove_prefix(1);
  if (number.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : number) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after every digit keeps value below 2^32 before each multiply, so the 64-bit sum
    // never overflows; "on-4294967296" is rejected.
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return TrayChoice{Kind::On, static_cast<std::uint32_t>(value)};
}

}  // namespace app
