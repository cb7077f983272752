// vw_app_core_server: the application core without its desktop, serving the control channel for
// other processes (the command line's end-to-end tests).
//
// Usage: vw_app_core_server [--record FILE] [--fake-power] [--refuse-power] [--battery-root DIR]
//                           [--no-ticker] [--request-timeout SECONDS]
//
//   --record FILE       write every desktop call as one JSON line to FILE (appended); default:
//                       standard error. Lines: {"call":"refresh_tray","status":S},
//                       {"call":"emit","event":"status","payload":S}, {"call":"notify","title":T,
//                       "body":B}, {"call":"exit","code":0}, {"call":"confirm_off"},
//                       {"call":"register_hotkey","shortcut":K}, {"call":"set_start_at_login",
//                       "enabled":true} (see tests/app/recording_desktop.h).
//   --fake-power        hold power requests with a recording stand-in instead of the real Linux back
//                       end (logind and the screen saver on the buses that DBUS_SYSTEM_BUS_ADDRESS and
//                       DBUS_SESSION_BUS_ADDRESS name).
//   --refuse-power      the stand-in refuses every request ("system: refused by the test (...)");
//                       implies --fake-power.
//   --battery-root DIR  probe the battery under DIR (a /sys/class/power_supply-like tree) instead of
//                       the machine's.
//   --no-ticker         do not run the status ticker (timed sessions then never end by themselves).
//   --request-timeout SECONDS
//                       how long a connection may take to send its request line (default 10).
//
// It does what the tray application's start-up does apart from the tray: writes a fresh ctl.token
// to the data folder, listens on the control socket ($XDG_RUNTIME_DIR, else the data folder), reads
// the battery and the (recorded) start-at-login state, loads updates.json, turns on at launch when
// the settings say so, then serves the socket and runs the ticker. Once it serves it prints "ready"
// and a line end on standard output. It runs until a quit (exit code 0) or SIGINT/SIGTERM (exit
// code 128 + the signal); either way the session is ended first, as at the application's exit.
// Start-up errors are printed on standard error and end it with code 1.
//
// Set HOME, XDG_CONFIG_HOME, XDG_STATE_HOME and XDG_RUNTIME_DIR to fresh folders when starting it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/recording_desktop.h"
#include "app/ticker.h"
#include "controller/battery.h"
#include "http/helper.h"
#include "ipc/server.h"
#include "ipc/token.h"
#include "power/power.h"
#include "power/recording_backend.h"
#include "updater/updater.h"

namespace {

int usage_error(const std::string& text) {
  std::fprintf(stderr, "vw_app_core_server: %s\n", text.c_str());
  std::fputs("usage: vw_app_core_server [--record FILE] [--fake-power] [--refuse-power] "
             "[--battery-root DIR] [--no-ticker] [--request-timeout SECONDS]\n",
             stderr);
  return 2;
}

int start_failed(const std::string& text) {
  std::fprintf(stderr, "vw_app_core_server: %s\n", text.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (http::is_helper_call(argc, argv)) return http::run_helper();
  std::optional<std::string> record_file;
  std::optional<std::filesystem::path> battery_root;
  bool fake_power = false;
  bool refuse_power = false;
  bool ticker = true;
  ipc::ServerOptions server_options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--record" && i + 1 < argc) {
      record_file = argv[++i];
    } else if (arg == "--battery-root" && i + 1 < argc) {
      battery_root = argv[++i];
    } else if (arg == "--fake-power") {
      fake_power = true;
    } else if (arg == "--refuse-power") {
      fake_power = refuse_power = true;
    } else if (arg == "--no-ticker") {
      ticker = false;
    } else if (arg == "--request-timeout" && i + 1 < argc) {
      server_options.request_timeout = std::chrono::seconds(std::strtoul(argv[++i], nullptr, 10));
    } else {
      return usage_error("unknown or incomplete argument '" + std::string(arg) + "'");
    }
  }

  // The signals are taken by a thread of their own; block them before any other thread starts.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  int sink = STDERR_FILENO;
  if (record_file) {
    sink = ::open(record_file->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (sink < 0) return start_failed("cannot open " + *record_file + ": " + std::strerror(errno));
  }
  auto desktop = std::make_shared<test_support::RecordingDesktop>(sink);

  // Lives for the whole process: keep-awake threads use it until they end.
  static test_support::RecordingBackend stand_in;
  if (refuse_power) stand_in.refuse({"refused by the test", "org.example.Refused"});
  controller::Controller::Options options;
  options.backend = fake_power ? static_cast<power::ExecutionStateBackend*>(&stand_in) : &power::system_backend();

  app::App::BatteryProbe probe;
  if (battery_root) probe = [root = *battery_root] { return controller::on_battery(root); };
  auto application = std::make_shared<app::App>(desktop, options, probe);

  auto token = ipc::create_token();
  if (!token) return start_failed(token.error());
  auto listener = ipc::listen();
  if (!listener) return start_failed(listener.error().message);

  bool activate_at_launch = false;
  {
    auto controller = application->lock();
    controller->on_battery = application->probe_battery();
    controller->start_at_login = desktop->start_at_login();
    activate_at_launch = controller->settings.activate_at_launch;
  }
  application->set_update_state(std::make_shared<updater::UpdateState>(updater::seen_file()));
  const std::string hotkey = application->lock()->settings.hotkey;
  if (auto registered = application->register_hotkey(hotkey); !registered)
    std::fprintf(stderr, "vw_app_core_server: %s\n", registered.error().c_str());
  if (activate_at_launch) {
    if (auto on = application->apply_command(ipc::Request::On{ipc::Length::default_length()}); !on)
      std::fprintf(stderr, "vw_app_core_server: %s\n", on.error().c_str());
  }

  if (auto served = ipc::spawn_server(std::move(*listener), application, std::move(*token), server_options); !served)
    return start_failed(served.error());
  if (ticker) {
    if (auto ticking = app::spawn_status_ticker(application); !ticking) return start_failed(ticking.error());
  }

  std::thread([desktop, stop_signals] {
    int signal = 0;
    if (sigwait(&stop_signals, &signal) == 0) desktop->end_loop(128 + signal);
  }).detach();

  std::fputs("ready\n", stdout);
  std::fflush(stdout);

  const int code = desktop->wait_for_exit();
  // The application's exit: the session ends (its power request is given back) and every held
  // client is told, without publishing.
  application->lock()->turn_off();
  std::fflush(nullptr);
  // Connection threads may still be running; leave without running static destructors under them.
  std::_Exit(code);
}
