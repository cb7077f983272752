// The server's connections that have not sent anything yet, and the bound on how many may be open
// so: a flood of connections that say nothing must not use up the descriptors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "ipc/socket.h"

namespace ipc {

// The connections that have not sent anything yet, oldest first. Their number is bounded: a new one
// beyond the bound, or a failed accept (no descriptor left), hangs up on the oldest idle one, whose
// reader then sees the end of its input and ends. A connection leaves the list as soon as its first
// bytes are in (it is not idle now or later): so the list holds only idle ones, and making room
// costs the same however many connections are being read or answered (in a build's burst, the
// accept of each would otherwise walk past all of those before it).
class WaitingConnections {
 public:
  explicit WaitingConnections(std::size_t bound) : bound_(bound) {}

  // Registers a new connection, making room first; the ticket takes it off again.
  std::uint64_t add(const ConnectionPtr& connection);
  void remove(std::uint64_t ticket);
  // Whether there was one to hang up.
  bool hang_up_oldest_idle();

 private:
  bool hang_up_oldest_idle_locked();

  const std::size_t bound_;
  std::mutex mutex_;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, std::weak_ptr<Connection>> waiting_;  // by ticket: oldest first
};

// Takes a connection off the waiting list once its first bytes are in (or its reader may read them
// out of the socket from now on, where hang_up_oldest_idle would no longer see them), or once it
// ended without any.
class Waiting {
 public:
  Waiting(std::shared_ptr<WaitingConnections> list, std::uint64_t ticket) : list_(std::move(list)), ticket_(ticket) {}
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;
  ~Waiting() { done(); }
  // Its first bytes are in: it is no longer idle, which is all the list is about.
  void spoke() { done(); }
  void done();

 private:
  std::shared_ptr<WaitingConnections> list_;
  std::uint64_t ticket_;
};

}  // namespace ipc
