// One thread that waits for input on many connections at once, so that a connection costs the
// application a registration instead of a thread of its own: a build tool may hold thousands, and a
// thread each would make every burst of them (and the person's `status` beside it) compete with
// thousands of runnable threads. The server keeps two: one reads the request lines of new
// connections, the other the reports of held commands.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "ipc/io_error.h"
#include "ipc/socket.h"

namespace ipc {

class InputWatch {
 public:
  using Clock = std::chrono::steady_clock;
  // Called on the watch's thread whenever the connection has input (bytes, or the end of it);
  // returns whether to go on watching. It must not block: read with Connection::read_now.
  using Ready = std::function<bool()>;
  // Called on the watch's thread, once, when the connection's deadline passed first; the
  // connection is no longer watched by then. It must not block either.
  using Expired = std::function<void()>;

  // Starts the watch's thread, which runs for the rest of the process.
  static IoResult<std::shared_ptr<InputWatch>> start();
  ~InputWatch();
  InputWatch(const InputWatch&) = delete;
  InputWatch& operator=(const InputWatch&) = delete;

  // Watches `connection` (holding a share of it) until `ready` says no more or, with a deadline,
  // until that passes (then `expired` is called); the callbacks then go, and with them what they
  // hold.
  IoResult<void> add(ConnectionPtr connection, Ready ready, std::optional<Clock::time_point> deadline = std::nullopt,
                     Expired expired = {});

 private:
  InputWatch(int handle, int wake) : handle_(handle), wake_(wake) {}
  void run();
  // The wait until the earliest deadline, in whole milliseconds rounded up; -1 when there is none.
  int wait_limit();
  // Ends the watch of every connection whose deadline has passed and calls their `expired`.
  void expire();

  struct Entry {
    ConnectionPtr connection;
    Ready ready;
    Expired expired;
    std::optional<std::multimap<Clock::time_point, int>::iterator> deadline;
  };
  // Takes the entry of `fd` out of the table and the watch; the caller drops it outside the lock.
  Entry remove_locked(std::map<int, Entry>::iterator found);

  const int handle_;
  const int wake_;  // an eventfd in the watch: written when a new deadline is the soonest
  std::mutex mutex_;
  std::map<int, Entry> watched_;                       // by the connection's descriptor
  std::multimap<Clock::time_point, int> deadlines_;  // the descriptors of entries with one, soonest first
};

}  // namespace ipc
