// The X screen saver against a real X server: Xvfb with a short screen-saver time-out and openbox,
// as on a bare X11 desktop. A display request suspends the saver for as long as it holds; without
// the display, or once the request is gone, the screen blanks.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "power/power.h"
#include "support/dbus_bus.h"
#include "support/sandbox.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "power_test.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace {

namespace fs = std::filesystem;
using power::PowerRequest;
using power_test::keep_awake;
using test_support::ScopedEnv;

// The test's own connection, to set the time-out and read the saver's state.
class Watcher {
 public:
  explicit Watcher(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}
  ~Watcher() {
    if (display_) XCloseDisplay(display_);
  }
  bool connected() const { return display_ != nullptr; }

  // The saver starts after `seconds` of no input, blanking the screen.
  void set_timeout(int seconds) {
    XSetScreenSaver(display_, seconds, 0, PreferBlanking, AllowExposures);
    XSync(display_, False);
  }
  struct State {
    bool on = false;
    unsigned long idle_ms = 0;
  };
  State state() {
    XScreenSaverInfo info{};
    XScreenSaverQueryInfo(display_, DefaultRootWindow(display_), &info);
    return {info.state == ScreenSaverOn, info.idle};
  }
  // Activates then resets the saver, as input would: the idle time starts again from zero.
  void wake() {
    XForceScreenSaver(display_, ScreenSaverReset);
    XSync(display_, False);
  }

 private:
  Display* display_;
};

class XScreenSaverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    x_ = std::make_unique<test_support::XServer>(dir_.path());
    watcher_.emplace(x_->display());
    ASSERT_TRUE(watcher_->connected());
    watcher_->set_timeout(1);
    display_.emplace("DISPLAY", x_->display().c_str());
    system_bus_.start_logind_mock();
  }

  // The saver has had three time-outs' worth of idle time to start and has not.
  bool stays_off() {
    watcher_->wake();
    bool on = false;
    test_support::wait_until([&] {
      auto state = watcher_->state();
      on = on || state.on;
      return on || state.idle_ms >= 3000;
    });
    return !on && watcher_->state().idle_ms >= 3000;
  }
  bool blanks() {
    return test_support::wait_until([&] { return watcher_->state().on; });
  }
  // Whether the X server has the extension `name`, by its own answer.
  bool x_has_extension(const char* name) const {
    Display* display = XOpenDisplay(x_->display().c_str());
    if (display == nullptr) return false;
    int opcode = 0, event = 0, error = 0;
    const bool has = XQueryExtension(display, name, &opcode, &event, &error) != 0;
    XCloseDisplay(display);
    return has;
  }

  test_support::TempDir dir_;
  std::unique_ptr<test_support::XServer> x_;
  std::optional<Watcher> watcher_;
  std::optional<ScopedEnv> display_;
  ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
  ScopedEnv session_type_{"XDG_SESSION_TYPE", nullptr};
  ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", nullptr};
  test_support::PrivateBus system_bus_;
  ScopedEnv system_{"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address().c_str()};
};

TEST_F(XScreenSaverTest, ADisplayRequestKeepsTheScreenOnUntilItIsRestored) {
  {
    auto request = PowerRequest::create(keep_awake(true));
    ASSERT_TRUE(request.ok()) << request.error().text();
    EXPECT_FALSE(request->holding().display_unheld) << request->holding().text();
    EXPECT_NE(request->holding().text().find("X screen saver suspend"), std::string::npos)
        << request->holding().text();
    EXPECT_TRUE(stays_off());
  }
  EXPECT_TRUE(blanks());
}

TEST_F(XScreenSaverTest, WithoutTheDisplayFlagTheScreenBlanks) {
  auto request = PowerRequest::create(keep_awake(false));
  ASSERT_TRUE(request.ok()) << request.error().text();
  EXPECT_EQ(request->holding().text().find("X screen saver"), std::string::npos) << request->holding().text();
  watcher_->wake();
  EXPECT_TRUE(blanks());
}

// Where no session service holds the system, idle watchers that read the X idle time (LXQt's power
// manager) would still suspend: the request resets that idle time while it holds, display or not.
// The time-out of the server's own saver is switched off here, so that only the request moves it.
TEST_F(XScreenSaverTest, WhereNoSessionServiceHoldsTheSystemTheIdleTimeIsReset) {
  watcher_->set_timeout(0);
  for (bool display : {false, true}) {
    SCOPED_TRACE(display ? "display" : "no display");
    auto request = PowerRequest::create(keep_awake(display));
    ASSERT_TRUE(request.ok()) << request.error().text();
    EXPECT_NE(request->holding().text().find("X idle time reset"), std::string::npos) << request->holding().text();
    // Nothing else touches this server, so an idle time that goes back down was reset.
    watcher_->wake();
    unsigned long longest = 0;
    EXPECT_TRUE(test_support::wait_until(
        [&] {
          const unsigned long idle = watcher_->state().idle_ms;
          if (longest > 1000 && idle + 500 < longest) return true;
          longest = std::max(longest, idle);
          return false;
        },
        std::chrono::seconds(120)))
        << "the idle time reached " << longest << " ms and was never reset";
  }
}

TEST_F(XScreenSaverTest, ASessionServiceThatHoldsTheSystemLeavesTheIdleTimeAlone) {
  test_support::PrivateBus session_bus;
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", session_bus.address().c_str());
  {
    ScopedEnv kind("VW_SERVICE", "power");
    session_bus.start_dbusmock({"--template", VW_SOURCE_DIR "/tests/power/session_service.py"},
                               "org.freedesktop.PowerManagement");
  }
  auto request = PowerRequest::create(keep_awake(false));
  ASSERT_TRUE(request.ok()) << request.error().text();
  EXPECT_EQ(request->holding().text(), "held by logind sleep lock, PowerManagement; missing: GNOME session manager (suspend)");
}

// LXQt's power manager, the real one, with its shortest idle suspend (30 s): it reads no inhibitor
// and suspends as the user through logind (whose stand-in records the call), on the X idle time.
class LxqtPowerManagerTest : public XScreenSaverTest {
 protected:
  void SetUp() override {
    XScreenSaverTest::SetUp();
    if (!power_test::on_path("lxqt-powermanagement")) GTEST_SKIP() << "lxqt-powermanagement is not installed";
    watcher_->set_timeout(0);
    const fs::path home = dir_.path() / "lxqt-home";
    const fs::path runtime = dir_.path() / "lxqt-runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(home / ".config" / "lxqt");
    // 30 s as Qt stores a time of day: a variant of type 15 holding the milliseconds since midnight.
    test_support::write_file(home / ".config" / "lxqt" / "lxqt-powermanagement.conf",
                             "[General]\n"
                             "enableIdlenessWatcher=true\n"
                             "idlenessACAction=4\n"
                             "idlenessBatteryAction=4\n"
                             "idlenessACTime=@Variant(\\0\\0\\0\\xf\\0\\0u0)\n"
                             "idlenessBatteryTime=@Variant(\\0\\0\\0\\xf\\0\\0u0)\n"
                             "enableBatteryWatcher=false\n"
                             "enableLidWatcher=false\n"
                             "showIcon=false\n");
    manager_ = std::make_unique<test_support::Process>(
        std::vector<std::string>{"/usr/bin/lxqt-powermanagement"},
        test_support::Environment{{"PATH", "/usr/bin:/bin"},
                                  {"HOME", home.string()},
                                  {"XDG_CONFIG_HOME", (home / ".config").string()},
                                  {"XDG_RUNTIME_DIR", runtime.string()},
                                  {"DISPLAY", x_->display()},
                                  {"QT_QPA_PLATFORM", "xcb"},
                                  {"DBUS_SESSION_BUS_ADDRESS", session_bus_.address()},
                                  {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()}},
        dir_.path() / "lxqt.out", dir_.path() / "lxqt.err");
    // Its own "handle the suspend key" lock in logind's list says that it is up and watching.
    ASSERT_TRUE(test_support::wait_until([&] {
      if (manager_->poll_exit()) return true;
      for (const auto& lock : system_bus_.list_inhibitors())
        if (lock.who == "lxqt-powermanager") return true;
      return false;
    })) << errors();
    if (manager_->poll_exit()) {
      // LXQt 2 asks the X server's DPMS extension for its time-outs without looking whether it has
      // one, and Xlib closes the connection of a client that uses an extension the server lacks.
      // Xvfb has no DPMS at all, so this manager cannot run on it.
      if (!x_has_extension("DPMS") && errors().find("Unsupported extension used") != std::string::npos)
        GTEST_SKIP() << "lxqt-powermanagement cannot run on this headless X server: it uses the DPMS extension, "
                        "which Xvfb does not have, and its X connection is closed at start (\"The X11 connection "
                        "broke: Unsupported extension used\")";
      FAIL() << "lxqt-powermanagement ended at start (" << manager_->how_it_ended() << "):\n" << errors();
    }
  }

  std::size_t suspends() const { return power_test::suspend_calls(system_bus_); }
  std::string errors() const { return test_support::read_file(dir_.path() / "lxqt.err"); }

  // Counts the resets of the idle time that it sees, sampling it until `wanted` have come. Four
  // resets ten seconds apart are past the manager's 30 s, so its time-out has surely come and gone.
  bool resets_seen(int wanted) {
    int resets = 0;
    unsigned long previous = watcher_->state().idle_ms;
    return test_support::wait_until(
               [&] {
                 const unsigned long idle = watcher_->state().idle_ms;
                 if (idle + 500 < previous) ++resets;
                 previous = idle;
                 return resets >= wanted || suspends() > 0;
               },
               std::chrono::seconds(180)) &&
           resets >= wanted;
  }

  // Once nothing holds, it suspends: the set-up is live.
  bool suspends_afterwards() {
    return test_support::wait_until([&] { return suspends() > 0; }, std::chrono::seconds(180));
  }

  test_support::PrivateBus session_bus_;
  ScopedEnv session_bus_env_{"DBUS_SESSION_BUS_ADDRESS", session_bus_.address().c_str()};
  std::unique_ptr<test_support::Process> manager_;
};

// While the request holds, the idle time is seen reset four times (40 s and more, past the
// time-out) and nothing suspends; after the request, it suspends.
TEST_F(LxqtPowerManagerTest, ItDoesNotSuspendWhileARequestHolds) {
  {
    auto request = PowerRequest::create(keep_awake(false));
    ASSERT_TRUE(request.ok()) << request.error().text();
    EXPECT_NE(request->holding().text().find("X idle time reset"), std::string::npos) << request->holding().text();
    watcher_->wake();
    EXPECT_TRUE(resets_seen(4));
    EXPECT_EQ(suspends(), 0u) << errors();
  }
  EXPECT_TRUE(suspends_afterwards()) << errors();
}

// A wrapped command in a terminal of the X11 session, without --display and without the
// application: it holds as the application does, and says nothing of it.
TEST_F(LxqtPowerManagerTest, ItDoesNotSuspendWhileAWrappedCommandRuns) {
  const fs::path ready = dir_.path() / "wrapped.ready";
  const fs::path go = dir_.path() / "wrapped.go";
  test_support::Environment env = test_support::sandbox_folders(dir_.path() / "wrapped.home");
  env.insert(env.end(), {{"PATH", "/usr/bin:/bin"},
                         {"DISPLAY", x_->display()},
                         {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
                         {"DBUS_SESSION_BUS_ADDRESS", session_bus_.address()},
                         {"NO_COLOR", "1"}});
  test_support::Process wrapped({VW_BINARY_DIR "/vigilwright", "--", "sh", "-c",
                                 "touch " + ready.string() + "; while [ ! -e " + go.string() + " ]; do sleep 0.1; done"},
                                env, dir_.path() / "wrapped.out", dir_.path() / "wrapped.err");
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(ready); }))
      << test_support::read_file(dir_.path() / "wrapped.err");
  watcher_->wake();
  EXPECT_TRUE(resets_seen(4));
  EXPECT_EQ(suspends(), 0u) << errors();
  test_support::write_file(go, "");
  EXPECT_EQ(wrapped.wait_exit(std::chrono::seconds(60)), 0);
  EXPECT_EQ(test_support::read_file(dir_.path() / "wrapped.err").find("suspend"), std::string::npos)
      << test_support::read_file(dir_.path() / "wrapped.err");
  EXPECT_TRUE(suspends_afterwards()) << errors();
}

// xscreensaver 6, the real one: its helper serves org.freedesktop.ScreenSaver and, in its verbose
// output, says whom it holds off blanking for and by which cookie. `xscreensaver-command -restart`
// while the request holds starts a new helper, which must be asked again; at the end the new one
// is the one that hears of it, by the cookie it gave.
TEST_F(XScreenSaverTest, XscreensaverRestartedWhileARequestHoldsIsAskedAgain) {
  for (const char* program : {"xscreensaver", "xscreensaver-command"})
    if (!power_test::on_path(program)) GTEST_SKIP() << program << " is not installed";
  test_support::PrivateBus session_bus;
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", session_bus.address().c_str());
  const fs::path home = dir_.path() / "xscreensaver-home";
  const fs::path runtime = dir_.path() / "xscreensaver-runtime";
  fs::create_directories(home);
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);
  test_support::write_file(home / ".xscreensaver", "timeout: 0:01:00\nlock: False\nmode: blank\nsplash: False\n");
  const test_support::Environment env = {{"PATH", "/usr/bin:/bin"},
                                         {"HOME", home.string()},
                                         {"XDG_RUNTIME_DIR", runtime.string()},
                                         {"DISPLAY", x_->display()},
                                         {"DBUS_SESSION_BUS_ADDRESS", session_bus.address()},
                                         {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()}};
  const fs::path log = dir_.path() / "xscreensaver.err";
  test_support::Process saver({"/usr/bin/xscreensaver", "-no-splash", "-verbose"}, env,
                              dir_.path() / "xscreensaver.out", log);
  ASSERT_TRUE(session_bus.wait_for_name("org.freedesktop.ScreenSaver")) << test_support::read_file(log);

  // The cookies that the helpers' lines name, in order, for "inhibited by" or "uninhibited by".
  auto cookies = [&](const std::string& what) {
    std::vector<std::string> found;
    const std::string text = test_support::read_file(log);
    const std::string start = " " + what + " by \"Vigilwright\" (";
    for (std::size_t at = text.find(start); at != std::string::npos; at = text.find(start, at + 1)) {
      const std::size_t open = text.find("cookie \"", at);
      const std::size_t line_end = text.find('\n', at);
      if (open == std::string::npos || (line_end != std::string::npos && open > line_end)) continue;
      const std::size_t close = text.find('"', open + 8);
      if (close != std::string::npos) found.push_back(text.substr(open + 8, close - open - 8));
    }
    return found;
  };
  {
    auto request = PowerRequest::create(keep_awake(true));
    ASSERT_TRUE(request.ok()) << request.error().text();
    ASSERT_TRUE(test_support::wait_until([&] { return cookies("inhibited").size() == 1; }))
        << test_support::read_file(log);
    (void)test_support::run_program({"xscreensaver-command", "-restart"}, env);
    EXPECT_TRUE(test_support::wait_until([&] { return cookies("inhibited").size() == 2; }, std::chrono::seconds(30)))
        << test_support::read_file(log);
  }
  const std::vector<std::string> given = cookies("inhibited");
  ASSERT_EQ(given.size(), 2u) << test_support::read_file(log);
  EXPECT_TRUE(test_support::wait_until([&] { return cookies("uninhibited") == std::vector<std::string>{given[1]}; }))
      << test_support::read_file(log);
}

TEST_F(XScreenSaverTest, AHoldingThreadThatEndsWithoutRestoringLetsTheScreenBlank) {
  bool held = false;
  std::thread holder([&] {
    auto change = power::system_backend().set_thread_execution_state(0x80000043u, "left behind");
    held = change.previous == power::ES_CONTINUOUS && !change.holding.display_unheld;
    if (held) held = stays_off();
  });
  holder.join();
  EXPECT_TRUE(held);
  EXPECT_TRUE(blanks());
}

TEST_F(XScreenSaverTest, AWaylandSessionLeavesXwaylandsSaverAlone) {
  ScopedEnv wayland("WAYLAND_DISPLAY", "wayland-test");
  auto request = PowerRequest::create(keep_awake(true));
  ASSERT_TRUE(request.ok()) << request.error().text();
  EXPECT_EQ(request->holding().text().find("X screen saver"), std::string::npos) << request->holding().text();
  watcher_->wake();
  EXPECT_TRUE(blanks());
}

// The command line's wrapped mode on an X display: with --display it suspends the saver while the
// command runs; without, where nothing else holds the system, it loads the X library to reset the
// idle time; where a session service holds, it loads nothing of X.
TEST_F(XScreenSaverTest, AWrappedCommandLoadsTheXLibraryOnlyWhereItNeedsIt) {
  const std::string binary = VW_BINARY_DIR "/vigilwright";
  struct Case {
    const char* name;
    bool display;
    bool power_manager;  // a PowerManagement stand-in holds the system
    bool loads_x;
  };
  const Case cases[] = {
      {"display", true, false, true},
      {"plain", false, false, true},
      {"held", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = c.name;
    const fs::path ready = dir_.path() / (name + ".ready");
    const fs::path go = dir_.path() / (name + ".go");
    const fs::path home = dir_.path() / (name + ".home");
    std::optional<test_support::PrivateBus> session_bus;
    if (c.power_manager) {
      session_bus.emplace();
      ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", session_bus->address().c_str());
      ScopedEnv kind("VW_SERVICE", "power");
      session_bus->start_dbusmock({"--template", VW_SOURCE_DIR "/tests/power/session_service.py"},
                                  "org.freedesktop.PowerManagement");
    }
    std::vector<std::string> argv = {binary};
    if (c.display) argv.push_back("--display");
    argv.insert(argv.end(), {"sh", "-c", "touch " + ready.string() + "; while [ ! -e " + go.string() +
                                             " ]; do sleep 0.05; done"});
    test_support::Environment env = test_support::sandbox_folders(home);
    env.insert(env.end(), {{"PATH", "/usr/bin:/bin"},
                           {"DISPLAY", x_->display()},
                           {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
                           {"DBUS_SESSION_BUS_ADDRESS", session_bus ? session_bus->address()
                                                                    : "unix:path=" + (home / "no-bus").string()},
                           {"NO_COLOR", "1"}});
    test_support::Process wrapped(argv, env, dir_.path() / (name + ".out"), dir_.path() / (name + ".err"));
    ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(ready); }))
        << wrapped.how_it_ended() << "\n"
        << test_support::read_file(dir_.path() / (name + ".err"));
    const std::string maps = test_support::read_file("/proc/" + std::to_string(wrapped.pid()) + "/maps");
    EXPECT_EQ(maps.find("libXss.so") != std::string::npos, c.loads_x);
    EXPECT_EQ(maps.find("libX11.so") != std::string::npos, c.loads_x);
    if (c.display) {
      EXPECT_TRUE(stays_off());
    } else {
      watcher_->wake();
      EXPECT_TRUE(blanks());
    }
    test_support::write_file(go, "");
    EXPECT_EQ(wrapped.wait_exit(std::chrono::seconds(20)), 0)
        << test_support::read_file(dir_.path() / (name + ".err"));
    EXPECT_TRUE(blanks());
  }
}

// An X server that stops answering (stopped here with SIGSTOP, as a frozen or suspended display
// server is) hangs no --display command: stopped before the request, the command starts all the
// same and the status line says that the X server did not answer; stopped while the request
// holds, the wrapper ends after its child. Nothing here is timed: a hang is what fails.
TEST_F(XScreenSaverTest, AnXServerThatStopsAnsweringHangsNoWrappedCommand) {
  const pid_t server = x_->server_pid();
  // Whatever happens below, the server runs again, so that the test's own connection can close.
  struct Resume {
    pid_t pid;
    ~Resume() { kill(pid, SIGCONT); }
  } resume{server};
  for (bool before : {true, false}) {
    SCOPED_TRACE(before ? "stopped before the request" : "stopped while the request holds");
    const std::string name = before ? "before" : "during";
    const fs::path ready = dir_.path() / (name + ".ready");
    const fs::path go = dir_.path() / (name + ".go");
    const fs::path err = dir_.path() / (name + ".err");
    test_support::Environment env = test_support::sandbox_folders(dir_.path() / (name + ".home"));
    env.insert(env.end(), {{"PATH", "/usr/bin:/bin"},
                           {"DISPLAY", x_->display()},
                           {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
                           {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir_.path() / "no-bus").string()},
                           {"NO_COLOR", "1"}});
    if (before) {
      ASSERT_EQ(kill(server, SIGSTOP), 0);
    }
    test_support::Process wrapped({VW_BINARY_DIR "/vigilwright", "--display", "sh", "-c",
                                   "touch " + ready.string() + "; while [ ! -e " + go.string() +
                                       " ]; do sleep 0.05; done; echo hi"},
                                  env, dir_.path() / (name + ".out"), err);
    ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(ready); }, std::chrono::seconds(120)))
        << test_support::read_file(err);
    if (!before) {
      ASSERT_EQ(kill(server, SIGSTOP), 0);
    }
    test_support::write_file(go, "");
    EXPECT_EQ(wrapped.wait_exit(std::chrono::seconds(120)), 0) << test_support::read_file(err);
    EXPECT_EQ(test_support::read_file(dir_.path() / (name + ".out")), "hi\n");
    const std::string said = test_support::read_file(err);
    if (before) {
      EXPECT_NE(said.find("the X server did not answer within 3 s"), std::string::npos) << said;
    } else {
      EXPECT_EQ(said.find("did not answer"), std::string::npos) << said;
    }
    ASSERT_EQ(kill(server, SIGCONT), 0);
  }
}

}  // namespace
