// A private D-Bus bus with real stand-ins for the system's services, for tests that talk to logind,
// a screen saver or a notification daemon without touching the machine's own buses.
//
//   test_support::PrivateBus bus;                 // its own dbus-daemon, nothing activatable
//   bus.start_logind_mock();                      // python3-dbusmock's logind template
//   test_support::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
//   ... hold a power request ...
//   EXPECT_EQ(bus.list_inhibitors().size(), 1u);
//
// Every process started here is stopped (SIGTERM, then SIGKILL) and reaped when the bus goes away,
// and every wait is bounded. A failure to start throws std::runtime_error with the reason.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"

namespace test_support {

// One lock that logind lists.
struct Inhibitor {
  std::string what, who, why, mode;
};

class PrivateBus {
 public:
  // Starts a dbus-daemon with a session-like configuration of its own (no activatable services, so
  // a missing name answers ServiceUnknown at once) listening in a fresh temporary folder.
  PrivateBus();
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // The address to put into DBUS_SYSTEM_BUS_ADDRESS or DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // The variables that point both kinds of bus at this one, for starting the real program.
  Environment environment() const;

  // Whether `name` has an owner on this bus right now.
  bool has_owner(const std::string& name) const;
  // Waits (bounded) until `name` has an owner; false when it did not appear in time.
  bool wait_for_name(const std::string& name, std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // Calls a method with dbus-send on this bus: `args` are dbus-send's typed arguments
  // ("string:text", "uint32:7"). Returns dbus-send's --print-reply output and exit code.
  ProgramOutput call(const std::string& destination, const std::string& path, const std::string& method,
                     const std::vector<std::string>& args = {}) const;

  // Starts `/usr/bin/python3 -m dbusmock` with `arguments` (e.g. {"--template", "logind"}) on this bus
  // and waits until it owns `name`. The process is stopped with the bus. Throws when it does not come.
  void start_dbusmock(const std::vector<std::string>& arguments, const std::string& name);

  // The logind stand-in (org.freedesktop.login1). Its Inhibit hands back a real descriptor and lists
  // the lock in ListInhibitors until every copy of that descriptor is closed.
  void start_logind_mock();
  // The locks that logind lists now.
  std::vector<Inhibitor> list_inhibitors() const;

  // A screen saver (org.freedesktop.ScreenSaver at /org/freedesktop/ScreenSaver) whose Inhibit(app,
  // reason) returns a cookie and whose UnInhibit(cookie) gives it back.
  void start_screen_saver_mock();
  // The inhibitions in force, each as "app: reason", sorted.
  std::vector<std::string> screen_saver_inhibitions() const;

  // The folder where this bus keeps its files (configuration, socket, logs).
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<ChildProcess> daemon_;
  std::vector<std::unique_ptr<ChildProcess>> services_;
};

// The string values of a dbus-send --print-reply output, in order.
std::vector<std::string> reply_strings(const std::string& reply);

}  // namespace test_support
