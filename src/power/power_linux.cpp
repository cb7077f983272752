// The execution state on Linux.
//
// A thread that asks for the system to stay awake (ES_SYSTEM_REQUIRED, ES_AWAYMODE_REQUIRED, or
// ES_DISPLAY_REQUIRED, since a display kept on implies a system kept on) takes a systemd-logind
// inhibitor lock ("sleep:idle", mode "block") on the system bus. The lock is the file descriptor that
// logind hands back: it lasts exactly as long as the descriptor is open, so restoring the thread's
// previous state closes it. A thread that also asks for the display takes an
// org.freedesktop.ScreenSaver inhibition on the session bus and gives it back with UnInhibit.
//
// Every thread has its own state, created on its first call and released when it restores its
// previous state (or, as a last resort, when the thread ends).
//
// Every D-Bus connection is private to one request and every call that can block carries a time-out:
// the controller waits for these calls while it holds its lock, so a hung bus must not hang the
// program. The connections are our own small D-Bus client (dbus_connection.h) rather than a
// library's, since this code runs in every command-line call and a bus library would cost more to
// load than the call itself.

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "power/dbus_connection.h"
#include "power/dbus_wire.h"
#include "power/power.h"

namespace power {
namespace {

using dbus::Connection;

// A few seconds for each step: long enough for a loaded logind or polkit, short enough that a hung
// bus does not freeze the caller for long.
constexpr int kTimeoutMs = 5000;

constexpr const char* kWho = "Vigilwright";
constexpr const char* kWhat = "sleep:idle";
constexpr const char* kMode = "block";

constexpr std::uint32_t kKnownFlags = ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED;

bool is_absent(const SystemError& error) {
  return error.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         error.name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         error.name == "org.freedesktop.DBus.Error.UnknownObject" ||
         error.name == "org.freedesktop.DBus.Error.UnknownInterface" ||
         error.name == "org.freedesktop.DBus.Error.UnknownMethod";
}

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
std::string system_bus_address() {
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address) return address;
  return "unix:path=/run/dbus/system_bus_socket";
}

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that is a
// socket. There is no autolaunching (which would spawn dbus-launch and may start a whole new bus):
// a session without a bus simply has no screen saver to tell.
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  std::string path = std::string(runtime) + "/bus";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return "unix:path=" + dbus::escape_address_value(path);
}

dbus::MethodCall screen_saver_call(std::string member, std::string signature, dbus::BodyWriter body) {
  // Built in one go rather than field by field: g++ 12 at -O3 warns falsely about assigning short
  // literals to the fields of a default-made call.
  return dbus::MethodCall{.destination = "org.freedesktop.ScreenSaver",
                          .path = "/org/freedesktop/ScreenSaver",
                          .interface = "org.freedesktop.ScreenSaver",
                          .member = std::move(member),
                          .signature = std::move(signature),
                          .body = std::move(body.bytes()),
                          // No auto-start: asking must not launch a screen saver that the session
                          // does not run.
                          .flags = dbus::kFlagNoAutoStart,
                          .unix_fds = 0};
}

// The screen-saver inhibition of one thread: the session connection stays open while it lasts,
// since screen savers also drop an inhibition when its owner's connection goes.
struct ScreenSaverHold {
  std::optional<Connection> connection;
  std::uint32_t cookie = 0;
};

// What one thread holds for its current state.
struct Locks {
  int logind_fd = -1;
  std::optional<ScreenSaverHold> screen_saver;
};

Result<int, SystemError> take_logind_lock(const std::string& why) {
  auto connection = Connection::open(system_bus_address(), "system", kTimeoutMs);
  if (!connection) return std::move(connection).failure();

  dbus::BodyWriter body;
  body.string(kWhat);
  body.string(kWho);
  body.string(why);
  body.string(kMode);
  auto reply = connection->call(dbus::MethodCall{.destination = "org.freedesktop.login1",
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

// Absent (no session bus, no screen saver on it) gives nothing and is not a failure: the logind
// lock taken before already keeps the system awake, and many sessions (a bare X server, a console)
// have no screen saver to tell. A screen saver that is there but refuses is a failure.
Result<std::optional<ScreenSaverHold>, SystemError> take_screen_saver(const std::string& why) {
  std::optional<std::string> address = session_bus_address();
  if (!address) return std::optional<ScreenSaverHold>();
  auto connection = Connection::open(*address, "session", kTimeoutMs);
  // A session bus named but not there is the same as none.
  if (!connection) return std::optional<ScreenSaverHold>();

  dbus::BodyWriter body;
  body.string(kWho);
  body.string(why);
  auto reply = connection->call(screen_saver_call("Inhibit", "ss", std::move(body)));
  if (!reply) return std::move(reply).failure();
  auto cookie = dbus::reply_uint32(reply->message);
  if (!cookie) {
    if (is_absent(cookie.error())) return std::optional<ScreenSaverHold>();
    return std::move(cookie).failure();
  }
  ScreenSaverHold hold;
  hold.cookie = *cookie;
  hold.connection = std::move(*connection);
  return std::optional<ScreenSaverHold>(std::move(hold));
}

void release_screen_saver(ScreenSaverHold& hold, bool call_uninhibit) {
  if (call_uninhibit && hold.connection) {
    // A failed UnInhibit is not reported (nobody hears of a failed restore); closing the connection
    // below makes the screen saver drop the inhibition anyway.
    dbus::BodyWriter body;
    body.uint32(hold.cookie);
    auto reply = hold.connection->call(screen_saver_call("UnInhibit", "u", std::move(body)));
    (void)reply;
  }
  hold.connection.reset();
}

void release(Locks& locks, bool call_uninhibit) {
  if (locks.screen_saver) {
    release_screen_saver(*locks.screen_saver, call_uninhibit);
    locks.screen_saver.reset();
  }
  if (locks.logind_fd >= 0) {
    close(locks.logind_fd);
    locks.logind_fd = -1;
  }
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
    // descriptor ends the logind lock; closing the session connection ends the inhibition.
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
    if ((flags & (ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED | ES_DISPLAY_REQUIRED)) != 0) {
      auto fd = take_logind_lock(why);
      if (!fd) return {0, std::move(fd).error()};
      fresh.logind_fd = *fd;
    }
    if ((flags & ES_DISPLAY_REQUIRED) != 0) {
      auto hold = take_screen_saver(why);
      if (!hold) {
        release(fresh, true);
        return {0, std::move(hold).error()};
      }
      fresh.screen_saver = std::move(*hold);
    }
    // The new locks are in force before the old ones go, so a change never leaves a gap.
    release(locks_, true);
    locks_ = std::move(fresh);
    flags_ = flags;
    return {previous, {}};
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
