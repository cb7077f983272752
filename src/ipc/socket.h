// The control channel's transport: a local stream socket, its listener and its connections.
//
// One header for every platform; the Linux back end is a Unix-domain socket in a folder that only
// the user can enter. Code above this layer never sees a system type.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/io_error.h"

namespace ipc {

// The socket's file name, the application identifier with ".ctl" appended.
inline constexpr std::string_view socket_name = "brackenfold.vigilwright.ctl";

// One end of a connection: a full-duplex byte stream. One thread may write while another is
// blocked reading; writes from several threads never interleave (each is handed over whole).
// Shared by whoever needs it; the socket closes when the last share is dropped.
class Connection {
 public:
  explicit Connection(int handle);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Writes every byte, repeating partial writes; a peer that has gone is an error, never a signal.
  IoResult<void> write_all(std::string_view bytes);
  // Reads what is there, at most `size` bytes, waiting for at least one; 0 at the end of the input.
  // When a read time-out is set and expires, the error says so.
  IoResult<std::size_t> read_some(char* buffer, std::size_t size);
  // The same without waiting: when nothing is there yet, a TimedOut error.
  IoResult<std::size_t> read_now(char* buffer, std::size_t size);
  // Bounds every later wait of read_some; none waits for ever.
  IoResult<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
  // The user id of the process at the other end, as the system recorded it at connect time.
  IoResult<std::uint32_t> peer_uid() const;
  // Ends both directions at once: a thread blocked reading sees the end of the input.
  void shutdown();
  // Whether something came in that nobody has read yet (bytes, or the peer's end of input).
  bool has_input() const;
  // Waits until something comes in (as has_input) or `timeout` has passed; whether it came.
  bool wait_for_input(std::chrono::milliseconds timeout) const;
  // Ends the writing direction only: the peer sees the end of its input, and this side can still
  // read what the peer sends after that.
  void shutdown_write();

 private:
  friend class InputWatch;
  int handle_;
  std::mutex write_mutex_;
};

using ConnectionPtr = std::shared_ptr<Connection>;

// The socket file that a listener bound: its path and the file's identity, so that the one who
// made it can remove it again without ever removing a file that somebody else put there since.
struct SocketFile {
  std::filesystem::path path;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// Removes the socket file when it is still the one that was bound (a socket with that identity);
// anything else at the path is left alone. Best effort: nothing is reported.
void remove_socket_file(const SocketFile& file);

// A listening socket bound to a path. The socket file stays when it is destroyed (connections may
// still be served while the process ends): an orderly exit removes it with remove_socket_file, and
// a start after a crash finds it refused and replaces it.
class Listener {
 public:
  Listener(int handle, SocketFile file);
  ~Listener();
  Listener(Listener&& other) noexcept;
  Listener& operator=(Listener&& other) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection. When the process is out of descriptors or memory the error
  // comes back at once and out_of_descriptors() says so: the caller decides how to make room.
  IoResult<ConnectionPtr> accept();
  // Whether the last accept failed for want of descriptors (or of memory for one). Such an accept
  // fails at once whether or not a client is waiting.
  bool out_of_descriptors() const { return starved_; }
  // Waits at most `limit` for a client to be waiting to be accepted; whether one is.
  bool client_waiting(std::chrono::milliseconds limit) const;
  // For a process that has no descriptor left: gives back the one the listener keeps in reserve,
  // takes the next waiting connection with it, lets `answer` write to it, ends it and takes the
  // reserve back. Without this the waiting client would hear nothing until a descriptor came free,
  // and a server that retried the accept would spin. False when no reserve could be given back or
  // no connection was taken.
  bool refuse_with_reserve(const std::function<void(Connection&)>& answer);
  const std::filesystem::path& path() const { return file_.path; }
  const SocketFile& file() const { return file_; }

 private:
  int handle_ = -1;
  int reserve_ = -1;  // a descriptor of /dev/null, held only to be given back (refuse_with_reserve)
  bool starved_ = false;
  SocketFile file_;
};

// The user id this process runs as.
std::uint32_t current_uid();

// Raises this process's soft limit of open descriptors to its hard limit (no higher than the
// system lets one process have), as servers do: the usual soft limit (1024) is far below what the
// system allows, and a server holds one descriptor per client, a held command for as long as it
// runs. The limit it had is kept for restore_open_file_limit. Best effort: nothing is reported.
void raise_open_file_limit();

// Puts back the soft limit this process had before raise_open_file_limit, for a program this
// process is about to run in a child or in its own place: programs that the application starts
// (a mail program, the relaunched application) must start with the limit the person's session
// gave, not with ours (a program that still uses select() breaks above 1024). Safe to call
// between fork and exec; nothing happens when the limit was never raised.
void restore_open_file_limit();

// The same for a program that a library has just started without a step of ours in the child
// (GLib's own ways of opening a URL): its soft limit is put back from ours to the session's, unless
// it already differs from ours (the program has set its own). Nothing when the limit was never
// raised.
void restore_open_file_limit_of(std::int32_t pid);

// This process's soft limit of open descriptors now.
std::size_t open_file_limit();

// Grows this process's table of descriptors to hold `count` at once, so that it need not grow while
// they are opened. The kernel grows the table of a process with threads only after every processor
// has passed a quiescent point (tens of milliseconds on a busy machine), and every thread that opens
// a descriptor meanwhile waits: in a burst of held commands, the accept thread would, and a
// `status` behind it. No more than the open-file limit; best effort: nothing is reported.
void reserve_descriptor_table(std::size_t count);

// Where the server's socket lives: $XDG_RUNTIME_DIR, or the data folder when that is unset. The
// folder is created (mode 0700) when missing; it must belong to this user, and the runtime folder
// must already be closed to others (a data folder of ours is closed by setting its mode to 0700).
IoResult<std::filesystem::path> prepare_socket_path();

// Where a client finds the socket. A folder that does not exist means no listener; a folder that
// belongs to another user, or that others may write, is refused rather than trusted with the token.
IoResult<std::filesystem::path> locate_socket_path();

// Listens on `path`. A socket file left by a run that crashed is replaced only after a connect to it
// was refused; a file that is not a socket, or a socket somebody listens on, is an error.
//
// `once_bound` runs when the path is ours (bound) and before anyone can connect: a connect to a
// socket that does not listen yet is refused, so a client sees no listener rather than half a start.
// Its error ends the listen (the socket file is removed again) and is returned.
IoResult<Listener> listen_at(const std::filesystem::path& path, const std::function<IoResult<void>()>& once_bound = {});

// Connects to the socket at `path`. No socket file, or nobody listening on it, is a NoListener
// error; anything else an Other error.
IoResult<ConnectionPtr> connect_to(const std::filesystem::path& path);

}  // namespace ipc
