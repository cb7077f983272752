#include "ipc/idle_connections.h"

namespace ipc {

std::uint64_t WaitingConnections::add(const ConnectionPtr& connection) {
  std::lock_guard lock(mutex_);
  while (waiting_.size() >= bound_ && hang_up_oldest_idle_locked()) {
  }
  const std::uint64_t ticket = next_ticket_++;
  waiting_.emplace(ticket, connection);
  return ticket;
}

void WaitingConnections::remove(std::uint64_t ticket) {
  std::lock_guard lock(mutex_);
  waiting_.erase(ticket);
}

bool WaitingConnections::hang_up_oldest_idle() {
  std::lock_guard lock(mutex_);
  return hang_up_oldest_idle_locked();
}

bool WaitingConnections::hang_up_oldest_idle_locked() {
  while (!waiting_.empty()) {
    auto oldest = waiting_.begin();
    ConnectionPtr connection = oldest->second.lock();
    waiting_.erase(oldest);
    // One whose line is in though its reader has not got to it yet is not idle: it only leaves
    // the list.
    if (!connection || connection->has_input()) continue;
    connection->shutdown();
    return true;
  }
  return false;
}

void Waiting::done() {
  if (list_) list_->remove(ticket_);
  list_.reset();
}

}  // namespace ipc
