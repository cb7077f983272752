// The tray icon's menu, tooltip and look, computed from one Status at a time.
//
// Everything here is a pure function of its arguments: the desktop layer builds its menu objects
// from TrayMenuModel, keeps the handles of the rows whose text changes every second (the status row
// and one row per held command), and compares TrayMenuSnapshot and TrayLook after every change to
// decide between rebuilding the menu, setting texts, and setting the tooltip and the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "controller/status.h"

namespace app {

// "0:14:59", "100:00:00": hours unpadded, minutes and seconds as two digits.
std::string format_hms(std::uint32_t seconds);
// Below an hour "0:05", "59:59" (minutes unpadded); from an hour on as format_hms.
std::string format_clock(std::uint32_t seconds);

// The id of the tray icon.
inline constexpr std::string_view kTrayId = "vigilwright";

// The held commands that the menu shows by name: a screenful, the first in registration order. A
// menu of thousands of rows helps nobody (a build may hold that many); the rest are counted in one
// row that opens the popover.
inline constexpr std::size_t kShownHolds = 20;

// The seven duration rows, in menu order: id and label.
struct DurationRow {
  std::string_view id;
  std::string_view label;
  std::optional<std::uint32_t> seconds;  // none: no time limit
};
extern const DurationRow kDurationRows[7];

enum class TrayRowRole {
  Separator,
  Open,      // "open"
  Heading,   // "Awake while running:", disabled
  Hold,      // one held command, disabled; its text changes every second
  MoreHolds, // "and 3820 more…" after kShownHolds held commands: "open"
  Status,    // "On, 0:14:59 left", disabled; its text changes every second
  Toggle,    // "toggle"
  Duration,  // "on-forever", "on-900", ...
  Extend,    // "extend-900"
  Update,    // "update"
  Support,   // "support"
  Quit,      // "quit"
};

struct TrayRow {
  TrayRowRole role = TrayRowRole::Separator;
  std::string id;                        // empty for separators and the rows without a fixed id
  std::string label;
  bool enabled = false;
  std::optional<std::uint32_t> command;  // the held command's id (Hold rows)

  bool operator==(const TrayRow&) const = default;
};

// The menu, top to bottom. No row has a keyboard accelerator.
struct TrayMenuModel {
  std::vector<TrayRow> rows;
};
TrayMenuModel tray_menu_model(const controller::Status& status);

// "On, no time limit", "On, 0:14:59 left", or none without a session.
std::optional<std::string> tray_status_line(const controller::Status& status);
// "Vigilwright: On, no time limit", "Vigilwright: On, 0:14:59 left",
// "Vigilwright: Awake while 1 command runs" / "... 2 commands run", "Vigilwright: Off".
std::string tray_tooltip(const controller::Status& status);
// The update row's label and enabled flag; none without a pending update.
std::optional<std::pair<std::string, bool>> update_item_label(const controller::Status& status);
// The name, four spaces, and format_clock of the elapsed seconds.
std::string hold_item_label(std::string_view name, std::uint32_t elapsed_seconds);
// The row that counts the held commands past kShownHolds: "and 1 more…", "and 3820 more…".
std::string more_holds_label(std::size_t more);

// Everything in the menu but the texts that move with time; a changed snapshot means a rebuild.
struct TrayMenuSnapshot {
  std::vector<std::pair<std::uint32_t, std::string>> holds;  // (id, name) of the rows shown, in menu order
  std::size_t more_holds = 0;                                // held past those
  std::optional<std::pair<std::string, bool>> update;
  bool active = false;
  bool session = false;
  bool extend_enabled = false;

  static TrayMenuSnapshot from_status(const controller::Status& status);
  bool operator==(const TrayMenuSnapshot&) const = default;
};

// ---- Look -------------------------------------------------------------------------------------------

enum class TrayIcon { Off, On };
inline TrayIcon tray_icon(bool active) { return active ? TrayIcon::On : TrayIcon::Off; }

// "∞", the time left as format_clock, "▶ " and the first held command's elapsed time, or empty.
// Not shown on this desktop; it takes part in the look comparison only.
std::string tray_title(const controller::Status& status);

struct TrayLook {
  bool active = false;
  std::string title;
  std::string tooltip;

  static TrayLook from_status(const controller::Status& status);
  bool operator==(const TrayLook&) const = default;
};

// What a refresh applies given the look in place (none before the first refresh).
struct LookChange {
  bool set_tooltip = false;
  std::optional<TrayIcon> set_image;
};
LookChange look_change(const std::optional<TrayLook>& applied, const TrayLook& next);

// ---- Menu choices -----------------------------------------------------------------------------------

// A chosen row, read from its id.
struct TrayChoice {
  enum class Kind { Quit, Open, Toggle, Update, Support, OnForever, Extend, On };
  Kind kind;
  std::uint32_t seconds = 0;  // On: the length; Extend: 900

  bool operator==(const TrayChoice&) const = default;
};
// Matches the id exactly. "on-" must be followed by an unsigned 32-bit decimal number (an optional
// "+", then digits); anything else, like every unknown id, gives none (the choice is ignored).
std::optional<TrayChoice> tray_choice(std::string_view id);

}  // namespace app
