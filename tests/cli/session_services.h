// The session's services from tests/power/session_service.py on a private bus, for the command
// line's tests: a wrapped command, or the application core, against services that restart, stay
// silent, or answer only once all have been asked.
#pragma once

#include <algorithm>
#include <cstddef>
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

// How many times the PowerManagement stand-in (VW_BEHAVIOUR=late) has answered that its object is
// not there. Two or more can only come from an ask made again.
inline std::size_t not_exported_answers(const test_support::PrivateBus& bus) {
  const std::vector<std::string> calls = power_management(bus, "GetCalls");
  return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), "Inhibit (not exported)"));
}

// The stand-in's environment for a power daemon that exports its object only once `exported` exists
// (never, when it is empty).
inline test_support::Environment exporting_late(const std::string& exported = {}) {
  test_support::Environment extra = {{"VW_BEHAVIOUR", "late"}};
  if (!exported.empty()) extra.emplace_back("VW_EXPORTED", exported);
  return extra;
}

}  // namespace cli_test
