// A real Wayland compositor run headless for a test: sway (wlroots, with layer-shell), KWin
// (Plasma's, with layer-shell; `kwin_wayland --virtual`), weston or mutter (GNOME's), each with one
// output of the given size, its sockets in `folder`, and what it shows on that output for the
// asking (screenshot()).
//
//   test_support::Compositor sway(test_support::CompositorKind::Sway, folder, {1280, 800});
//   env.push_back({"WAYLAND_DISPLAY", sway.wayland_display()});
//
// sway refuses to run as root: when the test runs as root (CI), it runs as an unprivileged uid
// through setpriv, in a runtime folder of that uid's. KWin runs as that uid too, from a copy of its
// binary without the file capability (CAP_SYS_RESOURCE) that such a uid cannot be granted, with a
// session bus of that uid's for its screenshot service. Every process gets SIGTERM should the test
// process die first (setpriv --pdeathsig) and is stopped when the object goes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/dbus_bus.h"
#include "support/screen.h"
#include "support/temp_dir.h"
#include "support/x_server.h"

namespace test_support {

enum class CompositorKind { Sway, KWin, Weston, Mutter };

struct CompositorOptions {
  int width = 1280;
  int height = 800;
  bool xwayland = false;  // also an X server for X11 clients
};

class Compositor {
 public:
  // Throws std::runtime_error with the reason when it does not come up.
  Compositor(CompositorKind kind, const std::filesystem::path& folder, CompositorOptions options = {});
  ~Compositor();
  Compositor(const Compositor&) = delete;
  Compositor& operator=(const Compositor&) = delete;

  // The program a test needs that is not installed, for a skip; none when all are there.
  static std::optional<std::string> missing(CompositorKind kind, bool xwayland);
  static const char* name(CompositorKind kind);

  // The absolute path of its Wayland socket: a WAYLAND_DISPLAY that needs no XDG_RUNTIME_DIR.
  const std::string& wayland_display() const { return wayland_display_; }
  // Its X server (":N"), with xwayland; empty otherwise.
  const std::string& x_display() const { return x_display_; }
  // The file that lets X clients in (XAUTHORITY), when its X server asks for one (mutter's does).
  std::string x_authority() const;
  // sway's IPC socket, for swaymsg; empty for the others.
  const std::string& sway_socket() const { return sway_socket_; }

  // What the output shows now: grim on sway, KWin's own ScreenShot2 service on KWin, the X server's
  // root window for XWayland's clients elsewhere; none when it cannot be taken.
  std::optional<Image> screenshot() const;
  // Why screenshot() can never give an image of this compositor, for a skip: a KWin that composites
  // without OpenGL (KWin 6 without a GPU) has no screenshot service, as KWin itself says. None when
  // it can.
  std::optional<std::string> screenshot_unavailable() const;

 private:
  // python3 running kwin_screenshot.py as KWin's uid, on KWin's bus.
  std::vector<std::string> kwin_script_argv() const;

  CompositorKind kind_;
  std::filesystem::path folder_;
  std::filesystem::path runtime_;
  std::unique_ptr<TempDir> own_;     // sway's folder when it runs as another uid
  std::unique_ptr<PrivateBus> bus_;  // mutter's own session bus
  std::unique_ptr<Process> kwin_bus_;  // KWin's, run as KWin's uid
  std::string kwin_bus_address_;
  std::filesystem::path kwin_script_;
  std::unique_ptr<Process> process_;
  std::string wayland_display_;
  std::string x_display_;
  std::string sway_socket_;
};

}  // namespace test_support
