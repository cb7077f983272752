/*
 * Runs a private dbus-daemon in a temporary folder and drives it and the dbusmock services on it
 * through the dbus-send command line. The constructor writes a configuration, starts the daemon
 * and reads its address from a pipe. Every later query goes through call(), whose printed reply is
 * parsed by has_owner() or by reply_strings(). Services are kept in start order and stopped in
 * reverse order before the daemon. A mock must be owning its name before methods are added to it
 * or queried.
 */
#include "support/dbus_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

PrivateBus::PrivateBus() {
  std::filesystem::path config = dir_ / "bus.conf";
  std::filesystem::path socket = dir_ / "bus";
  // Like the standard session configuration, but with no service folders: nothing on this bus is
  // started on demand, so only the stand-ins a test starts exist.
  write_file(config,
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig>\n"
             "  <type>session</type>\n"
             "  <listen>unix:path=" + socket.string() + "</listen>\n"
             "  <auth>EXTERNAL</auth>\n"
             "  <policy context=\"default\">\n"
             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
             "    <allow eavesdrop=\"true\"/>\n"
             "    <allow own=\"*\"/>\n"
             "  </policy>\n"
             "</busconfig>\n");

  // The daemon writes its address, ended by a newline, to descriptor 3, which is this pipe's write
  // end.
  int address_pipe[2];
  make_pipe(address_pipe);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Its complaints (e.g. that root cannot raise the fd limit here) go to a log beside its socket.
  std::string log = (dir_ / "dbus-daemon.log").string();
  posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, address_pipe[1], 3);
  pid_t pid = -1;
  // If spawning throws, both pipe ends and the file actions are released before rethrowing, so
  // nothing leaks.
  try {
    pid = spawn_process({"dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address=3"},
                        merged_environment({}), &actions);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    close(address_pipe[0]);
    close(address_pipe[1]);
    throw;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copy of the write end is closed so that a daemon that exits without printing
  // makes read() return 0 (end of file) instead of blocking.
  close(address_pipe[1]);

  // From here on the daemon is stopped on every way out, a throw included.
  daemon_ = std::make_unique<ChildProcess>(pid);

  std::string line;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  char buffer[256];
  // Reads until the first newline. The loop stops on timeout, on end of file or on a read error,
  // and the check below then throws. A signal interruption only retries.
  while (line.find('\n') == std::string::npos) {
    pollfd entry{address_pipe[0], POLLIN, 0};
    int ready = poll(&entry, 1, remaining_ms(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t got = read(address_pipe[0], buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    line.append(buffer, static_cast<std::size_t>(got));
  }
  close(address_pipe[0]);
  if (line.find('\n') == std::string::npos) throw std::runtime_error("dbus-daemon did not print its address");
  // Anything after the first newline is dropped, so "unix:path=...\n" gives "unix:path=...".
  address_ = line.substr(0, line.find('\n'));
}

PrivateBus::~PrivateBus() {
  // The services first, so that none of them sees its bus vanish under it.
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) (*it)->stop();
  services_.clear();
  // The daemon goes after every service. dir_ is declared first, so it is destroyed last, and the
  // folder holding the socket outlives both.
  daemon_.reset();
}

Environment PrivateBus::environment() const {
  return {{"DBUS_SYSTEM_BUS_ADDRESS", address_}, {"DBUS_SESSION_BUS_ADDRESS", address_}};
}

ProgramOutput PrivateBus::call(const std::string& destination, const std::string& path, const std::string& method,
                               const std::vector<std::string>& args) const {
  // Each call waits at most 5000 ms for its reply.
  std::vector<std::string> argv = {"dbus-send",     "--bus=" + address_, "--print-reply", "--reply-timeout=5000",
                                   "--dest=" + destination, path,            method};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv);
}

bool PrivateBus::has_owner(const std::string& name) const {
  ProgramOutput reply = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                             {"string:" + name});
  // Gives false when dbus-send fails as well as when the bus answers false.
  return reply.exit_code == 0 && reply.out.find("boolean true") != std::string::npos;
}

bool PrivateBus::wait_for_name(const std::string& name, std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The name is checked before the deadline, so an owner that is already there is found even
    // with a zero timeout.
    if (has_owner(name)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PrivateBus::start_dbusmock(const std::vector<std::string>& arguments, const std::string& name) {
  // Debian's interpreter: the first python3 on PATH may be a separate build without Debian's modules.
  std::vector<std::string> argv = {"/usr/bin/python3", "-m", "dbusmock"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // The process is put into services_ before the wait, so one that never owns the name is still
  // stopped by the destructor when the throw below unwinds.
  auto& service = services_.emplace_back(std::make_unique<ChildProcess>(argv, environment()));
  auto deadline = Clock::now() + std::chrono::seconds(15);
  for (;;) {
    // Ownership is checked before liveness, so a mock that claimed the name counts even if it has
    // since ended.
    if (has_owner(name)) return;
    if (!service->running()) throw std::runtime_error("python3-dbusmock ended before it owned " + name);
    if (Clock::now() >= deadline) throw std::runtime_error("python3-dbusmock did not own " + name + " in time");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void PrivateBus::start_logind_mock() { start_dbusmock({"--template", "logind"}, "org.freedesktop.login1"); }

std::vector<Inhibitor> PrivateBus::list_inhibitors() const {
  ProgramOutput reply = call("org.freedesktop.login1", "/org/freedesktop/login1",
                             "org.freedesktop.login1.Manager.ListInhibitors");
  if (reply.exit_code != 0) throw std::runtime_error("ListInhibitors failed");
  // Each lock is (what, who, why, mode, uid, pid): four strings, then two numbers.
  std::vector<std::string> strings = reply_strings(reply.out);
  std::vector<Inhibitor> result;
  // Only full groups of four are taken. Eight strings give two locks, while seven give one and the
  // leftover three are ignored.
  for (std::size_t i = 0; i + 4 <= strings.size(); i += 4)
    result.push_back({strings[i], strings[i + 1], strings[i + 2], strings[i + 3]});
  return result;
}

namespace {
constexpr const char* kScreenSaver = "org.freedesktop.ScreenSaver";
constexpr const char* kScreenSaverPath = "/org/freedesktop/ScreenSaver";
}  // namespace

void PrivateBus::start_screen_saver_mock() {
  start_dbusmock({"--session", kScreenSaver, kScreenSaverPath, kScreenSaver}, kScreenSaver);
  struct Method {
    const char *name, *in, *out, *code;
  };
  const Method methods[] = {
      {"Inhibit", "ss", "u",
       "self.next_cookie = getattr(self, 'next_cookie', 0) + 1; self.held = getattr(self, 'held', {}); "
       "self.held[int(self.next_cookie)] = args[0] + ': ' + args[1]; ret = dbus.UInt32(self.next_cookie)"},
      {"UnInhibit", "u", "", "del self.held[int(args[0])]"},
      {"GetHeld", "", "as", "ret = sorted(getattr(self, 'held', {}).values())"},
  };
  for (const Method& method : methods) {
    // AddMethod is called on the mock object itself, so start_dbusmock above must already have it
    // owning the name.
    ProgramOutput reply = call(kScreenSaver, kScreenSaverPath, "org.freedesktop.DBus.Mock.AddMethod",
                               {std::string("string:") + kScreenSaver, std::string("string:") + method.name,
                                std::string("string:") + method.in, std::string("string:") + method.out,
                                std::string("string:") + method.code});
    if (reply.exit_code != 0) throw std::runtime_error(std::string("cannot add the screen saver's ") + method.name);
  }
}

std::vector<std::string> PrivateBus::screen_saver_inhibitions() const {
  ProgramOutput reply = call(kScreenSaver, kScreenSaverPath, std::string(kScreenSaver) + ".GetHeld");
  if (reply.exit_code != 0) throw std::runtime_error("GetHeld failed");
  return reply_strings(reply.out);
}

// Collects the values of lines such as `   string "abc"` and skips every other line, for example
// `uint32 5`.
std::vector<std::string> reply_strings(const std::string& reply) {
  std::vector<std::string> result;
  std::size_t start = 0;
  while (start < reply.size()) {
    std::size_t end = reply.find('\n', start);
    if (end == std::string::npos) end = reply.size();
    std::string_view line(reply.data() + start, end - start);
    start = end + 1;
    std::size_t first = line.find_first_not_of(' ');
    if (first == std::string_view::npos) continue;
    line.remove_prefix(first);
    constexpr std::string_view prefix = "string \"";
    if (line.substr(0, prefix.size()) != prefix) continue;
    // The value runs up to the last quote, so `string "a"b"` gives `a"b`. A lone `string "` has no
    // closing quote after the prefix and is skipped.
    std::size_t last = line.rfind('"');
    if (last < prefix.size()) continue;
    result.emplace_back(line.substr(prefix.size(), last - prefix.size()));
  }
  return result;
}

}  // namespace test_support
