// The power request: keeps the computer (and, by choice, the display) awake for as long as the
// request lives on the thread that made it.
//
// Two layers:
// - `ExecutionStateBackend` is the per-thread execution state of the system: setting flags on the
//   calling thread returns the flags that were in force before (or 0 on failure). Each thread starts
//   with `ES_CONTINUOUS` alone, meaning "nothing requested". `system_backend()` is the real one;
//   tests and the controller's own tests pass a recording stand-in instead.
// - `PowerRequest` is one request: made from `PowerRequestOptions` on the thread that will hold it,
//   it keeps the state that was in force before and puts it back when it is destroyed.
//
// This header is free of operating-system headers; the Linux side lives in power_linux.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace power {

// Execution-state flags. A state with ES_CONTINUOUS replaces the thread's continuous state; without
// it the call only nudges the idle timers once and changes nothing that lasts.
inline constexpr std::uint32_t ES_CONTINUOUS = 0x80000000u;
inline constexpr std::uint32_t ES_SYSTEM_REQUIRED = 0x00000001u;
inline constexpr std::uint32_t ES_DISPLAY_REQUIRED = 0x00000002u;
inline constexpr std::uint32_t ES_AWAYMODE_REQUIRED = 0x00000040u;

// Why the system refused a request: the message and, when there is one, the machine-readable name
// (on Linux the D-Bus error name, e.g. "org.freedesktop.DBus.Error.ServiceUnknown").
struct SystemError {
  std::string message;
  std::string name;

  // "message (name)"; the message alone without a name; a fixed text when both are empty.
  std::string text() const;
};

// One way of keeping the session awake that a request tried, and what came of it: the session
// offers several (logind's locks, the desktop's session manager, screen saver and power manager),
// and the log names each so that a person can see why their screen did or did not stay on.
struct Mechanism {
  enum class Outcome { Held, Missing, Refused };
  std::string name;
  Outcome outcome = Outcome::Held;
  // Why it is missing or refused; empty for one that holds.
  std::string detail;
};

// Everything that keeps one request in force.
struct Holding {
  std::vector<Mechanism> mechanisms;
  // The display was asked for and nothing the session offers keeps the screen on.
  bool display_unheld = false;
  // On an X11 session where no session service holds the system, the X idle time could not be
  // reset (`idle_problem` says why): an idle watcher that reads it, as LXQt's power manager does,
  // may still suspend the computer.
  bool idle_unheld = false;
  std::string idle_problem;

  // "held by A, B; missing: C (why); refused: D (why)", parts without entries left out; "nothing
  // to hold" without mechanisms.
  std::string text() const;
};

// The outcome of setting a thread's execution state: `previous` is the state that was in force
// before, 0 when the call failed (then `error` says why; it may be empty, which is still a failure).
// `holding` says what keeps a successful request in force (empty from a back end that cannot tell).
struct StateChange {
  std::uint32_t previous = 0;
  SystemError error;
  Holding holding = {};
};

// The calling thread's execution state. Implementations keep one state per thread: a request made
// on one thread is undone only by that thread setting its previous state back.
class ExecutionStateBackend {
 public:
  virtual ~ExecutionStateBackend() = default;

  // Sets the calling thread's state to `flags`. `reason` says why, for the system's records (the
  // logind inhibitor's "why"); it does not change what is requested.
  virtual StateChange set_thread_execution_state(std::uint32_t flags, std::string_view reason) = 0;
};

// The real execution state of this system (on Linux: logind's locks, and the session's manager,
// power manager and screen savers where they answer). Lives for the whole process.
ExecutionStateBackend& system_backend();

// Something that changed while a request held, told as it happens, for the log: a session service
// that restarted or appeared and was asked too, one that left the bus, one that refused or never
// took the keep-awake. Trouble is what leaves the request holding less than it should (a refusal, a
// service that is not held, an X server that stopped answering); the rest is news. Called on a
// thread of the power layer; a plain function, since it may be called at any time while a request
// holds. Null (the default) for none.
enum class NoticeKind { News, Trouble };
using NoticeHandler = void (*)(NoticeKind kind, const std::string& text);
void set_notice_handler(NoticeHandler handler);

// Options of a request; every absent option takes its default when the request is made.
struct PowerRequestOptions {
  std::optional<std::string> reason;              // default "User requested"
  std::optional<std::string> app_name;            // default "Vigilwright"
  std::optional<std::string> app_reverse_domain;  // default "brackenfold.vigilwright"
  std::optional<bool> display;                    // keep the display on; default off
  std::optional<bool> idle;                       // keep the system from idle sleep; default off
  std::optional<bool> sleep;                      // away mode; default off
};
// On Linux `idle` and `sleep` ask for the same thing, the system kept awake: logind's "sleep" block
// lock and the session's suspend inhibitions (power_linux.cpp). Linux has no away mode, so `sleep`
// alone keeps the whole system running, as `idle` does; the screen's inhibitions come with
// `display`.

inline constexpr std::string_view kDefaultReason = "User requested";
inline constexpr std::string_view kDefaultAppName = "Vigilwright";
inline constexpr std::string_view kDefaultAppReverseDomain = "brackenfold.vigilwright";

// Why a request could not be made: the system refused it.
class PowerError {
 public:
  // "system: {error text}".
  static PowerError system(SystemError error);

  const SystemError& system_error() const { return system_; }
  std::string text() const;

 private:
  explicit PowerError(SystemError system) : system_(std::move(system)) {}

  SystemError system_;
};

// One request in force on the thread that created it. Move-only; destroying the last owner sets
// the thread's previous state back (a failure there is not reported to anyone). Destroy it on the
// thread that created it: the state belongs to that thread.
class PowerRequest {
 public:
  // Makes the request on the calling thread. Since every absent option has a default, the only
  // failure is the system's.
  static Result<PowerRequest, PowerError> create(PowerRequestOptions options,
                                                 ExecutionStateBackend& backend = system_backend());

  PowerRequest(PowerRequest&& other) noexcept;
  PowerRequest& operator=(PowerRequest&& other) noexcept;
  PowerRequest(const PowerRequest&) = delete;
  PowerRequest& operator=(const PowerRequest&) = delete;
  ~PowerRequest();

  const std::string& reason() const { return reason_; }
  const std::string& app_name() const { return app_name_; }
  const std::string& app_reverse_domain() const { return app_reverse_domain_; }
  bool display() const { return display_; }
  bool idle() const { return idle_; }
  bool sleep() const { return sleep_; }
  // The state requested: ES_CONTINUOUS with the flags of the options.
  std::uint32_t flags() const;
  // The state in force before the request, put back on destruction.
  std::uint32_t previous() const { return previous_; }
  // What keeps the request in force.
  const Holding& holding() const { return holding_; }

 private:
  PowerRequest(ExecutionStateBackend& backend, PowerRequestOptions&& options);
  void restore() noexcept;

  ExecutionStateBackend* backend_;
  std::string reason_;
  std::string app_name_;
  std::string app_reverse_domain_;
  bool display_ = false;
  bool idle_ = false;
  bool sleep_ = false;
  std::uint32_t previous_ = 0;
  Holding holding_;
  bool owns_ = true;
};

}  // namespace power
