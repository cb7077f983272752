// The control channel's transport on Linux: a Unix-domain stream socket.
#include "ipc/socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/os_error.h"
#include "files/data_dir.h"

namespace fs = std::filesystem;

namespace ipc {

namespace {

Failure<IoError> os_failure(int code) { return io_fail(os_error_text(code)); }

// The address of a socket path; false when the path does not fit.
bool make_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

Failure<IoError> too_long(const fs::path& path) {
  return io_fail(fmt::format("The socket path {} is too long.", path.string()));
}

void close_quietly(int fd) {
  if (fd >= 0) ::close(fd);
}

// The folder of the socket and whether it is the runtime folder (which this program does not own
// and so never changes) rather than our data folder.
std::pair<fs::path, bool> socket_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // A relative value is not a valid runtime folder; the data folder serves instead.
  if (runtime != nullptr && runtime[0] == '/') return {fs::path(runtime), true};
  return {files::data_dir(), false};
}

Failure<IoError> foreign_folder(const fs::path& folder) {
  return io_fail(fmt::format("The folder {} belongs to another user; the control channel does not use it.",
                             folder.string()));
}

}  // namespace

// ---- Connection ----------------------------------------------------------------------------------

Connection::Connection(int handle) : handle_(handle) {}

Connection::~Connection() { close_quietly(handle_); }

IoResult<void> Connection::write_all(std::string_view bytes) {
  std::lock_guard lock(write_mutex_);
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a client that has gone must give an error here, never SIGPIPE to the process.
    ssize_t written = ::send(handle_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (written == 0) return io_fail("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

IoResult<std::size_t> Connection::read_some(char* buffer, std::size_t size) {
  while (true) {
    ssize_t got = ::recv(handle_, buffer, size, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return Failure<IoError>{IoError{IoError::Kind::TimedOut, "timed out waiting for data"}};
    return os_failure(errno);
  }
}

IoResult<std::size_t> Connection::read_now(char* buffer, std::size_t size) {
  while (true) {
    ssize_t got = ::recv(handle_, buffer, size, MSG_DONTWAIT);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK)
      return Failure<IoError>{IoError{IoError::Kind::TimedOut, "no data yet"}};
    return os_failure(errno);
  }
}

IoResult<void> Connection::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
  timeval value{};
  if (timeout) {
    auto ms = timeout->count() > 0 ? timeout->count() : 1;  // zero would mean "for ever"
    value.tv_sec = static_cast<time_t>(ms / 1000);
    value.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  }
  if (::setsockopt(handle_, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return os_failure(errno);
  return {};
}

IoResult<std::uint32_t> Connection::peer_uid() const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(handle_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return os_failure(errno);
  return static_cast<std::uint32_t>(credentials.uid);
}

void Connection::shutdown() { ::shutdown(handle_, SHUT_RDWR); }

bool Connection::has_input() const {
  pollfd entry{handle_, POLLIN, 0};
  return ::poll(&entry, 1, 0) > 0;
}

bool Connection::wait_for_input(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd entry{handle_, POLLIN, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 60'000)));
    if (ready > 0) return true;
    if (ready == 0 && left.count() <= 0) return false;
    if (ready < 0 && errno != EINTR) return false;
  }
}

void Connection::shutdown_write() { ::shutdown(handle_, SHUT_WR); }

// ---- Listener ------------------------------------------------------------------------------------

namespace {

int open_reserve() { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

}  // namespace

Listener::Listener(int handle, SocketFile file) : handle_(handle), reserve_(open_reserve()), file_(std::move(file)) {}

Listener::~Listener() {
  close_quietly(handle_);
  close_quietly(reserve_);
}

Listener::Listener(Listener&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)),
      reserve_(std::exchange(other.reserve_, -1)),
      starved_(other.starved_),
      file_(std::move(other.file_)) {}

Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    close_quietly(handle_);
    close_quietly(reserve_);
    handle_ = std::exchange(other.handle_, -1);
    reserve_ = std::exchange(other.reserve_, -1);
    starved_ = other.starved_;
    file_ = std::move(other.file_);
  }
  return *this;
}

void remove_socket_file(const SocketFile& file) {
  if (file.path.empty()) return;
  struct stat info{};
  if (::lstat(file.path.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return;
  if (static_cast<std::uint64_t>(info.st_dev) != file.device || static_cast<std::uint64_t>(info.st_ino) != file.inode)
    return;
  ::unlink(file.path.c_str());
}

IoResult<ConnectionPtr> Listener::accept() {
  while (true) {
    int fd = ::accept4(handle_, nullptr, nullptr, SOCK_CLOEXEC);
    starved_ = false;
    if (fd >= 0) return std::make_shared<Connection>(fd);
    int code = errno;
    if (code == EINTR) continue;
    starved_ = code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
    return os_failure(code);
  }
}

bool Listener::client_waiting(std::chrono::milliseconds limit) const {
  pollfd waiting{handle_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&waiting, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0 && (waiting.revents & POLLIN) != 0;
}

bool Listener::refuse_with_reserve(const std::function<void(Connection&)>& answer) {
  // A reserve lost to another thread last time is taken again first, if a descriptor is free now.
  if (reserve_ < 0) reserve_ = open_reserve();
  if (reserve_ < 0) return false;
  // The reserve is given back only for a client that is there, never to sit in a blocked accept.
  if (!client_waiting(std::chrono::milliseconds(0))) return false;
  ::close(reserve_);
  reserve_ = -1;
  // Non-blocking, so that a client that does not read cannot hold up the accept thread.
  int fd = ::accept4(handle_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd >= 0) {
    Connection connection(fd);
    answer(connection);
    connection.shutdown_write();
  }
  // Another thread may have taken the freed descriptor meanwhile; the next call tries again.
  reserve_ = open_reserve();
  return fd >= 0;
}

// ---- Paths ---------------------------------------------------------------------------------------

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::getuid()); }

namespace {

// The limit before raise_open_file_limit raised it, read by restore_open_file_limit in a child
// between fork and exec (so a plain value, written once at start-up before any child exists).
rlimit limit_before_raise{};
bool limit_raised = false;

// How many descriptors the kernel lets one process have at most (fs.nr_open): a soft limit above
// it is refused, and a hard limit of "unlimited" is common in containers.
rlim_t system_descriptor_ceiling() {
  rlim_t ceiling = 1024 * 1024;  // the kernel's default
  if (FILE* file = std::fopen("/proc/sys/fs/nr_open", "re")) {
    unsigned long long value = 0;
    if (std::fscanf(file, "%llu", &value) == 1 && value > 0) ceiling = static_cast<rlim_t>(value);
    std::fclose(file);
  }
  return ceiling;
}

}  // namespace

void raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  rlim_t wanted = limit.rlim_max;
  if (wanted == RLIM_INFINITY || wanted > system_descriptor_ceiling()) wanted = system_descriptor_ceiling();
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur >= wanted) return;
  const rlimit before = limit;
  limit.rlim_cur = wanted;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (!limit_raised) {
    limit_before_raise = before;
    limit_raised = true;
  }
}

void restore_open_file_limit() {
  if (!limit_raised) return;
  (void)::setrlimit(RLIMIT_NOFILE, &limit_before_raise);
}

void restore_open_file_limit_of(std::int32_t pid) {
  if (!limit_raised || pid <= 0) return;
  rlimit ours{};
  rlimit theirs{};
  if (::getrlimit(RLIMIT_NOFILE, &ours) != 0 || ::prlimit(pid, RLIMIT_NOFILE, nullptr, &theirs) != 0) return;
  if (theirs.rlim_cur != ours.rlim_cur || theirs.rlim_cur == limit_before_raise.rlim_cur) return;
  rlimit wanted = theirs;
  wanted.rlim_cur = limit_before_raise.rlim_cur;
  (void)::prlimit(pid, RLIMIT_NOFILE, &wanted, nullptr);
}

std::size_t open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  if (limit.rlim_cur == RLIM_INFINITY) return static_cast<std::size_t>(system_descriptor_ceiling());
  return static_cast<std::size_t>(limit.rlim_cur);
}

void reserve_descriptor_table(std::size_t count) {
  count = std::min({count, open_file_limit(), std::size_t{1} << 30});
  if (count == 0) return;
  const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (source < 0) return;
  // A duplicate at the highest number wanted makes the kernel grow the table to hold it; the table
  // never shrinks, so it stays that size once the duplicate is closed.
  const int probe = ::fcntl(source, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
  if (probe >= 0) ::close(probe);
  ::close(source);
}

IoResult<fs::path> prepare_socket_path() {
  auto [folder, is_runtime] = socket_folder();
  std::error_code error;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), error);
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
    return io_fail(fmt::format("Could not create the folder {}: {}", folder.string(), os_error_text(errno)));

  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0)
    return io_fail(fmt::format("Could not use the folder {}: {}", folder.string(), os_error_text(errno)));
  if (!S_ISDIR(info.st_mode))
    return io_fail(fmt::format("Could not use the folder {}: {}", folder.string(), os_error_text(ENOTDIR)));
  if (info.st_uid != ::getuid()) return foreign_folder(folder);
  if ((info.st_mode & 077) != 0) {
    if (is_runtime)
      return io_fail(fmt::format(
          "The folder {} is open to other users; the control channel needs it closed to them (mode 0700).",
          folder.string()));
    if (::chmod(folder.c_str(), 0700) != 0)
      return io_fail(fmt::format("Could not close the folder {} to other users: {}", folder.string(),
                                 os_error_text(errno)));
  }
  return folder / socket_name;
}

IoResult<fs::path> locate_socket_path() {
  auto [folder, is_runtime] = socket_folder();
  (void)is_runtime;
  struct stat info{};
  if (::stat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return no_listener(os_error_text(ENOENT));
    return os_failure(errno);
  }
  if (!S_ISDIR(info.st_mode)) return os_failure(ENOTDIR);
  if (info.st_uid != ::getuid()) return foreign_folder(folder);
  // Somebody else able to write here could have put a socket of their own in our place and would
  // then receive the token.
  if ((info.st_mode & 022) != 0)
    return io_fail(fmt::format("The folder {} can be written by other users; the control channel does not use it.",
                               folder.string()));
  return folder / socket_name;
}

// ---- Listening and connecting ----------------------------------------------------------------------

IoResult<Listener> listen_at(const fs::path& path, const std::function<IoResult<void>()>& once_bound) {
  sockaddr_un address{};
  if (!make_address(path, address)) return too_long(path);

  struct stat info{};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISSOCK(info.st_mode))
      return io_fail(fmt::format("{} exists and is not a socket; the control channel cannot listen there.",
                                 path.string()));
    // Remove a socket file only when nobody answers on it: a crashed run leaves one behind, while
    // a running instance must keep its own.
    auto probe = connect_to(path);
    if (probe) return io_fail(fmt::format("Another instance is already listening on {}.", path.string()));
    if (probe.error().kind != IoError::Kind::NoListener) return probe.failure();
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return io_fail(fmt::format("Could not remove the old socket {}: {}", path.string(), os_error_text(errno)));
  } else if (errno != ENOENT) {
    return os_failure(errno);
  }

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_failure(errno);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    int code = errno;
    close_quietly(fd);
    return os_failure(code);
  }
  // The folder already keeps others out; the file's own mode says the same.
  ::chmod(path.c_str(), 0600);
  SocketFile file{path};
  struct stat bound{};
  if (::lstat(path.c_str(), &bound) == 0) {
    file.device = static_cast<std::uint64_t>(bound.st_dev);
    file.inode = static_cast<std::uint64_t>(bound.st_ino);
  }
  if (once_bound) {
    if (auto done = once_bound(); !done) {
      close_quietly(fd);
      remove_socket_file(file);
      return done.failure();
    }
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int code = errno;
    close_quietly(fd);
    remove_socket_file(file);
    return os_failure(code);
  }
  return Listener(fd, std::move(file));
}

IoResult<ConnectionPtr> connect_to(const fs::path& path) {
  sockaddr_un address{};
  if (!make_address(path, address)) return too_long(path);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return os_failure(errno);
  int result;
  do {
    result = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  // A connect interrupted by a signal may have gone through in the meantime.
  if (result != 0 && errno == EISCONN) result = 0;
  if (result != 0) {
    int code = errno;
    close_quietly(fd);
    if (code == ENOENT) return no_listener(os_error_text(code));
    if (code == ECONNREFUSED) {
      // Linux refuses a connect to any file that is not a listening socket; only a socket file
      // means that the application is not running (a crashed run left it behind).
      struct stat info{};
      if (::lstat(path.c_str(), &info) == 0 && !S_ISSOCK(info.st_mode))
        return io_fail(fmt::format("{} is not a socket.", path.string()));
      return no_listener(os_error_text(code));
    }
    return os_failure(code);
  }
  return std::make_shared<Connection>(fd);
}

}  // namespace ipc
