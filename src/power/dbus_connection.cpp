/*
 * Speaks to a D-Bus bus over a Unix stream socket. Connection::open parses the address and tries
 * its endpoints in turn. It then authenticates with EXTERNAL, asks to pass descriptors and sends
 * Hello, all under one deadline. Afterwards call sends a method call and waits for its reply,
 * while send and read split that into two steps, with replies matched by serial by the caller.
 * Received bytes and descriptors collect in input_ and input_fds_: receive fills them and
 * next_message drains them one message at a time. Once a failure leaves the stream out of step,
 * socket_ is reset and every later call reports the connection unusable.
 */
#include "power/dbus_connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <optional>
#include <system_error>

#include "common/os_error.h"

namespace power::dbus {
namespace {

// The most descriptors one read can carry (the kernel's own limit per message).
constexpr std::size_t kMaxFdsPerRead = 253;
// An authentication line longer than this is not one the bus would send.
constexpr std::size_t kMaxAuthLine = 16384;

std::int64_t now_ms() { return steady_now_ms(); }

// Milliseconds left before `deadline`, never negative: poll treats a negative time-out as waiting
// forever, so a passed deadline must become 0.
int remaining_ms(std::int64_t deadline) {
  const std::int64_t left = deadline - now_ms();
  return left <= 0 ? 0 : static_cast<int>(left);
}


// Maps a socket errno to the D-Bus error name reported with it; any errno not listed gets the
// generic failed name.
const char* name_for_errno(int error) {
  switch (error) {
    case ENOENT:
      return kErrorFileNotFound;
    case ECONNREFUSED:
      return kErrorNoServer;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EPIPE:
    case ECONNRESET:
      return kErrorDisconnected;
    default:
      return kErrorFailed;
  }
}

std::string describe(const Endpoint& endpoint) {
  return endpoint.kind == Endpoint::Kind::Path ? "the socket " + endpoint.name : "the abstract socket @" + endpoint.name;
}

// How one endpoint failed: timed_out marks running out of time, which stops open from trying the
// rest; otherwise `error` says why.
struct ConnectFailure {
  bool timed_out = false;
  SystemError error;
};

// Connects a blocking socket to `endpoint`. A listener whose queue is full makes connect() wait, so
// the send time-out bounds that wait too; the socket is made non-blocking once connected.
Result<UniqueFd, ConnectFailure> connect_endpoint(const Endpoint& endpoint, std::int64_t deadline) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path needs room for its nul; an abstract name goes after a leading nul and needs none.
  const std::size_t room = sizeof address.sun_path - 1;
  // room is one less than sun_path, so a name as long as sun_path itself is refused in either
  // kind.
  if (endpoint.name.size() > room)
    return fail_with(ConnectFailure{false, {fmt::format("The name of {} is too long", describe(endpoint)), kErrorBadAddress}});
  std::size_t offset = endpoint.kind == Endpoint::Kind::Abstract ? 1 : 0;
  endpoint.name.copy(address.sun_path + offset, endpoint.name.size());
  // The length counts only the bytes in use. For the path "/run/bus" it is the offset of sun_path
  // plus 8 plus the nul. For the abstract name "bus" it is that offset plus 1 for the leading nul
  // plus 3, with no terminator.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + endpoint.name.size() +
                                             (endpoint.kind == Endpoint::Kind::Path ? 1 : 0));
  while (true) {
    UniqueFd socket_fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (socket_fd.get() < 0)
      return fail_with(ConnectFailure{false, {fmt::format("Cannot make a socket: {}", os_error_text(errno)), kErrorFailed}});
    const int left = remaining_ms(deadline);
    if (left == 0) return fail_with(ConnectFailure{true, {}});
    // Splits the remaining milliseconds into seconds and microseconds: 2500 ms left gives {2,
    // 500000}.
    timeval wait{left / 1000, (left % 1000) * 1000};
    setsockopt(socket_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
    if (connect(socket_fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
      // Clears the send time-out, because later writes are non-blocking and are bounded by poll
      // against each call's own deadline.
      timeval none{0, 0};
      setsockopt(socket_fd.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
      const int flags = fcntl(socket_fd.get(), F_GETFL);
      if (flags < 0 || fcntl(socket_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return fail_with(ConnectFailure{false, {fmt::format("Cannot set up {}: {}", describe(endpoint), os_error_text(errno)), kErrorFailed}});
      return socket_fd;
    }
    const int error = errno;
    if (error == EINTR) continue;  // start over with a fresh socket; the deadline still holds
    // Each of these means connect stopped waiting within the time-out, so each is treated as
    // running out of time.
    if (error == EAGAIN || error == ETIMEDOUT || error == EINPROGRESS) return fail_with(ConnectFailure{true, {}});
    return fail_with(ConnectFailure{
        false, {fmt::format("Cannot reach {}: {}", describe(endpoint), os_error_text(error)), name_for_errno(error)}});
  }
}

// Waits for `events` on `fd` until the deadline: true when they came, false on time-out.
Result<bool, SystemError> wait_for(int fd, short events, std::int64_t deadline) {
  // On EINTR poll restarts with the time left recomputed, so interruptions never extend the
  // deadline.
  while (true) {
    pollfd entry{fd, events, 0};
    const int ready = poll(&entry, 1, remaining_ms(deadline));
    if (ready > 0) return true;
    if (ready == 0) return false;
    if (errno != EINTR) return fail_with(SystemError{fmt::format("Cannot wait for the bus: {}", os_error_text(errno)), kErrorFailed});
  }
}

// Two lowercase hex digits per byte: the uid string "1000" becomes "31303030".
std::string hex(std::string_view text) {
  std::string result;
  for (unsigned char c : text) result += fmt::format("{:02x}", c);
  return result;
}

}  // namespace

std::int64_t steady_now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

Result<Connection, SystemError> Connection::open(std::string_view address, std::string_view bus, int timeout_ms) {
  // One deadline covers connecting, authenticating and Hello together, so a slow early step leaves
  // less time for the later ones.
  const std::int64_t deadline = now_ms() + timeout_ms;
  auto timed_out = [&] {
    return fail_with(SystemError{fmt::format("Timed out connecting to the {} bus", bus), kErrorTimeout});
  };
  auto failed = [&](SystemError error) {
    error.message = fmt::format("Could not connect to the {} bus: {}", bus, error.message);
    return fail_with(std::move(error));
  };

  auto endpoints = parse_address(address);
  if (!endpoints) return failed(std::move(endpoints).error());
  std::optional<ConnectFailure> last;
  UniqueFd socket_fd;
  // Endpoints are tried in address order. A refused or missing socket moves on to the next one,
  // but a time-out ends the whole open.
  for (const Endpoint& endpoint : *endpoints) {
    auto connected = connect_endpoint(endpoint, deadline);
    if (connected) {
      socket_fd = std::move(*connected);
      break;
    }
    last = std::move(connected).error();
    if (last->timed_out) return timed_out();
  }
  // No endpoint connected, so the failure of the last one tried is the one reported.
  if (socket_fd.get() < 0) return failed(std::move(last->error));

  Connection connection(std::move(socket_fd), timeout_ms);
  // A closed stream gets its own message here, because its IoFailure carries no error text.
  auto io_failed = [&](IoFailure failure) {
    if (failure.kind == IoFailure::Kind::TimedOut) return timed_out();
    if (failure.kind == IoFailure::Kind::Closed)
      failure.error = SystemError{"The bus closed the connection while it was being set up", kErrorDisconnected};
    return failed(std::move(failure.error));
  };
  if (auto authenticated = connection.authenticate(deadline); !authenticated)
    return io_failed(std::move(authenticated).error());

  // Every bus wants Hello before anything else; the unique name it gives back is of no use here.
  auto reply = connection.exchange(MethodCall{.destination = "org.freedesktop.DBus",
                                             .path = "/org/freedesktop/DBus",
                                             .interface = "org.freedesktop.DBus",
                                             .member = "Hello",
                                             .signature = {},
                                             .body = {},
                                             .flags = 0,
                                             .unix_fds = 0},
                                  deadline);
  if (!reply) return io_failed(std::move(reply).error());
  auto name = reply_string(reply->message);
  if (!name) return failed(std::move(name).error());
  connection.unique_name_ = std::move(*name);
  return connection;
}

// Gives each call a fresh deadline of timeout_ms_ from now. When the failure left the stream out
// of step, exchange has already reset the socket.
Result<Reply, SystemError> Connection::call(const MethodCall& call) {
  auto reply = exchange(call, now_ms() + timeout_ms_);
  if (reply) return std::move(*reply);
  IoFailure failure = std::move(reply).error();
  switch (failure.kind) {
    case IoFailure::Kind::TimedOut:
      return fail_with(SystemError{fmt::format("Timed out waiting for the reply to {}", call.member), kErrorNoReply});
    case IoFailure::Kind::Closed:
      return fail_with(
          SystemError{fmt::format("The bus closed the connection before the reply to {} came", call.member), kErrorDisconnected});
    case IoFailure::Kind::Failed:
      break;
  }
  return fail_with(std::move(failure.error));
}

// Sends without waiting for a reply; the caller can use the returned serial to pick the reply out
// of later read results.
Result<std::uint32_t, SystemError> Connection::send(const MethodCall& call) {
  if (socket_.get() < 0) return fail_with(SystemError{"The connection to the bus is no longer usable", kErrorDisconnected});
  // The serial is used up even if sending fails, so no serial is given out twice on this
  // connection.
  const std::uint32_t serial = next_serial_++;
  auto sent = send_all(write_method_call(call, serial), now_ms() + timeout_ms_);
  if (sent) return serial;
  // A call sent in part leaves the connection out of step with the bus.
  socket_.reset();
  IoFailure failure = std::move(sent).error();
  switch (failure.kind) {
    case IoFailure::Kind::TimedOut:
      return fail_with(SystemError{fmt::format("Timed out sending {}", call.member), kErrorNoReply});
    case IoFailure::Kind::Closed:
      return fail_with(SystemError{fmt::format("The bus closed the connection before {} was sent", call.member),
                                   kErrorDisconnected});
    case IoFailure::Kind::Failed:
      break;
  }
  return fail_with(std::move(failure.error));
}

// Returns the next whole message of any kind, or an empty optional when the deadline passes first;
// any other failure resets the socket.
Result<std::optional<Reply>, SystemError> Connection::read(std::int64_t deadline) {
  if (socket_.get() < 0) return fail_with(SystemError{"The connection to the bus is no longer usable", kErrorDisconnected});
  auto message = next_message(deadline);
  if (message) return std::optional<Reply>(std::move(*message));
  IoFailure failure = std::move(message).error();
  // Bytes of a message that has not come whole stay in the input for the next read.
  if (failure.kind == IoFailure::Kind::TimedOut) return std::optional<Reply>();
  socket_.reset();
  if (failure.kind == IoFailure::Kind::Closed)
    return fail_with(SystemError{"The bus closed the connection", kErrorDisconnected});
  return fail_with(std::move(failure.error));
}

Result<void, Connection::IoFailure> Connection::send_all(const std::vector<std::uint8_t>& bytes,
                                                         std::int64_t deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // With MSG_NOSIGNAL a closed peer shows up as EPIPE instead of raising SIGPIPE.
    const ssize_t n = ::send(socket_.get(), bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    const int error = errno;
    if (n < 0 && error == EINTR) continue;
    // The socket is non-blocking, so a full send buffer shows up as EAGAIN. The loop waits until
    // the socket is writable and sends the remainder: after 4096 of 10000 bytes, the next send
    // starts at offset 4096.
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      auto ready = wait_for(socket_.get(), POLLOUT, deadline);
      if (!ready) return fail_with(IoFailure{IoFailure::Kind::Failed, std::move(ready).error()});
      if (!*ready) return fail_with(IoFailure{IoFailure::Kind::TimedOut, {}});
      continue;
    }
    if (n < 0 && (error == EPIPE || error == ECONNRESET)) return fail_with(IoFailure{IoFailure::Kind::Closed, {}});
    return fail_with(IoFailure{IoFailure::Kind::Failed,
                               {fmt::format("Cannot write to the bus: {}", os_error_text(error)), name_for_errno(error)}});
  }
  return {};
}

Result<void, Connection::IoFailure> Connection::receive(std::int64_t deadline) {
  while (true) {
    auto ready = wait_for(socket_.get(), POLLIN, deadline);
    if (!ready) return fail_with(IoFailure{IoFailure::Kind::Failed, std::move(ready).error()});
    if (!*ready) return fail_with(IoFailure{IoFailure::Kind::TimedOut, {}});

    // One read takes at most 16384 bytes; a longer message is gathered over several receive calls
    // by next_message.
    std::uint8_t buffer[16384];
    // Sized so that MSG_CTRUNC is set only when more than kMaxFdsPerRead descriptors arrive at
    // once.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxFdsPerRead)];
    iovec vector{buffer, sizeof buffer};
    msghdr header{};
    header.msg_iov = &vector;
    header.msg_iovlen = 1;
    header.msg_control = control;
    header.msg_controllen = sizeof control;
    // MSG_CMSG_CLOEXEC makes received descriptors close-on-exec at once, like the socket itself.
    const ssize_t n = recvmsg(socket_.get(), &header, MSG_CMSG_CLOEXEC);
    if (n < 0) {
      const int error = errno;
      // EAGAIN after a POLLIN wake-up is treated like EINTR: go back to waiting.
      if (error == EINTR || error == EAGAIN || error == EWOULDBLOCK) continue;
      if (error == ECONNRESET) return fail_with(IoFailure{IoFailure::Kind::Closed, {}});
      return fail_with(IoFailure{IoFailure::Kind::Failed,
                                 {fmt::format("Cannot read from the bus: {}", os_error_text(error)), name_for_errno(error)}});
    }
    // Take charge of every descriptor first, so that none leaks whatever happens next.
    std::vector<UniqueFd> received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
      // The number of descriptors in this control message is its payload length divided by
      // sizeof(int): 8 payload bytes give 2.
      const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      const auto* data = reinterpret_cast<const unsigned char*>(CMSG_DATA(c));
      for (std::size_t i = 0; i < count; ++i) {
        int fd = -1;
        std::memcpy(&fd, data + i * sizeof(int), sizeof fd);
        received.emplace_back(fd);
      }
    }
    // Checked after taking the descriptors that did arrive, so they close when `received` goes out
    // of scope.
    if ((header.msg_flags & MSG_CTRUNC) != 0)
      return fail_with(IoFailure{IoFailure::Kind::Failed,
                                 {"The bus sent more descriptors at once than can be received", kErrorLimitsExceeded}});
    // A read of 0 bytes is end of stream; any descriptors that came with it close on return.
    if (n == 0) return fail_with(IoFailure{IoFailure::Kind::Closed, {}});
    for (UniqueFd& fd : received) input_fds_.push_back(std::move(fd));
    input_.insert(input_.end(), buffer, buffer + n);
    return {};
  }
}

Result<void, Connection::IoFailure> Connection::authenticate(std::int64_t deadline) {
  // All of it at once, as the bus reads the lines in order: the nul byte that opens the
  // conversation, our uid as the EXTERNAL identity (the bus checks it against the socket's
  // credentials), the wish to pass descriptors, and BEGIN.
  const std::string uid = std::to_string(geteuid());
  // With uid 1000 this sends a nul, then "AUTH EXTERNAL 31303030", "NEGOTIATE_UNIX_FD" and
  // "BEGIN", each line ended by CRLF. BEGIN goes out before any answer, so bytes after the two
  // answer lines may already be messages, and these stay in input_ for next_message.
  const std::string lines = std::string(1, '\0') + "AUTH EXTERNAL " + hex(uid) + "\r\nNEGOTIATE_UNIX_FD\r\nBEGIN\r\n";
  if (auto sent = send_all(std::vector<std::uint8_t>(lines.begin(), lines.end()), deadline); !sent) return sent;

  auto next_line = [&]() -> Result<std::string, IoFailure> {
    while (true) {
      // Looks for CRLF in what is buffered; the returned line excludes it, and both the line and
      // the CRLF are removed from input_.
      for (std::size_t i = 0; i + 1 < input_.size(); ++i) {
        if (input_[i] == '\r' && input_[i + 1] == '\n') {
          std::string line(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(i));
          input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(i + 2));
          return line;
        }
      }
      // Reached only when no full line is buffered; past the limit it fails instead of reading
      // more.
      if (input_.size() > kMaxAuthLine)
        return fail_with(IoFailure{IoFailure::Kind::Failed, {"The bus sent an overlong authentication line", kErrorFailed}});
      if (!input_fds_.empty())
        return fail_with(IoFailure{IoFailure::Kind::Failed, {"The bus sent descriptors during authentication", kErrorFailed}});
      if (auto more = receive(deadline); !more) return std::move(more).failure();
    }
  };
  // Makes a bus answer fit for an error message: at most 200 bytes, with control and non-ASCII
  // bytes shown as '?'.
  auto printable = [](const std::string& line) {
    std::string shown = line.substr(0, 200);
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) c = '?';
    return shown;
  };

  auto answer = next_line();
  if (!answer) return std::move(answer).failure();
  // The first answer must start with "OK "; REJECTED and any other line fail authentication.
  if (answer->rfind("OK ", 0) != 0) {
    const std::string why = answer->rfind("REJECTED", 0) == 0
                                ? "The bus refused to authenticate us by our user id (" + printable(*answer) + ")"
                                : "The bus did not accept our authentication (" + printable(*answer) + ")";
    return fail_with(IoFailure{IoFailure::Kind::Failed, {why, kErrorFailed}});
  }
  auto agreed = next_line();
  if (!agreed) return std::move(agreed).failure();
  // AGREE_UNIX_FD turns on descriptor passing. An ERROR line leaves unix_fds_ unchanged, and
  // authentication still succeeds.
  if (*agreed == "AGREE_UNIX_FD") {
    unix_fds_ = true;
  } else if (agreed->rfind("ERROR", 0) != 0) {
    // ERROR only means no descriptors on this bus; anything else is not the protocol.
    return fail_with(IoFailure{IoFailure::Kind::Failed,
                               {"The bus answered the request to pass descriptors with \"" + printable(*agreed) + "\"",
                                kErrorFailed}});
  }
  return {};
}

Result<Reply, Connection::IoFailure> Connection::next_message(std::int64_t deadline) {
  while (true) {
    // A failure from message_size is fatal. While it gives no length, or the length is larger than
    // what is buffered, more is read and framing is tried again.
    auto size = message_size(input_.data(), input_.size());
    if (!size) return fail_with(IoFailure{IoFailure::Kind::Failed, std::move(size).error()});
    if (*size && input_.size() >= **size) {
      const std::size_t length = **size;
      auto message = read_message(input_.data(), length);
      if (!message) return fail_with(IoFailure{IoFailure::Kind::Failed, std::move(message).error()});
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(length));
      // A message's descriptors come with its bytes, never after them.
      if (message->unix_fds > input_fds_.size())
        return fail_with(IoFailure{IoFailure::Kind::Failed,
                                   {fmt::format("A message from the bus announced more descriptors than came "
                                                "with it ({} announced, {} received)",
                                                message->unix_fds, input_fds_.size()),
                                    kErrorInconsistentMessage}});
      Reply reply;
      // Descriptors are handed out oldest first, in the order they came: with 3 queued and
      // unix_fds 2, the first two go to this reply and the third waits.
      for (std::uint32_t i = 0; i < message->unix_fds; ++i) {
        reply.fds.push_back(std::move(input_fds_.front()));
        input_fds_.pop_front();
      }
      reply.message = std::move(*message);
      return reply;
    }
    if (auto more = receive(deadline); !more) return std::move(more).failure();
  }
}

Result<Reply, Connection::IoFailure> Connection::exchange(const MethodCall& call, std::int64_t deadline) {
  if (socket_.get() < 0)
    return fail_with(IoFailure{IoFailure::Kind::Failed, {"The connection to the bus is no longer usable", kErrorDisconnected}});
  const std::uint32_t serial = next_serial_++;
  // Set once the whole call is out. A time-out before that leaves part of a call on the wire, and
  // in_step must rule that case out.
  bool sent_whole = false;
  auto result = [&]() -> Result<Reply, IoFailure> {
    if (auto sent = send_all(write_method_call(call, serial), deadline); !sent) return std::move(sent).failure();
    sent_whole = true;
    while (true) {
      auto reply = next_message(deadline);
      if (!reply) return reply;
      const Message& message = reply->message;
      // A method return or an error answers the call only when its reply_serial matches this
      // call's serial.
      const bool answers = (message.type == MessageType::MethodReturn || message.type == MessageType::Error) &&
                           message.reply_serial == serial;
      // Anything else (NameAcquired, other signals, a stray call) is dropped here, its
      // descriptors closed with it.
      if (answers) return reply;
    }
  }();
  // After a malformed message, a call sent in part, or a time-out in the middle of a message, the
  // connection is out of step with the bus; do not reuse it. A time-out between messages leaves it in
  // step: the late reply is dropped by its serial like any other stray message, so a peer that does
  // not answer costs the other calls on the connection nothing.
  const bool in_step = !result && result.error().kind == IoFailure::Kind::TimedOut && sent_whole && input_.empty() &&
                       input_fds_.empty();
  // Example: if no answer comes by the deadline and no partial message is buffered, the socket is
  // kept; if the time-out hits with half a reply in input_, the socket is reset.
  if (!result && !in_step) socket_.reset();
  return result;
}

}  // namespace power::dbus
