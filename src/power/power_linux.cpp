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
// - on an X11 session where no session service holds the system: the X idle time, reset every
//   ten seconds, since some desktops' power managers read that alone.
// The session services are optional: one that is missing is skipped, one that refuses or does not
// answer in time is noted in the request's holding, and the request holds with what it got. They
// are asked all at once, with one deadline. While the request holds, a thread of its own watches
// who owns their names on the session bus: a service that restarts or appears later is asked again,
// and a cookie goes back only to the owner that granted it.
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

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "power/dbus_connection.h"
#include "power/dbus_wire.h"
#include "power/logind_lock.h"
#include "power/notice.h"
#include "power/power.h"
#include "power/session_services.h"
#include "power/x_screen_saver.h"

namespace power {
namespace detail {
namespace {

constexpr std::uint32_t kKnownFlags = ES_CONTINUOUS | ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED | ES_AWAYMODE_REQUIRED;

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

std::atomic<NoticeHandler> notice_handler{nullptr};

}  // namespace

void notice(const std::string& text) {
  if (NoticeHandler handler = notice_handler.load()) handler(NoticeKind::News, text);
}

void trouble(const std::string& text) {
  if (NoticeHandler handler = notice_handler.load()) handler(NoticeKind::Trouble, text);
}

namespace {

// ---- Watching while a request holds -------------------------------------------------------------

// Well below the shortest idle time-out the desktops offer (LXQt's power manager lets a person
// choose 30 seconds; xscreensaver a minute), so that an idle watcher reading the X idle time never
// sees a whole time-out even when a reset comes late on a loaded machine.
constexpr int kXIdleResetMs = 10000;

// A thread that, for as long as a request holds, takes in what the session bus says about its
// services' owners and resets the X idle time where that is asked for. It sleeps in poll() until a
// message comes, the next reset is due, or it is told to stop: nothing wakes it otherwise.
class Watcher {
 public:
  // Starts watching `session` (null for none) and resetting the idle time of `x_display` (null for
  // none). Neither may be touched by anyone else until the watcher is stopped.
  static std::unique_ptr<Watcher> start(SessionHolds* session, XssLibrary::Display* x_display) {
    UniqueFd stop(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (stop.get() < 0) throw std::system_error(errno, std::system_category(), "eventfd");
    auto watcher = std::unique_ptr<Watcher>(new Watcher(std::move(stop)));
    watcher->thread_ = std::thread([session, x_display, fd = watcher->stop_.get()] { run(session, x_display, fd); });
    return watcher;
  }

  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;
  ~Watcher() {
    const std::uint64_t one = 1;
    while (write(stop_.get(), &one, sizeof one) < 0 && errno == EINTR) {
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  explicit Watcher(UniqueFd stop) : stop_(std::move(stop)) {}

  static void run(SessionHolds* session, XssLibrary::Display* x_display, int stop) {
    // Whatever came while the request was asking is handled first.
    if (session != nullptr) session->take_input();
    std::int64_t next_reset = dbus::steady_now_ms() + kXIdleResetMs;
    while (true) {
      pollfd entries[2] = {{stop, POLLIN, 0}, {-1, POLLIN, 0}};
      if (session != nullptr && session->usable()) entries[1].fd = session->socket();
      // Woken by the next reset of the idle time or the next owner to ask again, whichever comes
      // first; by nothing else.
      std::optional<std::int64_t> wake;
      if (x_display != nullptr) wake = next_reset;
      if (session != nullptr)
        if (auto retry = session->next_retry(); retry && (!wake || *retry < *wake)) wake = retry;
      int timeout = -1;
      if (wake) {
        const std::int64_t left = *wake - dbus::steady_now_ms();
        timeout = left <= 0 ? 0 : static_cast<int>(left);
      }
      const int ready = poll(entries, 2, timeout);
      if (ready < 0 && errno != EINTR) return;
      if (ready < 0) continue;
      if ((entries[0].revents & POLLIN) != 0) return;
      if (entries[1].fd >= 0 && entries[1].revents != 0) session->take_input();
      if (session != nullptr) session->retry_due();
      if (x_display != nullptr && dbus::steady_now_ms() >= next_reset) {
        if (!reset_x_idle_time(x_display)) {
          trouble("Keep-awake: the X server has gone or stopped answering; its idle time is no longer reset");
          x_display = nullptr;
        }
        next_reset = dbus::steady_now_ms() + kXIdleResetMs;
      }
    }
  }

  UniqueFd stop_;
  std::thread thread_;
};

// ---- What one thread holds ---------------------------------------------------------------------

struct Locks {
  UniqueFd sleep_fd;
  UniqueFd idle_fd;
  // On the heap, since the watcher keeps pointing at them while the locks are moved.
  std::unique_ptr<SessionHolds> session;
  XConnection x_screen_saver;
  // Our own connection for resetting the idle time, where the screen saver is not suspended on one.
  XConnection x_idle;
  std::unique_ptr<Watcher> watcher;
};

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

void release(Locks& locks, bool call_release) {
  // The watcher first: until it has stopped, the session and the X connection are its own.
  locks.watcher.reset();
  close_x_connection(locks.x_idle);
  close_x_connection(locks.x_screen_saver);
  if (locks.session && call_release) locks.session->give_back(kSessionTimeoutMs);
  locks.session.reset();
  locks.idle_fd.reset();
  locks.sleep_fd.reset();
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
  locks.sleep_fd = std::move(*sleep_fd);
  attempt.held("logind sleep lock");

  bool session_keeps_system = false;
  bool display_held = false;
  if (std::optional<std::string> address = session_bus_address()) {
    auto connection = Connection::open(*address, "session", kSessionTimeoutMs);
    if (connection) {
      locks.session = std::make_unique<SessionHolds>(std::move(*connection));
    } else {
      attempt.missing("session bus", connection.error().text());
    }
  } else {
    attempt.missing("session bus", "none in this session");
  }
  if (locks.session) {
    std::vector<Ask> asks;
    {
      dbus::BodyWriter body;
      body.string(kWho);
      body.uint32(0);  // no toplevel window
      body.string(why);
      body.uint32(display ? kGnomeInhibitSuspend | kGnomeInhibitIdle : kGnomeInhibitSuspend);
      asks.push_back(make_ask(kGnomeSession,
                              display ? "GNOME session manager (suspend, idle)" : "GNOME session manager (suspend)",
                              "susu", std::move(body)));
    }
    {
      dbus::BodyWriter body;
      body.string(kWho);
      body.string(why);
      asks.push_back(make_ask(kPowerManagement, kPowerManagement.name, "ss", std::move(body)));
    }
    if (display) {
      dbus::BodyWriter body;
      body.string(kWho);
      body.string(why);
      asks.push_back(make_ask(kScreenSaver, kScreenSaver.name, "ss", std::move(body)));
    }
    std::vector<std::string> labels;
    std::vector<const SessionService*> services;
    for (const Ask& ask : asks) {
      labels.push_back(ask.label);
      services.push_back(ask.service);
    }
    const std::vector<FirstAnswer> answers = locks.session->ask_all(std::move(asks), kSessionTimeoutMs);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const FirstAnswer& answer = answers[i];
      if (answer.outcome == Mechanism::Outcome::Missing) {
        attempt.missing(labels[i], answer.asking_again
                                       ? fmt::format("not ready: {}; asking it again", answer.error.text())
                                       : std::string());
        continue;
      }
      if (answer.outcome == Mechanism::Outcome::Refused) {
        attempt.refused(labels[i], answer.error);
        continue;
      }
      attempt.held(labels[i]);
      if (services[i] != &kScreenSaver) session_keeps_system = true;
      if (display && services[i] != &kPowerManagement) display_held = true;
    }
  }

  const bool x11 = has_env("DISPLAY") && !in_wayland_session();
  if (display && x11) {
    auto suspension = open_x_bounded(true);
    if (suspension) {
      locks.x_screen_saver = *suspension;
      attempt.held("X screen saver suspend");
      display_held = true;
    } else {
      attempt.missing("X screen saver suspend", suspension.error());
    }
  }

  // Where no session service holds the system on X11, an idle watcher that reads the X idle time
  // may still suspend (LXQt's reads no inhibitor at all), so the idle time is reset while the request
  // holds, display or not: staying awake wins over blanking. The X library is loaded for it only
  // here, so a command-line request that a session service holds loads nothing of X.
  XssLibrary::Display* x_reset = nullptr;
  if (x11 && !session_keeps_system) {
    x_reset = locks.x_screen_saver.display;
    if (x_reset == nullptr) {
      auto connection = open_x_bounded(false);
      if (connection) {
        locks.x_idle = *connection;
        x_reset = connection->display;
      } else {
        attempt.missing("X idle time reset", connection.error());
        holding.idle_unheld = true;
        holding.idle_problem = connection.error();
      }
    }
    if (x_reset != nullptr) attempt.held("X idle time reset");
  }

  if (display || !session_keeps_system) {
    auto idle_fd = take_logind_lock(*system, "idle", why);
    if (idle_fd) {
      locks.idle_fd = std::move(*idle_fd);
      attempt.held("logind idle lock");
      // Only a Wayland session's idle managers read it as "keep the screen on".
      display_held = display_held || in_wayland_session();
    } else {
      attempt.refused("logind idle lock", idle_fd.error());
    }
  }
  holding.display_unheld = display && !display_held;

  if (locks.session || x_reset != nullptr) {
    try {
      locks.watcher = Watcher::start(locks.session.get(), x_reset);
    } catch (const std::system_error& error) {
      // The request holds what it took; only a later change of the session goes unseen.
      notice(fmt::format("Keep-awake: the session's services cannot be watched: {}", error.what()));
    }
  }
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
}  // namespace detail

void set_notice_handler(NoticeHandler handler) { detail::notice_handler.store(handler); }

ExecutionStateBackend& system_backend() {
  static detail::LinuxBackend backend;
  return backend;
}

}  // namespace power
