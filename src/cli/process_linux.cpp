#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/auxv.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/os_error.h"
#include "cli/process.h"
#include "ipc/launch.h"

extern char** environ;

namespace cli::process {
namespace {

// What execve would make of this path: 0 when it can run it, else the errno it would fail with.
int exec_check(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return errno;
  if (!S_ISREG(info.st_mode)) return EACCES;  // a folder, a device: execve refuses with EACCES
  if (access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

std::string default_search_path() {
  const std::size_t size = confstr(_CS_PATH, nullptr, 0);
  if (size == 0) return "/bin:/usr/bin";
  std::string path(size, '\0');
  confstr(_CS_PATH, path.data(), size);
  path.resize(size - 1);
  return path;
}

struct SpawnAttributes {
  posix_spawnattr_t attr{};
  posix_spawn_file_actions_t actions{};
  SpawnAttributes() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnAttributes() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
};

std::vector<char*> argv_of(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  return argv;
}

void do_nothing(int) {}

}  // namespace

Lookup find_program(const std::string& word, const std::optional<std::string>& path_variable) {
  if (word.empty()) return {Lookup::State::NotFound, {}};
  if (word.find('/') != std::string::npos) {
    const int error = exec_check(word);
    if (error == 0) return {Lookup::State::Found, word};
    if (error == ENOENT || error == ENOTDIR) return {Lookup::State::NotFound, {}};
    return {Lookup::State::NotExecutable, word};
  }
  const std::string search = path_variable ? *path_variable : default_search_path();
  Lookup denied{Lookup::State::NotFound, {}};
  std::size_t start = 0;
  while (true) {
    const std::size_t end = search.find(':', start);
    const std::string dir = search.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const std::string candidate = dir.empty() ? word : dir + "/" + word;
    const int error = exec_check(candidate);
    if (error == 0) return {Lookup::State::Found, candidate};
    // execvp goes on past missing entries and past files it may not run; anything else (a loop of
    // links, a name too long) also just means "not here" for a lookup.
    if (error != ENOENT && error != ENOTDIR && denied.state == Lookup::State::NotFound)
      denied = {Lookup::State::NotExecutable, candidate};
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return denied;
}

std::optional<std::string> path_variable() {
  if (const char* value = std::getenv("PATH")) return std::string(value);
  return std::nullopt;
}

std::vector<int> open_descriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) {
    // Without /proc, assume only the standard streams were inherited.
    for (int fd = 0; fd < 3; ++fd)
      if (fcntl(fd, F_GETFD) != -1) fds.push_back(fd);
    return fds;
  }
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || fd == own || fd < 0 || fd > INT_MAX) continue;
    fds.push_back(static_cast<int>(fd));
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  return fds;
}

Result<int, SpawnError> spawn(const std::string& path, const std::vector<std::string>& args,
                              const std::vector<int>& inherited) {
  SpawnAttributes spawn;
  for (int fd : open_descriptors()) {
    if (!std::binary_search(inherited.begin(), inherited.end(), fd))
      posix_spawn_file_actions_addclose(&spawn.actions, fd);
  }
  std::vector<char*> argv = argv_of(args);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, path.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
  if (error != 0) return fail_with(SpawnError{error == EACCES || error == EPERM, os_error_text(error)});
  return static_cast<int>(pid);
}

Result<Ended> wait(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) == -1) {
    if (errno != EINTR) return fail(os_error_text(errno));
  }
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    return Ended{signal == SIGINT ? Ended::How::Interrupted : Ended::How::Signaled, 0, signal};
  }
  return Ended{Ended::How::Exited, WEXITSTATUS(status), 0};
}

std::string signal_name(int signal) {
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) {
    if (signal == SIGRTMIN) return "SIGRTMIN";
    return fmt::format("SIGRTMIN+{}", signal - SIGRTMIN);
  }
  if (const char* name = sigabbrev_np(signal)) return fmt::format("SIG{}", name);
  return fmt::format("signal {}", signal);
}

void keep_alive_on_interrupt() {
  for (int signal : {SIGINT, SIGQUIT}) {
    struct sigaction current {};
    if (sigaction(signal, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = do_nothing;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
  }
  struct sigaction child {};
  child.sa_handler = SIG_DFL;
  sigemptyset(&child.sa_mask);
  sigaction(SIGCHLD, &child, nullptr);
}

std::uint32_t current_pid() { return static_cast<std::uint32_t>(getpid()); }

std::optional<std::string> current_dir() {
  std::string buffer(256, '\0');
  while (true) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE || buffer.size() > (1u << 20)) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

bool has_desktop_session() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

Launched::Launched(int pid, int report) : pid_(pid), report_(report) {}

Launched::Launched(Launched&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      report_(std::exchange(other.report_, -1)),
      ended_(std::move(other.ended_)),
      said_(std::move(other.said_)) {}

Launched::~Launched() {
  // The application runs on; it is not waited for.
  if (report_ >= 0) close(report_);
}

std::optional<Ended> Launched::pause(std::chrono::milliseconds pause) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + pause;
  while (!ended_) {
    int status = 0;
    const pid_t done = pid_ > 0 ? waitpid(pid_, &status, WNOHANG) : -1;
    if (done == pid_) {
      ended_ = WIFSIGNALED(status) ? Ended{Ended::How::Signaled, 0, WTERMSIG(status)}
                                   : Ended{Ended::How::Exited, WEXITSTATUS(status), 0};
      // What it wrote just before it ended is still to be read.
      char buffer[4096];
      while (report_ >= 0) {
        const ssize_t got = recv(report_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
          said_.append(buffer, static_cast<std::size_t>(got));
        } else if (got < 0 && errno == EINTR) {
          continue;
        } else {
          break;
        }
      }
      break;
    }
    if (done < 0 && errno != EINTR) break;  // not our child any more: nothing to watch
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    // Waking for its words, or every 20 ms to see whether it has ended: once the application has
    // detached from the channel there is nothing to read, and a child's end is not a descriptor.
    const int slice = static_cast<int>(std::min<long long>(left.count(), 20));
    if (report_ < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
      continue;
    }
    pollfd watched{report_, POLLIN, 0};
    if (poll(&watched, 1, slice) <= 0) continue;
    char buffer[4096];
    const ssize_t got = recv(report_, buffer, sizeof buffer, 0);
    if (got > 0) {
      said_.append(buffer, static_cast<std::size_t>(got));
      // Only the last words matter; a chatty start must not grow this without bound.
      if (said_.size() > 16 * 1024) said_.erase(0, said_.size() - 8 * 1024);
    } else if (got == 0 || errno != EINTR) {
      close(report_);  // the application let go of the channel: it is up, or about to end
      report_ = -1;
    }
  }
  return ended_;
}

std::string Launched::last_words() const {
  std::string_view text = said_;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
  const auto start = text.rfind('\n');
  std::string_view line = start == std::string_view::npos ? text : text.substr(start + 1);
  constexpr std::string_view prefix = "vigilwright: ";
  if (line.substr(0, prefix.size()) == prefix) line.remove_prefix(prefix.size());
  return std::string(line);
}

Result<std::string> own_program_file(const std::string& proc_link, const char* started_as) {
  std::string exe(PATH_MAX, '\0');
  const ssize_t length = readlink(proc_link.c_str(), exe.data(), exe.size());
  if (length >= 0 && static_cast<std::size_t>(length) < exe.size()) {
    exe.resize(static_cast<std::size_t>(length));
    return exe;
  }
  const int error = length < 0 ? errno : ENAMETOOLONG;
  // Without /proc (some sandboxes) the name the kernel was given at the start serves, when it
  // names this program wherever the current folder is.
  if (started_as != nullptr && started_as[0] == '/' && exec_check(started_as) == 0) return std::string(started_as);
  return fail(fmt::format("cannot find its own program file ({}: {}; is /proc mounted?)", proc_link, os_error_text(error)));
}

Result<Launched> launch_self_detached() {
  auto own = own_program_file("/proc/self/exe", reinterpret_cast<const char*>(getauxval(AT_EXECFN)));
  if (!own) return own.failure();
  const std::string& exe = *own;

  int channel[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel) != 0) return fail(os_error_text(errno));

  SpawnAttributes spawn;
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&spawn.attr, &all);
  posix_spawnattr_setsigmask(&spawn.attr, &none);
  posix_spawnattr_setflags(&spawn.attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  posix_spawn_file_actions_addopen(&spawn.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&spawn.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&spawn.actions, channel[1], 2);
  // The application runs for the whole desktop session: it must not keep open anything that a
  // caller handed to this short-lived process (a pipe it reads to its end, for example).
  posix_spawn_file_actions_addclosefrom_np(&spawn.actions, 3);
  posix_spawn_file_actions_adddup2(&spawn.actions, 2, ipc::launch_report_fd);
  // Nor keep the caller's folder busy (a removable disk, a folder about to be removed).
  posix_spawn_file_actions_addchdir_np(&spawn.actions, "/");

  std::vector<std::string> args{exe};
  std::vector<char*> argv = argv_of(args);
  pid_t pid = 0;
  const int error = posix_spawn(&pid, exe.c_str(), &spawn.actions, &spawn.attr, argv.data(), environ);
  close(channel[1]);
  if (error != 0) {
    close(channel[0]);
    return fail(os_error_text(error));
  }
  return Launched(static_cast<int>(pid), channel[0]);
}

}  // namespace cli::process
