// The release callback that the control channel hands to the Controller with every hold.
#pragma once

#include <functional>

namespace ipc {

// Tells the client that holds a wrapped command that the session was turned off in the application:
// it writes the one line {"event":"release"} to that client's connection and ignores a failed write.
// It owns a share of the connection, given up when the callback is destroyed. The Controller calls
// it at most once, with its lock held, so it must never take that lock.
using ReleaseCallback = std::function<void()>;

}  // namespace ipc
