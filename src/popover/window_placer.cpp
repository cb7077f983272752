#include "popover/window_placer.h"

#include <gtk-layer-shell.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <string_view>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>

#include "common/module_logger.h"
#endif

namespace shell {

namespace {

std::shared_ptr<spdlog::logger> logger() { return module_logger("vigilwright_lib::shell"); }

bool wayland_display(GdkDisplay* display) {
#ifdef GDK_WINDOWING_WAYLAND
  return GDK_IS_WAYLAND_DISPLAY(display);
#else
  (void)display;
  return false;
#endif
}

// XWayland names its outputs XWAYLAND0, XWAYLAND1, ...; GDK gives an X output's name as the
// monitor's model.
bool xwayland(GdkDisplay* display) {
  if (wayland_display(display) || gdk_display_get_n_monitors(display) < 1) return false;
  const char* model = gdk_monitor_get_model(gdk_display_get_monitor(display, 0));
  return model != nullptr && std::string_view(model).rfind("XWAYLAND", 0) == 0;
}

placement::Rect rect_of(const GdkRectangle& r) { return {r.x, r.y, r.width, r.height}; }

}  // namespace

WindowPlacer::WindowPlacer(GtkWindow* window) : window_(window) {
  if (!wayland_display(gtk_widget_get_display(GTK_WIDGET(window))) || !gtk_layer_is_supported()) return;
  gtk_layer_init_for_window(window);
  gtk_layer_set_namespace(window, "vigilwright");
  gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_TOP);
  // The page takes typing (the hotkey recorder, the sign-up form, Escape), and the popover must
  // lose the keyboard again when the person turns elsewhere, which is what hides it; compositors
  // with an older layer-shell offer only the exclusive kind.
  gtk_layer_set_keyboard_mode(window, gtk_layer_get_protocol_version() >= 4 ? GTK_LAYER_SHELL_KEYBOARD_MODE_ON_DEMAND
                                                                           : GTK_LAYER_SHELL_KEYBOARD_MODE_EXCLUSIVE);
  layer_surface_ = true;
}

bool WindowPlacer::plain_x11() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  return !wayland_display(display) && !xwayland(display);
}

std::vector<placement::Monitor> WindowPlacer::monitors() const {
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  std::vector<placement::Monitor> all;
  const int count = gdk_display_get_n_monitors(display);
  for (int i = 0; i < count; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry, workarea;
    gdk_monitor_get_geometry(monitor, &geometry);
    gdk_monitor_get_workarea(monitor, &workarea);
    all.push_back({rect_of(geometry), rect_of(workarea), std::max(1, gdk_monitor_get_scale_factor(monitor))});
  }
  return all;
}

std::optional<placement::Click> WindowPlacer::pointer(const std::vector<placement::Monitor>& all) const {
  // Only an X server says where the pointer is to any client; a Wayland compositor tells a client
  // only while the pointer is over one of its surfaces, which a tray click never is. XWayland
  // knows the pointer only while it is over an X window: after a click on the desktop's own
  // (Wayland) panel it reports wherever the pointer last left X, which says nothing.
  if (!plain_x11()) return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* device = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (device == nullptr) return std::nullopt;
  int x = 0, y = 0;
  gdk_device_get_position(device, nullptr, &x, &y);  // logical pixels
  for (std::size_t i = 0; i < all.size(); ++i) {
    const placement::Rect& g = all[i].geometry;
    if (x >= g.x && x < g.x + g.width && y >= g.y && y < g.y + g.height) return placement::Click{x, y, i};
  }
  return std::nullopt;
}

void WindowPlacer::click_at(int x, int y) {
  const auto all = monitors();
  const std::optional<placement::Click> reported = placement::click_on_screen(x, y, all);
  click_ = placement::trusted_click(reported, pointer(all), all);
  if (click_ && click_ != reported) {
    logger()->info("The tray reported a click at {},{}, far from the pointer on the panel at {},{}: placing by the pointer.",
                   x, y, click_->x, click_->y);
  } else if (!click_) {
    logger()->info("The tray reported a click at {},{}, which is on no screen: placing by the panel.", x, y);
  }
}

void WindowPlacer::top_centre() {
  const auto all = monitors();
  click_.reset();
  const auto index = target(all);
  if (!index) return;
  const placement::Rect& area = all[*index].workarea;
  click_ = placement::Click{area.x + area.width / 2, area.y, *index};
  logger()->info("Opening at the top centre of the screen, where no tray icon is shown.");
}

std::optional<std::size_t> WindowPlacer::target(const std::vector<placement::Monitor>& all) const {
  if (all.empty()) return std::nullopt;
  if (click_ && click_->monitor < all.size()) return click_->monitor;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  GdkMonitor* at = nullptr;
  if (GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window_))) at = gdk_display_get_monitor_at_window(display, own);
  if (at == nullptr) at = gdk_display_get_primary_monitor(display);
  for (std::size_t i = 0; at != nullptr && i < all.size(); ++i)
    if (gdk_display_get_monitor(display, static_cast<int>(i)) == at) return i;
  return 0;
}

int WindowPlacer::fit_height(int wanted) const {
  const auto all = monitors();
  const auto index = target(all);
  return index ? placement::fit_height(wanted, all[*index]) : wanted;
}

void WindowPlacer::place(int width, int height) {
  const auto all = monitors();
  const auto index = target(all);
  if (!index) return;  // no monitor at all: leave the placement to the compositor
  const placement::Monitor& monitor = all[*index];
  // A click remembered on a monitor that has gone since counts as none.
  const std::optional<placement::Click> click = click_ && click_->monitor == *index ? click_ : std::nullopt;

  if (!layer_surface_) {
    const placement::Rect at = placement::absolute_place(click, monitor, width, height);
    gtk_window_move(window_, at.x, at.y);
    logger()->info("Popover placed {}.", placement::describe(at, monitor));
    return;
  }
  const placement::Anchored anchored = placement::anchored_place(click, monitor, width, height);
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
  gtk_layer_set_monitor(window_, gdk_display_get_monitor(display, static_cast<int>(*index)));
  const bool left = anchored.corner == placement::Corner::TopLeft || anchored.corner == placement::Corner::BottomLeft;
  const bool top = anchored.corner == placement::Corner::TopLeft || anchored.corner == placement::Corner::TopRight;
  gtk_layer_set_anchor(window_, GTK_LAYER_SHELL_EDGE_LEFT, left);
  gtk_layer_set_anchor(window_, GTK_LAYER_SHELL_EDGE_RIGHT, !left);
  gtk_layer_set_anchor(window_, GTK_LAYER_SHELL_EDGE_TOP, top);
  gtk_layer_set_anchor(window_, GTK_LAYER_SHELL_EDGE_BOTTOM, !top);
  gtk_layer_set_margin(window_, GTK_LAYER_SHELL_EDGE_LEFT, left ? anchored.margin_x : 0);
  gtk_layer_set_margin(window_, GTK_LAYER_SHELL_EDGE_RIGHT, left ? 0 : anchored.margin_x);
  gtk_layer_set_margin(window_, GTK_LAYER_SHELL_EDGE_TOP, top ? anchored.margin_y : 0);
  gtk_layer_set_margin(window_, GTK_LAYER_SHELL_EDGE_BOTTOM, top ? 0 : anchored.margin_y);
  logger()->info("Popover placed {} (a layer surface in the {} corner, margins {} and {}).",
                 placement::describe(anchored.rect, monitor), placement::corner_name(anchored.corner),
                 anchored.margin_x, anchored.margin_y);
}

}  // namespace shell
