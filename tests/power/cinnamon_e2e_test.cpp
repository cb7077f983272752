// A Cinnamon session with the real components, run headless on Xvfb: Cinnamon's window manager
// (muffin), cinnamon-session with one idle component, and cinnamon-settings-daemon's power plugin,
// whose settings come from a keyfile with an idle suspend after a few seconds. logind (and
// ConsoleKit, which csd-power 6.4 turns to on a machine not booted with systemd) are stand-ins
// that record Suspend, as the GNOME test's logind is. The plugin reads the idle time (from the X
// server, or through muffin) and, before it suspends, asks the session manager whether anything
// inhibits suspend. While a request holds, display flag off or on, three time-outs' worth of
// idleness pass without a Suspend; once the request is restored, the next input and a time-out of
// idleness bring one, which shows that the set-up is live. (The plugin arms its idle alarm only on
// the way into idleness: an inhibition that ends after the time-out has passed leaves the computer
// awake until the person next touches it and leaves again.)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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
using power_test::count_of;
using test_support::Environment;
using test_support::ScopedEnv;

const fs::path kPowerPlugin = "/usr/lib/x86_64-linux-gnu/cinnamon-settings-daemon/csd-power";
constexpr int kSuspendAfterSeconds = 3;
constexpr std::chrono::seconds kStartLimit{60};


class CinnamonSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!power_test::on_path("cinnamon-session")) GTEST_SKIP() << "cinnamon-session is not installed";
    if (access(kPowerPlugin.c_str(), X_OK) != 0) GTEST_SKIP() << kPowerPlugin << " is not installed";
    if (!power_test::on_path("muffin")) GTEST_SKIP() << "muffin is not installed";

    x_ = std::make_unique<test_support::XServer>(dir_.path());
    display_.emplace("DISPLAY", x_->display().c_str());
    x_display_ = XOpenDisplay(x_->display().c_str());
    ASSERT_NE(x_display_, nullptr);
    // The server's own saver stays out of it: only the plugin acts on idleness here.
    XSetScreenSaver(x_display_, 0, 0, DontPreferBlanking, AllowExposures);
    XSync(x_display_, False);

    power_test::start_power_plugin_peers(system_bus_);
    // Where the machine was not booted with systemd (a container, a chroot), csd-power 6.4 suspends
    // through ConsoleKit rather than logind: both are there, and a Suspend to either counts.
    system_bus_.start_dbusmock({"--template", VW_SOURCE_DIR "/tests/power/consolekit.py"}, "org.freedesktop.ConsoleKit");
    const fs::path dir = dir_.path();
    const fs::path runtime = dir / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    // The session manager wants one component at least: an idle one that ends with it, and no
    // autostart folders.
    test_support::write_file(dir / "data/cinnamon-session/sessions/vigilwright-test.session",
                             "[Cinnamon Session]\nName=Test\nRequiredComponents=vigilwright-idle;\n");
    test_support::write_file(dir / "data/applications/vigilwright-idle.desktop",
                             "[Desktop Entry]\nType=Application\nName=Idle\nExec=setpriv --pdeathsig=TERM sleep infinity\n");
    fs::create_directories(dir / "xdg");
    test_support::write_file(dir / "config/glib-2.0/settings/keyfile",
                             "[org/cinnamon/settings-daemon/plugins/power]\n"
                             "sleep-inactive-ac-timeout=" + std::to_string(kSuspendAfterSeconds) + "\n"
                             "sleep-inactive-ac-type='suspend'\n"
                             "sleep-inactive-battery-timeout=" + std::to_string(kSuspendAfterSeconds) + "\n"
                             "sleep-inactive-battery-type='suspend'\n"
                             "idle-dim-ac=false\n"
                             "idle-dim-battery=false\n"
                             "sleep-display-ac=0\n"
                             "sleep-display-battery=0\n");
    fs::create_directories(dir / "home");
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"HOME", (dir / "home").string()},
            {"XDG_RUNTIME_DIR", runtime.string()},
            {"XDG_CONFIG_HOME", (dir / "config").string()},
            {"XDG_CONFIG_DIRS", (dir / "xdg").string()},
            {"XDG_DATA_DIRS", (dir / "data").string() + ":/usr/share"},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_CURRENT_DESKTOP", "X-Cinnamon"},
            {"XDG_SESSION_TYPE", "x11"},
            {"DISPLAY", x_->display()},
            {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
            {"DBUS_SESSION_BUS_ADDRESS", session_bus_.address()}};
    // The window manager first, as in a Cinnamon session: csd-power 6.4 reads the screens and the
    // idle time through the services muffin offers on the session bus, and waits for them.
    window_manager_ = start("muffin", {"muffin", "--replace"});
    ASSERT_TRUE(session_bus_.wait_for_name("org.cinnamon.Muffin.IdleMonitor", kStartLimit))
        << window_manager_->how_it_ended() << "\n" << test_support::read_file(dir / "muffin.err");
    session_ = start("cinnamon-session", {"cinnamon-session", "--session=vigilwright-test"});
    ASSERT_TRUE(session_bus_.wait_for_name("org.gnome.SessionManager", kStartLimit))
        << test_support::read_file(dir / "cinnamon-session.err");
  }

  void TearDown() override {
    // The plugin and the session first, while the X server they talk to is still there.
    session_.reset();
    window_manager_.reset();
    if (x_display_ != nullptr) XCloseDisplay(x_display_);
  }

  std::unique_ptr<test_support::Process> start(const std::string& name, const std::vector<std::string>& argv,
                                               Environment extra = {}) {
    Environment env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    return std::make_unique<test_support::Process>(argv, env, dir_.path() / (name + ".out"),
                                                   dir_.path() / (name + ".err"));
  }

  std::size_t suspends() const {
    const auto reply = system_bus_.call("org.freedesktop.ConsoleKit", "/org/freedesktop/ConsoleKit/Manager",
                                        "org.freedesktop.DBus.Mock.GetMethodCalls", {"string:Suspend"});
    if (reply.exit_code != 0) throw std::runtime_error("GetMethodCalls failed");
    return power_test::suspend_calls(system_bus_) + count_of(reply.out, "struct {");
  }

  // Input, as far as the X server's idle time goes: it starts again from zero.
  void touch() {
    XForceScreenSaver(x_display_, ScreenSaverReset);
    XSync(x_display_, False);
  }
  unsigned long idle_ms() {
    XScreenSaverInfo info{};
    XScreenSaverQueryInfo(x_display_, DefaultRootWindow(x_display_), &info);
    return info.idle;
  }

  test_support::TempDir dir_;
  std::unique_ptr<test_support::XServer> x_;
  std::optional<ScopedEnv> display_;
  Display* x_display_ = nullptr;
  test_support::PrivateBus system_bus_;
  test_support::PrivateBus session_bus_;
  Environment env_;
  std::unique_ptr<test_support::Process> window_manager_;
  std::unique_ptr<test_support::Process> session_;
  ScopedEnv system_{"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address().c_str()};
  ScopedEnv session_env_{"DBUS_SESSION_BUS_ADDRESS", session_bus_.address().c_str()};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
  ScopedEnv session_type_{"XDG_SESSION_TYPE", nullptr};
};

TEST_F(CinnamonSessionTest, ThePowerPluginDoesNotSuspendWhileARequestHolds) {
  // The locks that others than the plugin hold; each plugin's own go with it.
  const std::size_t base_locks = power_test::others_locks(system_bus_);
  for (bool display : {false, true}) {
    SCOPED_TRACE(display ? "display on" : "display off");
    const std::string name = display ? "csd-power-display" : "csd-power-system";
    // GLib writes debug messages to standard output.
    const fs::path log = dir_.path() / (name + ".out");
    const std::size_t suspends_before = suspends();

    std::optional<PowerRequest> request = power_test::held_by_session_manager(display);
    ASSERT_TRUE(request);

    // Ready once it holds its own locks in logind (it takes them after reading the session; 6.4
    // only once muffin has told it the screens).
    auto plugin = start(name, {kPowerPlugin.string()}, {{"G_MESSAGES_DEBUG", "all"}});
    ASSERT_TRUE(test_support::wait_until(
        [&] { return power_test::others_locks(system_bus_) >= base_locks + 2; }, kStartLimit))
        << plugin->how_it_ended() << "\n"
        << test_support::read_file(log);
    touch();
    ASSERT_TRUE(test_support::wait_until(
        [&] { return idle_ms() >= 3 * kSuspendAfterSeconds * 1000 || suspends() > suspends_before; },
        kStartLimit));
    EXPECT_EQ(suspends(), suspends_before) << test_support::read_file(log);

    // Let go: once the plugin has heard of it, the next spell of idleness suspends. (It arms its
    // alarm on hearing of the change, and a spell of idleness that began before that never fires
    // it; only its own debug line tells when it has heard, nothing on a bus does.)
    const std::size_t changes = count_of(test_support::read_file(log), "Received gnome session inhibitor change");
    request.reset();
    ASSERT_TRUE(test_support::wait_until([&] { return power_test::session_manager_lets_suspend(session_bus_); },
                                         kStartLimit));
    ASSERT_TRUE(test_support::wait_until(
        [&] { return count_of(test_support::read_file(log), "Received gnome session inhibitor change") > changes; },
        kStartLimit))
        << test_support::read_file(log);
    touch();
    EXPECT_TRUE(test_support::wait_until([&] { return suspends() > suspends_before; }, kStartLimit))
        << test_support::read_file(log);
    plugin->stop();
    ASSERT_TRUE(test_support::wait_until([&] { return power_test::others_locks(system_bus_) == base_locks; },
                                         kStartLimit));
  }
}

}  // namespace
