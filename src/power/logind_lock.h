// systemd-logind's inhibitor locks on the system bus: a lock is the file descriptor logind hands
// back, and lasts exactly as long as it is open. Private to the power module.
#pragma once

#include <string>

#include "common/result.h"
#include "common/unique_fd.h"
#include "power/dbus_connection.h"
#include "power/power.h"

namespace power::detail {

// A few seconds for each step: long enough for a loaded logind or polkit, short enough that a hung
// bus does not freeze the caller for long.
inline constexpr int kTimeoutMs = 5000;

// Who asks, as the services show it; logind's locks block rather than delay.
inline constexpr const char* kWho = "Vigilwright";
inline constexpr const char* kMode = "block";

// A connection of its own to the system bus, set up within kTimeoutMs.
Result<dbus::Connection, SystemError> open_system_bus();

// A logind lock on `what` ("sleep", "idle") for `why`, close-on-exec.
Result<UniqueFd, SystemError> take_logind_lock(dbus::Connection& connection, const char* what, const std::string& why);

}  // namespace power::detail
