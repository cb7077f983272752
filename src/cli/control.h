// The control commands: on, off, toggle, extend, status, settings, set, quit, sent to the running
// application over the control channel; the application is started when a command needs it.
#pragma once

#include "cli/cli.h"
#include "cli/process.h"
#include "common/result.h"
#include "ipc/io_error.h"

namespace ipc {
struct Request;
struct Response;
}  // namespace ipc

namespace cli {

// Carries out one control command and prints its answer (text, or the reply line with `json`).
// Returns 0, 1 or 2.
int control(CliCommand command, bool json);

// Starts the tray application (this executable, no arguments) in the background. Without a
// desktop session it is not started: the error says why it could not run.
Result<process::Launched> launch_app();

// Sends the request until one try is answered: at once, then after 200 ms pauses, at most 51 tries.
// The error is the last try's. A try that timed out waiting for the reply ends the tries at once:
// the application is there but hangs, and every further try would wait as long again. With the
// application just launched, the pauses watch it: when it ends without having answered (and not
// because another instance already runs), the tries end at once with its own reason, as an error
// that starts "Could not launch Vigilwright: ".
ipc::IoResult<ipc::Response> retry_request(const ipc::Request& request, process::Launched* launched = nullptr);

}  // namespace cli
