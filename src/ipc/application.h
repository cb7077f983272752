// What the control channel's server needs of the running application.
//
// The channel sits below the application module, so it asks for the application through this
// interface instead of including it; the application implements it and hands a shared instance to
// `ipc::spawn_server`. Every operation may be called from several connection threads at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/result.h"
#include "controller/status.h"
#include "ipc/release.h"

namespace ipc {

struct Request;
struct Outcome;

// What an applied request left: the new status, update part included, and, when the request was
// carried out but a record beside it could not be saved, a sentence saying what was not kept.
struct Applied {
  controller::Status status;
  std::optional<std::string> warning;
};

class Application {
 public:
  virtual ~Application() = default;

  // Applies one request (every variant but hold) and returns the new status with any warning, or
  // the refusal as a sentence for the person. A quit request never reaches this: the server
  // applies the status request in its place and calls quit() once the reply is written.
  virtual Result<Applied> apply_command(const Request& request) = 0;

  // Ends the session, releases every held command and asks the application to exit with code 0.
  virtual void quit() = 0;

  // The shareUsage setting, read under the application's lock and released before returning.
  virtual bool usage_sharing() = 0;

  // Registers a wrapped command and publishes the new state; returns the command's id and the
  // status with this command as the one listed (the others held beside it are left out, so that a
  // hold costs the same however many are held; the tray, the page and `status` list them all). `release` writes the release line to the holding client; the application
  // calls it (with its lock held) when the session is turned off.
  virtual std::pair<std::uint32_t, controller::Status> start_hold(std::string name, std::string cwd,
                                                                  std::uint32_t pid,
                                                                  ReleaseCallback release) = 0;

  // Removes the command when it is still held, publishes the state and, for an exited command,
  // may notify. `outcome` is that of the client's last report, or none.
  virtual void finish_hold(std::uint32_t id, std::optional<Outcome> outcome) = 0;
};

}  // namespace ipc
