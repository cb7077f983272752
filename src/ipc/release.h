// The release callback that the control channel hands to the Controller with every hold.
#pragma once

#include "controller/release.h"

namespace ipc {

// The channel's callback writes {"event":"release"} to the holding client's connection; the
// Controller owns the type, since it keeps the callback with the held command.
using ReleaseCallback = controller::ReleaseCallback;

}  // namespace ipc
