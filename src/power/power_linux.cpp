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

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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
// The session's services are optional and asked all at once: those that do not answer cost this
// once between them.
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

// A service's own answer that its object is not there (yet): a power daemon takes its name before
// it exports its object (Plasma's powerdevil does, when it restarts and at login), and answers
// UnknownObject, UnknownMethod or UnknownInterface in between. ServiceUnknown counts only when the
// owner itself says it; from the bus it means that nobody owns the name, and the watch of the name
// hears when someone does.
bool is_not_ready(const SystemError& error, bool from_owner) {
  return error.name == "org.freedesktop.DBus.Error.UnknownObject" ||
         error.name == "org.freedesktop.DBus.Error.UnknownInterface" ||
         error.name == "org.freedesktop.DBus.Error.UnknownMethod" ||
         (from_owner && error.name == "org.freedesktop.DBus.Error.ServiceUnknown");
}

// An owner that is not ready is asked again this often, for this long after its first such answer.
constexpr int kNotReadyRetryMs = 250;
constexpr int kNotReadyForMs = 10000;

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

constexpr const char* kBusName = "org.freedesktop.DBus";

dbus::MethodCall service_call(const SessionService& service, std::string destination, std::string member,
                              std::string signature, std::vector<std::uint8_t> body) {
  // Built in one go rather than field by field: g++ 12 at -O3 warns falsely about assigning short
  // literals to the fields of a default-made call.
  return dbus::MethodCall{.destination = std::move(destination),
                          .path = service.path,
                          .interface = service.interface,
                          .member = std::move(member),
                          .signature = std::move(signature),
                          .body = std::move(body),
                          // No auto-start: asking must not launch a service that the session
                          // does not run.
                          .flags = dbus::kFlagNoAutoStart,
                          .unix_fds = 0};
}

dbus::MethodCall bus_call(std::string member, std::string signature, dbus::BodyWriter body, std::uint8_t flags) {
  return dbus::MethodCall{.destination = kBusName,
                          .path = "/org/freedesktop/DBus",
                          .interface = kBusName,
                          .member = std::move(member),
                          .signature = std::move(signature),
                          .body = std::move(body.bytes()),
                          .flags = flags,
                          .unix_fds = 0};
}

std::string name_rule(const std::string& name) {
  return fmt::format("type='signal',sender='{0}',path='/org/freedesktop/DBus',interface='{0}',"
                     "member='NameOwnerChanged',arg0='{1}'",
                     kBusName, name);
}

// Tells the bus to send us the changes of owner of `name`. No reply is asked for: the bus handles a
// connection's messages in order, so the rule is in force before anything sent after it.
dbus::MethodCall watch_name_call(const std::string& name) {
  dbus::BodyWriter body;
  body.string(name_rule(name));
  return bus_call("AddMatch", "s", std::move(body), dbus::kFlagNoReplyExpected);
}

// Takes back the rule of watch_name_call(name).
dbus::MethodCall unwatch_name_call(const std::string& name) {
  dbus::BodyWriter body;
  body.string(name_rule(name));
  return bus_call("RemoveMatch", "s", std::move(body), dbus::kFlagNoReplyExpected);
}

// Whether `name` has an owner now, answered after every message sent before it.
dbus::MethodCall name_has_owner_call(const std::string& name) {
  dbus::BodyWriter body;
  body.string(name);
  return bus_call("NameHasOwner", "s", std::move(body), 0);
}

std::atomic<NoticeHandler> notice_handler{nullptr};

void notice(const std::string& text) {
  if (NoticeHandler handler = notice_handler.load()) handler(NoticeKind::News, text);
}

void trouble(const std::string& text) {
  if (NoticeHandler handler = notice_handler.load()) handler(NoticeKind::Trouble, text);
}

// What a request asks one service for, kept so that every new owner of the name is asked the same.
struct Ask {
  const SessionService* service;
  std::string label;  // for the holding and the log
  std::string signature;
  std::vector<std::uint8_t> body;
};

// How the first ask of a service came out.
struct FirstAnswer {
  Mechanism::Outcome outcome = Mechanism::Outcome::Refused;
  SystemError error;
  // Missing for now: its owner has not exported its object yet and is being asked again.
  bool asking_again = false;
};

// The session connection of one request, the inhibitions taken on it and the owners that granted
// them. The connection stays open while they last: every one of these services also drops an
// inhibition when its owner's connection goes.
//
// An inhibition lives only as long as the service's process, so while the request holds, the owners
// of the services' names are watched: a service that restarts, or that appears after the request was
// taken, is asked again with the same arguments. A cookie goes back only to the unique name that
// granted it: a new owner counts its own cookies, and one of ours may be another application's
// there. A cookie whose owner has left the bus ended with it and is dropped without a call.
//
// An owner that answers that its object is not there yet is asked again every kNotReadyRetryMs for
// kNotReadyForMs; one that still has not granted by then is named in a notice with its last error.
// The bus's match rules stay bounded however often a service restarts: one per service name, and one
// per granting owner for as long as that owner is on the bus.
//
// Used by one thread at a time: the request's thread while it asks and gives back, the watching
// thread in between.
class SessionHolds {
 public:
  explicit SessionHolds(Connection connection) : connection_(std::move(connection)) {}

  // Asks for every one of `asks` at once and waits for all the answers with one deadline, so that
  // services that do not answer cost one time-out together. A late answer is still taken in by
  // take_input(), and its cookie given back at the end like any other.
  std::vector<FirstAnswer> ask_all(std::vector<Ask> asks, int timeout_ms) {
    asks_ = std::move(asks);
    first_.assign(asks_.size(), std::nullopt);
    // The rules before the calls, so that no change of owner after a call goes unseen.
    for (const Ask& ask : asks_)
      if (!send(watch_name_call(ask.service->destination))) break;
    for (std::size_t i = 0; i < asks_.size() && connection_; ++i) send_inhibit(i, asks_[i].service->destination, true);

    const std::int64_t deadline = dbus::steady_now_ms() + timeout_ms;
    while (connection_ && waiting_for_first()) {
      auto message = connection_->read(deadline);
      if (!message) {
        lost(message.error());
        break;
      }
      if (!*message) break;
      handle(**message);
    }
    std::vector<FirstAnswer> answers;
    for (std::size_t i = 0; i < asks_.size(); ++i) {
      if (first_[i]) {
        answers.push_back(std::move(*first_[i]));
      } else {
        answers.push_back({Mechanism::Outcome::Refused,
                           connection_ ? SystemError{"Timed out waiting for the reply to Inhibit", dbus::kErrorNoReply}
                                       : lost_});
      }
    }
    asking_first_ = false;
    return answers;
  }

  bool usable() const { return connection_.has_value(); }
  int socket() const { return connection_ ? connection_->socket() : -1; }

  // Handles every whole message that has come, without waiting.
  void take_input() {
    while (connection_) {
      auto message = connection_->read(dbus::steady_now_ms());
      if (!message) {
        lost(message.error());
        trouble("The session bus closed the connection; the session's services let go of the keep-awake with it");
        return;
      }
      if (!*message) return;
      handle(**message);
    }
  }

  // When the next owner that was not ready is to be asked again (of steady_now_ms()); nothing when
  // none is.
  std::optional<std::int64_t> next_retry() const {
    std::optional<std::int64_t> next;
    for (const Retry& retry : retries_)
      if (!retry.in_flight && (!next || retry.due < *next)) next = retry.due;
    return next;
  }

  // Asks again every owner whose turn has come.
  void retry_due() {
    const std::int64_t now = dbus::steady_now_ms();
    for (Retry& retry : retries_) {
      if (!connection_) return;
      if (retry.in_flight || retry.due > now) continue;
      retry.in_flight = true;
      send_inhibit(retry.ask, retry.target, false);
    }
  }

  // Gives every cookie back to the owner that granted it: all the calls at once, then their replies
  // with one deadline. A failure is not reported (nobody hears of a failed restore); closing the
  // connection afterwards makes every service drop what it gave anyway.
  void give_back(int timeout_ms) {
    retries_.clear();
    std::set<std::uint32_t> serials;
    for (const Cookie& cookie : cookies_) {
      dbus::BodyWriter body;
      body.uint32(cookie.value);
      auto serial = send(service_call(*cookie.service, cookie.owner, cookie.service->release, "u",
                                      std::move(body.bytes())));
      if (!serial) break;
      serials.insert(*serial);
    }
    cookies_.clear();
    const std::int64_t deadline = dbus::steady_now_ms() + timeout_ms;
    while (connection_ && !serials.empty()) {
      auto message = connection_->read(deadline);
      if (!message || !*message) break;
      if ((*message)->message.reply_serial) serials.erase(*(*message)->message.reply_serial);
    }
  }

 private:
  struct Cookie {
    const SessionService* service;
    std::string owner;  // the unique name that granted it
    std::uint32_t value;
  };
  // A call of Inhibit that has not been answered yet.
  struct Pending {
    std::size_t ask;
    std::string target;  // where it went: the service's name, or a new owner's unique name
    bool first;          // the request's own first ask, whose outcome the holding reports
  };
  // An owner that answered that its object is not there yet, to be asked again.
  struct Retry {
    std::size_t ask;
    std::string target;  // the owner's unique name
    std::int64_t due;
    std::int64_t give_up_at;
    bool in_flight = false;  // asked again, the answer not in yet
  };

  bool waiting_for_first() const {
    for (const auto& [serial, pending] : pending_)
      if (pending.first) return true;
    return false;
  }

  Result<std::uint32_t, SystemError> send(const dbus::MethodCall& call) {
    auto serial = connection_->send(call);
    if (!serial) lost(serial.error());
    return serial;
  }

  void send_inhibit(std::size_t index, const std::string& destination, bool first) {
    const Ask& ask = asks_[index];
    auto serial = send(service_call(*ask.service, destination, "Inhibit", ask.signature, ask.body));
    if (serial) pending_[*serial] = Pending{index, destination, first};
  }

  // The connection has gone, and every inhibition taken on it with it.
  void lost(SystemError error) {
    lost_ = std::move(error);
    connection_.reset();
    cookies_.clear();
    pending_.clear();
    retries_.clear();
    owner_checks_.clear();
  }

  void handle(const dbus::Reply& reply) {
    const dbus::Message& message = reply.message;
    if (message.type == dbus::MessageType::Signal) {
      if (message.sender == kBusName && message.interface == kBusName && message.member == "NameOwnerChanged")
        owner_changed(message);
      return;
    }
    if (message.type != dbus::MessageType::MethodReturn && message.type != dbus::MessageType::Error) return;
    if (!message.reply_serial) return;
    if (auto check = owner_checks_.find(*message.reply_serial); check != owner_checks_.end()) {
      const std::string owner = std::move(check->second);
      owner_checks_.erase(check);
      owner_checked(message, owner);
      return;
    }
    auto found = pending_.find(*message.reply_serial);
    if (found == pending_.end()) return;
    const Pending pending = std::move(found->second);
    pending_.erase(found);
    answered(message, pending);
  }

  std::vector<Retry>::iterator find_retry(std::size_t ask, const std::string& target) {
    return std::find_if(retries_.begin(), retries_.end(),
                        [&](const Retry& retry) { return retry.ask == ask && retry.target == target; });
  }

  void answered(const dbus::Message& message, const Pending& pending) {
    const Ask& ask = asks_[pending.ask];
    auto cookie = dbus::reply_uint32(message);
    const bool now = pending.first && asking_first_;
    // The reply comes from the unique name that holds the name, whichever name it was sent to; an
    // error from the bus itself says nothing of an owner.
    const bool from_owner = !message.sender.empty() && message.sender[0] == ':';
    const std::string owner = from_owner ? message.sender : pending.target;
    auto retry = find_retry(pending.ask, owner);
    if (cookie) {
      if (retry != retries_.end()) retries_.erase(retry);
      cookies_.push_back({ask.service, owner, *cookie});
      watch_owner(owner);
      if (now)
        first_[pending.ask] = FirstAnswer{Mechanism::Outcome::Held, {}};
      else
        notice(fmt::format("Keep-awake: {} ({}) holds it", ask.label, owner));
      return;
    }
    const SystemError& error = cookie.error();
    if (is_not_ready(error, from_owner) && !owner.empty() && owner[0] == ':') {
      const std::int64_t at = dbus::steady_now_ms();
      if (retry == retries_.end()) {
        retries_.push_back(Retry{pending.ask, owner, at + kNotReadyRetryMs, at + kNotReadyForMs});
        if (now) first_[pending.ask] = FirstAnswer{Mechanism::Outcome::Missing, error, true};
        return;
      }
      if (at < retry->give_up_at) {
        retry->due = at + kNotReadyRetryMs;
        retry->in_flight = false;
        return;
      }
      retries_.erase(retry);
      trouble(fmt::format("Keep-awake: {} ({}) is not held: it still answered {} after {} s", ask.label, owner,
                          error.text(), kNotReadyForMs / 1000));
      return;
    }
    if (retry != retries_.end()) retries_.erase(retry);
    // Absent here means that the owner has left (or nobody owns the name): the watch of the name
    // tells of the next one.
    const bool absent = is_absent(error);
    if (now)
      first_[pending.ask] = FirstAnswer{absent ? Mechanism::Outcome::Missing : Mechanism::Outcome::Refused,
                                        absent ? SystemError{} : error};
    else if (!absent)
      trouble(fmt::format("Keep-awake: {} ({}) refused: {}", ask.label, owner, error.text()));
  }

  // So that we hear when a granting owner leaves the bus, and forget its cookies. The bus is asked
  // whether the owner is still there after the rule is in place: one that left in between would
  // never be heard of, and its rule would stay for the life of the connection.
  void watch_owner(const std::string& owner) {
    if (owner.empty() || owner[0] != ':' || !watched_owners_.insert(owner).second) return;
    if (!send(watch_name_call(owner))) return;
    auto serial = send(name_has_owner_call(owner));
    if (serial) owner_checks_[*serial] = owner;
  }

  void owner_checked(const dbus::Message& message, const std::string& owner) {
    if (auto checked = dbus::check_reply(message, "b"); !checked) return;
    dbus::BodyReader body(message);
    auto has_owner = body.uint32();
    if (has_owner && *has_owner == 0) owner_left(owner);
  }

  // A unique name is never given out again: what it granted ended with its connection.
  void owner_left(const std::string& owner) {
    std::erase_if(cookies_, [&](const Cookie& cookie) { return cookie.owner == owner; });
    std::erase_if(pending_, [&](const auto& entry) { return entry.second.target == owner; });
    std::erase_if(retries_, [&](const Retry& retry) { return retry.target == owner; });
    if (watched_owners_.erase(owner) != 0) (void)send(unwatch_name_call(owner));
  }

  void owner_changed(const dbus::Message& message) {
    dbus::BodyReader body(message);
    auto name = body.string();
    auto old_owner = name ? body.string() : name;
    auto new_owner = old_owner ? body.string() : old_owner;
    if (!new_owner || message.signature != "sss") return;

    if (!name->empty() && (*name)[0] == ':') {
      if (new_owner->empty()) owner_left(*name);
      return;
    }
    for (std::size_t i = 0; i < asks_.size(); ++i) {
      if (*name != asks_[i].service->destination) continue;
      if (new_owner->empty()) {
        notice(fmt::format("Keep-awake: {} left the session bus; the keep-awake holds with the rest", asks_[i].label));
      } else {
        notice(fmt::format("Keep-awake: {} has a new owner ({}); asking it too", asks_[i].label, *new_owner));
        // To the unique name, so that the cookie is surely that owner's.
        send_inhibit(i, *new_owner, false);
      }
    }
  }

  std::optional<Connection> connection_;
  SystemError lost_;
  std::vector<Ask> asks_;
  std::vector<std::optional<FirstAnswer>> first_;
  bool asking_first_ = true;
  std::vector<Cookie> cookies_;
  std::map<std::uint32_t, Pending> pending_;
  std::vector<Retry> retries_;
  std::set<std::string> watched_owners_;
  // NameHasOwner calls in flight, by serial: the owner each asks about.
  std::map<std::uint32_t, std::string> owner_checks_;
};

// ---- The X screen saver ------------------------------------------------------------------------

// libXss and the few Xlib calls it needs, loaded on first use and kept for the process: unloading
// Xlib is not safe, and the command line must not carry it unless a request needs it.
struct XssLibrary {
  struct Display;
  using IoErrorExit = void (*)(Display*, void*);
  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  int (*connection_number)(Display*) = nullptr;
  int (*sync)(Display*, int) = nullptr;
  int (*flush)(Display*) = nullptr;
  int (*reset_screen_saver)(Display*) = nullptr;
  int (*query_extension)(Display*, int*, int*) = nullptr;
  int (*query_version)(Display*, int*, int*) = nullptr;
  void (*suspend)(Display*, int) = nullptr;
  // Xlib 1.7 and later: what a lost connection does instead of ending the process. Null before.
  void (*set_io_error_exit_handler)(Display*, IoErrorExit, void*) = nullptr;
  std::string problem;  // why it could not be loaded; empty when it was
};

template <typename F>
bool find_symbol(void* handle, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  return function != nullptr;
}

const XssLibrary& xss_library() {
  // Never destroyed: a thread given up on (below) may still be in an X call when the process ends.
  static XssLibrary& library = *new XssLibrary;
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
        !find_symbol(handle, "XSync", library.sync) || !find_symbol(handle, "XFlush", library.flush) ||
        !find_symbol(handle, "XResetScreenSaver", library.reset_screen_saver) ||
        !find_symbol(handle, "XScreenSaverQueryExtension", library.query_extension) ||
        !find_symbol(handle, "XScreenSaverQueryVersion", library.query_version) ||
        !find_symbol(handle, "XScreenSaverSuspend", library.suspend))
      library.problem = "libXss.so.1 lacks the screen saver's suspend";
    (void)find_symbol(handle, "XSetIOErrorExitHandler", library.set_io_error_exit_handler);
  });
  return library;
}

// A connection of our own to the X server. While the screen saver is suspended on it the server
// lifts the suspension by itself when the connection goes, so closing it is the release.
struct XConnection {
  XssLibrary::Display* display = nullptr;
};

Result<XConnection, std::string> open_x_connection() {
  const XssLibrary& library = xss_library();
  if (!library.problem.empty()) return fail(library.problem);
  XssLibrary::Display* display = library.open_display(nullptr);
  if (display == nullptr) return fail("the X display could not be opened");
  // A server that goes away under one of our connections ends that connection, not the process
  // (where Xlib lets us say so): the request then simply holds without it.
  if (library.set_io_error_exit_handler != nullptr)
    library.set_io_error_exit_handler(display, [](XssLibrary::Display*, void*) {}, nullptr);
  // A wrapped command that inherited the connection would keep the screen on after we let go.
  const int fd = library.connection_number(display);
  const int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) < 0) {
    library.close_display(display);
    return fail("the X connection could not be made close-on-exec");
  }
  return XConnection{display};
}

Result<XConnection, std::string> suspend_x_screen_saver() {
  auto connection = open_x_connection();
  if (!connection) return connection;
  const XssLibrary& library = xss_library();
  XssLibrary::Display* display = connection->display;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // The suspend came with version 1.1 of the extension.
  if (!library.query_extension(display, &event_base, &error_base) ||
      !library.query_version(display, &major, &minor) || major < 1 || (major == 1 && minor < 1)) {
    library.close_display(display);
    return fail("the X server has no screen saver suspend");
  }
  library.suspend(display, 1);
  // A round trip, so that the suspension is in force when the request reports that it holds.
  library.sync(display, 0);
  return connection;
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

// Whether a request of a few bytes goes into the connection's socket without waiting: Xlib writes on
// a non-blocking socket and waits, without end, for room when the server reads nothing. A server
// that has stopped answering leaves the socket full sooner or later.
bool x_connection_writable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0;
}

// Counts as input to whatever reads the server's idle time: its own saver and DPMS, and the idle
// watchers of desktops that take the X idle time (LXQt's power manager suspends on it, reading no
// inhibitor). The request needs no reply, so it never waits for the server. False when the server
// has gone or takes nothing more.
bool reset_x_idle_time(XssLibrary::Display* display) {
  const XssLibrary& library = xss_library();
  const int fd = library.connection_number(display);
  if (!x_connection_alive(fd) || !x_connection_writable(fd)) return false;
  library.reset_screen_saver(display);
  library.flush(display);
  return true;
}

// X calls that wait for the server (connecting, the screen saver's queries and its round trip,
// closing) run on a thread of their own, waited for kXTimeoutMs: a server that has stopped answering
// (a frozen or suspended display server) is given up on, and the request goes on as if there were
// no display. The thread given up on keeps what it was doing and finishes it if the server ever
// answers again, closing the connection it opened. While one such thread is still out, no new
// connection is tried: a server that stopped answering costs one time-out and one thread, not one
// per request.
constexpr int kXTimeoutMs = 3000;
std::atomic<int> x_calls_out{0};

std::string x_silent_text() {
  return fmt::format("the X server did not answer within {} s", kXTimeoutMs / 1000);
}

// Runs `work` on its own thread and waits for it up to kXTimeoutMs: its result, or the failure
// x_silent_text(). A result that comes after the caller gave up is handed to `too_late` on that
// thread. A `gated` call is not even tried while an earlier call is still out (closing always is:
// a connection that stays open would keep its suspension once the server answers again).
template <typename T, typename Work, typename TooLate>
Result<T, std::string> bounded_x_call(bool gated, Work work, TooLate too_late) {
  if (gated && x_calls_out.load() > 0) return fail(x_silent_text());
  struct Call {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool given_up = false;
    std::optional<Result<T, std::string>> result;
  };
  auto call = std::make_shared<Call>();
  x_calls_out.fetch_add(1);
  try {
    std::thread([call, work = std::move(work), too_late = std::move(too_late)]() mutable {
      Result<T, std::string> result = work();
      std::unique_lock lock(call->mutex);
      if (call->given_up) {
        lock.unlock();
        too_late(result);
      } else {
        call->result.emplace(std::move(result));
        call->done = true;
        call->done_changed.notify_all();
      }
      x_calls_out.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& error) {
    x_calls_out.fetch_sub(1);
    return fail(fmt::format("no thread for the X connection: {}", error.what()));
  }
  std::unique_lock lock(call->mutex);
  if (!call->done_changed.wait_for(lock, std::chrono::milliseconds(kXTimeoutMs), [&] { return call->done; })) {
    call->given_up = true;
    return fail(x_silent_text());
  }
  return std::move(*call->result);
}

// Closes a connection, on the calling thread: whatever waiting XCloseDisplay's round trip does.
void close_x_display(XssLibrary::Display* display) {
  const XssLibrary& library = xss_library();
  const int fd = library.connection_number(display);
  if (x_connection_alive(fd))
    library.close_display(display);
  else
    // The server has gone, and its suspension with it; only our end of the socket is left.
    close(fd);
}

// open_x_connection() (`suspend` false) or suspend_x_screen_saver() (true), given up on after
// kXTimeoutMs.
Result<XConnection, std::string> open_x_bounded(bool suspend) {
  return bounded_x_call<XConnection>(
      true, [suspend] { return suspend ? suspend_x_screen_saver() : open_x_connection(); },
      [](const Result<XConnection, std::string>& late) {
        if (late) close_x_display(late->display);
      });
}

void close_x_connection(XConnection& connection) {
  if (connection.display == nullptr) return;
  XssLibrary::Display* display = std::exchange(connection.display, nullptr);
  // A server that is gone or takes nothing more would keep XCloseDisplay's round trip waiting.
  const int fd = xss_library().connection_number(display);
  if (!x_connection_alive(fd) || !x_connection_writable(fd)) {
    close(fd);
    return;
  }
  (void)bounded_x_call<bool>(
      false, [display] {
        close_x_display(display);
        return Result<bool, std::string>(true);
      },
      [](const Result<bool, std::string>&) {});
}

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

Result<Connection, SystemError> open_system_bus() { return Connection::open(system_bus_address(), "system", kTimeoutMs); }

Result<UniqueFd, SystemError> take_logind_lock(Connection& connection, const char* what, const std::string& why) {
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
  UniqueFd fd = std::move(reply->fds[*index]);
  // Received descriptors are close-on-exec already; make sure of it, since a wrapped command that
  // inherited the lock would keep the computer awake after we let go.
  int fd_flags = fcntl(fd.get(), F_GETFD);
  if (fd_flags < 0 || fcntl(fd.get(), F_SETFD, fd_flags | FD_CLOEXEC) < 0)
    return fail_with(SystemError{"Could not make the inhibitor lock close-on-exec", dbus::kErrorFailed});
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

Ask make_ask(const SessionService& service, std::string label, std::string signature, dbus::BodyWriter body) {
  return Ask{&service, std::move(label), std::move(signature), std::move(body.bytes())};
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

void set_notice_handler(NoticeHandler handler) { notice_handler.store(handler); }

ExecutionStateBackend& system_backend() {
  static LinuxBackend backend;
  return backend;
}

}  // namespace power
