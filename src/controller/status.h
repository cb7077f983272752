// The snapshot of the session that every surface shows (the page, the control channel, the tray),
// with its held wrapped commands and the pending update.
//
// One writer makes every Status JSON text: compact, every key always present in declaration order,
// an absent value written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "controller/settings.h"
#include "json/json.h"

namespace controller {

// One held wrapped command.
struct CommandStatus {
  std::uint32_t id = 0;
  std::string name;                    // the label the command line sent
  std::string cwd;                     // its working folder
  std::uint32_t pid = 0;
  std::uint64_t started_at = 0;        // startedAt: whole seconds since 1970 at registration
  std::uint32_t elapsed_seconds = 0;   // elapsedSeconds

  bool operator==(const CommandStatus&) const = default;

  // All six keys are required.
  static Result<CommandStatus> read(const json::Value& value);
  void write(json::Writer& writer) const;
  std::string to_json() const;
};

// The update part of a Status.
struct UpdateStatus {
  std::string version;
  std::optional<std::string> notes;      // none when the release notes are blank
  bool dismissed = false;
  bool ready = false;                    // downloaded and verified
  bool installing = false;
  std::optional<std::uint8_t> progress;  // percent, while a download is measured
  std::optional<std::string> error;      // the last failed installation's message

  bool operator==(const UpdateStatus&) const = default;

  // Required: version, dismissed, ready, installing; notes, progress and error may be absent.
  static Result<UpdateStatus> read(const json::Value& value);
  void write(json::Writer& writer) const;
  std::string to_json() const;
};

struct Status {
  bool active = false;                            // a session exists or a command is held
  bool session = false;                           // a session exists
  bool forever = false;                           // the session has no deadline
  std::optional<std::uint32_t> remaining_seconds;  // remainingSeconds, none without a deadline
  std::optional<std::uint32_t> total_seconds;      // totalSeconds
  std::optional<std::uint64_t> ends_at;            // endsAt, seconds since 1970
  std::vector<CommandStatus> commands;             // in registration order
  bool start_at_login = false;                     // startAtLogin
  Settings settings;
  std::optional<UpdateStatus> update;              // none when no release is pending
  // hotkeyUnbound: why the desktop holds no key for settings.hotkey; none while it holds one.
  std::optional<std::string> hotkey_unbound;

  bool operator==(const Status&) const = default;

  // Required: active, session, forever, commands, startAtLogin, settings; the other five may be
  // absent (read as none). The nested settings are read by Settings::read, without the load's
  // fix-ups. Unknown keys are skipped at every level; the message has no place.
  static Result<Status> read(const json::Value& value);
  void write(json::Writer& writer) const;
  std::string to_json() const;
};

}  // namespace controller
