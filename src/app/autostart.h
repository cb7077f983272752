// Start at login: an XDG autostart entry, $XDG_CONFIG_HOME/autostart/brackenfold.vigilwright.desktop
// (XDG_CONFIG_HOME defaulting to ~/.config), that starts the program without arguments, i.e. as the
// tray application. The entry is the only record of the setting; settings.json does not hold it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace app {

inline constexpr std::string_view kAutostartFileName = "brackenfold.vigilwright.desktop";

// The most of an autostart entry that is read; ours is a few hundred bytes, and a file longer than
// this is not an entry to trust (it counts as one that cannot be read).
inline constexpr std::size_t kMaxAutostartEntryBytes = 64 * 1024;

// <config folder>/autostart/brackenfold.vigilwright.desktop, where the config folder is
// $XDG_CONFIG_HOME when it is an absolute path, else the home folder ($HOME when absolute, else the
// password database) joined with ".config". None without any home folder.
std::optional<std::filesystem::path> autostart_file();

// One argument of an Exec line, quoted by the Desktop Entry rules: in double quotes (with ", `, $
// and \ escaped by a backslash) when it holds a reserved character, "%" doubled, and then escaped
// as a string value (backslashes doubled; line feed, tab and carriage return as \n, \t, \r).
std::string desktop_exec_argument(std::string_view argument);

// The whole entry for the program at `executable`.
std::string autostart_entry_text(std::string_view executable);

class Autostart {
 public:
  // `entry_file` none: there is no place for the entry (no home folder); reading gives false and
  // changes fail.
  Autostart(std::optional<std::filesystem::path> entry_file, std::string executable);
  // The entry of this user (autostart_file()) for the running executable (/proc/self/exe).
  static Autostart for_this_program();

  const std::optional<std::filesystem::path>& entry_file() const { return entry_file_; }

  // True when the entry exists as a file and is not switched off inside (Hidden=true or
  // X-GNOME-Autostart-enabled=false, as desktop settings tools write it). False when it cannot be
  // read.
  bool is_enabled() const;
  // Writes the entry anew (atomically; the autostart folder is created when missing). The error
  // names the path and the system's reason.
  Result<void> enable() const;
  // Removes the entry; success when there is none. Only a file (or a link) is removed.
  Result<void> disable() const;
  // enable() or disable(), the error as the person sees it: "Could not change Start at login: {}".
  Result<void> set_enabled(bool enabled) const;

 private:
  std::optional<std::filesystem::path> entry_file_;
  std::string executable_;
};

}  // namespace app
