// The user's settings and settings.json.
//
// The application reads the file once at start-up and writes it whole after every change; from
// then on the settings in memory are the only truth. The same record travels compact inside every
// Status, which is how the page and the command line see it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "json/json.h"

namespace controller {

// Where the e-mail sign-up offer stands; JSON "ask", "skipped", "done".
enum class SignupState { Ask, Skipped, Done };

std::string_view signup_text(SignupState state);
// Exactly "ask", "skipped" or "done" (case-sensitive); nothing otherwise.
std::optional<SignupState> signup_from_text(std::string_view text);

inline constexpr std::string_view kDefaultHotkey = "Ctrl+Alt+C";
inline constexpr std::uint32_t kDefaultSeconds = 3600;

// The nine settings, in the order of their JSON keys. The defaults here are the one definition used
// for a missing file, an unusable one and every key a file or a nested copy leaves out.
struct Settings {
  bool keep_display_awake = true;                                 // keepDisplayAwake, set key "display"
  bool stop_on_battery = false;                                   // stopOnBattery, "battery"
  bool activate_at_launch = false;                                // activateAtLaunch, "launch"
  bool notify_on_end = true;                                      // notifyOnEnd, "notify"
  std::optional<std::uint32_t> default_seconds = kDefaultSeconds;  // defaultSeconds, "default"; none = no limit
  std::string hotkey = std::string(kDefaultHotkey);               // hotkey, "hotkey"
  bool install_updates = false;                                   // installUpdates, "update"
  bool share_usage = true;                                        // shareUsage, "usage"
  SignupState signup = SignupState::Ask;                          // signup, "signup"

  bool operator==(const Settings&) const = default;

  // Reads the record (the file's and the nested copy's rules): an object; known keys exactly, each at
  // most once ("duplicate field `{}`"); missing keys take their defaults; unknown keys are skipped;
  // a wrong type anywhere fails the whole record. No fix-ups. The message has no place.
  static Result<Settings> read(const json::Value& value);

  // The pretty file form: eleven lines for the defaults, two-space indent, "\n" line ends, no line
  // break after the closing brace.
  std::string file_text() const;
  // The compact nested form used inside a Status.
  std::string to_json() const;
  void write(json::Writer& writer) const;
};

// <data folder>/settings.json.
std::filesystem::path settings_path(const std::filesystem::path& data_folder);

// What reading settings.json found.
struct SettingsLoad {
  Settings settings;
  // Why the file that is there could not be used, for the log: the file reader's reason (which
  // names the file: a FIFO, a folder, a file too large) or the settings reader's message; none when
  // the file was read, or when there is no file.
  std::optional<std::string> problem;
  // The file could not be read at all (the problem is the file reader's).
  bool unreadable = false;
  // What is there is kept as settings.json.invalid before anything is saved over it
  // (keep_unusable_settings): every unusable file except a folder, over which nothing is saved.
  bool keep_aside = false;
};

// Reads settings.json from the data folder. Never fails: a file that is missing, unreadable, not
// JSON, or not valid settings gives the defaults and stays as it is on disk. A blank hotkey becomes
// "Ctrl+Alt+C" and a defaultSeconds of 0 means no time limit.
SettingsLoad read_settings_file(const std::filesystem::path& data_folder);
Settings load_settings(const std::filesystem::path& data_folder);

// <data folder>/settings.json.invalid.
std::filesystem::path unusable_settings_path(const std::filesystem::path& data_folder);

// A settings file that somebody edited by hand and broke would be lost at the first save: while it
// still does not read, its bytes are copied to settings.json.invalid (replacing an older copy); a
// name that cannot be read at all (a FIFO, a link to a device, a file larger than the cap) is moved
// there whole. A file that is gone or reads now, and a folder, are left alone. The error is the
// system's description.
Result<void> keep_unusable_settings(const std::filesystem::path& data_folder);

// Writes the settings to settings.json in the data folder, creating the folder first. Errors:
// "Could not create settings folder: {}" and "Could not save settings: {}" with the system's
// description. The file is replaced in one step, so a failed save leaves the old file whole.
Result<void> save_settings(const Settings& settings, const std::filesystem::path& data_folder);

}  // namespace controller
