// Popover::Impl, which the window (popover.cpp) and its page bridge (page_bridge.cpp) share. Private
// to the popover's room.

#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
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
#include "popover/popover.h"
#include "desktop_base/process_environment.h"
#include "popover/window_placer.h"

namespace shell {

using Clock = Popover::Clock;

// No hide yet: the guard holds for nobody.
inline constexpr std::int64_t kNeverHidden = std::numeric_limits<std::int64_t>::min();

// Runs `task` on the GTK thread, later: through `loop` when there is one, which drops it once it
// has ended.
void on_gtk_thread(EventLoop* loop, std::function<void()> task);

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
  std::string kept_first_view() override;
  void keep_first_view(std::string json) override;

  // ---- The window ---------------------------------------------------------------------------------
  void show();
  void hide() {
    escape_pressed = false;
    hidden_at.store(std::chrono::duration_cast<std::chrono::nanoseconds>(options.clock().time_since_epoch()).count());
    gtk_widget_hide(window);
    arm_release();
  }
  bool visible() const { return window != nullptr && gtk_widget_get_visible(window); }
  Result<void> set_height(double requested);
  // The height kept in options.height_file, if there is a usable one; and keeping a new one there.
  std::optional<int> kept_height() const;
  void keep_height(int wanted);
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
  // The page now in the view has asked for its height (see set_height): it has rendered and handles
  // its keys itself. Until then the window takes Escape (on_key).
  bool page_fitted = false;
  bool escape_pressed = false;  // the window took a press of Escape and waits for its release
  std::optional<int> kept;   // what options.height_file holds, as far as this run knows
  // The page's kept first view (JSON text, "null" for none) once options.view_file has been read.
  std::optional<std::string> kept_view;
  int shaped_width = 0;     // the size the window's shape was cut for; 0 while it has none
  int shaped_height = 0;
  std::unique_ptr<WindowPlacer> placer;
  std::unique_ptr<AppearanceWatcher> appearance;  // the desktop's light or dark preference
  std::atomic<std::int64_t> hidden_at{kNeverHidden};  // options.clock's nanoseconds at the last hide
  std::vector<std::pair<std::string, std::string>> waiting;  // event name, payload; GTK thread only
};

}  // namespace shell
