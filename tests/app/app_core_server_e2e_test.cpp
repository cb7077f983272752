// The application-core server program as another process sees it: started with fresh folders, it
// serves the real socket until a quit, with the real Controller and usage store behind it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc/client.h"
#include "ipc/line.h"
#include "ipc/wire.h"
#include "support/dbus_bus.h"
#include "support/deadline.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using ipc::Request;

// The server with the test's environment (its ScopedHome), standard output on /dev/null.
class ServerProcess {
 public:
  // `launcher` comes before the program (a tool that starts it under other limits).
  explicit ServerProcess(std::vector<std::string> args, std::vector<std::string> launcher = {})
      : process_(program(std::move(args), std::move(launcher))) {}

  // Waits (bounded) until the server answers a status request.
  bool wait_until_serving() {
    return test_support::wait_until(
        [] {
          auto reply = ipc::request(Request::Status{});
          return reply && reply->ok;
        },
        15s);
  }

  // The exit code once the process has ended (128 + the signal that ended it), waiting at most
  // `bound`; -1 when it did not end.
  int wait_for_exit(std::chrono::milliseconds bound = 15s) {
    const std::optional<int> code = process_.wait_exit(bound);
    if (!code) return -1;
    const std::optional<int> signal = process_.end_signal();
    return signal ? 128 + *signal : *code;
  }

  pid_t pid() const { return process_.pid(); }

 private:
  static std::vector<std::string> program(std::vector<std::string> args, std::vector<std::string> launcher) {
    std::vector<std::string> argv = std::move(launcher);
    argv.push_back(VW_BINARY_DIR "/tests/app/vw_app_core_server");
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  test_support::ChildProcess process_;
};

class CoreServer : public ::testing::Test {
 protected:
  test_support::ScopedHome home;
  std::string record = (home.root() / "desktop.jsonl").string();
};

TEST_F(CoreServer, ServesRequestsAndHoldsThenQuitsAfterItsReply) {
  ServerProcess server({"--fake-power", "--record", record});
  ASSERT_TRUE(server.wait_until_serving());

  auto on = ipc::request(Request::On{ipc::Length::of_seconds(1800)});
  ASSERT_TRUE(on) << on.error().message;
  ASSERT_TRUE(on->ok) << *on->error;
  EXPECT_EQ(on->status->total_seconds, 1800u);

  // A hold on a connection of its own, as the command line's wrapped mode makes it.
  auto connection = ipc::connect();
  ASSERT_TRUE(connection);
  auto envelope = ipc::wrap_request(Request::Hold{"make test", "/src", 4242});
  ASSERT_TRUE(envelope);
  ASSERT_TRUE(ipc::write_envelope(**connection, *envelope));
  ipc::LineReader reader(*connection);
  auto held = ipc::read_response(reader);
  ASSERT_TRUE(held && *held && (*held)->ok);
  ASSERT_EQ((*held)->status->commands.size(), 1u);
  EXPECT_EQ((*held)->status->commands[0].name, "make test");

  // Turning off from another client releases the hold: exactly one release line.
  auto off = ipc::request(Request::Off{});
  ASSERT_TRUE(off && off->ok);
  EXPECT_FALSE(off->status->active);
  auto release = ipc::read_hold_event(reader);
  ASSERT_TRUE(release && *release);
  ipc::send_hold_report(*connection, ipc::Outcome::exited(0));
  (*connection)->shutdown();

  // Quit answers with the state before quitting, then the process ends with 0.
  ASSERT_TRUE(ipc::request(Request::On{ipc::Length::forever()}));
  auto quit = ipc::request(Request::Quit{});
  ASSERT_TRUE(quit && quit->ok);
  EXPECT_TRUE(quit->status->session);
  EXPECT_EQ(server.wait_for_exit(), 0);

  const std::string recorded = test_support::read_file(record);
  EXPECT_NE(recorded.find(R"({"call":"exit","code":0})"), std::string::npos);
  // The released command was not announced when its client reported afterwards.
  EXPECT_EQ(recorded.find(R"("call":"notify")"), std::string::npos);
  const std::string counts = test_support::read_file(home.config() / "brackenfold.vigilwright" / "usage.json");
  // Every count is in the file by the time its reply went out: the hold is not a "cli_command", and
  // the two sessions turned on are counted with their lengths.
  EXPECT_EQ(counts,
            R"({"lastSent":null,"counts":{"cli_command":5,"length_1h_or_less":1,"length_forever":1,)"
            R"("turned_on":2,"wrapped_command":1}})");
}

TEST_F(CoreServer, RefusedPowerRequestsComeBackAsTheErrorText) {
  ServerProcess server({"--refuse-power", "--record", record, "--no-ticker"});
  ASSERT_TRUE(server.wait_until_serving());
  auto on = ipc::request(Request::On{ipc::Length::default_length()});
  ASSERT_TRUE(on);
  ASSERT_FALSE(on->ok);
  EXPECT_EQ(on->error->rfind("Could not keep the computer awake: system: refused by the test", 0), 0u) << *on->error;
  ::kill(server.pid(), SIGTERM);
  EXPECT_EQ(server.wait_for_exit(), 128 + SIGTERM);
}

TEST_F(CoreServer, ABatteryFixtureRefusesASessionWithStopOnBattery) {
  const auto battery = home.root() / "power_supply" / "BAT0";
  test_support::write_file(battery / "type", "Battery\n");
  test_support::write_file(battery / "status", "Discharging\n");
  test_support::write_file(battery / "energy_now", "1000\n");
  test_support::write_file(battery / "present", "1\n");
  ServerProcess server({"--fake-power", "--record", record, "--battery-root", (home.root() / "power_supply").string()});
  ASSERT_TRUE(server.wait_until_serving());
  ASSERT_TRUE(ipc::request(Request::Set{"battery", "on"}));
  auto on = ipc::request(Request::On{ipc::Length::default_length()});
  ASSERT_TRUE(on);
  ASSERT_FALSE(on->ok);
  EXPECT_EQ(*on->error, "On battery power. Turn off \"Stop on battery\" or plug in.");
  ::kill(server.pid(), SIGINT);
  EXPECT_EQ(server.wait_for_exit(), 128 + SIGINT);
}

TEST_F(CoreServer, ByDefaultHoldsTheRealPowerRequestThroughLogind) {
  test_support::PrivateBus bus;
  bus.start_logind_mock();
  test_support::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str());
  test_support::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str());
  ServerProcess server({"--record", record});
  ASSERT_TRUE(server.wait_until_serving());

  auto on = ipc::request(Request::On{ipc::Length::of_seconds(600)});
  ASSERT_TRUE(on && on->ok) << (on ? on->error.value_or("") : on.error().message);
  // logind's "sleep" lock, and its "idle" lock: this session has nothing else to keep it awake.
  auto locks = bus.list_inhibitors();
  ASSERT_EQ(locks.size(), 2u);
  for (const auto& lock : locks) {
    EXPECT_EQ(lock.who, "Vigilwright");
    EXPECT_EQ(lock.mode, "block");
  }

  ASSERT_TRUE(ipc::request(Request::Quit{}));
  EXPECT_EQ(server.wait_for_exit(), 0);
  bool released = false;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    if (bus.list_inhibitors().empty()) {
      released = true;
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(released);
}

// The soft and hard limits of open descriptors of a running process, from /proc.
std::pair<std::string, std::string> open_file_limits(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) != 0) continue;
    std::istringstream words(line.substr(std::string("Max open files").size()));
    std::pair<std::string, std::string> soft_hard;
    words >> soft_hard.first >> soft_hard.second;
    return soft_hard;
  }
  return {};
}

// A flood of connections that never say anything, more than the server's descriptors allow: the
// server raises its soft limit to the hard one, hangs up on the oldest idle connections to keep a
// bound on them, and answers a new request at once, while the newest of the flood are still open.
// The idle ones' time-out is an hour here, so nothing but the bound can make room.
TEST_F(CoreServer, AFloodOfIdleConnectionsDoesNotHoldUpARequest) {
  ServerProcess server({"--fake-power", "--record", record, "--no-ticker", "--request-timeout", "3600"},
                       {"prlimit", "--nofile=128:192", "--"});
  ASSERT_TRUE(server.wait_until_serving());
  EXPECT_EQ(open_file_limits(server.pid()), (std::pair<std::string, std::string>{"192", "192"}));

  std::vector<ipc::ConnectionPtr> flood;
  for (int i = 0; i < 300; ++i) {
    auto connection = ipc::connect();
    ASSERT_TRUE(connection) << i << ": " << connection.error().message;
    flood.push_back(std::move(*connection));
  }
  // The wait only bounds a hang; the verdict is the answer itself.
  auto status = ipc::request(Request::Status{});
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_TRUE(status->ok);

  // The oldest were hung up on, the newest are still open: the server sent nothing to either, so
  // an end of input is the hang-up.
  const auto hung_up = [](const ipc::ConnectionPtr& connection) {
    (void)connection->set_read_timeout(std::chrono::seconds(30));
    char byte;
    auto got = connection->read_some(&byte, 1);
    return got && *got == 0;
  };
  EXPECT_TRUE(hung_up(flood.front()));
  EXPECT_FALSE(flood.back()->has_input()) << "the newest idle connection is still open";

  // It goes on serving, and a quit still ends it.
  auto quit = ipc::request(Request::Quit{});
  ASSERT_TRUE(quit && quit->ok);
  EXPECT_EQ(server.wait_for_exit(), 0);
}

}  // namespace
