// The session's services that hand out inhibitions as cookies (the GNOME session manager,
// org.freedesktop.PowerManagement, org.freedesktop.ScreenSaver), asked on one request's own session
// connection, with the watch of who owns their names while the request holds. Private to the power
// module.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "power/dbus_connection.h"
#include "power/dbus_wire.h"
#include "power/power.h"

namespace power::detail {

using dbus::Connection;

// The session's services are optional and asked all at once: those that do not answer cost this
// once between them.
inline constexpr int kSessionTimeoutMs = 3000;

// The GNOME session manager's inhibition flags.
inline constexpr std::uint32_t kGnomeInhibitSuspend = 4;
inline constexpr std::uint32_t kGnomeInhibitIdle = 8;

// A session service that hands out inhibitions as cookies and takes them back by cookie.
struct SessionService {
  const char* name;  // for the log
  const char* destination;
  const char* path;
  const char* interface;
  const char* release;  // the member that gives a cookie back
};

inline constexpr SessionService kGnomeSession{"GNOME session manager", "org.gnome.SessionManager",
                                              "/org/gnome/SessionManager", "org.gnome.SessionManager", "Uninhibit"};
inline constexpr SessionService kPowerManagement{"PowerManagement", "org.freedesktop.PowerManagement",
                                                 "/org/freedesktop/PowerManagement/Inhibit",
                                                 "org.freedesktop.PowerManagement.Inhibit", "UnInhibit"};
inline constexpr SessionService kScreenSaver{"ScreenSaver", "org.freedesktop.ScreenSaver",
                                             "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
                                             "UnInhibit"};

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

Ask make_ask(const SessionService& service, std::string label, std::string signature, dbus::BodyWriter body);

// The session bus's address: DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus when that is a
// socket. There is no autolaunching (which would spawn dbus-launch and may start a whole new bus):
// a session without a bus simply has no services to tell.
std::optional<std::string> session_bus_address();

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
  std::vector<FirstAnswer> ask_all(std::vector<Ask> asks, int timeout_ms);

  bool usable() const { return connection_.has_value(); }
  int socket() const { return connection_ ? connection_->socket() : -1; }

  // Handles every whole message that has come, without waiting.
  void take_input();

  // When the next owner that was not ready is to be asked again (of steady_now_ms()); nothing when
  // none is.
  std::optional<std::int64_t> next_retry() const;

  // Asks again every owner whose turn has come.
  void retry_due();

  // Gives every cookie back to the owner that granted it: all the calls at once, then their replies
  // with one deadline. A failure is not reported (nobody hears of a failed restore); closing the
  // connection afterwards makes every service drop what it gave anyway.
  void give_back(int timeout_ms);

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
  bool waiting_for_first() const;
  Result<std::uint32_t, SystemError> send(const dbus::MethodCall& call);
  void send_inhibit(std::size_t index, const std::string& destination, bool first);

  // The connection has gone, and every inhibition taken on it with it.
  void lost(SystemError error);
  void handle(const dbus::Reply& reply);
  std::vector<Retry>::iterator find_retry(std::size_t ask, const std::string& target);
  void answered(const dbus::Message& message, const Pending& pending);

  // So that we hear when a granting owner leaves the bus, and forget its cookies. The bus is asked
  // whether the owner is still there after the rule is in place: one that left in between would
  // never be heard of, and its rule would stay for the life of the connection.
  void watch_owner(const std::string& owner);
  void owner_checked(const dbus::Message& message, const std::string& owner);

  // A unique name is never given out again: what it granted ended with its connection.
  void owner_left(const std::string& owner);
  void owner_changed(const dbus::Message& message);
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

}  // namespace power::detail
