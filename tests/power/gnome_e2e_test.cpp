// A GNOME session with the real components, run headless: mutter, gnome-session with no required
// components, and gnome-settings-daemon's power plugin (with its screen-saver proxy), whose
// settings come from a keyfile with an idle suspend after a few seconds. logind is a stand-in that
// records Suspend. While a request holds, with the display flag off or on, the power plugin never
// calls Suspend, however long the session stays idle; once the request is restored, it does, which
// shows that the set-up is live.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "power/power.h"
#include "support/dbus_bus.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "power_test.h"

namespace {

namespace fs = std::filesystem;
using power::PowerRequest;
using test_support::Environment;
using test_support::ScopedEnv;

const fs::path kPowerPlugin = "/usr/libexec/gsd-power";
const fs::path kScreenSaverProxy = "/usr/libexec/gsd-screensaver-proxy";
// The idle time after which the power plugin suspends.
constexpr int kSuspendAfterSeconds = 3;
// How long a component may take to start on a loaded machine.
constexpr std::chrono::seconds kStartLimit{60};


class GnomeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"mutter", "gnome-session"})
      if (!power_test::on_path(program)) GTEST_SKIP() << program << " is not installed";
    for (const fs::path& daemon : {kPowerPlugin, kScreenSaverProxy})
      if (access(daemon.c_str(), X_OK) != 0) GTEST_SKIP() << daemon << " is not installed";

    power_test::start_power_plugin_peers(system_bus_);
    runtime_ = dir_ / "runtime";
    fs::create_directories(runtime_);
    fs::permissions(runtime_, fs::perms::owner_all);
    // An empty list of required components, and no autostart folders: only what the test starts.
    test_support::write_file(dir_ / "data/gnome-session/sessions/vigilwright-test.session",
                             "[GNOME Session]\nName=Test\nRequiredComponents=\n");
    fs::create_directories(dir_ / "xdg");
    test_support::write_file(dir_ / "config/glib-2.0/settings/keyfile",
                             "[org/gnome/settings-daemon/plugins/power]\n"
                             "sleep-inactive-ac-timeout=" + std::to_string(kSuspendAfterSeconds) + "\n"
                             "sleep-inactive-ac-type='suspend'\n"
                             "sleep-inactive-battery-timeout=" + std::to_string(kSuspendAfterSeconds) + "\n"
                             "sleep-inactive-battery-type='suspend'\n"
                             "idle-dim=false\n");
    env_ = {{"PATH", "/usr/bin:/bin"},
            {"HOME", (dir_ / "home").string()},
            {"XDG_RUNTIME_DIR", runtime_.string()},
            {"XDG_CONFIG_HOME", (dir_ / "config").string()},
            {"XDG_CONFIG_DIRS", (dir_ / "xdg").string()},
            {"XDG_DATA_DIRS", (dir_ / "data").string() + ":/usr/share"},
            {"GSETTINGS_BACKEND", "keyfile"},
            {"XDG_CURRENT_DESKTOP", "GNOME"},
            {"XDG_SESSION_TYPE", "wayland"},
            {"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address()},
            {"DBUS_SESSION_BUS_ADDRESS", session_bus_.address()}};
    fs::create_directories(dir_ / "home");

    mutter_ = start("mutter", {"mutter", "--headless", "--wayland", "--no-x11", "--virtual-monitor", "1280x800"});
    ASSERT_TRUE(session_bus_.wait_for_name("org.gnome.Mutter.IdleMonitor", kStartLimit))
        << test_support::read_file(dir_ / "mutter.err");
    // Up to GNOME 46 the session manager starts its components itself when told --builtin; later
    // ones have no such option and do the same by themselves when no systemd user manager answers
    // on the session bus, as none does on this one.
    std::vector<std::string> session = {"gnome-session", "--session=vigilwright-test", "--disable-acceleration-check"};
    if (test_support::run_program({"gnome-session", "--help"}, env_).out.find("--builtin") != std::string::npos)
      session.insert(session.begin() + 1, "--builtin");
    session_ = start("gnome-session", session);
    ASSERT_TRUE(session_bus_.wait_for_name("org.gnome.SessionManager", kStartLimit))
        << test_support::read_file(dir_ / "gnome-session.err");
    proxy_ = start("gsd-screensaver-proxy", {kScreenSaverProxy.string()});
    ASSERT_TRUE(session_bus_.wait_for_name("org.freedesktop.ScreenSaver", kStartLimit))
        << test_support::read_file(dir_ / "gsd-screensaver-proxy.err");
  }

  std::unique_ptr<test_support::Process> start(const std::string& name, const std::vector<std::string>& argv,
                                               Environment extra = {}) {
    Environment env = env_;
    env.insert(env.end(), extra.begin(), extra.end());
    // As ourselves, root included: these components accept it, and the private buses take only
    // connections of their own user.
    return std::make_unique<test_support::Process>(argv, env,
                                                   dir_ / (name + ".out"), dir_ / (name + ".err"));
  }

  std::size_t suspends() const { return power_test::suspend_calls(system_bus_); }

  // How long mutter has seen no input, in milliseconds: the clock the power plugin's idle watch runs on.
  std::uint64_t idle_ms() const {
    auto reply = session_bus_.call("org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                   "org.gnome.Mutter.IdleMonitor.GetIdletime");
    const std::size_t at = reply.out.find("uint64 ");
    return at == std::string::npos ? 0 : std::stoull(reply.out.substr(at + 7));
  }

  test_support::TempDir dir_;
  test_support::PrivateBus system_bus_;
  test_support::PrivateBus session_bus_;
  fs::path runtime_;
  Environment env_;
  std::unique_ptr<test_support::Process> mutter_, session_, proxy_;
  ScopedEnv system_{"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address().c_str()};
  ScopedEnv session_env_{"DBUS_SESSION_BUS_ADDRESS", session_bus_.address().c_str()};
  ScopedEnv display_{"DISPLAY", nullptr};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", "wayland-0"};
};

TEST_F(GnomeSessionTest, ThePowerPluginDoesNotSuspendWhileARequestHolds) {
  // The locks that others than the plugin hold; each plugin's own go with it.
  const std::size_t base_locks = power_test::others_locks(system_bus_);
  for (bool display : {false, true}) {
    SCOPED_TRACE(display ? "display on" : "display off");
    const std::string name = display ? "gsd-power-display" : "gsd-power-system";
    // GLib writes debug messages to standard output.
    const fs::path log = dir_ / (name + ".out");
    const std::size_t suspends_before = suspends();

    std::optional<PowerRequest> request = power_test::held_by_session_manager(display);
    ASSERT_TRUE(request);
    const std::string text = request->holding().text();
    if (display) {
      EXPECT_NE(text.find("ScreenSaver"), std::string::npos) << text;
    }
    EXPECT_FALSE(request->holding().display_unheld) << text;

    // The plugin starts with the request in force. It has read the session's inhibitions once it
    // has taken its own locks from logind; from then on it is given three times its time-out of
    // idleness, on mutter's own clock, to suspend, and must not.
    auto plugin = start(name, {kPowerPlugin.string()}, {{"G_MESSAGES_DEBUG", "all"}});
    ASSERT_TRUE(test_support::wait_until(
        [&] { return power_test::others_locks(system_bus_) >= base_locks + 2; }, kStartLimit))
        << plugin->how_it_ended() << "\n"
        << test_support::read_file(log);
    const std::uint64_t started = idle_ms();
    ASSERT_TRUE(test_support::wait_until(
        [&] { return idle_ms() >= started + 3 * kSuspendAfterSeconds * 1000 || suspends() > suspends_before; },
        kStartLimit));
    EXPECT_EQ(suspends(), suspends_before) << test_support::read_file(log);

    // Let go: the plugin hears of it and suspends after its time-out.
    request.reset();
    EXPECT_TRUE(test_support::wait_until([&] { return suspends() > suspends_before; }, kStartLimit))
        << test_support::read_file(log);
    plugin->stop();
    ASSERT_TRUE(test_support::wait_until([&] { return power_test::others_locks(system_bus_) == base_locks; },
                                         kStartLimit));
  }
}

}  // namespace
