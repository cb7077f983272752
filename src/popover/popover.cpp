#include "popover/popover.h"

#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/assets.h"
#include "app/description.h"
#include "popover/appearance.h"
#include "desktop_base/event_loop.h"
#include "popover/page_commands.h"
#include "popover/page_message.h"
#include "desktop_base/process_environment.h"
#include "popover/window_placer.h"
#include "usage/store.h"

// Last: Xlib's macros (Status, Bool, None, ...) would clash with names in our own headers.
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

namespace shell {

namespace {

constexpr const char* kHandlerName = "host";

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

#ifndef VW_POPOVER_RELEASE_SECONDS
#define VW_POPOVER_RELEASE_SECONDS 180
#endif

using Clock = Popover::Clock;

// No hide yet: the guard holds for nobody.
constexpr std::int64_t kNeverHidden = std::numeric_limits<std::int64_t>::min();

// Whether a click at `now` is the one that took the focus away from a popover hidden at `hidden`:
// it comes after the hide, and within a quarter of a second. A clock that reads earlier than the
// stamp (a monotonic one never does) must not swallow clicks.
bool within_reopen_guard(Clock::time_point hidden, Clock::time_point now) {
  return now >= hidden && now - hidden < std::chrono::milliseconds(250);
}

std::string start_uri(const app::WindowConfig& window) {
  std::string page = window.url.empty() ? "index.html" : window.url;
  if (page.front() == '/') page.erase(0, 1);
  return std::string(app::kPageOrigin) + "/" + page;
}

// Runs `task` on the GTK thread, later: through `loop` when there is one, which drops it once it
// has ended.
void on_gtk_thread(EventLoop* loop, std::function<void()> task) {
  if (loop != nullptr) {
    loop->post(std::move(task));
    return;
  }
  // g_main_context_invoke would run the task right here whenever no thread holds the context (a
  // loop that has ended, or not started): an idle source always waits for the context's owner.
  using Task = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

}  // namespace

struct Popover::Impl final : PopoverWindow {
  Impl(app::App& application, Options opts)
      : app(application),
        options(std::move(opts)),
        context(app::generated_context(app::EmbeddedAssets::page())),
        commands(application, *this, process_environment::open_with_default_handler) {}

  ~Impl() override {
    cancel_release();
    if (window != nullptr) g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(window), this);
    if (view != nullptr) {
      g_signal_handlers_disconnect_by_data(view, this);
      g_signal_handlers_disconnect_by_data(content, this);
    }
    if (window != nullptr) {
      g_signal_handlers_disconnect_by_data(window, this);
      gtk_widget_destroy(window);
    }
    if (content != nullptr) g_object_unref(content);
    if (web_context != nullptr) g_object_unref(web_context);
  }

  // The window, hidden. The web view (and with it WebKit's web and network processes) waits for
  // the first show: a resident application should not pay for a page nobody has looked at yet.
  void build();
  // The web view and the page's load, when there is no view.
  void make_page();
  // How the view draws; see the definition.
  static void apply_rendering_policy(WebKitSettings* settings);
  // Lets go of the page once the popover has stayed hidden for the release delay: its web process
  // ends, and on X11 the view with its web context and WebKit's network process (drop_page).
  void arm_release();
  void cancel_release();
  void release_page();
  // A view with a page in it (not one whose page was let go).
  bool has_page() const { return view != nullptr && !page_ended; }
  // The second half of the release, once WebKit reports the web process ended.
  void drop_page();

  // ---- PopoverWindow ------------------------------------------------------------------------------
  void hide_popover() override { hide(); }
  Result<void> set_popover_height(double requested) override { return set_height(requested); }
  bool prefers_dark() const override { return appearance != nullptr && appearance->current() == Appearance::Dark; }

  // ---- The window ---------------------------------------------------------------------------------
  void show();
  void hide() {
    hidden_at.store(std::chrono::duration_cast<std::chrono::nanoseconds>(options.clock().time_since_epoch()).count());
    gtk_widget_hide(window);
    arm_release();
  }
  bool visible() const { return window != nullptr && gtk_widget_get_visible(window); }
  Result<void> set_height(double requested);
  void apply_size();
  void place();
  // Cuts the window to the card's rounded rectangle where nothing composites it; see the definition.
  void apply_shape();
  // The card's colour (0xRRGGBB) in the appearance the page follows.
  unsigned card_rgb() const;
  // Draws the window: the card's colour, and the view over it; see the definition.
  void paint(cairo_t* cr);
  // The colour the X server fills the window with before anything draws in it.
  void apply_background();

  // ---- The page -----------------------------------------------------------------------------------
  // A hidden page is not woken for events: each one waits, the latest of each name replacing the
  // one before, and goes out when the popover is shown (or, for a page still loading, as soon as it
  // subscribes). A hidden page then does no work at all while a session counts down.
  void deliver(const std::string& event, const std::string& payload);
  void send(const std::string& event, const std::string& payload);
  void send_waiting();
  void answer(JSCValue* message, WebKitScriptMessageReply* reply);

  app::App& app;
  Options options;
  app::Context context;
  PageCommands commands;

  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;
  guint release_timer = 0;  // the source that releases the page, 0 while none is armed
  bool releasing = false;   // the web process was asked to end; the page goes once it has
  bool page_ended = false;  // the page was let go, its view kept for the next one (see drop_page)

  int width = 300;
  int wanted_height = 300;  // what the page asked for, clamped
  int height = 300;         // what the window has: the wish, fitted to the work area
  int shaped_width = 0;     // the size the window's shape was cut for; 0 while it has none
  int shaped_height = 0;
  std::unique_ptr<WindowPlacer> placer;
  std::unique_ptr<AppearanceWatcher> appearance;  // the desktop's light or dark preference
  std::atomic<std::int64_t> hidden_at{kNeverHidden};  // options.clock's nanoseconds at the last hide
  std::vector<std::pair<std::string, std::string>> waiting;  // event name, payload; GTK thread only
};

// ---- Signal handlers ------------------------------------------------------------------------------

namespace {

using Impl = Popover::Impl;

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  app::AssetResponse asset = app::serve_asset(self->context.assets, uri != nullptr ? uri : "");
  if (asset.status != 200) asset.body = "Not found";
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status),
                                        asset.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The view shows our own page and nothing else: a navigation anywhere else, in any frame, and every
// new window are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && app::asset_path_for_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  return static_cast<Impl*>(data)->options.developer_tools ? FALSE : TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has no subscriptions; it makes its own once its script runs.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<Impl*>(data)->commands.reset_listeners();
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->commands.reset_listeners();
  // A page whose process crashed (or outgrew its memory) comes back at once. One whose process the
  // program ended itself, letting go of the page, stays gone: reloading it would start the very
  // process that was meant to end. The rest of the view goes outside WebKit's own signal.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    self->cancel_release();
    self->release_timer = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          impl->release_timer = 0;
          impl->drop_page();
          return G_SOURCE_REMOVE;
        },
        self);
    return;
  }
  webkit_web_view_reload(view);
}

gboolean on_focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
  // The popover goes away as soon as the person turns to something else; the stamp lets the tray
  // click that took the focus away leave it closed. A late focus-out of a popover already hidden
  // changes nothing: it must not restamp the hide and swallow the next click that opens it.
  auto* impl = static_cast<Impl*>(data);
  if (impl->visible()) impl->hide();
  return FALSE;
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

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  static_cast<Impl*>(data)->answer(value, reply);
  return TRUE;
}

void ignore_script_result(GObject* source, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);  // a page that is gone or still loading misses the event; the next one comes
}

}  // namespace

// ---- Building -------------------------------------------------------------------------------------

void Popover::Impl::build() {
  const app::WindowConfig& config = context.main_window();
  width = static_cast<int>(config.min_width.value_or(config.width));
  wanted_height = height = static_cast<int>(config.height);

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

void Popover::Impl::make_page() {
  // A page on its way out (its process ended, not yet let go) is finished first.
  if (releasing) drop_page();
  const app::WindowConfig& config = context.main_window();
  if (page_ended) {
    // The kept view loads the page anew, in a new web process.
    page_ended = false;
    webkit_web_view_load_uri(view, start_uri(config).c_str());
    return;
  }
  if (view != nullptr) return;

  // Its own ephemeral context: the scheme belongs to this view alone, and the page keeps nothing on
  // disk (it stores nothing; its state comes from the host).
  web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web_context, std::string(app::kPageScheme).c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app::kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app::kPageScheme).c_str());

  content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::host", G_CALLBACK(on_script_message), this);

  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  apply_rendering_policy(settings);
  webkit_settings_set_enable_javascript(settings, config.javascript_disabled ? FALSE : TRUE);
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (config.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // A new view (the first show, or the first after a release) asks for the window's size at once.
  apply_size();
  gtk_widget_show(GTK_WIDGET(view));

  webkit_web_view_load_uri(view, start_uri(config).c_str());
}

void Popover::Impl::apply_rendering_policy(WebKitSettings* settings) {
  // The page is one small card that changes a line of text a second. Accelerated compositing would
  // give it GL layers and a compositing thread; measured side by side on software GL, drawing it
  // without them starts it faster and costs less memory and less CPU per tick. The look is the same
  // (sizes, places, colours); only antialiased edges may differ by a shade, being rasterized on the
  // CPU instead of through GL.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

void Popover::Impl::arm_release() {
  if (!has_page() || releasing) return;  // nothing to release, or on its way already
  cancel_release();
  const auto delay = options.release_page_after.count();
  release_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(std::clamp<decltype(delay)>(delay, 0, G_MAXUINT)),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->release_timer = 0;
        if (!self->visible()) self->release_page();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void Popover::Impl::cancel_release() {
  if (release_timer != 0) g_source_remove(release_timer);
  release_timer = 0;
}

void Popover::Impl::release_page() {
  if (!has_page() || releasing) return;
  // Ended by the program, not crashed: the handler of the web process's end tells the two apart
  // and, instead of loading the page again, lets go of the page (drop_page).
  releasing = true;
  webkit_web_view_terminate_web_process(view);
}

void Popover::Impl::drop_page() {
  releasing = false;
  if (view == nullptr) return;
  if (placer->plain_x11()) {
    // The view goes with its content manager and web context, and with them WebKit's network
    // process.
    g_signal_handlers_disconnect_by_data(view, this);
    g_signal_handlers_disconnect_by_data(content, this);
    gtk_widget_destroy(GTK_WIDGET(view));
    view = nullptr;
    g_clear_object(&content);
    g_clear_object(&web_context);
  } else {
    // Only the web process, most of the page's weight, has ended. A web view made after another
    // one was destroyed is never drawn on Wayland compositors (sway and KWin map the window at its
    // size and it stays empty), nor whole through weston's XWayland: there the view, with its web
    // context, outlives the release, and the next show loads the page into it again.
    page_ended = true;
  }
  // The new page subscribes anew; what waits for it (the latest of each event) stays.
  commands.reset_listeners();
  // Most of what the page used in this process was heap: hand the freed pages back to the system.
  malloc_trim(0);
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
  const int before = height;
  height = placer->fit_height(wanted_height);
  apply_size();
  // A shown popover that grows would reach past the screen's edge from where it stands: it is
  // placed again, still next to the click and inside the work area.
  if (visible() && height != before) placer->place(width, height);
  return success();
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

// ---- The page -------------------------------------------------------------------------------------

void Popover::Impl::deliver(const std::string& event, const std::string& payload) {
  if (visible() && has_page() && commands.has_listener(event)) {
    send(event, payload);
    return;
  }
  auto held = std::find_if(waiting.begin(), waiting.end(), [&](const auto& entry) { return entry.first == event; });
  if (held != waiting.end()) {
    held->second = payload;
  } else {
    waiting.emplace_back(event, payload);
  }
}

void Popover::Impl::send_waiting() {
  if (!visible() || !has_page()) return;
  // Events the page has not subscribed to yet (it is still loading) keep waiting for it.
  std::vector<std::pair<std::string, std::string>> later;
  for (auto& [event, payload] : waiting) {
    if (commands.has_listener(event)) {
      send(event, payload);
    } else {
      later.emplace_back(std::move(event), std::move(payload));
    }
  }
  waiting = std::move(later);
}

void Popover::Impl::send(const std::string& event, const std::string& payload) {
  // The name and the payload travel as arguments; the payload is parsed in the page, so no text of
  // ours ever becomes script.
  static constexpr const char* kDeliver =
      "const deliver = window.__vigilwright_event;\n"
      "if (typeof deliver === 'function') deliver(name, JSON.parse(payload));";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "name", "s", event.c_str());
  g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
  // g_variant_dict_end gives a floating reference and WebKit takes none of its own (transfer none),
  // so the reference is ours to sink and drop; left floating, every event's arguments would stay.
  GVariant* values = g_variant_ref_sink(g_variant_dict_end(&arguments));
  webkit_web_view_call_async_javascript_function(view, kDeliver, -1, values, nullptr, nullptr, nullptr,
                                                 ignore_script_result, nullptr);
  g_variant_unref(values);
}

void Popover::Impl::answer(JSCValue* message, WebKitScriptMessageReply* reply) {
  PageCall call;
  call.window_label = context.main_window().label;
  const char* page_uri = webkit_web_view_get_uri(view);
  call.origin = app::CallOrigin::of_page(page_uri != nullptr ? page_uri : "");
  PageMessage read = read_page_message(message);
  call.command = std::move(read.command);
  call.args_json = std::move(read.args_json);
  if (call.command.empty()) {
    webkit_script_message_reply_return_error_message(reply, "The message names no command.");
    if (options.on_page_call) options.on_page_call("", false);
    return;
  }

  // Most calls are answered before invoke() returns; sign_up answers from its task's thread. The
  // reply is given on the GTK thread in either case, and the reply object and its script context
  // are kept alive until then.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string command;
    std::function<void(std::string_view, bool)> observer;
    std::optional<Result<std::string>> result;
  };
  auto pending = std::make_shared<Pending>(Pending{webkit_script_message_reply_ref(reply),
                                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                                   call.command, options.on_page_call, std::nullopt});
  commands.invoke(call, [loop = options.loop, pending](Result<std::string> result) {
    pending->result.emplace(std::move(result));
    // Never on the calling thread: once the loop has ended the reply is dropped (the process is on
    // its way out), and the WebKit objects with it, unreleased rather than touched off their thread.
    on_gtk_thread(loop, [pending] {
      Pending& p = *pending;
      const Result<std::string>& answer = *p.result;
      if (answer) {
        JSCValue* value = jsc_value_new_from_json(p.context, answer->c_str());
        webkit_script_message_reply_return_value(p.reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(p.reply, answer.error().c_str());
      }
      // Let go of the WebKit objects here, on the GTK thread, whichever thread drops the last copy
      // of the reply function.
      webkit_script_message_reply_unref(p.reply);
      g_object_unref(p.context);
      if (p.observer) p.observer(p.command, answer.ok());
    });
  });
  // A page that has just subscribed gets what waited for it (the popover was shown while it loaded).
  if (call.command == "plugin:event|listen") send_waiting();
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

const std::chrono::milliseconds Popover::kPageReleaseDelay{std::chrono::seconds(VW_POPOVER_RELEASE_SECONDS)};

void Popover::run_script(const std::string& script, std::function<void(Result<std::string>)> done) {
  using Done = std::function<void(Result<std::string>)>;
  if (!impl_->has_page()) {
    done(fail("The page has not been loaded."));
    return;
  }
  webkit_web_view_call_async_javascript_function(
      impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> callback(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string text = error != nullptr ? error->message : "the script gave no result";
          g_clear_error(&error);
          (*callback)(fail(text));
          return;
        }
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*callback)(std::move(text));
      },
      new Done(std::move(done)));
}

}  // namespace shell
