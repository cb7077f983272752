// The X screen saver's suspend and the X idle time's reset, through libXss loaded on first use, with
// every X call that waits for the server bounded in time. Private to the power module.
#pragma once

#include <string>

#include "common/result.h"

namespace power::detail {

// libXss and the few Xlib calls it needs, loaded on first use and kept for the process: unloading
// Xlib is not safe, and the command line must not carry it unless a request needs it.
struct XssLibrary {
  struct Display;
  using IoErrorExit = void (*)(Display*, void*);
  Display* (*open_display)(const char*) = nullptr;
  int (*close_display)(Display*) = nullptr;
  int (*connection_number)(Display*) = nullptr;
  int (*sync)(Display*, int) = nullptr;
  int (*flush)(Display*) = nullptr;
  int (*reset_screen_saver)(Display*) = nullptr;
  int (*query_extension)(Display*, int*, int*) = nullptr;
  int (*query_version)(Display*, int*, int*) = nullptr;
  void (*suspend)(Display*, int) = nullptr;
  // Xlib 1.7 and later: what a lost connection does instead of ending the process. Null before.
  void (*set_io_error_exit_handler)(Display*, IoErrorExit, void*) = nullptr;
  std::string problem;  // why it could not be loaded; empty when it was
};

// A connection of our own to the X server. While the screen saver is suspended on it the server
// lifts the suspension by itself when the connection goes, so closing it is the release.
struct XConnection {
  XssLibrary::Display* display = nullptr;
};

// A connection of our own (`suspend` false), or one with the screen saver suspended on it (true),
// given up on after a few seconds when the server does not answer.
Result<XConnection, std::string> open_x_bounded(bool suspend);

// Closes `connection` (a null one is left as it is); a server that is gone or stopped answering
// costs no wait.
void close_x_connection(XConnection& connection);

// Counts as input to whatever reads the server's idle time: its own saver and DPMS, and the idle
// watchers of desktops that take the X idle time (LXQt's power manager suspends on it, reading no
// inhibitor). The request needs no reply, so it never waits for the server. False when the server
// has gone or takes nothing more.
bool reset_x_idle_time(XssLibrary::Display* display);

}  // namespace power::detail
