// The session's services and the watch of their owners.

#include "power/session_services.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "power/notice.h"

namespace power::detail {
namespace {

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

}  // namespace

std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return std::string(address);
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  std::string path = std::string(runtime) + "/bus";
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
  return "unix:path=" + dbus::escape_address_value(path);
}

Ask make_ask(const SessionService& service, std::string label, std::string signature, dbus::BodyWriter body) {
  return Ask{&service, std::move(label), std::move(signature), std::move(body.bytes())};
}

std::vector<FirstAnswer> SessionHolds::ask_all(std::vector<Ask> asks, int timeout_ms) {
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

void SessionHolds::take_input() {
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

std::optional<std::int64_t> SessionHolds::next_retry() const {
  std::optional<std::int64_t> next;
  for (const Retry& retry : retries_)
    if (!retry.in_flight && (!next || retry.due < *next)) next = retry.due;
  return next;
}

void SessionHolds::retry_due() {
  const std::int64_t now = dbus::steady_now_ms();
  for (Retry& retry : retries_) {
    if (!connection_) return;
    if (retry.in_flight || retry.due > now) continue;
    retry.in_flight = true;
    send_inhibit(retry.ask, retry.target, false);
  }
}

void SessionHolds::give_back(int timeout_ms) {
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

bool SessionHolds::waiting_for_first() const {
  for (const auto& [serial, pending] : pending_)
    if (pending.first) return true;
  return false;
}

Result<std::uint32_t, SystemError> SessionHolds::send(const dbus::MethodCall& call) {
  auto serial = connection_->send(call);
  if (!serial) lost(serial.error());
  return serial;
}

void SessionHolds::send_inhibit(std::size_t index, const std::string& destination, bool first) {
  const Ask& ask = asks_[index];
  auto serial = send(service_call(*ask.service, destination, "Inhibit", ask.signature, ask.body));
  if (serial) pending_[*serial] = Pending{index, destination, first};
}

void SessionHolds::lost(SystemError error) {
  lost_ = std::move(error);
  connection_.reset();
  cookies_.clear();
  pending_.clear();
  retries_.clear();
  owner_checks_.clear();
}

void SessionHolds::handle(const dbus::Reply& reply) {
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

std::vector<SessionHolds::Retry>::iterator SessionHolds::find_retry(std::size_t ask, const std::string& target) {
  return std::find_if(retries_.begin(), retries_.end(),
                      [&](const Retry& retry) { return retry.ask == ask && retry.target == target; });
}

void SessionHolds::answered(const dbus::Message& message, const Pending& pending) {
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

void SessionHolds::watch_owner(const std::string& owner) {
  if (owner.empty() || owner[0] != ':' || !watched_owners_.insert(owner).second) return;
  if (!send(watch_name_call(owner))) return;
  auto serial = send(name_has_owner_call(owner));
  if (serial) owner_checks_[*serial] = owner;
}

void SessionHolds::owner_checked(const dbus::Message& message, const std::string& owner) {
  if (auto checked = dbus::check_reply(message, "b"); !checked) return;
  dbus::BodyReader body(message);
  auto has_owner = body.uint32();
  if (has_owner && *has_owner == 0) owner_left(owner);
}

void SessionHolds::owner_left(const std::string& owner) {
  std::erase_if(cookies_, [&](const Cookie& cookie) { return cookie.owner == owner; });
  std::erase_if(pending_, [&](const auto& entry) { return entry.second.target == owner; });
  std::erase_if(retries_, [&](const Retry& retry) { return retry.target == owner; });
  if (watched_owners_.erase(owner) != 0) (void)send(unwatch_name_call(owner));
}

void SessionHolds::owner_changed(const dbus::Message& message) {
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

}  // namespace power::detail
