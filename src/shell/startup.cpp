#include "shell/startup.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/file.h>
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/app.h"
#include "app/autostart.h"
#include "app/hotkey.h"
#include "app/ticker.h"
#include "cli_link/cli_link.h"
#include "common/os_error.h"
#include "files/data_dir.h"
#include "files/user_folders.h"
#include "ipc/client.h"
#include "ipc/launch.h"
#include "ipc/request.h"
#include "ipc/server.h"
#include "ipc/socket.h"
#include "ipc/token.h"
#include "shell/display_session.h"
#include "desktop_base/event_loop.h"
#include "shell/gtk_desktop.h"
#include "popover/popover.h"
#include "desktop_base/popover_sink.h"
#include "desktop_base/portal_registry.h"
#include "desktop_base/process_environment.h"
#include "shell/notifier.h"
#include "tray/status_notifier.h"
#include "tray/tray_actions.h"
#include "tray/tray_host_notice.h"
#include "tray/tray_images.h"
#include "usage/store.h"
#include "skill_install/skill_install.h"
#include "app/description.h"
#include "insights/sign_up.h"
#include "insights/usage_ping.h"
#include "updater/life_cycle.h"
#include "updater/updater.h"

namespace shell {
namespace {

constexpr const char* kLockFileName = "brackenfold.vigilwright.lock";
constexpr const char* kLogFileName = "vigilwright.log";
constexpr std::size_t kLogFileSize = 1024 * 1024;
constexpr std::size_t kLogFiles = 3;

#ifndef VW_TRAY_HOST_GRACE_SECONDS
#define VW_TRAY_HOST_GRACE_SECONDS 5
#endif
// How long a run without a tray host waits for one before it says that there is none: the panel
// that hosts the tray may start at the same moment as the applications started at login.
constexpr std::chrono::seconds kTrayHostGrace{VW_TRAY_HOST_GRACE_SECONDS};

// ---- Logging ----------------------------------------------------------------------------------------

// The program's logger, "vigilwright_lib", becomes spdlog's default; every module's logger
// (vigilwright_lib::usage, ::ipc, ...) is made from the default one and so writes to the same sinks.
void start_logging() {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  std::string file_problem;
  if (auto file = log_file_path()) {
    if (auto error = files::create_folders(file->parent_path())) {
      file_problem = fmt::format("Could not create the log folder {}: {}", file->parent_path().string(),
                                 error.message());
    } else {
      try {
        sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(file->string(), kLogFileSize, kLogFiles));
      } catch (const spdlog::spdlog_ex& failure) {
        file_problem = fmt::format("Could not open the log file: {}", failure.what());
      }
    }
  }
  auto logger = std::make_shared<spdlog::logger>("vigilwright_lib", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  // Few records are written; each goes to the file at once, so none is lost when the process ends.
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
  // A module logger made before this point (a record written while starting) holds the library's
  // console sink; dropped, it is made again from this one at its module's next record.
  std::vector<std::string> earlier;
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& made) {
    if (made != logger) earlier.push_back(made->name());
  });
  for (const std::string& name : earlier) spdlog::drop(name);
  spdlog::set_level(spdlog::level::info);
  // The pattern is set for every logger at once: a module logger made later shares these sinks,
  // and registering it would otherwise put the library's default pattern back on them.
  spdlog::set_pattern("[%Y-%m-%d %H:%M:%S.%e] [%l] [%n] %v");
  if (!file_problem.empty()) spdlog::warn("{}", file_problem);
}

void stop_logging() {
  if (auto logger = spdlog::default_logger()) logger->flush();
}

// ---- Children of an earlier image ---------------------------------------------------------------------

// The processes whose parent this process is, zombies included: the kernel's list of each thread's
// children, or, on a kernel built without it, every process's parent from /proc/PID/stat. Empty
// without /proc.
std::vector<pid_t> child_processes() {
  std::vector<pid_t> children;
  bool listed = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      std::ifstream list(fmt::format("/proc/self/task/{}/children", task->d_name));
      if (!list) continue;
      listed = true;
      for (long pid = 0; list >> pid;) children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(tasks);
  }
  if (listed) return children;
  const pid_t self = ::getpid();
  if (DIR* all = ::opendir("/proc")) {
    while (const dirent* entry = ::readdir(all)) {
      char* end = nullptr;
      const long pid = std::strtol(entry->d_name, &end, 10);
      if (end == entry->d_name || *end != '\0') continue;
      // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after the last one.
      std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
      const std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      char state = 0;
      long parent = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) == 2 && parent == self)
        children.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(all);
  }
  return children;
}

void reap_child(GPid pid, int, void*) { g_spawn_close_pid(pid); }

// A relaunch after an update executes the new build in this same process, so the old image's
// children (WebKit's web and network processes, a browser it opened) are now ours. They end once
// their connections to the old image are closed, and nobody else waits for them: without this they
// would stay zombies for the whole run. Called first, before this image starts any child of its
// own, so every child there is now is one of those: the ended ones are reaped at once, the others
// when they end (a child watch of the main loop).
void reap_inherited_children() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  for (const pid_t pid : child_processes()) g_child_watch_add(pid, &reap_child, nullptr);
}

// ---- Set-up -----------------------------------------------------------------------------------------

struct Running {
  EventLoop& loop;
  GDBusConnection* bus;  // may be null
  std::shared_ptr<GtkDesktop> desktop;
  std::shared_ptr<app::App> app;
  PopoverSink* popover;
  std::unique_ptr<StatusNotifierItem> tray;
  updater::Handle updates;
  ipc::SocketFile socket;  // once the listener is open
  std::unique_ptr<TrayHostNotice> notice;  // once the tray icon is being made
  std::shared_ptr<bool> tray_host;         // whether a tray host shows our icon now (loop thread)
};

bool on_gnome() {
  const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
  return desktop != nullptr && desktop_is_gnome(desktop);
}

// The notice of a run without a tray, naming the hotkey while the desktop holds it.
std::string no_tray_notice(const Running& running) {
  std::string hotkey;
  {
    auto state = running.app->lock();
    if (!state->hotkey_unbound) hotkey = state->settings.hotkey;
  }
  if (auto parsed = app::parse_hotkey(hotkey)) hotkey = parsed->text();
  return no_tray_text(hotkey, on_gnome());
}

// The updater's view of the application. The application lives until the process ends, so the
// hooks may hold it by address.
updater::Handle updater_handle(app::App* app) {
  updater::Handle handle;
  handle.app.refresh_ui = [app] { app->refresh_ui(); };
  handle.app.notify = [app](const std::string& title, const std::string& body) { app->notify(title, body); };
  handle.app.install_updates = [app] { return app->lock()->settings.install_updates; };
  handle.app.update_state = [app] { return app->update_state(); };
  handle.app.set_update_state = [app](std::shared_ptr<updater::UpdateState> state) {
    app->set_update_state(std::move(state));
  };
  handle.component.endpoint = std::string(app::update_endpoint());
  handle.component.pubkey = std::string(app::update_pubkey());
  handle.component.current_version = std::string(app::Identity::version);
  return handle;
}

Result<void> spawn_detached(void (*job)()) {
  try {
    std::thread(job).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return success();
}

// The set-up, on the loop thread, in its fixed order.
Result<void> set_up(Running& running) {
  app::App& app = *running.app;
  app.set_online_services(app::OnlineServices{
      [&updates = running.updates] { updater::install(updates); },
      [application = running.app.get()](const std::string& name, const std::string& email, const std::string& consent) {
        return insights::sign_up(*application, insights::ServiceOptions{}, name, email, consent);
      }});

  // The control channel's socket and token: without them the command line cannot reach us. The
  // token is written only once the socket is ours, so a start that finds another instance
  // listening leaves that one's token alone.
  auto channel = ipc::open_channel();
  if (!channel) return channel.failure();
  running.socket = channel->listener.file();

  std::string hotkey;
  bool activate_at_launch = false;
  {
    auto controller = app.lock();
    controller->on_battery = app.probe_battery();
    controller->start_at_login = running.desktop->start_at_login();
    hotkey = controller->settings.hotkey;
    activate_at_launch = controller->settings.activate_at_launch;
  }

  // The tray icon. Many Linux desktops have no tray host, and without a session bus there is no
  // tray at all; the application still serves the command line, the hotkey and the popover, so a
  // missing tray is a warning here, not the end of start-up.
  TrayEvents events;
  events.activate = [popover = running.popover](int x, int y) { popover->toggle_at(x, y); };
  events.choose = [&app, popover = running.popover](const std::string& id) { on_tray_menu_event(app, *popover, id); };
  running.notice = std::make_unique<TrayHostNotice>(
      kTrayHostGrace, [&app, &running] { app.notify(app::kProductName, no_tray_notice(running)); });
  events.host = [notice = running.notice.get(), shown = running.tray_host](bool present) {
    *shown = present;
    notice->host(present);
  };
  auto tray = StatusNotifierItem::create(running.bus, app.status(), std::move(events));
  if (tray) {
    running.tray = std::move(*tray);
    running.desktop->attach_tray(running.tray.get());
  } else {
    spdlog::warn("Could not create the tray icon: {}", tray.error());
  }

  if (auto started = spawn_detached(&cli_link::link_at_startup); !started) return started;
  if (auto started = spawn_detached(&skill_install::install_at_startup); !started) return started;

  // The update record of updates.json and the update thread, then the daily usage ping.
  if (auto started = updater::start(running.updates); !started) return started;
  insights::start(running.app);

  // The desktop may ask the person before it binds the hotkey (GNOME's dialog), so the grab runs on
  // a thread of its own and start-up goes on; until the desktop has answered, nothing shows a key
  // as bound.
  // Its turn is taken here, before the control channel serves anyone: a change asked for meanwhile
  // is made after it.
  app.lock()->hotkey_unbound = "the desktop has not answered yet";
  const std::uint64_t turn = app.hotkey_turn();
  try {
    std::thread([application = running.app, hotkey, turn] {
      if (auto registered = application->register_hotkey_in_turn(hotkey, turn); !registered)
        spdlog::warn("{}", registered.error());
    }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  if (activate_at_launch) {
    if (auto on = app.apply_command(ipc::Request::On{ipc::Length::default_length()}); !on)
      spdlog::warn("{}", on.error());
  }

  if (auto served = ipc::spawn_server(std::move(channel->listener), running.app, std::move(channel->token)); !served)
    return served;
  return app::spawn_status_ticker(running.app);
}

int on_stop_signal(void* data) {
  // SIGTERM at logout, Ctrl+C in a terminal: end like a quit, so the session is ended in order.
  auto* stop = static_cast<std::pair<EventLoop*, int>*>(data);
  stop->first->quit(128 + stop->second);
  return G_SOURCE_CONTINUE;
}

// What an orderly end leaves: nothing of this run in the runtime folder. The socket goes first, so
// a command-line call in between finds no listener rather than one that never answers.
void remove_instance_files(const Running& running, InstanceLock& instance) {
  ipc::remove_socket_file(running.socket);
  instance.remove_file();
}

// A second start from the applications menu has nobody reading its standard output: it says on
// screen that the program runs already, and where to find it. Whether the running one has a tray
// icon is what the bus says now: it registers with every tray host there is. Without one, the
// popover is the way in: the running application is asked over the control channel to open it,
// and only when that fails is the person told in a notification.
void tell_already_running() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  bool tray_shown = false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    tray_shown = owned != FALSE;
  }
  if (!tray_shown) {
    auto shown = ipc::request(ipc::Request::Show{});
    if (shown && shown->ok) {
      g_object_unref(bus);
      return;
    }
  }
  // Waits for the service's answer: this process ends right after, and its connection with it.
  Notifier(bus).deliver(app::kProductName, app::escape_markup(already_running_text(tray_shown, on_gnome())));
  g_object_unref(bus);
}

[[noreturn]] void end_process(int code, GDBusConnection* bus) {
  stop_logging();
  // Messages still queued (a notification sent just before the end) go out first.
  if (bus != nullptr) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  std::fflush(nullptr);
  // Connection threads and the ticker may still be running; the process ends without running
  // static destructors under them.
  std::_Exit(code);
}

}  // namespace

std::optional<std::filesystem::path> log_file_path() {
  const auto state = files::state_home();
  if (!state) return std::nullopt;
  return *state / files::kAppIdentifier / "logs" / kLogFileName;
}

Result<InstanceLock> InstanceLock::acquire() {
  auto socket = ipc::prepare_socket_path();
  if (!socket) return fail(fmt::format("Could not prepare the runtime folder: {}", socket.error().message));
  const std::filesystem::path file = socket->parent_path() / kLockFileName;
  // The instance that ends removes its lock file while holding the lock: a lock taken on a file
  // that is no longer at the path is worth nothing, and the next try opens the new file. A few
  // rounds are plenty; each one means that another instance started or ended meanwhile.
  for (int round = 0; round < 16; ++round) {
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail(fmt::format("Could not open {}: {}", file.string(), os_error_text(errno)));
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) {
      if (errno == EWOULDBLOCK) return InstanceLock(fd, State::HeldByAnother, file);
      const std::string reason = os_error_text(errno);
      ::close(fd);
      return fail(fmt::format("Could not lock {}: {}", file.string(), reason));
    }
    struct stat held{}, named{};
    if (::fstat(fd, &held) == 0 && ::lstat(file.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return InstanceLock(fd, State::Acquired, file);
    ::close(fd);
  }
  return fail(fmt::format("Could not lock {}: it keeps being replaced.", file.string()));
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : fd_(other.fd_), state_(other.state_), path_(std::move(other.path_)) {
  other.fd_ = -1;
}

void InstanceLock::remove_file() {
  if (fd_ < 0 || state_ != State::Acquired) return;
  // Only the file this process locked: whatever stands at the path now (a file of the person's, a
  // link, the lock file of a start that found ours removed) is somebody else's.
  struct stat held{}, named{};
  if (::fstat(fd_, &held) != 0 || ::lstat(path_.c_str(), &named) != 0) return;
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino) return;
  ::unlink(path_.c_str());
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

int run_application() {
  // Started by the command line, whose command waits for our first answer: what goes wrong before
  // the set-up is done is said on its report channel (see ipc/launch.h).
  ipc::LaunchReport launch = ipc::LaunchReport::take();
  reap_inherited_children();

  // One tray application per user. Taken before anything else, so that a second start touches
  // neither the token nor the socket of the running one.
  auto instance = InstanceLock::acquire();
  if (!instance) {
    std::fprintf(stderr, "vigilwright: %s\n", instance.error().c_str());
    return 1;
  }
  if (instance->state() == InstanceLock::State::HeldByAnother) {
    std::puts("Vigilwright is already running.");
    std::fflush(stdout);
    // From a terminal the line above is the answer; a command line that launched us reports for
    // itself. Anything else (the applications menu, a file manager) is told on screen.
    if (!launch && ::isatty(STDOUT_FILENO) == 0) tell_already_running();
    return 0;
  }

  // Still the only thread: the environment may change, and GTK and WebKit's processes see it.
  process_environment::prepare();

  // The back end that lets the popover be placed next to the tray, and with it the hotkey's kind
  // (shell/display_session.h).
  const DisplaySession session = DisplaySession::probe();
  gdk_set_allowed_backends(session.gdk_backends());
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "vigilwright: %.*s\n", static_cast<int>(ipc::no_display_reason.size()),
                 ipc::no_display_reason.data());
    return 1;
  }
  // The display is open: from here on the application outlives the command that launched it, and
  // neither it nor the processes it starts write to that command's standard error.
  launch.detach_standard_error();

  start_logging();
  spdlog::info("Desktop session: {}; the windows are drawn through {}.", session.describe(),
               G_OBJECT_TYPE_NAME(gdk_display_get_default()));
  if (!set_default_window_icon()) spdlog::warn("Could not load the application icon for the windows.");

  // A run killed in the middle of saving leaves its temporary file; nothing else ever removes it.
  // No writer of ours runs yet, and the instance lock keeps every other run out.
  if (const std::size_t removed = files::remove_interrupted_writes(files::data_dir()); removed > 0)
    spdlog::info("Removed {} temporary files left by interrupted saves.", removed);

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    spdlog::warn("No session bus ({}): no tray icon and no notifications.", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
  } else {
    // Our own exit decides when the process ends, not the bus going away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
  }
  // Before any other portal call on this connection (the popover's appearance watcher reads the
  // Settings portal, the hotkey goes through the shortcuts portal): the portal ties the connection
  // to an id at its first call.
  const bool registered = register_with_portal(bus) == Registration::Registered;

  EventLoop loop;
  auto desktop =
      std::make_shared<GtkDesktop>(loop, bus, app::Autostart::for_this_program(), session.wayland, registered);
  auto application = std::make_shared<app::App>(desktop);

  // The window "main", hidden until the tray, the hotkey or the command line opens it.
  Popover::Options popover_options;
  popover_options.loop = &loop;
  if (const auto state = files::state_home()) {
    popover_options.height_file = *state / files::kAppIdentifier / "popover-height";
    popover_options.view_file = *state / files::kAppIdentifier / "popover-view.json";
  }
  auto window = std::make_unique<Popover>(*application, std::move(popover_options));
  PopoverAdapter<Popover> popover(*window);
  desktop->attach_popover(&popover);
  // Where no tray icon shows the new state, a toggle by the hotkey says it in a notification.
  auto tray_host = std::make_shared<bool>(false);
  desktop->on_hotkey([&application, tray_host] {
    const bool was_on = application->status().session;
    on_hotkey(*application);
    const controller::Status now = application->status();
    if (!*tray_host && now.session != was_on) application->notify(app::kProductName, toggle_notice_text(now));
  });

  Running running{loop,    bus, desktop, application, &popover, nullptr, updater_handle(application.get()), {},
                  nullptr, tray_host};
  if (auto started = set_up(running); !started) {
    spdlog::error("{}", started.error());
    std::fprintf(stderr, "vigilwright: %s\n", started.error().c_str());
    launch.send("vigilwright: " + started.error());
    remove_instance_files(running, *instance);
    end_process(1, bus);
  }
  launch.close();

  std::pair<EventLoop*, int> stops[] = {{&loop, SIGTERM}, {&loop, SIGINT}, {&loop, SIGHUP}};
  for (auto& stop : stops) g_unix_signal_add(stop.second, &on_stop_signal, &stop);

  const int code = loop.run();

  // The exit: the session ends (its power request is given back) and every held client is told,
  // with nothing published as the process ends; then a downloaded update is put in place when
  // automatic updates are on.
  application->lock()->turn_off();
  // The counts of the last moment are written before the process ends (the store lets them gather).
  usage::wait_for_saves();
  desktop->release_hotkey();
  updater::install_on_exit(running.updates);
  remove_instance_files(running, *instance);
  end_process(code, bus);
}

}  // namespace shell
