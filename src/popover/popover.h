// The popover: the application's one window "main", a borderless always-on-top window 300 pixels
// wide that holds the popover page in a WebKitGTK web view, opened at the tray icon, hidden as soon
// as it loses the focus and as tall as the page's content.
//
// The page is served from vigilwright://localhost/ out of the embedded asset table (any other path
// is a 404) and the view navigates nowhere else. The page reaches the host through the script
// message handler "host" (with reply): the application's own page commands and the framework
// commands "plugin:NAME|COMMAND", the latter checked against the page's permission table and the
// calling window first. Events go to the page as a call of window.__vigilwright_event(name,
// payload) with both passed as arguments, never pasted into script text, and only for events the
// page subscribed to.
//
// Construct, use and destroy it on the GTK thread (after gtk_init), except emit(), which any thread
// may call while the popover exists.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace app {
class App;
}

namespace shell {

class EventLoop;

class Popover {
 public:
  // A page's web process costs about as much memory as the whole rest of the application, and
  // nobody looks at a hidden page. Once the popover has been hidden this long, the page and its web
  // process go, and the next show loads it anew; the page rebuilds everything it shows from the
  // host. Short enough that an
  // application opened once returns to its resting weight soon; long enough that opening it again
  // soon after, the common case, finds the page ready. The test and bench builds may shorten it
  // (the build setting VW_POPOVER_RELEASE_SECONDS).
  static const std::chrono::milliseconds kPageReleaseDelay;

  // The clock of the reopen guard. Monotonic: a wall clock set back by the time service (or by the
  // person) would make every click for that long look like the one that closed the popover.
  using Clock = std::chrono::steady_clock;

  struct Options {
    // The web inspector and the page's context menu; off in the shipped program.
    bool developer_tools = false;
    // Called on the GTK thread after each page command has been answered: the command name and
    // whether it succeeded. A seam for tests and diagnostics; may be empty.
    std::function<void(std::string_view command, bool ok)> on_page_call;
    // The loop that runs the GTK thread. Events and replies from other threads reach the GTK thread
    // through it and are dropped once it has ended. Without one they go through an idle source of
    // the default main context: never run on the calling thread, and run only while somebody
    // iterates that context.
    EventLoop* loop = nullptr;
    // How long the popover stays hidden before its page, with its web process, is let go
    // (kPageReleaseDelay in the shipped program). A seam for tests.
    std::chrono::milliseconds release_page_after = kPageReleaseDelay;
    // What the reopen guard reads as the time of a hide and of a click. A seam for tests.
    std::function<Clock::time_point()> clock = Clock::now;
    // Where the height the page asked for first after its last load is kept from one run to the
    // next: the window is made at that height, so that a new page, which most often has the same
    // height, is drawn at its final size at once instead of after a resize. Empty: kept for the run
    // only (a released page's successor is made at the height of the page before it either way).
    std::filesystem::path height_file;
    // Where the page's first view is kept from one run to the next (the first_view and
    // keep_first_view page commands): the markup it last showed, which a new page shows at once
    // while its script is still loading. Empty: kept for the run only.
    std::filesystem::path view_file;
  };

  // Creates the window "main", hidden. Its web view is made, and the page loaded, when the popover
  // is first shown (or by load_page()): until then no WebKit process runs. The page is let go again
  // once the popover has been hidden for `release_page_after`.
  explicit Popover(app::App& app);
  Popover(app::App& app, Options options);
  ~Popover();
  Popover(const Popover&) = delete;
  Popover& operator=(const Popover&) = delete;

  // A left click on the tray icon at screen point (x, y), in the screen's own pixels as the tray
  // host reports them (twice the logical ones on a display scaled by 2). A click
  // within 250 ms of the last hide does nothing (it is the click that took the focus away); else a
  // visible popover is hidden, a hidden one is shown centred above the point (below it when there is
  // no room above), kept inside that monitor's work area; on a Wayland compositor with layer-shell
  // it is a layer surface anchored to the monitor's corner nearest the point (popover/placement.h).
  // A point that cannot be on any screen counts as none: the popover then opens by the panel. The
  // point is remembered for later show() calls.
  void toggle_at(int x, int y);

  // Places the popover at the last tray point (by the panel, or in the top-right corner of the
  // monitor, before any usable click), never taller than the monitor's work area, shows it, gives it the keyboard focus and counts "popover_opened" while usage sharing
  // is on. Also on a popover that is already visible.
  void show();
  // Shows the popover at the top centre of the screen, under its top bar (PopoverSink).
  void show_at_top_centre();

  // Stamps the time of the hide (which toggle_at compares against) and hides the window.
  void hide();

  bool visible() const;

  // Makes the web view and starts loading the page, when that has not happened yet.
  void load_page();

  // Whether the page is there (it is made by show() or load_page() and let go, with its web
  // process, after the popover has been hidden for the release delay; on X11 the web view goes
  // too, on Wayland and XWayland it stays for the next page).
  bool has_page() const;

  // Delivers the event `event` with the JSON text `json_payload` ("null" for none) to the page when
  // it has subscribed to it. Safe from any thread: the delivery is carried out on the GTK thread,
  // later, and not at all once the loop has ended. While the popover is hidden nothing is
  // delivered: the latest payload of each event waits and is delivered when the popover is shown.
  void emit(std::string_view event, const std::string& json_payload);

  // Sets the window's height (clamped to 120..720 logical pixels, and at most the work area's
  // height, inside which the page scrolls; the width stays 300). A shown popover whose height
  // changes is placed again, so that it stays inside the work area. The error is "Could not
  // resize Vigilwright: {}".
  Result<void> set_height(double height);

  // Runs `script` in the page (a function body; its return value is the result) and hands the
  // result as JSON text, or the error, to `done` on the GTK thread (an error at once when the page
  // has not been loaded). For tests and diagnostics.
  void run_script(const std::string& script, std::function<void(Result<std::string>)> done);

  struct Impl;

 private:
  // Shared so that deliveries queued for the GTK thread can tell that the popover is gone.
  std::shared_ptr<Impl> impl_;
};

}  // namespace shell
