#include "ipc/client.h"

#include <utility>

#include "ipc/line.h"
#include "ipc/token.h"

namespace ipc {

IoResult<ConnectionPtr> connect() {
  auto path = locate_socket_path();
  if (!path) return std::move(path).failure();
  return connect_to(*path);
}

IoResult<Envelope> wrap_request(Request request) {
  auto token = read_token();
  if (!token) return std::move(token).failure();
  return Envelope{std::move(*token), std::move(request)};
}

IoResult<Response> request(Request request) {
  auto connection = connect();
  if (!connection) return std::move(connection).failure();
  // Read after connecting: the token file belongs to the application that is listening now.
  auto envelope = wrap_request(std::move(request));
  if (!envelope) return std::move(envelope).failure();
  auto written = write_envelope(**connection, *envelope);

  // A running application that hangs must not hang the command line with it.
  if (auto bounded = (*connection)->set_read_timeout(reply_timeout); !bounded) return bounded.failure();
  LineReader reader(*connection);
  auto response = read_response(reader);
  if (!written) {
    // The application may refuse a line before it has taken all of it (one longer than it reads)
    // and close: its answer is there to read all the same, and says more than the broken write.
    if (response && *response) return std::move(**response);
    return written.failure();
  }
  if (!response) {
    IoError error = std::move(response).error();
    if (error.kind == IoError::Kind::TimedOut) error.message = "The app did not reply in time.";
    return Failure<IoError>{std::move(error)};
  }
  if (!*response) return io_fail("The app closed the connection.");
  return std::move(**response);
}

}  // namespace ipc
