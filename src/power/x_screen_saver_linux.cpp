// The X screen saver and the X idle time.

#include "power/x_screen_saver.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

namespace power::detail {
namespace {

template <typename F>
bool find_symbol(void* handle, const char* name, F& function) {
  function = reinterpret_cast<F>(dlsym(handle, name));
  return function != nullptr;
}

const XssLibrary& xss_library() {
  // Never destroyed: a thread given up on (below) may still be in an X call when the process ends.
  static XssLibrary& library = *new XssLibrary;
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    void* handle = dlopen("libXss.so.1", RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* error = dlerror();
      library.problem = error ? error : "libXss.so.1 could not be loaded";
      return;
    }
    if (!find_symbol(handle, "XOpenDisplay", library.open_display) ||
        !find_symbol(handle, "XCloseDisplay", library.close_display) ||
        !find_symbol(handle, "XConnectionNumber", library.connection_number) ||
        !find_symbol(handle, "XSync", library.sync) || !find_symbol(handle, "XFlush", library.flush) ||
        !find_symbol(handle, "XResetScreenSaver", library.reset_screen_saver) ||
        !find_symbol(handle, "XScreenSaverQueryExtension", library.query_extension) ||
        !find_symbol(handle, "XScreenSaverQueryVersion", library.query_version) ||
        !find_symbol(handle, "XScreenSaverSuspend", library.suspend))
      library.problem = "libXss.so.1 lacks the screen saver's suspend";
    (void)find_symbol(handle, "XSetIOErrorExitHandler", library.set_io_error_exit_handler);
  });
  return library;
}

Result<XConnection, std::string> open_x_connection() {
  const XssLibrary& library = xss_library();
  if (!library.problem.empty()) return fail(library.problem);
  XssLibrary::Display* display = library.open_display(nullptr);
  if (display == nullptr) return fail("the X display could not be opened");
  // A server that goes away under one of our connections ends that connection, not the process
  // (where Xlib lets us say so): the request then simply holds without it.
  if (library.set_io_error_exit_handler != nullptr)
    library.set_io_error_exit_handler(display, [](XssLibrary::Display*, void*) {}, nullptr);
  // A wrapped command that inherited the connection would keep the screen on after we let go.
  const int fd = library.connection_number(display);
  const int fd_flags = fcntl(fd, F_GETFD);
  if (fd_flags < 0 || fcntl(fd, F_SETFD, fd_flags | FD_CLOEXEC) < 0) {
    library.close_display(display);
    return fail("the X connection could not be made close-on-exec");
  }
  return XConnection{display};
}

Result<XConnection, std::string> suspend_x_screen_saver() {
  auto connection = open_x_connection();
  if (!connection) return connection;
  const XssLibrary& library = xss_library();
  XssLibrary::Display* display = connection->display;
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // The suspend came with version 1.1 of the extension.
  if (!library.query_extension(display, &event_base, &error_base) ||
      !library.query_version(display, &major, &minor) || major < 1 || (major == 1 && minor < 1)) {
    library.close_display(display);
    return fail("the X server has no screen saver suspend");
  }
  library.suspend(display, 1);
  // A round trip, so that the suspension is in force when the request reports that it holds.
  library.sync(display, 0);
  return connection;
}

// Whether the server's end of the connection is still there. Xlib ends the process on a connection
// that the server has closed, so a dead one is not handed to it again.
bool x_connection_alive(int fd) {
  pollfd entry{fd, POLLIN, 0};
  if (poll(&entry, 1, 0) < 0) return false;
  if ((entry.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  if ((entry.revents & POLLIN) == 0) return true;
  char byte = 0;
  return recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

// Whether a request of a few bytes goes into the connection's socket without waiting: Xlib writes on
// a non-blocking socket and waits, without end, for room when the server reads nothing. A server
// that has stopped answering leaves the socket full sooner or later.
bool x_connection_writable(int fd) {
  pollfd entry{fd, POLLOUT, 0};
  return poll(&entry, 1, 0) == 1 && (entry.revents & POLLOUT) != 0;
}


// X calls that wait for the server (connecting, the screen saver's queries and its round trip,
// closing) run on a thread of their own, waited for kXTimeoutMs: a server that has stopped answering
// (a frozen or suspended display server) is given up on, and the request goes on as if there were
// no display. The thread given up on keeps what it was doing and finishes it if the server ever
// answers again, closing the connection it opened. While one such thread is still out, no new
// connection is tried: a server that stopped answering costs one time-out and one thread, not one
// per request.
constexpr int kXTimeoutMs = 3000;
std::atomic<int> x_calls_out{0};

std::string x_silent_text() {
  return fmt::format("the X server did not answer within {} s", kXTimeoutMs / 1000);
}

// Runs `work` on its own thread and waits for it up to kXTimeoutMs: its result, or the failure
// x_silent_text(). A result that comes after the caller gave up is handed to `too_late` on that
// thread. A `gated` call is not even tried while an earlier call is still out (closing always is:
// a connection that stays open would keep its suspension once the server answers again).
template <typename T, typename Work, typename TooLate>
Result<T, std::string> bounded_x_call(bool gated, Work work, TooLate too_late) {
  if (gated && x_calls_out.load() > 0) return fail(x_silent_text());
  struct Call {
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
    bool given_up = false;
    std::optional<Result<T, std::string>> result;
  };
  auto call = std::make_shared<Call>();
  x_calls_out.fetch_add(1);
  try {
    std::thread([call, work = std::move(work), too_late = std::move(too_late)]() mutable {
      Result<T, std::string> result = work();
      std::unique_lock lock(call->mutex);
      if (call->given_up) {
        lock.unlock();
        too_late(result);
      } else {
        call->result.emplace(std::move(result));
        call->done = true;
        call->done_changed.notify_all();
      }
      x_calls_out.fetch_sub(1);
    }).detach();
  } catch (const std::system_error& error) {
    x_calls_out.fetch_sub(1);
    return fail(fmt::format("no thread for the X connection: {}", error.what()));
  }
  std::unique_lock lock(call->mutex);
  if (!call->done_changed.wait_for(lock, std::chrono::milliseconds(kXTimeoutMs), [&] { return call->done; })) {
    call->given_up = true;
    return fail(x_silent_text());
  }
  return std::move(*call->result);
}

// Closes a connection, on the calling thread: whatever waiting XCloseDisplay's round trip does.
void close_x_display(XssLibrary::Display* display) {
  const XssLibrary& library = xss_library();
  const int fd = library.connection_number(display);
  if (x_connection_alive(fd))
    library.close_display(display);
  else
    // The server has gone, and its suspension with it; only our end of the socket is left.
    close(fd);
}

}  // namespace

// open_x_connection() (`suspend` false) or suspend_x_screen_saver() (true), given up on after
// kXTimeoutMs.
Result<XConnection, std::string> open_x_bounded(bool suspend) {
  return bounded_x_call<XConnection>(
      true, [suspend] { return suspend ? suspend_x_screen_saver() : open_x_connection(); },
      [](const Result<XConnection, std::string>& late) {
        if (late) close_x_display(late->display);
      });
}

bool reset_x_idle_time(XssLibrary::Display* display) {
  const XssLibrary& library = xss_library();
  const int fd = library.connection_number(display);
  if (!x_connection_alive(fd) || !x_connection_writable(fd)) return false;
  library.reset_screen_saver(display);
  library.flush(display);
  return true;
}

void close_x_connection(XConnection& connection) {
  if (connection.display == nullptr) return;
  XssLibrary::Display* display = std::exchange(connection.display, nullptr);
  // A server that is gone or takes nothing more would keep XCloseDisplay's round trip waiting.
  const int fd = xss_library().connection_number(display);
  if (!x_connection_alive(fd) || !x_connection_writable(fd)) {
    close(fd);
    return;
  }
  (void)bounded_x_call<bool>(
      false, [display] {
        close_x_display(display);
        return Result<bool, std::string>(true);
      },
      [](const Result<bool, std::string>&) {});
}

}  // namespace power::detail
