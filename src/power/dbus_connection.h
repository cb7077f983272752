// A private connection to a D-Bus message bus over a Unix socket: connecting to the first
// alternative of an address that takes the connection, the EXTERNAL authentication with descriptor
// passing, the Hello call, and blocking method calls that wait for their reply.
//
// Every wait is bounded: the set-up as a whole, and each call, give up after the time-out given to
// open(), so a hung bus fails instead of hanging its caller. Signals and other messages that arrive
// before a reply are read and dropped by call(), with any descriptors they carry. For several calls
// in flight at once, or for a connection that listens for signals, send() and read() hand over every
// message instead.
//
// Private to the power module.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "common/unique_fd.h"
#include "power/dbus_wire.h"
#include "power/power.h"

namespace power::dbus {

// A reply and the descriptors that came with it, in the order of its `h` indices.
struct Reply {
  Message message;
  std::vector<UniqueFd> fds;
};

// Milliseconds of the steady clock, the unit of read()'s deadline.
std::int64_t steady_now_ms();

class Connection {
 public:
  // Connects to `address`, trying its alternatives in order until one takes the connection, then
  // authenticates and says Hello. `bus` names the bus in messages ("system", "session"): failures
  // read "Could not connect to the system bus: ..." or "Timed out connecting to the system bus".
  static Result<Connection, SystemError> open(std::string_view address, std::string_view bus, int timeout_ms);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() = default;

  // Sends `call` and waits for its reply (a method return or an error, both given back as a Reply;
  // check_reply() and friends read them). Fails when no reply comes in time, when the bus goes, or
  // when it sends something that is not a valid message. The connection is of no further use after
  // a failure, except after a time-out that came between two messages: the next call then works.
  Result<Reply, SystemError> call(const MethodCall& call);

  // Sends `call` without waiting for anything; the serial that its reply will name. The connection
  // is of no further use after a failure.
  Result<std::uint32_t, SystemError> send(const MethodCall& call);

  // The next message of any kind, waiting for it until `deadline` (of steady_now_ms()); nothing when
  // none is whole by then, which leaves the connection usable. Fails when the bus goes or sends
  // something that is not a valid message; the connection is of no further use then.
  Result<std::optional<Reply>, SystemError> read(std::int64_t deadline);

  // The socket, for waiting on it together with other descriptors, and whether bytes of a message
  // not yet handed over are already read off it (then read() may give a message without waiting).
  int socket() const { return socket_.get(); }
  bool has_input() const { return !input_.empty(); }

  // The unique name the bus gave this connection.
  const std::string& unique_name() const { return unique_name_; }

  // Whether the bus agreed to pass descriptors.
  bool passes_unix_fds() const { return unix_fds_; }

 private:
  struct IoFailure {
    enum class Kind { TimedOut, Closed, Failed };
    Kind kind;
    SystemError error;
  };

  Connection(UniqueFd socket, int timeout_ms) : socket_(std::move(socket)), timeout_ms_(timeout_ms) {}

  Result<void, IoFailure> send_all(const std::vector<std::uint8_t>& bytes, std::int64_t deadline);
  // Waits for more bytes (and descriptors) and appends them to the input.
  Result<void, IoFailure> receive(std::int64_t deadline);
  Result<void, IoFailure> authenticate(std::int64_t deadline);
  // The next whole message of the input with its descriptors.
  Result<Reply, IoFailure> next_message(std::int64_t deadline);
  Result<Reply, IoFailure> exchange(const MethodCall& call, std::int64_t deadline);

  UniqueFd socket_;
  int timeout_ms_;
  std::uint32_t next_serial_ = 1;
  bool unix_fds_ = false;
  std::string unique_name_;
  std::vector<std::uint8_t> input_;
  std::deque<UniqueFd> input_fds_;
};

}  // namespace power::dbus
