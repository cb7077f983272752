// What a power request takes on each kind of session, against stand-ins on private buses: logind
// (python3-dbusmock's template) on the system bus, and on the session bus the GNOME session manager,
// the ScreenSaver and the PowerManagement services, each of which may be missing, grant, refuse or
// never answer. Every row checks what was taken, what the request reports holding, and that
// restoring, or the holding thread's end without a restore, lets go of all of it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "power/power.h"
#include "support/dbus_bus.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "power_test.h"

namespace {

using power::PowerRequest;
using power_test::keep_awake;
using test_support::PrivateBus;
using test_support::ScopedEnv;

// A python3-dbusmock template. Each instance started from it learns which service to act as and
// how to behave from VW_SERVICE and VW_BEHAVIOUR.
const std::string kStandIn = VW_SOURCE_DIR "/tests/power/session_service.py";

enum class Service { Absent, Grants, Refuses, Silent };

struct Row {
  const char* what;
  bool display;
  Service gnome, screen_saver, power_management;
  bool wayland;
  // What the stand-ins hold while the request is in force, "" for nothing.
  std::string gnome_held, screen_saver_held, power_held;
  bool idle_lock;
  std::string holding;
  bool display_unheld;
};

constexpr const char* kReason = "Vigilwright is on";
constexpr const char* kAccessDenied = "Not now (org.freedesktop.DBus.Error.AccessDenied)";

// The two flag sets differ only in bit 0x2, which the row's display flag selects. They are passed
// straight to set_thread_execution_state.
std::uint32_t flags_of(bool display) { return display ? 0x80000043u : 0x80000041u; }

class SessionServices {
 public:
  // Starts the stand-ins of `row` on `bus`.
  SessionServices(PrivateBus& bus, const Row& row) : bus_(bus) {
    start("gnome", "org.gnome.SessionManager", row.gnome);
    start("screensaver", "org.freedesktop.ScreenSaver", row.screen_saver);
    start("power", "org.freedesktop.PowerManagement", row.power_management);
  }

  // What each service holds, by its bus name; services that are not there are left out.
  std::map<std::string, std::vector<std::string>> held() const {
    std::map<std::string, std::vector<std::string>> result;
    for (const auto& [name, path] : started_) {
      auto reply = bus_.call(name, path, "org.freedesktop.DBus.Mock.GetHeld");
      // A failed GetHeld throws, ending the test instead of comparing a partial map.
      if (reply.exit_code != 0) throw std::runtime_error("GetHeld failed on " + name);
      result[name] = test_support::reply_strings(reply.out);
    }
    return result;
  }
  bool holds_nothing() const {
    for (const auto& [name, texts] : held())
      if (!texts.empty()) return false;
    return true;
  }

 private:
  void start(const char* kind, const std::string& name, Service service) {
    if (service == Service::Absent) return;
    const char* behaviour = service == Service::Grants ? "grant" : service == Service::Refuses ? "refuse" : "silent";
    ScopedEnv kind_env("VW_SERVICE", kind);
    ScopedEnv behaviour_env("VW_BEHAVIOUR", behaviour);
    bus_.start_dbusmock({"--template", kStandIn}, name);
    // Each bus name's object path; at() throws for a name missing from this table.
    static const std::map<std::string, std::string> paths = {
        {"org.gnome.SessionManager", "/org/gnome/SessionManager"},
        {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver"},
        {"org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit"}};
    started_[name] = paths.at(name);
  }

  PrivateBus& bus_;
  std::map<std::string, std::string> started_;
};

std::vector<std::string> held_text(const std::string& text) {
  if (text.empty()) return {};
  return {text};
}

// Sorted, so comparisons do not depend on the order in which logind lists its locks; "idle" comes
// before "sleep".
std::vector<std::string> lock_kinds(const PrivateBus& system) {
  std::vector<std::string> kinds;
  for (const auto& lock : system.list_inhibitors()) kinds.push_back(lock.what);
  std::sort(kinds.begin(), kinds.end());
  return kinds;
}

// The table's sessions have neither an X display nor a Wayland one unless a row says so.
class PowerMechanismsTest : public ::testing::TestWithParam<Row>, protected power_test::HeadlessSession {
 protected:
  ScopedEnv runtime_{"XDG_RUNTIME_DIR", nullptr};

  void expect_taken(const Row& row, const SessionServices& services) {
    std::vector<std::string> locks = {"sleep"};
    // Inserted at the front to keep the sorted order that lock_kinds returns.
    if (row.idle_lock) locks.insert(locks.begin(), "idle");
    EXPECT_EQ(lock_kinds(system_bus_), locks);
    // Every service that is there holds exactly what the row says, the others nothing.
    std::map<std::string, std::vector<std::string>> expected;
    const std::pair<const char*, const std::string*> rows[] = {{"org.gnome.SessionManager", &row.gnome_held},
                                                               {"org.freedesktop.ScreenSaver", &row.screen_saver_held},
                                                               {"org.freedesktop.PowerManagement", &row.power_held}};
    auto held = services.held();
    for (const auto& [name, text] : rows)
      if (held.count(name)) expected[name] = held_text(*text);
    EXPECT_EQ(held, expected);
  }

  void expect_all_released(const SessionServices& services) {
    // Polled, not checked once, because the release may finish after the request or thread is
    // gone.
    EXPECT_TRUE(test_support::wait_until([&] { return system_bus_.list_inhibitors().empty(); }))
        << "logind still lists " << lock_kinds(system_bus_).size() << " locks";
    EXPECT_TRUE(test_support::wait_until([&] { return services.holds_nothing(); }));
  }
};

TEST_P(PowerMechanismsTest, TakesWhatTheSessionOffersAndLetsGoOfAllOfIt) {
  const Row& row = GetParam();
  // WAYLAND_DISPLAY is set only for Wayland rows, and restored when the test ends.
  std::optional<ScopedEnv> wayland;
  if (row.wayland) wayland.emplace("WAYLAND_DISPLAY", "wayland-test");
  SessionServices services(session_bus_, row);
  system_bus_.start_logind_mock();

  {
    SCOPED_TRACE("restored by the request");
    {
      // The request lives only in this block. Its destruction at the closing brace is the restore
      // that the next check relies on.
      auto request = PowerRequest::create(keep_awake(row.display));
      ASSERT_TRUE(request.ok()) << request.error().text();
      EXPECT_EQ(request->holding().text(), row.holding);
      EXPECT_EQ(request->holding().display_unheld, row.display_unheld);
      expect_taken(row, services);
    }
    expect_all_released(services);
  }
  {
    SCOPED_TRACE("the holding thread ends without restoring");
    // The thread takes the state through the backend and ends without restoring it. After the
    // join, the end of the thread alone must release every lock and inhibition.
    std::thread holder([&] {
      auto change = power::system_backend().set_thread_execution_state(flags_of(row.display), kReason);
      // The state reported as previous must be plain ES_CONTINUOUS; on failure the error text is
      // printed.
      EXPECT_EQ(change.previous, power::ES_CONTINUOUS) << change.error.text();
      expect_taken(row, services);
    });
    holder.join();
    expect_all_released(services);
  }
}

// The rows pair the GNOME flag "[4]" with kGnomeSuspend (display off) and "[12]" with kGnomeBoth
// (display on).
const std::string kGnomeSuspend = "GNOME session manager (suspend)";
const std::string kGnomeBoth = "GNOME session manager (suspend, idle)";

// Reading the table: with the display off, logind's idle lock is taken only when neither the GNOME
// session manager nor PowerManagement grants. With the display on, it is always taken.
// display_unheld is true only when nothing for the display was granted and there is no Wayland
// display, as in the last two rows.
INSTANTIATE_TEST_SUITE_P(
    Sessions, PowerMechanismsTest,
    ::testing::Values(
        // Without the display: the screen may blank as the desktop decides.
        Row{"bare session, display off", false, Service::Absent, Service::Absent, Service::Absent, false, "", "", "",
            true, "held by logind sleep lock, logind idle lock; missing: " + kGnomeSuspend + ", PowerManagement",
            false},
        Row{"GNOME, display off", false, Service::Grants, Service::Grants, Service::Absent, false,
            "Vigilwright: Vigilwright is on [4]", "", "", false,
            "held by logind sleep lock, " + kGnomeSuspend + "; missing: PowerManagement", false},
        Row{"XFCE or KDE, display off", false, Service::Absent, Service::Grants, Service::Grants, false, "", "",
            "Vigilwright: Vigilwright is on", false,
            "held by logind sleep lock, PowerManagement; missing: " + kGnomeSuspend, false},
        Row{"a session manager that refuses, display off", false, Service::Refuses, Service::Absent, Service::Absent,
            false, "", "", "", true,
            "held by logind sleep lock, logind idle lock; missing: PowerManagement; refused: " + kGnomeSuspend + " (" +
                kAccessDenied + ")",
            false},
        // With the display: every display mechanism too.
        Row{"GNOME, display on", true, Service::Grants, Service::Grants, Service::Absent, false,
            "Vigilwright: Vigilwright is on [12]", "Vigilwright: Vigilwright is on", "", true,
            "held by logind sleep lock, " + kGnomeBoth + ", ScreenSaver, logind idle lock; missing: PowerManagement",
            false},
        Row{"KDE, display on", true, Service::Absent, Service::Grants, Service::Grants, false, "",
            "Vigilwright: Vigilwright is on", "Vigilwright: Vigilwright is on", true,
            "held by logind sleep lock, PowerManagement, ScreenSaver, logind idle lock; missing: " + kGnomeBoth, false},
        Row{"wlroots compositor, display on", true, Service::Absent, Service::Absent, Service::Absent, true, "", "",
            "", true,
            "held by logind sleep lock, logind idle lock; missing: " + kGnomeBoth + ", PowerManagement, ScreenSaver",
            false},
        Row{"nothing for the display, display on", true, Service::Absent, Service::Absent, Service::Absent, false, "",
            "", "", true,
            "held by logind sleep lock, logind idle lock; missing: " + kGnomeBoth + ", PowerManagement, ScreenSaver",
            true},
        Row{"a silent session manager and a refusing screen saver, display on", true, Service::Silent,
            Service::Refuses, Service::Grants, false, "", "", "Vigilwright: Vigilwright is on", true,
            "held by logind sleep lock, PowerManagement, logind idle lock; refused: " + kGnomeBoth +
                " (Timed out waiting for the reply to Inhibit (org.freedesktop.DBus.Error.NoReply)), ScreenSaver (" +
                kAccessDenied + ")",
            true}),
    [](const ::testing::TestParamInfo<Row>& info) {
      // Every character that is not alphanumeric becomes '_', giving names gtest accepts. For
      // example, "bare session, display off" becomes "bare_session__display_off".
      std::string name;
      for (const char* c = info.param.what; *c; ++c)
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
      return name;
    });

// No X, Wayland or session-type hints are left from the caller's environment.
class PowerSessionBusTest : public ::testing::Test {
 protected:
  ScopedEnv display_{"DISPLAY", nullptr};
  ScopedEnv wayland_{"WAYLAND_DISPLAY", nullptr};
  ScopedEnv session_type_{"XDG_SESSION_TYPE", nullptr};
  PrivateBus system_bus_;
  // Must stay declared after system_bus_, because it reads that bus's address while being
  // constructed.
  ScopedEnv system_{"DBUS_SYSTEM_BUS_ADDRESS", system_bus_.address().c_str()};
};

// Whether the session bus is unset or points at a socket that does not exist, the request still
// succeeds on logind alone. It takes both idle and sleep locks and reports the display as unheld.
TEST_F(PowerSessionBusTest, WithoutASessionBusTheLogindLocksHold) {
  system_bus_.start_logind_mock();
  test_support::TempDir runtime;
  const std::pair<const char*, const char*> cases[] = {{"no session bus at all", nullptr},
                                                       {"a session bus that is not there", "unix:path=/nonexistent/bus"}};
  for (const auto& [what, address] : cases) {
    SCOPED_TRACE(what);
    ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", address);
    // Points at a fresh temporary directory instead of whatever the environment had.
    ScopedEnv runtime_dir("XDG_RUNTIME_DIR", runtime.path().c_str());
    {
      auto request = PowerRequest::create(keep_awake(true));
      ASSERT_TRUE(request.ok()) << request.error().text();
      EXPECT_EQ(lock_kinds(system_bus_), (std::vector<std::string>{"idle", "sleep"}));
      EXPECT_TRUE(request->holding().display_unheld);
      const std::string text = request->holding().text();
      // rfind at position 0 checks only that the text starts with this prefix; what follows
      // "session bus" may differ between the two cases.
      EXPECT_EQ(text.rfind("held by logind sleep lock, logind idle lock; missing: session bus", 0), 0u) << text;
    }
    EXPECT_TRUE(test_support::wait_until([&] { return system_bus_.list_inhibitors().empty(); }));
  }
}

TEST_F(PowerSessionBusTest, ALogindThatRefusesTheIdleLockLeavesTheRequestHolding) {
  // Inhibit grants "sleep" alone, as a logind whose policy allows no idle locks.
  const char* inhibit =
      "import os\n"
      "if args[0] != 'sleep':\n"
      "    raise dbus.exceptions.DBusException('Not allowed', name='org.freedesktop.DBus.Error.AccessDenied')\n"
      "r, w = os.pipe()\n"
      "self.lock_end = r\n"
      "ret = dbus.types.UnixFd(w)\n"
      "os.close(w)\n";
  ASSERT_TRUE(power_test::start_logind_with_inhibit(system_bus_, inhibit));
  ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  // With no session bus and no runtime directory, only logind can be asked.
  auto request = PowerRequest::create(keep_awake(false));
  ASSERT_TRUE(request.ok()) << request.error().text();
  // A refused idle lock does not fail the request. The refusal is listed with the peer's message
  // followed by the error name in parentheses.
  EXPECT_EQ(request->holding().text(),
            "held by logind sleep lock; missing: session bus (none in this session); refused: logind idle lock (Not "
            "allowed (org.freedesktop.DBus.Error.AccessDenied))");
}

}  // namespace
