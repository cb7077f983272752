/*
 * Implements the text forms of errors and holdings, and the life of a PowerRequest. create fills
 * in defaults from the options, asks the backend to set the request's flags on the calling thread,
 * and keeps the previous state and holding it returns. Destruction and move-assignment both go
 * through restore, which sets that previous state back. The owns_ flag passes with every move, so
 * only the last owner restores.
 */
#include "power/power.h"

#include <utility>

#include <fmt/format.h>

namespace power {

std::string SystemError::text() const {
  if (message.empty() && name.empty()) return "The system refused the request without saying why";
  // A name without a message gives "(name)"; both present give "message (name)".
  if (name.empty()) return message;
  if (message.empty()) return "(" + name + ")";
  return message + " (" + name + ")";
}

std::string Holding::text() const {
  if (mechanisms.empty()) return "nothing to hold";
  std::string held, missing, refused;
  for (const Mechanism& mechanism : mechanisms) {
    // Any outcome other than Held or Missing counts as refused. For example, Held "logind sleep
    // lock" plus Missing "session bus" with detail "none in this session" gives "held by logind
    // sleep lock; missing: session bus (none in this session)".
    std::string& list = mechanism.outcome == Mechanism::Outcome::Held      ? held
                        : mechanism.outcome == Mechanism::Outcome::Missing ? missing
                                                                           : refused;
    if (!list.empty()) list += ", ";
    list += mechanism.name;
    if (!mechanism.detail.empty()) list += " (" + mechanism.detail + ")";
  }
  // Mechanisms that are all missing or refused still produce "held by nothing" before their lists.
  std::string text = "held by " + (held.empty() ? std::string("nothing") : held);
  if (!missing.empty()) text += "; missing: " + missing;
  if (!refused.empty()) text += "; refused: " + refused;
  return text;
}

PowerError PowerError::system(SystemError error) { return PowerError(std::move(error)); }

std::string PowerError::text() const { return "system: " + system_.text(); }

PowerRequest::PowerRequest(ExecutionStateBackend& backend, PowerRequestOptions&& options)
    : backend_(&backend),
      reason_(options.reason ? std::move(*options.reason) : std::string(kDefaultReason)),
      app_name_(options.app_name ? std::move(*options.app_name) : std::string(kDefaultAppName)),
      app_reverse_domain_(options.app_reverse_domain ? std::move(*options.app_reverse_domain)
                                                     : std::string(kDefaultAppReverseDomain)),
      display_(options.display.value_or(false)),
      idle_(options.idle.value_or(false)),
      sleep_(options.sleep.value_or(false)) {}

std::uint32_t PowerRequest::flags() const {
  // For example, display and idle give 0x80000000 | 0x2 | 0x1 = 0x80000003. Always including
  // ES_CONTINUOUS makes the state last rather than nudge the timers once.
  std::uint32_t flags = ES_CONTINUOUS;
  if (display_) flags |= ES_DISPLAY_REQUIRED;
  if (idle_) flags |= ES_SYSTEM_REQUIRED;
  if (sleep_) flags |= ES_AWAYMODE_REQUIRED;
  return flags;
}

Result<PowerRequest, PowerError> PowerRequest::create(PowerRequestOptions options, ExecutionStateBackend& backend) {
  PowerRequest request(backend, std::move(options));
  StateChange change = backend.set_thread_execution_state(request.flags(), request.reason_);
  request.previous_ = change.previous;
  request.holding_ = std::move(change.holding);
  // Every thread starts at ES_CONTINUOUS, so a nonzero previous state marks success.
  if (change.previous != 0) return request;
  // A result of 0 is a failure whatever the error says. The half-made request is released like any
  // other, which sets its previous state, 0: a state without ES_CONTINUOUS holds nothing.
  return fail_with(PowerError::system(std::move(change.error)));
}

PowerRequest::PowerRequest(PowerRequest&& other) noexcept
    : backend_(other.backend_),
      reason_(std::move(other.reason_)),
      app_name_(std::move(other.app_name_)),
      app_reverse_domain_(std::move(other.app_reverse_domain_)),
      display_(other.display_),
      idle_(other.idle_),
      sleep_(other.sleep_),
      previous_(other.previous_),
      holding_(std::move(other.holding_)),
      owns_(std::exchange(other.owns_, false)) {}

PowerRequest& PowerRequest::operator=(PowerRequest&& other) noexcept {
  if (this != &other) {
    // This object's own request is given back before it takes over other's.
    restore();
    backend_ = other.backend_;
    reason_ = std::move(other.reason_);
    app_name_ = std::move(other.app_name_);
    app_reverse_domain_ = std::move(other.app_reverse_domain_);
    display_ = other.display_;
    idle_ = other.idle_;
    sleep_ = other.sleep_;
    previous_ = other.previous_;
    holding_ = std::move(other.holding_);
    owns_ = std::exchange(other.owns_, false);
  }
  return *this;
}

PowerRequest::~PowerRequest() { restore(); }

void PowerRequest::restore() noexcept {
  // Clearing owns_ here makes each owner restore at most once, even if restore is reached again.
  if (!std::exchange(owns_, false)) return;
  // Nobody hears of a failed restore: the request is going away either way, and a destructor must
  // not throw. The backend's own per-thread clean-up still releases what the thread holds when it
  // ends.
  try {
    (void)backend_->set_thread_execution_state(previous_, reason_);
  } catch (...) {
  }
}

}  // namespace power
