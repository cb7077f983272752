// The control channel's server: the listener on the application's socket and its accept thread, one
// thread that reads the request lines of every new connection as their bytes come (so that no
// request waits behind another connection's line: a person's `status` among a build's burst of
// holds is read as soon as it is sent), the threads that answer them (a hold on one of a few that
// take holds in turn, anything else on a thread of its own), and one thread that reads the reports
// of every held command.
//
// Start-up calls open_channel (token.h: the socket bound, then the token written, then listening),
// then, once the rest of the application is set up, spawn_server. Nothing of the channel is torn
// down at exit.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"
#include "ipc/application.h"
#include "ipc/io_error.h"
#include "ipc/socket.h"

namespace ipc {

struct ServerOptions {
  // How long a client has to send its request line after connecting; a client that connects and
  // says nothing must not keep its descriptor for ever. The wait of a hold for its report is
  // unbounded.
  std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
  // How many connections may be open at once without having sent anything. A real client sends its
  // line as soon as it connects; beyond this many, the oldest one that has sent nothing is hung up
  // on, so that a flood of idle connections cannot use up the descriptors.
  std::size_t max_waiting = 64;
  // How many connections may be open at once before a new hold is refused (its client is told so
  // and runs its command without the application). A hold keeps its descriptor for as long as its
  // command runs, and the rest of the application (its windows, buses, log, downloads) needs
  // descriptors too: the limit must be met by the holds, never by the application. Requests other
  // than holds are still served, since they end at once. 0 means the open-file limit at start less
  // descriptors_kept_back.
  std::size_t max_connections = 0;
};

// The descriptors that holds leave to the rest of the application when max_connections is 0. The
// application at rest uses fewer than a hundred (GTK, WebKit's connections, the buses, the log);
// the rest is room for downloads and for the requests served beside the holds.
inline constexpr std::size_t descriptors_kept_back = 256;

// What a hold is told when max_connections connections are open.
std::string too_many_holds(std::size_t max_connections);

// Listens on the application's socket (prepare_socket_path): its folder checked, a stale socket of
// a crashed run replaced. Raises the process's soft limit of open descriptors to the hard one
// first (raise_open_file_limit): the server holds one per client. (The application opens its
// channel with open_channel, which does the same.)
IoResult<Listener> listen();

// Starts the accept thread, which serves every connection for the rest of the run; nothing waits
// for it. The only error is "failed to spawn thread".
Result<void> spawn_server(Listener listener, std::shared_ptr<Application> application, std::string token,
                          ServerOptions options = {});

// One connection, from its request line to its end: the reply to a refused line ("Bad request:
// ..."), to a peer of another user or a wrong token ("Not authorized."), or to the request; for a
// hold, then the wait for the client's reports until the connection ends. Returns the I/O error
// that ended the connection, if any.
IoResult<void> handle_client(ConnectionPtr connection, Application& application, const std::string& token,
                             const ServerOptions& options = {});

}  // namespace ipc
