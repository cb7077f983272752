// The X screen saver against a real X server: Xvfb with a short screen-saver time-out and openbox,
// as on a bare X11 desktop. A display request suspends the saver for as long as it holds; without
// the display, or once the request is gone, the screen blanks.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "power/power.h"
#include "support/dbus_bus.h"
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

// The command line's wrapped mode: with --display and an X display it loads the X screen saver's
// library and suspends the saver while the command runs; without --display it loads nothing of X.
TEST_F(XScreenSaverTest, AWrappedCommandSuspendsTheSaverOnlyWithTheDisplayOption) {
  const std::string binary = VW_BINARY_DIR "/vigilwright";
  for (bool display : {true, false}) {
    SCOPED_TRACE(display ? "--display" : "without --display");
    const std::string name = display ? "display" : "plain";
    const fs::path ready = dir_.path() / (name + ".ready");
    const fs::path go = dir_.path() / (name + ".go");
    const fs::path home = dir_.path() / (name + ".home");
    std::vector<std::string> argv = {binary};
    if (display) argv.push_back("--display");
    argv.insert(argv.end(), {"sh", "-c", "touch " + ready.string() + "; while [ ! -e " + go.string() +
                                             " ]; do sleep 0.05; done"});
    test_support::Process wrapped(argv,
                                  {{"PATH", "/usr/bin:/bin"},
                                   {"HOME", (home / "home").string()},
                                   {"XDG_CONFIG_HOME", (home / "config").string()},
                                   {"XDG_STATE_HOME", (home / "state").string()},
                                   {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                                   {"CLAUDE_CONFIG_DIR", (home / "claude").string()},
                                   {"CODEX_HOME", (home / "codex").string()},
                                   {"DISPLAY", x_->display()},
                                   {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
                                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home / "no-bus").string()},
                                   {"NO_COLOR", "1"}},
                                  dir_.path() / (name + ".out"), dir_.path() / (name + ".err"));
    ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(ready); }))
        << wrapped.how_it_ended() << "\n"
        << test_support::read_file(dir_.path() / (name + ".err"));
    const std::string maps = test_support::read_file("/proc/" + std::to_string(wrapped.pid()) + "/maps");
    EXPECT_EQ(maps.find("libXss.so") != std::string::npos, display);
    EXPECT_EQ(maps.find("libX11.so") != std::string::npos, display);
    if (display) {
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

}  // namespace
