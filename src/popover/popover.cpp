#include "popover/popover.h"

#include <gtk/gtk.h>
#include <spdlog/spdlog.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/assets.h"
#include "app/description.h"
#include "common/module_logger.h"
#include "files/data_dir.h"
#include "files/read_file.h"
#include "popover/appearance.h"
#include "desktop_base/event_loop.h"
#include "popover/page_commands.h"
#include "desktop_base/process_environment.h"
#include "popover/window_placer.h"
#include "popover/popover_impl.h"
#include "usage/store.h"

// Last: Xlib's macros (Status, Bool, None, ...) would clash with names in our own headers.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace shell {

namespace {

// The card's corner radius in the page's look (the build reads it from the page's stylesheet).
#ifndef VW_POPOVER_RADIUS
#define VW_POPOVER_RADIUS 14
#endif

// The card's colour, light and dark (the build reads both from the page's stylesheet).
#ifndef VW_POPOVER_SURFACE_LIGHT
#define VW_POPOVER_SURFACE_LIGHT 0xf5f5f7
#endif
#ifndef VW_POPOVER_SURFACE_DARK
#define VW_POPOVER_SURFACE_DARK 0x262628
#endif

// Whether a click at `now` is the one that took the focus away from a popover hidden at `hidden`:
// it comes after the hide, and within a quarter of a second. A clock that reads earlier than the
// stamp (a monotonic one never does) must not swallow clicks.
bool within_reopen_guard(Clock::time_point hidden, Clock::time_point now) {
  return now >= hidden && now - hidden < std::chrono::milliseconds(250);
}

// Writes what the popover keeps for its next run (its height, its first view) to `file`, unless
// there is no file. Losing it costs the next start a little time only: no flush to disk for it, and
// a failure is logged and otherwise ignored.
void keep_in_file(const std::filesystem::path& file, std::string_view text, std::string_view what) {
  if (file.empty()) return;
  std::error_code error = files::create_folders(file.parent_path());
  if (!error) error = files::write_file_atomically(file, text, 0600, files::Durability::Unsynced);
  if (error) {
    module_logger("vigilwright_lib::shell")
        ->info("the popover's {} could not be kept in {}: {}", what, file.string(), error.message());
  }
}

}  // namespace

// ---- Signal handlers ------------------------------------------------------------------------------

namespace {

using Impl = Popover::Impl;

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  // The popover goes away as soon as the person turns to something else; the stamp lets the tray
  // click that took the focus away leave it closed. A late focus-out of a popover already hidden
  // changes nothing: it must not restamp the hide and swallow the next click that opens it.
  auto* impl = static_cast<Impl*>(data);
  if (impl->visible()) impl->hide();
  return FALSE;
}

// Escape closes the popover, but a new page handles it only once it has rendered, a few hundred
// milliseconds after the card is on the screen: until then the window takes Escape itself, so that a
// person who opened the popover by mistake can close it at once. As the page does, it closes on the
// release of a press it took, and not with a modifier held. Every other key goes to the view.
gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* impl = static_cast<Impl*>(data);
  if (impl->page_fitted || event->keyval != GDK_KEY_Escape) return FALSE;
  const auto modifiers = GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK;
  if (event->type == GDK_KEY_PRESS) {
    impl->escape_pressed = (event->state & modifiers) == 0;
    return impl->escape_pressed ? TRUE : FALSE;
  }
  if (!impl->escape_pressed) return FALSE;
  impl->escape_pressed = false;
  if (impl->visible()) impl->hide();
  return TRUE;
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) { static_cast<Impl*>(data)->apply_shape(); }

gboolean on_draw(GtkWidget*, cairo_t* cr, gpointer data) {
  static_cast<Impl*>(data)->paint(cr);
  return TRUE;  // drawn whole, the view included
}

void on_composited_changed(GdkScreen*, gpointer data) { static_cast<Impl*>(data)->apply_shape(); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  // The window is never closed, only hidden (the page keeps running).
  static_cast<Impl*>(data)->hide();
  return TRUE;
}

}  // namespace

// ---- Building -------------------------------------------------------------------------------------

void Popover::Impl::build() {
  const app::WindowConfig& config = context.main_window();
  width = static_cast<int>(config.min_width.value_or(config.width));
  wanted_height = height = static_cast<int>(config.height);
  kept = kept_height();
  if (kept) wanted_height = height = *kept;

  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  placer = std::make_unique<WindowPlacer>(GTK_WINDOW(window));
  gtk_widget_set_name(window, config.label.c_str());
  gtk_window_set_role(GTK_WINDOW(window), config.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), config.decorations ? TRUE : FALSE);
  // Not resizable by the person: the size hints pin it (minimum = maximum, see apply_size). GTK's
  // own non-resizable mode would size the window to the web view's natural height instead of the
  // page's.
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(window), config.always_on_top ? TRUE : FALSE);
  if (config.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(window));
  // A popover, not an application window: it has no place in the task bar or the pager.
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_window_set_accept_focus(GTK_WINDOW(window), config.focusable ? TRUE : FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), config.focus ? TRUE : FALSE);
  if (config.transparent) {
    // Only an RGBA visual lets the page's rounded corners show the desktop behind them (with a
    // compositing window manager; without one the window is cut to the card, see apply_shape).
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) {
      gtk_widget_set_visual(window, visual);
    }
    gtk_widget_set_app_paintable(window, TRUE);
  }
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), this);
  g_signal_connect(window, "key-release-event", G_CALLBACK(on_key), this);
  g_signal_connect(window, "size-allocate", G_CALLBACK(on_size_allocate), this);
  if (config.transparent) g_signal_connect(window, "draw", G_CALLBACK(on_draw), this);
  g_signal_connect(gtk_widget_get_screen(window), "composited-changed", G_CALLBACK(on_composited_changed), this);

  apply_size();
  // The page asks for the appearance with app_info when it loads, and is told of every change.
  appearance = std::make_unique<AppearanceWatcher>([this](Appearance now) {
    deliver("appearance", std::string("\"") + appearance_name(now) + "\"");
  });
  if (config.visible) show();
}

// ---- The window -----------------------------------------------------------------------------------

void Popover::Impl::place() {
  // Never taller than the work area where it goes: a page taller than that scrolls inside it.
  const int fitted = placer->fit_height(wanted_height);
  if (fitted != height) {
    height = fitted;
    apply_size();
  }
  placer->place(width, height);
}

void Popover::Impl::show() {
  cancel_release();
  make_page();
  place();
  // GTK forgets the stick when the window is hidden unless the window manager reported the window
  // as sticky (openbox never does), and would then map it again on the current desktop only: ask
  // for it before every mapping.
  if (context.main_window().visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(window));
  if (context.main_window().transparent) {
    gtk_widget_realize(window);
    apply_background();
    apply_shape();
  }
  gtk_widget_show(window);
  // A tray click arrives over D-Bus, not as an input event of ours, so there is no event time to
  // present with; window managers with focus-stealing prevention then leave the focus where it
  // was, and the popover would never lose it to close. The X server's current time is a fresh,
  // genuine timestamp.
  guint32 timestamp = gtk_get_current_event_time();
#ifdef GDK_WINDOWING_X11
  GdkWindow* own = gtk_widget_get_window(window);
  if (timestamp == GDK_CURRENT_TIME && own != nullptr && GDK_IS_X11_WINDOW(own)) {
    timestamp = gdk_x11_get_server_time(own);
  }
#endif
  gtk_window_present_with_time(GTK_WINDOW(window), timestamp);
  gtk_widget_grab_focus(GTK_WIDGET(view));
  send_waiting();

  // Read the setting under the Controller lock and count after releasing it: the usage store's
  // lock may be taken inside the Controller's, never the other way round.
  bool share_usage = false;
  {
    auto controller = app.lock();
    share_usage = controller->settings.share_usage;
  }
  usage::record(share_usage, "popover_opened");
}

Result<void> Popover::Impl::set_height(double requested) {
  if (window == nullptr) return fail("Vigilwright window is unavailable.");
  // GTK sizes windows in whole pixels: a fractional height is rounded up so that nothing is cut.
  wanted_height = static_cast<int>(std::ceil(clamp_popover_height(requested)));
  // The first height a page asks for is the one it is drawn at when it is made: the next page, in
  // this run or the next, most likely asks for it too, and the window made at it needs no resize.
  if (!page_fitted) {
    page_fitted = true;
    if (kept != wanted_height) keep_height(wanted_height);
  }
  const int before = height;
  height = placer->fit_height(wanted_height);
  apply_size();
  // A shown popover that grows would reach past the screen's edge from where it stands: it is
  // placed again, still next to the click and inside the work area.
  if (visible() && height != before) placer->place(width, height);
  return success();
}

std::optional<int> Popover::Impl::kept_height() const {
  if (options.height_file.empty()) return std::nullopt;
  // A few digits; anything else (no file yet, a planted one, a number out of all bounds) is no height.
  auto text = files::read_regular_file(options.height_file, 16);
  if (!text) return std::nullopt;
  const char* first = text->data();
  const char* last = first + text->size();
  while (last > first && (last[-1] == '\n' || last[-1] == ' ')) --last;
  unsigned value = 0;
  const auto [end, error] = std::from_chars(first, last, value);
  if (error != std::errc{} || end != last || first == last) return std::nullopt;
  return static_cast<int>(std::ceil(clamp_popover_height(static_cast<double>(value))));
}

void Popover::Impl::keep_height(int wanted) {
  kept = wanted;
  // Losing it costs one resize at the next start.
  keep_in_file(options.height_file, std::to_string(wanted) + "\n", "height");
}

std::string Popover::Impl::kept_first_view() {
  if (!kept_view) {
    kept_view = "null";
    // Read once a run; a file that is not a view of ours (cut short, planted, too large) is none.
    if (!options.view_file.empty()) {
      if (auto text = files::read_regular_file(options.view_file, kMaxFirstViewBytes + 4096)) {
        if (auto view = first_view_json(*text)) kept_view = std::move(*view);
      }
    }
  }
  return *kept_view;
}

void Popover::Impl::keep_first_view(std::string json) {
  if (kept_first_view() == json) return;
  kept_view = std::move(json);
  // Losing it costs one first paint after the script instead of before it.
  keep_in_file(options.view_file, *kept_view, "first view");
}

void Popover::Impl::apply_size() {
  // The view asks for the size itself. A layer surface takes its size from what its content
  // requests: with the size given only to the window (hints, default size, resize), gtk-layer-shell
  // tells KWin a stale size, never attaches a buffer on the first shows, and sends no new size when
  // the page grows; sway shows nothing on the first two shows either. A view that requests the
  // size is drawn on every show and carries each new height to the compositor.
  if (view != nullptr) gtk_widget_set_size_request(GTK_WIDGET(view), width, height);
  // Minimum and maximum alike: the window has exactly this size, and the width never changes.
  GdkGeometry hints{};
  hints.min_width = hints.max_width = width;
  hints.min_height = hints.max_height = height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  gtk_window_resize(GTK_WINDOW(window), width, height);
}

void Popover::Impl::apply_shape() {
  // Without a compositing manager the X server shows the window's transparent pixels as black, so
  // the card's rounded corners would stand on black squares. The window is then cut to the card's
  // rounded rectangle, for drawing and for input alike (a click beside the card reaches what is
  // behind it), and cut anew for every size. Where something composites, the transparent corners
  // show the desktop by themselves and the window keeps its plain rectangle.
  // A window about to be mapped is cut for the size it is about to have: a window manager that
  // frames the window (openbox) reads the shape when it takes the window in, and until it has read
  // it, the frame's own black shows at the corners.
  const bool mapped = gtk_widget_get_mapped(window) != FALSE;
  const int w = mapped ? gtk_widget_get_allocated_width(window) : width;
  const int h = mapped ? gtk_widget_get_allocated_height(window) : height;
  if (gdk_screen_is_composited(gtk_widget_get_screen(window)) || w <= 1 || h <= 1) {
    if (shaped_width != 0) {
      gtk_widget_shape_combine_region(window, nullptr);
      gtk_widget_input_shape_combine_region(window, nullptr);
    }
    shaped_width = shaped_height = 0;
    return;
  }
  if (w == shaped_width && h == shaped_height) return;
  // A one-bit mask drawn without antialiasing: a pixel is in the shape when the card covers its
  // centre.
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, w, h);
  cairo_t* cr = cairo_create(mask);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  const double r = std::min({static_cast<double>(VW_POPOVER_RADIUS), w / 2.0, h / 2.0});
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, w - r, h - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, h - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  gtk_widget_shape_combine_region(window, region);
  gtk_widget_input_shape_combine_region(window, region);
  cairo_region_destroy(region);
  shaped_width = w;
  shaped_height = h;
}

unsigned Popover::Impl::card_rgb() const { return prefers_dark() ? VW_POPOVER_SURFACE_DARK : VW_POPOVER_SURFACE_LIGHT; }

void Popover::Impl::apply_background() {
  // Between the map and GTK's first frame the X server shows the window's background: black unless
  // told otherwise.
  GdkWindow* own = gtk_widget_get_window(window);
  if (own == nullptr) return;
  const unsigned rgb = card_rgb();
  const GdkRGBA colour{((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0, 1.0};
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  gdk_window_set_background_rgba(own, &colour);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

void Popover::Impl::paint(cairo_t* cr) {
  // A new page takes a few hundred milliseconds to paint its first frame, and until then the view
  // draws its pixels as they are: transparent, which the X server shows as black where nothing
  // composites. So the window paints the card itself, in the page's own colour, and lays the view
  // over it: the page's transparent pixels show the card, its painted ones themselves. A person sees
  // the card at once and then its content, never a black box.
  const int w = gtk_widget_get_allocated_width(window);
  const int h = gtk_widget_get_allocated_height(window);
  // Where something composites, the card sits two pixels inside the page's own edge, so the page's
  // antialiased corners and border lie over the transparent window, as they always did, and the
  // popover looks the same as without this. Where nothing composites, the colour fills the whole
  // window: the shape (apply_shape) cuts it to the card, and until the shape is there a corner
  // left transparent would show black.
  const unsigned rgb = card_rgb();
  cairo_save(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  if (gdk_screen_is_composited(gtk_widget_get_screen(window)) == FALSE) {
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
    cairo_paint(cr);
  } else {
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    constexpr double inset = 2.0;
    const double x0 = inset, y0 = inset, x1 = w - inset, y1 = h - inset;
    if (x1 - x0 > 0 && y1 - y0 > 0) {
      const double r = std::max(0.0, std::min({static_cast<double>(VW_POPOVER_RADIUS) - inset, (x1 - x0) / 2, (y1 - y0) / 2}));
      cairo_set_source_rgb(cr, ((rgb >> 16) & 0xff) / 255.0, ((rgb >> 8) & 0xff) / 255.0, (rgb & 0xff) / 255.0);
      cairo_new_sub_path(cr);
      cairo_arc(cr, x1 - r, y0 + r, r, -G_PI / 2, 0);
      cairo_arc(cr, x1 - r, y1 - r, r, 0, G_PI / 2);
      cairo_arc(cr, x0 + r, y1 - r, r, G_PI / 2, G_PI);
      cairo_arc(cr, x0 + r, y0 + r, r, G_PI, 3 * G_PI / 2);
      cairo_close_path(cr);
      cairo_fill(cr);
    }
  }
  cairo_restore(cr);
  if (view == nullptr) return;
  // The view copies its pixels, transparent ones included, onto what it draws on: it draws into a
  // layer of its own, which then goes over the card.
  cairo_push_group(cr);
  gtk_container_propagate_draw(GTK_CONTAINER(window), GTK_WIDGET(view), cr);
  cairo_pop_group_to_source(cr);
  cairo_paint(cr);
}

// ---- Popover --------------------------------------------------------------------------------------

Popover::Popover(app::App& app) : Popover(app, Options{}) {}

Popover::Popover(app::App& app, Options options) : impl_(std::make_shared<Impl>(app, std::move(options))) {
  impl_->build();
}

Popover::~Popover() = default;

void Popover::toggle_at(int x, int y) {
  impl_->placer->click_at(x, y);
  const std::int64_t stamp = impl_->hidden_at.load();
  if (stamp != kNeverHidden) {
    const Clock::time_point hidden{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(stamp))};
    if (within_reopen_guard(hidden, impl_->options.clock())) return;  // the click that took the focus away
  }
  if (impl_->visible()) {
    impl_->hide();
  } else {
    impl_->show();
  }
}

void Popover::show() { impl_->show(); }

void Popover::show_at_top_centre() {
  impl_->placer->top_centre();
  if (!impl_->visible()) impl_->show();
}

void Popover::hide() { impl_->hide(); }

bool Popover::visible() const { return impl_->visible(); }

void Popover::emit(std::string_view event, const std::string& json_payload) {
  // The task may outlive the popover: it holds it weakly.
  on_gtk_thread(impl_->options.loop, [impl = std::weak_ptr<Impl>(impl_), name = std::string(event), payload = json_payload] {
    if (auto alive = impl.lock()) alive->deliver(name, payload);
  });
}

Result<void> Popover::set_height(double height) { return impl_->set_height(height); }

void Popover::load_page() { impl_->make_page(); }

bool Popover::has_page() const { return impl_->has_page(); }

}  // namespace shell
