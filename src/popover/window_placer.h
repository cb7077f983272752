// Puts the popover's window where popover/placement.h says, on the display GTK runs on: an absolute
// move on X11 (and XWayland), a layer surface anchored to a corner on a Wayland compositor that
// has layer-shell. Every placement is logged with the rectangle it gives the window.
//
// Use on the GTK thread only.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <vector>

#include "popover/placement.h"

namespace shell {

class WindowPlacer {
 public:
  // Call before the window is realized: on a display with layer-shell the window becomes a layer
  // surface (it can only become one before it has a surface of another kind).
  explicit WindowPlacer(GtkWindow* window);

  bool layer_surface() const { return layer_surface_; }
  // Whether the window is on an X server of its own (an X11 session), not on Wayland or XWayland.
  bool plain_x11() const;

  // A left click on the tray icon at screen pixel (x, y), as the tray host reports it. Remembered
  // for every later placement; one that cannot be on any screen counts as no click at all. On an X
  // server (not XWayland) a point far from the pointer gives way to the pointer
  // (placement::trusted_click).
  void click_at(int x, int y);
  // Takes the middle of the top of the work area, on the monitor the window goes to, as the click:
  // the popover then opens centred under the top bar.
  void top_centre();

  // The height the window may have where it goes next: `wanted`, at most the work area's height.
  int fit_height(int wanted) const;

  // Places the window, `width` x `height` logical pixels: next to the last click, or by the panel
  // before any usable click.
  void place(int width, int height);

 private:
  std::vector<placement::Monitor> monitors() const;
  // Where the pointer is, on an X server of its own (X11); none elsewhere (Wayland, XWayland).
  std::optional<placement::Click> pointer(const std::vector<placement::Monitor>& all) const;
  // The monitor the window goes to: the click's, else the one the window is on, else the first.
  std::optional<std::size_t> target(const std::vector<placement::Monitor>& all) const;

  GtkWindow* window_;
  bool layer_surface_ = false;
  std::optional<placement::Click> click_;
};

}  // namespace shell
