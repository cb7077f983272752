// A power request while the session's services come and go, against stand-ins on a private session
// bus (tests/power/session_service.py) and logind's on a private system bus. Each row starts one of
// the three services, takes a request, then restarts the service, has a second instance take its
// name over while the first stays, starts it only after the request, or stops it for good. What the
// stand-ins themselves hold and were sent is the verdict: every new owner holds our inhibition with
// the request's flags, at the end each owner was given back only cookies it had granted, another
// application's inhibition survives, and nothing of ours is left held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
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
using test_support::ChildProcess;
using test_support::PrivateBus;
using test_support::ScopedEnv;

const std::string kStandIn = VW_SOURCE_DIR "/tests/power/session_service.py";
constexpr const char* kReason = "Vigilwright is on";

struct ServiceInfo {
  const char* kind;  // the stand-in's VW_SERVICE
  const char* name;
  const char* path;
  bool asked_without_display;
};

const ServiceInfo kGnome{"gnome", "org.gnome.SessionManager", "/org/gnome/SessionManager", true};
const ServiceInfo kScreenSaver{"screensaver", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", false};
const ServiceInfo kPower{"power", "org.freedesktop.PowerManagement", "/org/freedesktop/PowerManagement/Inhibit",
                         true};

// What a stand-in holds for us while the request is in force.
std::string our_text(const ServiceInfo& service, bool display) {
  std::string text = std::string("Vigilwright: ") + kReason;
  if (std::string(service.kind) == "gnome") text += display ? " [12]" : " [4]";
  return text;
}

const std::string kForeign = "Another app: keeps its own";

// One running stand-in, reached by its unique name so that an instance that has lost the
// well-known name can still be asked what it holds.
class Instance {
 public:
  Instance(PrivateBus& bus, const ServiceInfo& service, bool foreign, const test_support::Environment& extra = {})
      : bus_(bus), service_(service) {
    const std::string before = owner();
    test_support::Environment env = bus.environment();
    env.emplace_back("VW_SERVICE", service.kind);
    env.emplace_back("VW_FOREIGN", foreign ? "1" : "0");
    env.insert(env.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--template", kStandIn}, env);
    // The name is ours once its owner is neither nobody nor the instance that had it before.
    if (!test_support::wait_until([&] {
          unique_ = owner();
          return !unique_.empty() && unique_ != before;
        }))
      throw std::runtime_error(std::string("the stand-in did not own ") + service.name);
  }

  std::vector<std::string> held() const { return strings("GetHeld"); }
  std::vector<std::string> calls() const { return strings("GetCalls"); }
  void stop() { process_->stop(); }

 private:

  std::string owner() const {
    if (!bus_.has_owner(service_.name)) return {};
    auto reply = bus_.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.GetNameOwner",
                           {std::string("string:") + service_.name});
    if (reply.exit_code != 0) return {};
    auto strings = test_support::reply_strings(reply.out);
    return strings.empty() ? std::string() : strings.front();
  }

  std::vector<std::string> strings(const char* method) const {
    auto reply = bus_.call(unique_, service_.path, std::string("org.freedesktop.DBus.Mock.") + method);
    if (reply.exit_code != 0) throw std::runtime_error(std::string(method) + " failed on " + unique_);
    return test_support::reply_strings(reply.out);
  }

  PrivateBus& bus_;
  const ServiceInfo& service_;
  std::unique_ptr<ChildProcess> process_;
  std::string unique_;
};

enum class Event { Restarts, HandsOver, AppearsLater, GoesAway, RestartsReusingCookies };

const char* event_name(Event event) {
  switch (event) {
    case Event::Restarts:
      return "restarts";
    case Event::HandsOver:
      return "hands_over";
    case Event::AppearsLater:
      return "appears_later";
    case Event::GoesAway:
      return "goes_away";
    case Event::RestartsReusingCookies:
      return "restarts_reusing_cookies";
  }
  return "";
}

struct Row {
  const ServiceInfo* service;
  Event event;
  bool display;
};

bool only_our_own_releases(const std::vector<std::string>& calls) {
  return std::all_of(calls.begin(), calls.end(),
                     [](const std::string& call) { return call.find("(ours)") != std::string::npos; });
}

std::string joined(const std::vector<std::string>& texts) {
  std::string result;
  for (const std::string& text : texts) result += (result.empty() ? "" : " | ") + text;
  return result;
}

class SessionOwnersTest : public ::testing::TestWithParam<Row>, protected power_test::HeadlessSession {};

TEST_P(SessionOwnersTest, EveryOwnerIsAskedAndGetsBackOnlyItsOwnCookies) {
  const Row& row = GetParam();
  const ServiceInfo& service = *row.service;
  const bool asked = row.display || service.asked_without_display;
  const std::string ours = our_text(service, row.display);
  system_bus_.start_logind_mock();

  std::optional<Instance> first;
  if (row.event != Event::AppearsLater) first.emplace(session_bus_, service, false);
  std::optional<Instance> second;
  {
    auto request = PowerRequest::create(keep_awake(row.display));
    ASSERT_TRUE(request.ok()) << request.error().text();
    if (first && asked) {
      ASSERT_EQ(first->held(), std::vector<std::string>{ours});
    }

    switch (row.event) {
      case Event::Restarts:
      case Event::RestartsReusingCookies:
      case Event::GoesAway:
        first->stop();
        first.reset();
        break;
      case Event::HandsOver:
      case Event::AppearsLater:
        break;
    }
    if (row.event != Event::GoesAway)
      second.emplace(session_bus_, service, row.event == Event::RestartsReusingCookies);

    if (second && asked) {
      std::vector<std::string> expected = {ours};
      if (row.event == Event::RestartsReusingCookies) expected.insert(expected.begin(), kForeign);
      EXPECT_TRUE(test_support::wait_until([&] { return second->held() == expected; }, std::chrono::seconds(30)))
          << "the new owner holds " << joined(second->held());
    }
    // The first owner keeps what it granted while it stays.
    if (first && asked) {
      EXPECT_EQ(first->held(), std::vector<std::string>{ours});
    }
    EXPECT_EQ(system_bus_.list_inhibitors().empty(), false);
  }

  // Given back synchronously: by the time the request is gone, every owner has had its releases.
  for (Instance* instance : {first ? &*first : nullptr, second ? &*second : nullptr}) {
    if (instance == nullptr) continue;
    const std::vector<std::string> calls = instance->calls();
    EXPECT_TRUE(only_our_own_releases(calls)) << joined(calls);
    std::vector<std::string> left;
    if (instance == &*second && row.event == Event::RestartsReusingCookies) left = {kForeign};
    EXPECT_EQ(instance->held(), left);
    if (!asked) {
      EXPECT_TRUE(calls.empty()) << joined(calls);
    }
  }
  EXPECT_TRUE(test_support::wait_until([&] { return system_bus_.list_inhibitors().empty(); }));
}

std::vector<Row> rows() {
  std::vector<Row> result;
  for (const ServiceInfo* service : {&kGnome, &kScreenSaver, &kPower})
    for (Event event : {Event::Restarts, Event::HandsOver, Event::AppearsLater, Event::GoesAway,
                        Event::RestartsReusingCookies})
      for (bool display : {false, true}) result.push_back({service, event, display});
  return result;
}

INSTANTIATE_TEST_SUITE_P(Services, SessionOwnersTest, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.service->kind) + "_" + event_name(info.param.event) +
                                  (info.param.display ? "_display" : "_no_display");
                         });

// The three services each answer only once all three calls have reached them: a request that asked
// them one after another would see the first two time out before the third was even sent.
class AskedAtOnceTest : public SessionOwnersTest {};

TEST_F(AskedAtOnceTest, AllThreeServicesAreAskedBeforeAnyAnswers) {
  system_bus_.start_logind_mock();
  test_support::TempDir folder;
  const std::string barrier = (folder.path() / "barrier").string();
  std::ofstream(barrier).flush();
  const test_support::Environment extra = {{"VW_BEHAVIOUR", "barrier"}, {"VW_BARRIER", barrier},
                                           {"VW_BARRIER_COUNT", "3"}};
  Instance gnome(session_bus_, kGnome, false, extra);
  Instance screen_saver(session_bus_, kScreenSaver, false, extra);
  Instance power_management(session_bus_, kPower, false, extra);

  auto request = PowerRequest::create(keep_awake(true));
  ASSERT_TRUE(request.ok()) << request.error().text();
  EXPECT_EQ(request->holding().text(),
            "held by logind sleep lock, GNOME session manager (suspend, idle), PowerManagement, ScreenSaver, "
            "logind idle lock");
  EXPECT_EQ(gnome.held(), std::vector<std::string>{our_text(kGnome, true)});
  EXPECT_EQ(screen_saver.held(), std::vector<std::string>{our_text(kScreenSaver, true)});
  EXPECT_EQ(power_management.held(), std::vector<std::string>{our_text(kPower, true)});
}

}  // namespace
