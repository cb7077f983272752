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
// program. Bus addresses come from DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS, as GIO reads
// them.

#include <fcntl.h>
#include <fmt/format.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "power/power.h"

namespace power {
namespace {

// A few seconds for each step: long enough for a loaded logind or polkit, short enough that a hung
// bus does not freeze the caller for long.
constexpr int kTimeoutMs = 5000;

constexpr const char* kWho = "Vigilwright";
constexpr const char* kWhat = "sleep:idle";
constexpr const char* kMode = "block";

constexpr std::uint32_t kKnownFlags = ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using ConnectionPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;

struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// D-Bus names for local failures, so that every failure reads "message (name)" whether the bus or
// GIO found it.
std::string local_error_name(const GError* error) {
  if (error->domain == G_IO_ERROR) {
    switch (error->code) {
      case G_IO_ERROR_NOT_FOUND:
        return "org.freedesktop.DBus.Error.FileNotFound";
      case G_IO_ERROR_CONNECTION_REFUSED:
        return "org.freedesktop.DBus.Error.NoServer";
      case G_IO_ERROR_PERMISSION_DENIED:
        return "org.freedesktop.DBus.Error.AccessDenied";
      case G_IO_ERROR_TIMED_OUT:
        return "org.freedesktop.DBus.Error.NoReply";
      case G_IO_ERROR_CANCELLED:
        return "org.freedesktop.DBus.Error.Timeout";
      case G_IO_ERROR_INVALID_ARGUMENT:
        return "org.freedesktop.DBus.Error.BadAddress";
      case G_IO_ERROR_CLOSED:
      case G_IO_ERROR_BROKEN_PIPE:
        return "org.freedesktop.DBus.Error.Disconnected";
      default:
        return "org.freedesktop.DBus.Error.Failed";
    }
  }
  if (error->domain == G_DBUS_ERROR) {
    gchar* name = g_dbus_error_encode_gerror(error);
    std::string text = name;
    g_free(name);
    return text;
  }
  return "org.freedesktop.DBus.Error.Failed";
}

// The error of a failed GIO call: a remote error keeps the peer's name and message, a local one
// gets a D-Bus name of the same meaning.
SystemError to_system_error(const GError* error, const std::string& context = {}) {
  SystemError result;
  if (g_dbus_error_is_remote_error(error)) {
    gchar* name = g_dbus_error_get_remote_error(error);
    result.name = name ? name : "";
    g_free(name);
    GError* copy = g_error_copy(error);
    g_dbus_error_strip_remote_error(copy);
    result.message = copy->message;
    g_error_free(copy);
  } else {
    result.name = local_error_name(error);
    result.message = error->message;
  }
  if (!context.empty()) result.message = context + ": " + result.message;
  return result;
}

bool is_absent(const SystemError& error) {
  return error.name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         error.name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         error.name == "org.freedesktop.DBus.Error.UnknownObject" ||
         error.name == "org.freedesktop.DBus.Error.UnknownInterface" ||
         error.name == "org.freedesktop.DBus.Error.UnknownMethod";
}

// The thread's own main context: GIO delivers the connection set-up's completion there, and the
// connection keeps it for its own idle callbacks, which drain_context() runs before a connection is
// let go so that none of them keeps a reference to it.
class ThreadContext {
 public:
  ThreadContext() : context_(g_main_context_new()) {}
  ~ThreadContext() {
    drain();
    g_main_context_unref(context_);
  }
  ThreadContext(const ThreadContext&) = delete;
  ThreadContext& operator=(const ThreadContext&) = delete;

  GMainContext* get() const { return context_; }
  void drain() {
    while (g_main_context_iteration(context_, FALSE)) {
    }
  }

 private:
  GMainContext* context_;
};

struct Pending {
  GAsyncResult* result = nullptr;
  bool timed_out = false;
};

void on_connected(GObject*, GAsyncResult* result, gpointer data) {
  static_cast<Pending*>(data)->result = G_ASYNC_RESULT(g_object_ref(result));
}

// Opens a private connection to the message bus at `address`, giving up after the time-out. GIO has
// no time-out for the set-up (the authentication and the Hello call could wait on a hung bus
// forever), so it runs asynchronously on the thread's own context with a timer that cancels it.
Result<ConnectionPtr, SystemError> connect_bus(ThreadContext& thread, const std::string& address,
                                               const std::string& bus) {
  Pending pending;
  GCancellable* cancellable = g_cancellable_new();
  g_main_context_push_thread_default(thread.get());
  g_dbus_connection_new_for_address(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, cancellable, on_connected, &pending);
  GSource* timer = g_timeout_source_new(kTimeoutMs);
  struct TimerData {
    Pending* pending;
    GCancellable* cancellable;
  } timer_data{&pending, cancellable};
  g_source_set_callback(
      timer,
      [](gpointer data) -> gboolean {
        auto* t = static_cast<TimerData*>(data);
        t->pending->timed_out = true;
        g_cancellable_cancel(t->cancellable);
        return G_SOURCE_REMOVE;
      },
      &timer_data, nullptr);
  g_source_attach(timer, thread.get());
  // The completion always comes: cancelling makes the set-up give up at its next wait.
  while (pending.result == nullptr) g_main_context_iteration(thread.get(), TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);

  GError* error = nullptr;
  GDBusConnection* connection = g_dbus_connection_new_for_address_finish(pending.result, &error);
  g_object_unref(pending.result);
  g_object_unref(cancellable);
  g_main_context_pop_thread_default(thread.get());

  if (connection == nullptr) {
    ErrorPtr owned(error);
    if (pending.timed_out && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
      return fail_with(SystemError{fmt::format("Timed out connecting to the {} bus", bus),
                                   "org.freedesktop.DBus.Error.Timeout"});
    return fail_with(to_system_error(error, fmt::format("Could not connect to the {} bus", bus)));
  }
  return ConnectionPtr(connection);
}

// The system bus's address as GIO finds it (DBUS_SYSTEM_BUS_ADDRESS, else the standard socket).
Result<std::string, SystemError> system_bus_address() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    ErrorPtr owned(error);
    return fail_with(to_system_error(error, "Could not find the system bus"));
  }
  std::string text = address;
  g_free(address);
  return text;
}

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that is a
// socket. GIO would go on to X11 autolaunching, which spawns dbus-launch and may start a whole new
// bus; a session without a bus simply has no screen saver to tell.
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  std::string path = std::string(runtime) + "/bus";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(path.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// The screen-saver inhibition of one thread: the session connection stays open while it lasts,
// since screen savers also drop an inhibition when its owner's connection goes.
struct ScreenSaverHold {
  ConnectionPtr connection;
  std::uint32_t cookie = 0;
};

// What one thread holds for its current state.
struct Locks {
  int logind_fd = -1;
  std::optional<ScreenSaverHold> screen_saver;
};

Result<int, SystemError> take_logind_lock(ThreadContext& thread, const std::string& why) {
  auto address = system_bus_address();
  if (!address) return std::move(address).failure();
  auto connection = connect_bus(thread, *address, "system");
  if (!connection) return std::move(connection).failure();

  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  VariantPtr reply(g_dbus_connection_call_with_unix_fd_list_sync(
      connection->get(), "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", kWhat, kWho, why.c_str(), kMode), G_VARIANT_TYPE("(h)"),
      G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr, &fds, nullptr, &error));
  connection->reset();
  thread.drain();
  if (!reply) {
    ErrorPtr owned(error);
    if (fds) g_object_unref(fds);
    return fail_with(to_system_error(error));
  }

  gint32 handle = -1;
  g_variant_get(reply.get(), "(h)", &handle);
  int fd = -1;
  if (fds != nullptr) {
    gint count = 0;
    gint* stolen = g_unix_fd_list_steal_fds(fds, &count);
    for (gint i = 0; i < count; ++i) {
      if (i == handle)
        fd = stolen[i];
      else
        close(stolen[i]);
    }
    g_free(stolen);
    g_object_unref(fds);
  }
  if (fd < 0)
    return fail_with(SystemError{"logind answered the inhibitor request without a lock",
                                 "org.freedesktop.DBus.Error.InconsistentMessage"});
  // GIO receives descriptors close-on-exec already; say so explicitly, since a wrapped command that
  // inherited the lock would keep the computer awake after we let go.
  int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) < 0) {
    close(fd);
    return fail_with(SystemError{"Could not make the inhibitor lock close-on-exec", "org.freedesktop.DBus.Error.Failed"});
  }
  return fd;
}

// Absent (no session bus, no screen saver on it) gives nothing and is not a failure: the logind
// lock taken before already keeps the system awake, and many sessions (a bare X server, a console)
// have no screen saver to tell. A screen saver that is there but refuses is a failure.
Result<std::optional<ScreenSaverHold>, SystemError> take_screen_saver(ThreadContext& thread, const std::string& why) {
  std::optional<std::string> address = session_bus_address();
  if (!address) return std::optional<ScreenSaverHold>();
  auto connection = connect_bus(thread, *address, "session");
  // A session bus named but not there is the same as none.
  if (!connection) return std::optional<ScreenSaverHold>();

  GError* error = nullptr;
  // No auto-start: asking must not launch a screen saver that the session does not run.
  VariantPtr reply(g_dbus_connection_call_sync(
      connection->get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
      "Inhibit", g_variant_new("(ss)", kWho, why.c_str()), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      kTimeoutMs, nullptr, &error));
  if (!reply) {
    ErrorPtr owned(error);
    SystemError failure = to_system_error(error);
    connection->reset();
    thread.drain();
    if (is_absent(failure)) return std::optional<ScreenSaverHold>();
    return fail_with(std::move(failure));
  }
  ScreenSaverHold hold;
  g_variant_get(reply.get(), "(u)", &hold.cookie);
  hold.connection = std::move(*connection);
  return std::optional<ScreenSaverHold>(std::move(hold));
}

void release_screen_saver(ThreadContext& thread, ScreenSaverHold& hold, bool call_uninhibit) {
  if (call_uninhibit && hold.connection) {
    // A failed UnInhibit is not reported (nobody hears of a failed restore); closing the connection
    // below makes the screen saver drop the inhibition anyway.
    VariantPtr reply(g_dbus_connection_call_sync(hold.connection.get(), "org.freedesktop.ScreenSaver",
                                                 "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                                 "UnInhibit", g_variant_new("(u)", hold.cookie), nullptr,
                                                 G_DBUS_CALL_FLAGS_NO_AUTO_START, kTimeoutMs, nullptr, nullptr));
  }
  hold.connection.reset();
  thread.drain();
}

void release(ThreadContext& thread, Locks& locks, bool call_uninhibit) {
  if (locks.screen_saver) {
    release_screen_saver(thread, *locks.screen_saver, call_uninhibit);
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
  ~ThreadState() {
    // The thread ends while still holding: let go without further calls on the bus. Closing the
    // descriptor ends the logind lock; closing the session connection ends the inhibition.
    release(context_, locks_, false);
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
    gchar* valid = g_utf8_make_valid(reason.data(), static_cast<gssize>(reason.size()));
    std::string why(valid);
    g_free(valid);
    Locks fresh;
    if ((flags & (ES_SYSTEM_REQUIRED | ES_AWAYMODE_REQUIRED | ES_DISPLAY_REQUIRED)) != 0) {
      auto fd = take_logind_lock(context_, why);
      if (!fd) return {0, std::move(fd).error()};
      fresh.logind_fd = *fd;
    }
    if ((flags & ES_DISPLAY_REQUIRED) != 0) {
      auto hold = take_screen_saver(context_, why);
      if (!hold) {
        release(context_, fresh, true);
        return {0, std::move(hold).error()};
      }
      fresh.screen_saver = std::move(*hold);
    }
    // The new locks are in force before the old ones go, so a change never leaves a gap.
    release(context_, locks_, true);
    locks_ = std::move(fresh);
    flags_ = flags;
    return {previous, {}};
  }

 private:
  ThreadContext context_;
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
