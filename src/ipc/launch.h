// How the command line learns why an application that it launched could not start.
//
// The command line starts the application with its standard error on one end of a socket pair
// and the same socket again at descriptor `launch_report_fd`, and reads the other end until the
// application answers on the control channel or ends; a start that fails then ends the command at
// once with the application's own words. The application recognises the pair at start-up and
// keeps it (close-on-exec) as its report channel. Once the display is open it moves its standard
// error to the null device, so that nothing it starts later (its web view's processes) writes to a
// command line that has gone; failures after that point are sent on the report channel until the
// set-up is done.
#pragma once

#include <string_view>

namespace ipc {

inline constexpr int launch_report_fd = 3;

// What the application says, and the command line says for it, when there is no desktop session.
inline constexpr std::string_view no_display_reason =
    "cannot open a display; the tray application needs a desktop session (DISPLAY or WAYLAND_DISPLAY)";

// The application's end of the report channel; empty when the application was not launched by
// the command line.
class LaunchReport {
 public:
  // Takes the channel over when this process was launched by the command line: descriptor
  // launch_report_fd is then the same socket as standard error.
  static LaunchReport take();

  LaunchReport() = default;
  LaunchReport(LaunchReport&& other) noexcept;
  LaunchReport& operator=(LaunchReport&& other) noexcept;
  LaunchReport(const LaunchReport&) = delete;
  LaunchReport& operator=(const LaunchReport&) = delete;
  ~LaunchReport();

  explicit operator bool() const { return fd_ >= 0; }

  // Points standard error at the null device when it is the report channel.
  void detach_standard_error();
  // Sends one line (the text and a line feed) to the command line; nothing happens when there is
  // no channel or the command line has gone.
  void send(std::string_view line);
  // Closes the channel; the command line sees its end.
  void close();

 private:
  explicit LaunchReport(int fd) : fd_(fd) {}
  int fd_ = -1;
  bool stderr_attached_ = true;
};

}  // namespace ipc
