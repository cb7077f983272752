// The session's services from tests/power/session_service.py on a private bus, for the command
// line's tests: a wrapped command, or the application core, against services that restart, stay
// silent, or answer only once all have been asked.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/dbus_bus.h"

namespace cli_test {

// Starts the stand-in of `kind` ("gnome", "screensaver", "power") on `bus` with `extra` in its
// environment; it owns `name` when this returns.
inline std::unique_ptr<test_support::ChildProcess> start_session_service(test_support::PrivateBus& bus,
                                                                         const std::string& kind,
                                                                         const std::string& name,
                                                                         test_support::Environment extra = {}) {
  test_support::Environment service_env = bus.environment();
  service_env.emplace_back("VW_SERVICE", kind);
  service_env.insert(service_env.end(), extra.begin(), extra.end());
  auto process = std::make_unique<test_support::ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template",
                               VW_SOURCE_DIR "/tests/power/session_service.py"},
      service_env);
  if (!bus.wait_for_name(name)) throw std::runtime_error("the stand-in did not own " + name);
  return process;
}

// The PowerManagement stand-in's answer to one of its mock methods (GetHeld, GetCalls).
inline std::vector<std::string> power_management(const test_support::PrivateBus& bus, const std::string& method) {
  auto reply = bus.call("org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                        "org.freedesktop.DBus.Mock." + method);
  return reply.exit_code == 0 ? test_support::reply_strings(reply.out) : std::vector<std::string>{"(no answer)"};
}

}  // namespace cli_test
