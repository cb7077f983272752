// A wlroots session with the real components: sway headless and the real swayidle, which reads
// logind's "idle" locks (through logind's BlockInhibited property) and nothing else. While a
// request holds, with or without the display flag, no time-out fires; once it is restored, one does.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "power/power.h"
#include "support/dbus_bus.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "power_test.h"

namespace {

namespace fs = std::filesystem;
using power::PowerRequest;
using power_test::keep_awake;
using power_test::log_has;
using test_support::ScopedEnv;

const std::string kLogind = VW_SOURCE_DIR "/tests/power/logind_block.py";
// How long a component may take to start or answer on a loaded machine.
constexpr std::chrono::seconds kLimit{60};

class SwayIdleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* program : {"sway", "swayidle"})
      if (!power_test::on_path(program)) GTEST_SKIP() << program << " is not installed";
    if (power_test::running_as_root() && !power_test::on_path("setpriv"))
      GTEST_SKIP() << "setpriv is not installed, and sway does not run as root";

    bus_.start_dbusmock({"--template", kLogind}, "org.freedesktop.login1");
    runtime_ = power_test::own_folder(dir_.path(), "runtime");
    const fs::path home = power_test::own_folder(dir_.path(), "home");
    const fs::path config = dir_ / "sway.conf";
    // No Xwayland: it would take an X display number that a suite beside this one may use.
    test_support::write_file(config, "xwayland disable\n");
    fs::permissions(config, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    sway_ = std::make_unique<test_support::Process>(
        power_test::as_unprivileged({"sway", "-c", config.string()}),
        test_support::Environment{{"PATH", "/usr/bin:/bin"},
                                  {"HOME", home.string()},
                                  {"XDG_RUNTIME_DIR", runtime_.string()},
                                  {"WLR_BACKENDS", "headless"},
                                  {"WLR_RENDERER", "pixman"},
                                  {"WLR_LIBINPUT_NO_DEVICES", "1"}},
        dir_ / "sway.out", dir_ / "sway.err");
    ASSERT_TRUE(test_support::wait_until([&] { return !wayland_socket().empty(); }, kLimit))
        << "sway did not open its socket: " << sway_->how_it_ended() << "\n"
        << test_support::read_file(dir_ / "sway.err");
  }

  // The socket sway listens on, once it does.
  std::string wayland_socket() const {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(runtime_, error))
      if (entry.path().filename().string().rfind("wayland-", 0) == 0 && entry.is_socket()) return entry.path();
    return {};
  }

  // swayidle with one time-out of a second, which touches `fired`; its log goes to `log`.
  std::unique_ptr<test_support::Process> start_swayidle(const fs::path& fired, const fs::path& log) {
    return std::make_unique<test_support::Process>(
        std::vector<std::string>{"swayidle", "-d", "-w", "timeout", "1", "touch " + fired.string()},
        test_support::Environment{{"PATH", "/usr/bin:/bin"},
                                  {"HOME", dir_.path().string()},
                                  {"WAYLAND_DISPLAY", wayland_socket()},
                                  {"DBUS_SYSTEM_BUS_ADDRESS", bus_.address()}},
        dir_ / "swayidle.out", log);
  }

  test_support::TempDir dir_;
  test_support::PrivateBus bus_;
  fs::path runtime_;
  std::unique_ptr<test_support::Process> sway_;
  ScopedEnv system_{"DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str()};
  // A wlroots session has no session services to tell, and no X display.
  ScopedEnv session_{"DBUS_SESSION_BUS_ADDRESS", nullptr};
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", nullptr};
  ScopedEnv display_{"DISPLAY", nullptr};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", "wayland-1"};
};

TEST_F(SwayIdleTest, NoTimeOutFiresWhileARequestHoldsAndOneFiresAfterIt) {
  for (bool display : {false, true}) {
    SCOPED_TRACE(display ? "display on" : "display off");
    const std::string name = display ? "display" : "system";
    const fs::path fired = dir_ / (name + ".fired");
    const fs::path log = dir_ / (name + ".swayidle.log");

    std::optional<PowerRequest> request;
    {
      auto made = PowerRequest::create(keep_awake(display));
      ASSERT_TRUE(made.ok()) << made.error().text();
      EXPECT_FALSE(made->holding().display_unheld) << made->holding().text();
      request.emplace(std::move(made).value());
    }
    auto swayidle = start_swayidle(fired, log);
    // swayidle saw the lock when it started and registered no time-out at all: none can fire.
    ASSERT_TRUE(test_support::wait_until([&] { return log_has(log, "Not enabling timeouts: idle inhibitor found"); }, kLimit))
        << swayidle->how_it_ended() << "\n"
        << test_support::read_file(log);
    EXPECT_FALSE(log_has(log, "Enable idle timeouts")) << test_support::read_file(log);
    EXPECT_FALSE(fs::exists(fired));

    request.reset();
    ASSERT_TRUE(test_support::wait_until([&] { return log_has(log, "Enable idle timeouts"); }, kLimit))
        << test_support::read_file(log);
    EXPECT_TRUE(test_support::wait_until([&] { return fs::exists(fired); }, kLimit)) << test_support::read_file(log);
  }
}

}  // namespace
