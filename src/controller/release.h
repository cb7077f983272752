// The release callback of a held command: how the Controller tells a wrapped command's client that
// the session was turned off in the application.
#pragma once

#include <functional>

namespace controller {

// Tells the client that holds a wrapped command that the session was turned off in the application:
// the control channel's callback writes the one line {"event":"release"} to that client's connection
// and ignores a failed write. It owns a share of the connection, given up when the callback is
// destroyed. The Controller calls it at most once, with its lock held, so it must never take that
// lock.
using ReleaseCallback = std::function<void()>;

}  // namespace controller
