// The logind locks of a request.

#include "power/logind_lock.h"

#include <fcntl.h>

#include <cstdlib>
#include <string>
#include <utility>

#include "power/dbus_wire.h"

namespace power::detail {

using dbus::Connection;

namespace {

// The system bus's address: DBUS_SYSTEM_BUS_ADDRESS, else the standard socket.
std::string system_bus_address() {
  if (const char* address = std::getenv("DBUS_SYSTEM_BUS_ADDRESS"); address && *address) return address;
  return "unix:path=/run/dbus/system_bus_socket";
}

}  // namespace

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

}  // namespace power::detail
