// One thread that waits for input on many connections at once, so that a held wrapped command costs
// the application a registration instead of a thread of its own: a build tool may hold thousands,
// and a thread each would make every burst of them (and the person's `status` beside it) compete
// with thousands of runnable threads.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "ipc/io_error.h"
#include "ipc/socket.h"

namespace ipc {

class InputWatch {
 public:
  // Called on the watch's thread whenever the connection has input (bytes, or the end of it);
  // returns whether to go on watching. It must not block: read with Connection::read_now.
  using Ready = std::function<bool()>;

  // Starts the watch's thread, which runs for the rest of the process.
  static IoResult<std::shared_ptr<InputWatch>> start();
  ~InputWatch();
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;

  // Watches `connection` (holding a share of it) until `ready` says no more; `ready` then goes,
  // and with it what it holds.
  IoResult<void> add(ConnectionPtr connection, Ready ready);

 private:
  explicit InputWatch(int handle) : handle_(handle) {}
  void run();

  struct Entry {
    ConnectionPtr connection;
    Ready ready;
  };
  const int handle_;
  std::mutex mutex_;
  std::map<int, Entry> watched_;  // by the connection's descriptor
};

}  // namespace ipc
