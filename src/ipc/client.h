// The control channel's client, as the command line uses it.
//
// Every failure is one IoError. Its kind tells "the application is not running" (NoListener: no
// socket, or a connect to it refused) from any failure of an application that is running, so the
// command line can start the application, say that it is not running, or show the error's text.
#pragma once

#include <chrono>

#include "ipc/io_error.h"
#include "ipc/request.h"
#include "ipc/socket.h"
#include "ipc/wire.h"

namespace ipc {

// How long request() waits for the reply line once its request is written.
inline constexpr std::chrono::seconds reply_timeout{30};

// A connection to the running application, without any read time-out (a hold waits for hours).
IoResult<ConnectionPtr> connect();

// The Envelope for `request` with the token read from `ctl.token` now, so that a client always uses
// the token of the application that runs at this moment.
IoResult<Envelope> wrap_request(Request request);

// One exchange: connect, read the token, write the request line, read the reply line. A refused
// request is a Response with ok false, not an error. The application closing without a reply is
// the error "The app closed the connection.".
IoResult<Response> request(Request request);

}  // namespace ipc
