// The execution state on Linux.
//
// A thread that asks for anything (ES_SYSTEM_REQUIRED, ES_AWAYMODE_REQUIRED, or ES_DISPLAY_REQUIRED,
// since a display kept on implies a system kept on) takes, for as long as that state lasts, every
// way of staying awake that the session offers:
// - always a systemd-logind "sleep" block lock on the system bus. The lock is the file descriptor
//   that logind hands back and lasts exactly as long as it is open. Its failure is the request's.
// - for the system: the GNOME session manager's inhibition (flag 4, suspend) and the
//   org.freedesktop.PowerManagement one, where they answer on the session bus. logind lets no lock
//   of a user stop that same user's Suspend call, and the desktops' power daemons suspend as the
//   user, so the logind lock alone does not stop them.
// - for the display: org.freedesktop.ScreenSaver, the session manager's flag 8 (idle), the X
//   screen saver's suspend on an X display, and a logind "idle" lock.
// - without the display, a logind "idle" lock all the same when neither session service holds:
//   the idle managers of wlroots compositors read nothing else, so staying awake wins over letting
//   the screen blank there.
// The session services are optional: one that is missing is skipped, one that refuses or does not
// answer in time is noted in the request's holding, and the request holds with what it got.
//
// Every thread has its own state, created on its first call and released when it restores its
// previous state (or, as a last resort, when the thread ends: then closing the descriptors and
// connections lets go of everything without a call, since every service drops an inhibition whose
// owner's connection has gone).
//
// Every D-Bus connection is private to one request and every call that can block carries a time-out:
// the controller waits for these calls while it holds its lock, so a hung bus must not hang the
// program. The connections are our own small D-Bus client (dbus_connection.h) rather than a
// library's, since this code runs in every command-line call and a bus library would cost more to
// load than the call itself. For the same reason the X screen saver's library is loaded only when
// a display request on an X display asks for it.

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "power/dbus_connection.h"
#include "power/dbus_wire.h"
#include "power/power.h"

namespace power {
namespace {

using dbus::Connection;

// A few seconds for each step: long enough for a loaded logind or polkit, short enough that a hung
// bus does not freeze the caller for long.
constexpr int kTimeoutMs = 5000;
// The session's services are optional, and up to three are asked in turn: a hung one costs less.
constexpr int kSessionTimeoutMs = 3000;

constexpr const char* kWho = "Vigilwright";
constexpr const char* kMode = "block";

// The GNOME session manager's inhibition flags.
constexpr std::uint32_t kGnomeInhibitSuspend = 4;
constexpr std::uint32_t kGnomeInhibitIdle = 8;

constexpr std::uint32_t kKnownFlags = ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED;

bool is_absent(const SystemError& error) {
  return error.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         error.name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         error.name == "org.freedesktop.DBus.Error.UnknownObject" ||
         error.name == "org.freedesktop.DBus.Error.UnknownInterface" ||
         error.name == "org.freedesktop.DBus.Error.UnknownMethod";
}

bool has_env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// A Wayland session: its idle managers are the ones that read logind's "idle" locks, and an X
// display in it is Xwayland's, whose screen saver blanks nothing. Named only because no service on
// a bus tells a wlroots session apart.
bool in_wayland_session() {
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return has_env("WAYLAND_DISPLAY") || (type != nullptr && std::strcmp(type, "wayland") == 0);
}

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
std::string system_bus_address() {
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address) return address;
  return "unix:path=/run/dbus/system_bus_socket";
}

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that is a
// socket. There is no autolaunching (which would spawn dbus-launch and may start a whole new bus):
// a session without a bus simply has no services to tell.
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  std::string path = std::string(runtime) + "/bus";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return "unix:path=" + dbus::escape_address_value(path);
}

// ---- The session's services -------------------------------------------------------------------

// A session service that hands out inhibitions as cookies and takes them back by cookie.
struct SessionService {
  const char* name;  // for the log
  const char* destination;
  const char* path;
  const char* interface;
  const char* release;  // the member that gives a cookie back
};

constexpr SessionService kGnomeSession{"GNOME session manager", "org.gnome.SessionManager",
                                       "/org/gnome/SessionManager", "org.gnome.SessionManager", "Uninhibit"};
constexpr SessionService kPowerManagement{"PowerManagement", "org.freedesktop.PowerManagement",
                                          "/org/freedesktop/PowerManagement/Inhibit",
                                          "org.freedesktop.PowerManagement.Inhibit", "UnInhibit"};
constexpr SessionService kScreenSaver{"ScreenSaver", "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                      "org.freedesktop.ScreenSaver", "UnInhibit"};

dbus::MethodCall service_call(const SessionService& service, std::string member, std::string signature,
                              dbus::BodyWriter body) {
  // Built in one go rather than field by field: g++ 12 at -O3 warns falsely about assigning short
  // literals to the fields of a default-made call.
  return dbus::MethodCall{.destination = service.destination,
                          .path = service.path,
                          .interface = service.interface,
                          .member = std::move(member),
                          .signature = std::move(signature),
                          .body = std::move(body.bytes()),
                          // No auto-start: asking must not launch a service that the session
                          // does not run.
                          .flags = dbus::kFlagNoAutoStart,
                          .unix_fds = 0};
}

struct Cookie {
  const SessionService* service;
  std::uint32_t value;
};

// The session connection of one request and the inhibitions taken on it. The connection stays open
// while they last: every one of these services also drops an inhibition when its owner goes.
struct SessionHolds {
  std::optional<Connection> connection;
  std::vector<Cookie> cookies;
};

// ---- The X screen saver ------------------------------------------------------------------------

// libXss and the few Xlib calls it needs, loaded on first use and kept for the process: unloading
// Xlib is not safe, and the command line must not carry it unless a display request needs it.
struct XssLibrary {
  struct Display;
  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  int (*connection_number)(Display*) = nullptr;
  int (*sync)(Display*, int) = nullptr;
  int (*query_extension)(Display*, int*, int*) = nullptr;
  int (*query_version)(Display*, int*, int*) = nullptr;
  void (*suspend)(Display*, int) = nullptr;
  std::string problem;  // why it could not be loaded; empty when it was
};

template <typename F>
bool find_symbol(void* handle, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  return function != nullptr;
}

const XssLibrary& xss_library() {
  static XssLibrary library;
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    void* handle = dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = dlerror();
      library.problem = error ? error : "libXss.so.1 could not be loaded";
      return;
    }
    if (!find_symbol(handle, "XOpenDisplay", library.open_display) ||
        !find_symbol(handle, "XCloseDisplay", library.close_display) ||
        !find_symbol(handle, "XConnectionNumber", library.connection_number) ||
        !find_symbol(handle, "XSync", library.sync) ||
        !find_symbol(handle, "XScreenSaverQueryExtension", library.query_extension) ||
        !find_symbol(handle, "XScreenSaverQueryVersion", library.query_version) ||
        !find_symbol(handle, "XScreenSaverSuspend", library.suspend))
      library.problem = "libXss.so.1 lacks the screen saver's suspend";
  });
  return library;
}

// A connection of our own to the X server with the screen saver suspended. The server lifts the
// suspension by itself when the connection goes, so closing it is the release.
struct XSuspension {
  XssLibrary::Display* display = nullptr;
};

Result<XSuspension, std::string> suspend_x_screen_saver() {
  const XssLibrary& library = xss_library();
  if (!library.problem.empty()) return fail(library.problem);
  XssLibrary::Display* display = library.open_display(nullptr);
  if (display == nullptr) return fail("the X display could not be opened");
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // The suspend came with version 1.1 of the extension.
  if (!library.query_extension(display, &event_base, &error_base) ||
      !library.query_version(display, &major, &minor) || major < 1 || (major == 1 && minor < 1)) {
    library.close_display(display);
    return fail("the X server has no screen saver suspend");
  }
  // A wrapped command that inherited the connection would keep the screen on after we let go.
  const int fd = library.connection_number(display);
  const int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) < 0) {
    library.close_display(display);
    return fail("the X connection could not be made close-on-exec");
  }
  library.suspend(display, 1);
  // A round trip, so that the suspension is in force when the request reports that it holds.
  library.sync(display, 0);
  return XSuspension{display};
}

// Whether the server's end of the connection is still there. Xlib ends the process on a connection
// that the server has closed, so a dead one is not handed to it again.
bool x_connection_alive(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, 0) < 0) return false;
  if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  if ((entry.revents & POLLIN) == 0) return true;
  char byte = 0;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

void release_x_suspension(XSuspension& suspension) {
  if (suspension.display == nullptr) return;
  const XssLibrary& library = xss_library();
  const int fd = library.connection_number(suspension.display);
  if (x_connection_alive(fd))
    library.close_display(suspension.display);
  else
    // The server has gone, and its suspension with it; only our end of the socket is left.
    close(fd);
  suspension.display = nullptr;
}

// ---- What one thread holds ---------------------------------------------------------------------

struct Locks {
  int sleep_fd = -1;
  int idle_fd = -1;
  SessionHolds session;
  XSuspension x_screen_saver;
};

Result<Connection, SystemError> open_system_bus() { return Connection::open(system_bus_address(), "system", kTimeoutMs); }

Result<int, SystemError> take_logind_lock(Connection& connection, const char* what, const std::string& why) {
  dbus::BodyWriter body;
  body.string(what);
  body.string(kWho);
  body.string(why);
  body.string(kMode);
  auto reply = connection.call(dbus::MethodCall{.destination = "org.freedesktop.login1",
                                                .path = "/org/freedesktop/login1",
                                                .interface = "org.freedesktop.login1.Manager",
                                                .member = "Inhibit",
                                                .signature = "ssss",
                                                .body = std::move(body.bytes()),
                                                .flags = 0,
                                                .unix_fds = 0});
  if (!reply) return std::move(reply).failure();

  // Only the descriptor the reply names is the lock; any others close with the reply.
  auto index = dbus::reply_unix_fd_index(reply->message);
  if (!index) {
    if (index.error().name == dbus::kErrorInvalidSignature || index.error().name == dbus::kErrorInconsistentMessage)
      return fail_with(SystemError{"logind answered the inhibitor request without a lock",
                                   dbus::kErrorInconsistentMessage});
    return std::move(index).failure();
  }
  int fd = reply->fds[*index].release();
  // Received descriptors are close-on-exec already; make sure of it, since a wrapped command that
  // inherited the lock would keep the computer awake after we let go.
  int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) < 0) {
    close(fd);
    return fail_with(SystemError{"Could not make the inhibitor lock close-on-exec", dbus::kErrorFailed});
  }
  return fd;
}

// What a request tries, with the holding it reports.
class Attempt {
 public:
  explicit Attempt(Holding& holding) : holding_(holding) {}

  void held(std::string name) { holding_.mechanisms.push_back({std::move(name), Mechanism::Outcome::Held, {}}); }
  void missing(std::string name, std::string why) {
    holding_.mechanisms.push_back({std::move(name), Mechanism::Outcome::Missing, std::move(why)});
  }
  void refused(std::string name, const SystemError& error) {
    holding_.mechanisms.push_back({std::move(name), Mechanism::Outcome::Refused, error.text()});
  }

 private:
  Holding& holding_;
};

// Asks one session service for an inhibition; true when it holds. Missing and refusing services are
// noted, and the connection stays usable after either, and after a service that does not answer in
// time (unless part of a message had come: then the connection is dropped, and the later calls on it
// are noted as refused too).
bool inhibit(SessionHolds& session, const SessionService& service, const std::string& label, std::string signature,
             dbus::BodyWriter body, Attempt& attempt) {
  auto reply = session.connection->call(service_call(service, "Inhibit", std::move(signature), std::move(body)));
  if (!reply) {
    attempt.refused(label, reply.error());
    return false;
  }
  auto cookie = dbus::reply_uint32(reply->message);
  if (!cookie) {
    if (is_absent(cookie.error()))
      attempt.missing(label, {});
    else
      attempt.refused(label, cookie.error());
    return false;
  }
  session.cookies.push_back({&service, *cookie});
  attempt.held(label);
  return true;
}

void release_session(SessionHolds& session, bool call_release) {
  if (call_release && session.connection) {
    // A failed release is not reported (nobody hears of a failed restore); closing the connection
    // below makes every service drop what it gave anyway.
    for (const Cookie& cookie : session.cookies) {
      dbus::BodyWriter body;
      body.uint32(cookie.value);
      (void)session.connection->call(service_call(*cookie.service, cookie.service->release, "u", std::move(body)));
    }
  }
  session.cookies.clear();
  session.connection.reset();
}

void release(Locks& locks, bool call_release) {
  release_x_suspension(locks.x_screen_saver);
  release_session(locks.session, call_release);
  for (int* fd : {&locks.idle_fd, &locks.sleep_fd}) {
    if (*fd >= 0) {
      close(*fd);
      *fd = -1;
    }
  }
}

// Takes everything a state asks for into `locks`, noting each outcome in `holding`. Fails only when
// the logind "sleep" lock cannot be taken; `locks` then holds nothing.
Result<void, SystemError> take(std::uint32_t flags, const std::string& why, Locks& locks, Holding& holding) {
  Attempt attempt(holding);
  const bool display = (flags & ES_DISPLAY_REQUIRED) != 0;

  auto system = open_system_bus();
  if (!system) return std::move(system).failure();
  auto sleep_fd = take_logind_lock(*system, "sleep", why);
  if (!sleep_fd) return std::move(sleep_fd).failure();
  locks.sleep_fd = *sleep_fd;
  attempt.held("logind sleep lock");

  bool session_keeps_system = false;
  bool display_held = false;
  if (std::optional<std::string> address = session_bus_address()) {
    auto connection = Connection::open(*address, "session", kSessionTimeoutMs);
    if (connection) {
      locks.session.connection = std::move(*connection);
    } else {
      attempt.missing("session bus", connection.error().text());
    }
  } else {
    attempt.missing("session bus", "none in this session");
  }
  if (locks.session.connection) {
    {
      dbus::BodyWriter body;
      body.string(kWho);
      body.uint32(0);  // no toplevel window
      body.string(why);
      body.uint32(display ? kGnomeInhibitSuspend | kGnomeInhibitIdle : kGnomeInhibitSuspend);
      const bool held = inhibit(locks.session, kGnomeSession, display ? "GNOME session manager (suspend, idle)"
                                                                      : "GNOME session manager (suspend)",
                                "susu", std::move(body), attempt);
      session_keeps_system = session_keeps_system || held;
      display_held = display_held || (held && display);
    }
    {
      dbus::BodyWriter body;
      body.string(kWho);
      body.string(why);
      session_keeps_system = inhibit(locks.session, kPowerManagement, kPowerManagement.name, "ss", std::move(body),
                                     attempt) || session_keeps_system;
    }
    if (display) {
      dbus::BodyWriter body;
      body.string(kWho);
      body.string(why);
      display_held = inhibit(locks.session, kScreenSaver, kScreenSaver.name, "ss", std::move(body), attempt) ||
                     display_held;
    }
  }

  const bool wayland = in_wayland_session();
  if (display && has_env("DISPLAY") && !wayland) {
    auto suspension = suspend_x_screen_saver();
    if (suspension) {
      locks.x_screen_saver = *suspension;
      attempt.held("X screen saver suspend");
      display_held = true;
    } else {
      attempt.missing("X screen saver suspend", suspension.error());
    }
  }

  if (display || !session_keeps_system) {
    auto idle_fd = take_logind_lock(*system, "idle", why);
    if (idle_fd) {
      locks.idle_fd = *idle_fd;
      attempt.held("logind idle lock");
      // Only a Wayland session's idle managers read it as "keep the screen on".
      display_held = display_held || wayland;
    } else {
      attempt.refused("logind idle lock", idle_fd.error());
    }
  }
  holding.display_unheld = display && !display_held;
  return {};
}

// One thread's execution state. A thread's state starts as ES_CONTINUOUS alone (nothing requested),
// so that a successful call never returns 0.
class ThreadState {
 public:
  ThreadState() = default;
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
  ~ThreadState() {
    // The thread ends while still holding: let go without further calls on the bus. Closing the
    // descriptors ends the logind locks; closing the connections ends the inhibitions.
    release(locks_, false);
  }

  StateChange set(std::uint32_t flags, std::string_view reason) {
    std::uint32_t previous = flags_;
    if ((flags & ~kKnownFlags) != 0)
      return {0, SystemError{fmt::format("Unknown execution state flags 0x{:08X}", flags & ~kKnownFlags),
                             "org.freedesktop.DBus.Error.InvalidArgs"}};
    // Without ES_CONTINUOUS the call only resets the idle timers once; there is nothing to hold.
    if ((flags & ES_CONTINUOUS) == 0) return {previous, {}};

    // D-Bus strings must be UTF-8, and a reason can carry a wrapped command's name as the system
    // gave it, in any bytes: invalid sequences become U+FFFD rather than failing the request.
    const std::string why = dbus::make_valid_utf8(reason);
    Locks fresh;
    Holding holding;
    if ((flags & (ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED | ES_DISPLAY_REQUIRED)) != 0) {
      Result<void, SystemError> taken{};
      try {
        taken = take(flags, why, fresh, holding);
      } catch (...) {
        // What was taken before the failure (out of memory, say) is let go, not kept by nobody.
        release(fresh, false);
        throw;
      }
      if (!taken) {
        release(fresh, true);
        return {0, std::move(taken).error()};
      }
    }
    // The new locks are in force before the old ones go, so a change never leaves a gap.
    release(locks_, true);
    locks_ = std::move(fresh);
    flags_ = flags;
    return {previous, {}, std::move(holding)};
  }

 private:
  Locks locks_;
  std::uint32_t flags_ = ES_CONTINUOUS;
};

class LinuxBackend final : public ExecutionStateBackend {
 public:
  StateChange set_thread_execution_state(std::uint32_t flags, std::string_view reason) override {
    try {
      thread_local ThreadState state;
      return state.set(flags, reason);
    } catch (const std::bad_alloc&) {
      return {0, SystemError{"Out of memory", "org.freedesktop.DBus.Error.NoMemory"}};
    } catch (const std::exception& error) {
      return {0, SystemError{error.what(), "org.freedesktop.DBus.Error.Failed"}};
    }
  }
};

}  // namespace

ExecutionStateBackend& system_backend() {
  static LinuxBackend backend;
  return backend;
}

}  // namespace power
