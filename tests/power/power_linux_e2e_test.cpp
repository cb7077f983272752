// The Linux execution state against real peers: a private bus with python3-dbusmock's logind, and a
// screen saver stand-in on a second bus in the role of the session bus. Without a session bus the
// request takes logind's "sleep" and "idle" locks: nothing else there keeps the session awake.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "power/power.h"
#include "support/dbus_bus.h"
#include "support/deadline.h"
#include "support/temp_dir.h"
#include "power_test.h"

namespace {

using power::PowerRequest;
using test_support::Inhibitor;
using test_support::PrivateBus;
using test_support::ScopedEnv;

// Numbers of this process's descriptors whose /proc link reads "pipe:…"; a directory or link that
// cannot be read just yields fewer entries. The tests compare this set before and after a request
// because the locks that logind's mock hands back are pipe ends.
std::set<int> open_pipes() {
  std::set<int> result;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    std::error_code link_error;
    auto target = std::filesystem::read_symlink(entry.path(), link_error);
    // rfind from position 0 can match only at the start, so this is a prefix test; stoi on the
    // entry's file name gives the descriptor number.
    if (!link_error && target.string().rfind("pipe:", 0) == 0) result.insert(std::stoi(entry.path().filename()));
  }
  return result;
}

// Each test gets a fresh private bus as its system bus. Members are built in declaration order, so
// system_bus_ exists before system_ reads its address, and each variable is put back before the
// bus goes away.
class LinuxPowerTest : public ::testing::Test {
 protected:
  PrivateBus system_bus_;
  ScopedEnv system_{"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address().c_str()};
  // No session bus unless a test gives one.
  ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", nullptr};
  // No X display either: its screen saver has a test of its own.
  ScopedEnv display_{"DISPLAY", nullptr};
};

// Holding a request means two logind inhibitor locks, "sleep" then "idle", in block mode with the
// app name and the reason; leaving the scope must drop both and close their descriptors.
TEST_F(LinuxPowerTest, HeldRequestIsALogindLockUntilItIsDestroyed) {
  system_bus_.start_logind_mock();
  // Taken after the mock has started, so only descriptors that the request opens count as new.
  std::set<int> before = open_pipes();
  {
    auto request = PowerRequest::create(power_test::keep_awake(false, "Vigilwright is on"));
    ASSERT_TRUE(request.ok()) << request.error().text();
    // A thread that has set nothing before reports ES_CONTINUOUS as its previous state.
    EXPECT_EQ(request->previous(), power::ES_CONTINUOUS);

    auto inhibitors = system_bus_.list_inhibitors();
    ASSERT_EQ(inhibitors.size(), 2u);
    EXPECT_EQ(inhibitors[0].what, "sleep");
    EXPECT_EQ(inhibitors[1].what, "idle");
    for (const Inhibitor& lock : inhibitors) {
      EXPECT_EQ(lock.who, "Vigilwright");
      EXPECT_EQ(lock.why, "Vigilwright is on");
      EXPECT_EQ(lock.mode, "block");
    }

    // Each lock is one new descriptor, close-on-exec so that no child inherits it.
    std::set<int> now = open_pipes();
    std::vector<int> added;
    for (int fd : now)
      if (!before.count(fd)) added.push_back(fd);
    // Exactly two new pipes, one per lock; a third would be a descriptor left open.
    ASSERT_EQ(added.size(), 2u);
    for (int fd : added) EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
  }
  // Polled rather than checked once: the mock drops a lock only when it notices the closed
  // descriptor, which can happen after the destructor has returned.
  EXPECT_TRUE(test_support::wait_until([&] { return system_bus_.list_inhibitors().empty(); }));
  // The exact starting set again, so both lock descriptors were closed.
  EXPECT_EQ(open_pipes(), before);
}

// A lone 0xE9 byte is not valid UTF-8, which D-Bus strings must be; the expected reason has U+FFFD
// (bytes EF BF BD) in its place and the rest unchanged.
TEST_F(LinuxPowerTest, AReasonThatIsNotUtf8IsMadeValid) {
  system_bus_.start_logind_mock();
  auto request = PowerRequest::create(power_test::keep_awake(false, "Running caf\xE9 --now"));
  ASSERT_TRUE(request.ok()) << request.error().text();
  auto inhibitors = system_bus_.list_inhibitors();
  ASSERT_EQ(inhibitors.size(), 2u);
  for (const Inhibitor& lock : inhibitors) EXPECT_EQ(lock.why, "Running caf\xEF\xBF\xBD --now");
}

// Locks belong to threads: a second thread's request adds a pair of its own, and the end of that
// thread takes away only that pair.
TEST_F(LinuxPowerTest, EachThreadHoldsAndReleasesOnlyItsOwnLock) {
  system_bus_.start_logind_mock();
  auto request = PowerRequest::create(power_test::keep_awake(false, "Vigilwright is on"));
  ASSERT_TRUE(request.ok()) << request.error().text();

  // Assertions cannot stop this test from inside the other thread, so a failure travels out in
  // this string; join makes the write visible before it is read.
  std::string other_error;
  std::thread other([&] {
    auto mine = PowerRequest::create(power_test::keep_awake(false, "Running make"));
    if (!mine) {
      other_error = mine.error().text();
      return;
    }
    // Four while both requests are alive: this thread's two plus the other thread's two.
    if (system_bus_.list_inhibitors().size() != 4) other_error = "the locks of both should be listed";
  });
  other.join();
  EXPECT_EQ(other_error, "");

  // The other thread's locks went with it; this thread's stay.
  ASSERT_TRUE(test_support::wait_until([&] { return system_bus_.list_inhibitors().size() == 2; }));
  for (const Inhibitor& lock : system_bus_.list_inhibitors()) EXPECT_EQ(lock.why, "Vigilwright is on");
}

TEST_F(LinuxPowerTest, AThreadThatEndsWhileHoldingLetsGo) {
  system_bus_.start_logind_mock();
  std::thread holder([] {
    // Set the state directly and end without restoring.
    auto change = power::system_backend().set_thread_execution_state(0x80000041u, "left behind");
    EXPECT_EQ(change.previous, power::ES_CONTINUOUS) << change.error.text();
  });
  holder.join();
  EXPECT_TRUE(test_support::wait_until([&] { return system_bus_.list_inhibitors().empty(); }));
}

// With the display flag and a session bus, the request also inhibits the screen saver under "app
// name: reason". That inhibition is gone as soon as the request is, while logind's locks are
// polled for.
TEST_F(LinuxPowerTest, DisplayRequestAlsoInhibitsTheScreenSaver) {
  system_bus_.start_logind_mock();
  PrivateBus session_bus;
  session_bus.start_screen_saver_mock();
  // Replaces the fixture's unset session address for this test only; it is declared after
  // session_bus, so it is put back before that bus goes away.
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", session_bus.address().c_str());
  {
    auto request = PowerRequest::create(power_test::keep_awake(true, "Vigilwright is on"));
    ASSERT_TRUE(request.ok()) << request.error().text();
    EXPECT_EQ(session_bus.screen_saver_inhibitions(), std::vector<std::string>{"Vigilwright: Vigilwright is on"});
    EXPECT_EQ(system_bus_.list_inhibitors().size(), 2u);
  }
  EXPECT_TRUE(session_bus.screen_saver_inhibitions().empty());
  EXPECT_TRUE(test_support::wait_until([&] { return system_bus_.list_inhibitors().empty(); }));
}

// Drives one thread through several states by calling the backend directly; each call returns the
// flags that the call before it set.
TEST_F(LinuxPowerTest, ChangingTheStateOnOneThreadKeepsALockThroughout) {
  system_bus_.start_logind_mock();
  PrivateBus session_bus;
  session_bus.start_screen_saver_mock();
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", session_bus.address().c_str());
  auto& backend = power::system_backend();
  ASSERT_EQ(backend.set_thread_execution_state(0x80000041u, "first").previous, power::ES_CONTINUOUS);
  ASSERT_EQ(backend.set_thread_execution_state(0x80000043u, "second").previous, 0x80000041u);
  // Waits for the count to settle at two, since the first call's locks can still be listed next to
  // the second's.
  ASSERT_TRUE(test_support::wait_until([&] { return system_bus_.list_inhibitors().size() == 2; }));
  for (const Inhibitor& lock : system_bus_.list_inhibitors()) EXPECT_EQ(lock.why, "second");
  EXPECT_EQ(session_bus.screen_saver_inhibitions().size(), 1u);
  // Back to the display-less state: the screen saver is told at once.
  ASSERT_EQ(backend.set_thread_execution_state(0x80000041u, "third").previous, 0x80000043u);
  EXPECT_TRUE(session_bus.screen_saver_inhibitions().empty());
  // ES_CONTINUOUS alone holds nothing, so every lock goes.
  ASSERT_EQ(backend.set_thread_execution_state(power::ES_CONTINUOUS, "").previous, 0x80000041u);
  EXPECT_TRUE(test_support::wait_until([&] { return system_bus_.list_inhibitors().empty(); }));
}

// An error reads "system: ", then the D-Bus error's message and its name in parentheses, whether
// the bus itself or logind refused.
TEST_F(LinuxPowerTest, RefusalsCarryTheDBusErrorsMessageAndName) {
  // A bus without logind.
  auto missing = PowerRequest::create(power_test::keep_awake(false, "Vigilwright is on"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(),
            "system: The name org.freedesktop.login1 was not provided by any .service files "
            "(org.freedesktop.DBus.Error.ServiceUnknown)");

  // A logind that refuses.
  ASSERT_TRUE(power_test::start_logind_with_inhibit(
      system_bus_,
      "raise dbus.exceptions.DBusException('Permission denied', name='org.freedesktop.DBus.Error.AccessDenied')"));
  // The mock's Inhibit raises a DBusException, which reaches the caller as an error reply that
  // carries this message and name.
  auto refused = PowerRequest::create(power_test::keep_awake(false, "Vigilwright is on"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "system: Permission denied (org.freedesktop.DBus.Error.AccessDenied)");
}

TEST_F(LinuxPowerTest, AReplyAfterAnUnrelatedSignalIsStillTheReply) {
  // A logind whose Inhibit first sends a signal, carrying a descriptor, straight to every other
  // connection on the bus (that is, to us), and only then answers with the lock.
  const char* inhibit =
      "import os, dbus.lowlevel\n"
      "targets = 0\n"
      "r, w = os.pipe()\n"
      "for n in self.connection.list_names():\n"
      "    if n.startswith(':') and n != self.connection.get_unique_name():\n"
      "        m = dbus.lowlevel.SignalMessage('/org/example/Noise', 'org.example.Noise', 'Ping')\n"
      "        m.set_destination(n)\n"
      "        m.append(dbus.types.UnixFd(r), signature='h')\n"
      "        self.connection.send_message(m)\n"
      "        targets += 1\n"
      "os.close(r)\n"
      "os.close(w)\n"
      "self.noise_targets = targets\n"
      "lr, lw = os.pipe()\n"
      "self.lock_end = lw\n"
      "ret = dbus.types.UnixFd(lr)\n"
      "os.close(lr)\n";
  // Inhibit signals every unique name except its own and closes its side of that pipe. It keeps
  // the lock pipe's write end in self.lock_end so the returned lock stays open and stores how many
  // connections it signalled.
  ASSERT_TRUE(power_test::start_logind_with_inhibit(system_bus_, inhibit));
  // Adds NoiseTargets, which takes nothing and returns a uint32, so the test can read the count
  // that Inhibit stored; it gives 0 if Inhibit never ran.
  ASSERT_EQ(system_bus_
                .call("org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.DBus.Mock.AddMethod",
                      {"string:org.freedesktop.login1.Manager", "string:NoiseTargets", "string:", "string:u",
                       "string:ret = dbus.UInt32(getattr(self, 'noise_targets', 0))"})
                .exit_code,
            0);
  std::set<int> before = open_pipes();
  {
    auto request = PowerRequest::create(power_test::keep_awake(false, "Vigilwright is on"));
    ASSERT_TRUE(request.ok()) << request.error().text();
    auto targets = system_bus_.call("org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager.NoiseTargets");
    ASSERT_EQ(targets.exit_code, 0);
    // The signal went to our connection alone (dbus-send's own connection came after it).
    EXPECT_NE(targets.out.find("uint32 1"), std::string::npos) << targets.out;
    // The locks ("sleep", then "idle") are the new descriptors: the signals' went with the signals.
    std::set<int> now = open_pipes();
    std::vector<int> added;
    for (int fd : now)
      if (!before.count(fd)) added.push_back(fd);
    // Exactly two means the descriptor that came with the signal was closed and not kept.
    EXPECT_EQ(added.size(), 2u);
  }
  EXPECT_EQ(open_pipes(), before);
}

// The address lists alternatives separated by ";", which are tried in order: a unix path to a file
// that does not exist, a tcp address, and then the real bus. Success means that failures on the
// first two are passed over.
TEST_F(LinuxPowerTest, ADeadFirstAlternativeOfTheBusAddressIsPassedOver) {
  system_bus_.start_logind_mock();
  test_support::TempDir dir;
  const std::string address = "unix:path=" + (dir / "nobody-here").string() + ";tcp:host=localhost,port=9;" +
                              system_bus_.address();
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", address.c_str());
  auto request = PowerRequest::create(power_test::keep_awake(false, "Vigilwright is on"));
  ASSERT_TRUE(request.ok()) << request.error().text();
  EXPECT_EQ(system_bus_.list_inhibitors().size(), 2u);
}

// In a D-Bus address "%" must be followed by two hex digits, so "%zz" makes the address itself
// invalid; the error keeps the D-Bus name in system_error().
TEST(LinuxPower, ABadBusAddressIsABadAddressError) {
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/run/a%zz");
  auto request = PowerRequest::create(power_test::keep_awake(false, "Vigilwright is on"));
  ASSERT_FALSE(request.ok());
  const std::string text = request.error().text();
  // Checks only the prefix; the rest of the message is not pinned, only the error name is.
  EXPECT_EQ(text.rfind("system: Could not connect to the system bus: ", 0), 0u) << text;
  EXPECT_EQ(request.error().system_error().name, "org.freedesktop.DBus.Error.BadAddress");
}

TEST(LinuxPower, WithoutASystemBusTheRequestFails) {
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent");
  auto request = PowerRequest::create(power_test::keep_awake(false, "Vigilwright is on"));
  ASSERT_FALSE(request.ok());
  const std::string text = request.error().text();
  EXPECT_EQ(text.rfind("system: Could not connect to the system bus: ", 0), 0u) << text;
  const std::string name = "(org.freedesktop.DBus.Error.FileNotFound)";
  // Guards substr, which would throw on a text shorter than the name.
  ASSERT_GE(text.size(), name.size());
  EXPECT_EQ(text.substr(text.size() - name.size()), name) << text;
  // Nothing is held after a failure: restoring gives back the untouched initial state.
  EXPECT_EQ(power::system_backend().set_thread_execution_state(power::ES_CONTINUOUS, "").previous,
            power::ES_CONTINUOUS);
}

TEST(LinuxPower, ABusThatNeverAnswersFailsInsteadOfHanging) {
  // A socket that takes connections and never says a word: the set-up gives up after its time-out.
  test_support::TempDir dir;
  std::string path = (dir / "silent").string();
  // Nothing ever accepts on this listener; listen's backlog still lets the connect succeed, so the
  // failure must come from the set-up's time-out and not from a refused connection.
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path must keep a terminating zero; address was zero-filled, so copying fewer bytes than
  // its size leaves one.
  ASSERT_LT(path.size(), sizeof address.sun_path);
  std::copy(path.begin(), path.end(), address.sun_path);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + path).c_str());
  auto request = PowerRequest::create(power_test::keep_awake(false, "Vigilwright is on"));
  // Closed only after create returns, so the socket exists for the whole attempt.
  close(listener);
  ASSERT_FALSE(request.ok());
  EXPECT_EQ(request.error().text(),
            "system: Timed out connecting to the system bus (org.freedesktop.DBus.Error.Timeout)");
}

}  // namespace
