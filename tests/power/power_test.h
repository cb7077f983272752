// Helpers of the power tests: the request that the keep-awake thread makes, a logind stand-in
// with an Inhibit of the test's own, and running a desktop component that refuses root (sway) from
// a test that may run as root: under setpriv as an unprivileged user, with folders it can write.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "power/power.h"
#include "support/dbus_bus.h"
#include "support/temp_dir.h"

namespace power_test {

// The options that the keep-awake thread passes: system and away mode, and the display by choice.
inline power::PowerRequestOptions keep_awake(bool display, std::string reason = "Vigilwright is on") {
  power::PowerRequestOptions options;
  options.reason = std::move(reason);
  options.app_name = "Vigilwright";
  options.app_reverse_domain = "brackenfold.vigilwright";
  options.display = display;
  options.idle = true;
  options.sleep = true;
  return options;
}

// Whether the file `log` holds `text` now.
// How often `part` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// How many times logind's stand-in on `bus` has been asked to suspend.
inline std::size_t suspend_calls(const test_support::PrivateBus& bus) {
  auto reply = bus.call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.GetMethodCalls",
                        {"string:Suspend"});
  if (reply.exit_code != 0) throw std::runtime_error("GetMethodCalls failed");
  return count_of(reply.out, "struct {");
}

// How many locks logind's stand-in on `bus` holds for others than us: a power plugin takes its own
// (its delay lock before sleep and its block of the keys and the lid) once it has read the
// session's state, which makes them the sign that it is ready, in any version's words.
inline std::size_t others_locks(const test_support::PrivateBus& bus) {
  std::size_t count = 0;
  for (const auto& lock : bus.list_inhibitors())
    if (lock.who != "Vigilwright") ++count;
  return count;
}

// Whether the session manager on `session` holds no suspend inhibition (its flag 4) now.
inline bool session_manager_lets_suspend(const test_support::PrivateBus& session) {
  auto reply = session.call("org.gnome.SessionManager", "/org/gnome/SessionManager",
                            "org.gnome.SessionManager.IsInhibited", {"uint32:4"});
  return reply.exit_code == 0 && reply.out.find("boolean false") != std::string::npos;
}

// What a desktop's power plugin talks to on the system bus: logind's stand-in that records
// Suspend (tests/power/logind_block.py) and UPower's, on mains.
inline void start_power_plugin_peers(test_support::PrivateBus& system) {
  system.start_dbusmock({"--template", VW_SOURCE_DIR "/tests/power/logind_block.py"}, "org.freedesktop.login1");
  system.start_dbusmock({"--template", "upower", "--parameters", R"({"OnBattery": false})"}, "org.freedesktop.UPower");
}

// A request made with the session manager holding it, with the display flag or without; nothing
// (and a failure recorded) when it could not be made or the session manager does not hold it.
inline std::optional<power::PowerRequest> held_by_session_manager(bool display) {
  auto made = power::PowerRequest::create(keep_awake(display));
  if (!made.ok()) {
    ADD_FAILURE() << made.error().text();
    return std::nullopt;
  }
  const std::string text = made->holding().text();
  const std::string wanted = display ? "GNOME session manager (suspend, idle)" : "GNOME session manager (suspend)";
  if (text.find(wanted) == std::string::npos) {
    ADD_FAILURE() << text;
    return std::nullopt;
  }
  return std::move(made).value();
}

// Private system and session buses that the standard variables point at, in a session with no
// display of either kind: where the tests start their stand-ins of the session's services.
struct HeadlessSession {
  test_support::ScopedEnv display_{"DISPLAY", nullptr};
  test_support::ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
  test_support::ScopedEnv session_type_{"XDG_SESSION_TYPE", nullptr};
  test_support::PrivateBus system_bus_;
  test_support::ScopedEnv system_{"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address().c_str()};
  test_support::PrivateBus session_bus_;
  test_support::ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", session_bus_.address().c_str()};
};

inline bool log_has(const std::filesystem::path& log, const std::string& text) {
  return test_support::read_file(log).find(text) != std::string::npos;
}

// A bare logind stand-in on `bus` whose Inhibit runs `code` (python3-dbusmock's method code: `args`
// are the call's arguments, `ret` the lock to hand back). False when it could not be set up.
inline bool start_logind_with_inhibit(test_support::PrivateBus& bus, const std::string& code) {
  bus.start_dbusmock(
      {"--system", "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager"},
      "org.freedesktop.login1");
  return bus
             .call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddMethod",
                   {"string:org.freedesktop.login1.Manager", "string:Inhibit", "string:ssss", "string:h",
                    "string:" + code})
             .exit_code == 0;
}

// The user that components run as when the test runs as root.
inline constexpr uid_t kUnprivileged = 65534;

inline bool running_as_root() { return geteuid() == 0; }

// Whether `program` is on PATH.
inline bool on_path(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string folders = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= folders.size()) {
    std::size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    const std::filesystem::path candidate = std::filesystem::path(folders.substr(start, end - start)) / program;
    if (access(candidate.c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// `argv` as the unprivileged user when we are root (ending with us), else unchanged.
inline std::vector<std::string> as_unprivileged(std::vector<std::string> argv) {
  if (!running_as_root()) return argv;
  const std::string id = std::to_string(kUnprivileged);
  std::vector<std::string> result = {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups",
                                     "--pdeathsig=TERM"};
  result.insert(result.end(), argv.begin(), argv.end());
  return result;
}

// A folder under `parent` that the unprivileged user owns alone (a runtime or home folder); the
// parents are opened for passing through.
inline std::filesystem::path own_folder(const std::filesystem::path& parent, const std::string& name) {
  const std::filesystem::path folder = parent / name;
  std::filesystem::create_directories(folder);
  if (running_as_root()) {
    chmod(parent.c_str(), 0755);
    if (chown(folder.c_str(), kUnprivileged, kUnprivileged) != 0) return folder;
  }
  chmod(folder.c_str(), 0700);
  return folder;
}

}  // namespace power_test
