// The application's side of a wrapped command: the hold registered over the control channel.
//
// While the hold's connection is open the application lists the command and keeps it among its
// held commands; it may send one release line (its session was turned off), and receives one report
// line when the command has ended. The connection closes when the last share of the Hold goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace cli {

// How a wrapped command ended, as reported to the application.
struct WrapOutcome {
  enum class Kind { Exited, Interrupted, Signaled };
  Kind kind = Kind::Exited;
  int code = 0;             // Exited
  std::string signal_name;  // Signaled, e.g. "SIGTERM"
};

class Hold {
 public:
  virtual ~Hold() = default;
  // Blocks until the application's next line: true for a release, false at the end of the input, on
  // a read error and for a line that is not a release. Read at most once.
  virtual bool wait_for_release() = 0;
  // Sends the report line; a failed write is ignored (the application has gone).
  virtual void report(const WrapOutcome& outcome) = 0;
};

// How long a hold's registration waits for the application's reply. The reply comes once the
// application has registered the command and published it, which under a burst of wrapped commands
// on a loaded machine takes seconds; a wait that ends too early leaves the command unseen by the
// application while it runs.
inline constexpr std::chrono::seconds hold_reply_timeout{30};

struct Registration {
  // Null when the application does not answer or refuses (not running, no token, a stale token, a
  // broken reply): the caller then runs alone.
  std::shared_ptr<Hold> hold;
  // The application took the request but did not answer within hold_reply_timeout.
  bool timed_out = false;
  // The application answered and refused the hold: its own sentence (empty when it gave none).
  // Then the application is running, only not holding this command.
  bool refused = false;
  std::string refusal;
};

// Registers the command with the running application.
Registration register_hold(const std::string& label, const std::string& cwd, std::uint32_t pid);

}  // namespace cli
