// The host side of the popover page's calls, without a window: JSON text in, JSON text or an error
// text out.
//
// A call names a command and carries one JSON object of named arguments. Two kinds exist:
// - the application's own commands: command, get_status, app_info, sign_up, hide_popover,
//   resize_popover, first_view, keep_first_view, install_update, dismiss_update, open_whats_new;
// - the desktop layer's framework commands "plugin:NAME|COMMAND" (plugin:event|listen, ...).
// Every call is first checked against the page's permission table with the calling window and the
// calling page's address (app::check_page_call): a framework command that the table does not permit
// is refused with "Command {} not allowed by ACL" and does nothing, and so is an application command
// called from a page that is not our own.
//
// The popover calls invoke() on the GTK thread, one call at a time; a `command` may wait there for
// the Controller lock and for the keep-awake thread, as every other source of a request does.
// Every call is answered before invoke() returns except sign_up: its request to the usage service
// (app::OnlineServices) runs as a task and answers from that task's thread, so the event loop
// serves the page's other calls meanwhile. install_update starts the installation through the
// same services and answers at once. has_listener() and reset_listeners() belong to the GTK
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/permissions.h"
#include "common/result.h"

namespace app {
class App;
}

namespace shell {

// The product's web page, opened by open_whats_new.
inline constexpr std::string_view kWhatsNewUrl = "https://brackenfold.dev/vigilwright/";

// What the page commands need of the window that holds the page.
class PopoverWindow {
 public:
  virtual ~PopoverWindow() = default;
  // Stamps the time of the hide (the tray click compares against it), then hides the window.
  virtual void hide_popover() = 0;
  // Sets the window's height, clamped to the popover's limits; the width stays. The error is
  // "Vigilwright window is unavailable." or "Could not resize Vigilwright: {}".
  virtual Result<void> set_popover_height(double height) = 0;
  // Whether the desktop prefers the dark appearance (popover/appearance.h), which app_info tells the
  // page.
  virtual bool prefers_dark() const { return false; }
  // The first view a page kept for the next one (keep_first_view), as the JSON text
  // {"key":"...","html":"..."}, or "null" while none is kept.
  virtual std::string kept_first_view() { return "null"; }
  // Keeps a page's first view, the JSON text of the same form, for the pages after it.
  virtual void keep_first_view(std::string json) { (void)json; }
};

// The most markup a kept first view may hold: the card with a screenful of held commands is some
// 10 KB.
inline constexpr std::size_t kMaxFirstViewBytes = 256 * 1024;

// A kept first view's JSON text, read: {"key":"...","html":"..."} written anew, or what is wrong with
// it (not JSON, not an object of two strings, larger than kMaxFirstViewBytes).
Result<std::string> first_view_json(std::string_view json);

// Opens an address with the desktop's default handler; the error is the opener's own text.
using UriOpener = std::function<Result<void>(const std::string& uri)>;

// One call from a page.
struct PageCall {
  std::string command;       // "get_status", "plugin:event|listen", ...
  std::string args_json;     // the argument object as JSON text ("{}" when there is none)
  std::string window_label;  // the label of the window whose page made the call
  app::CallOrigin origin;    // local: our own embedded page
};

// The reply of app_info:
// {"platform":"linux","version":"0.3.0","edition":"direct","appearance":"light"} ("dark" with `dark`),
// and "updatesUnavailable" with the reason when the build cannot verify an update.
std::string app_info_json(bool dark = false, const std::optional<std::string>& updates_unavailable = std::nullopt);

// Height limits of the popover, in logical pixels: below 120 becomes 120, above 720 becomes 720,
// everything between stays as it is, fractions included. NaN counts as below the limits.
double clamp_popover_height(double height);

class PageCommands {
 public:
  PageCommands(app::App& app, PopoverWindow& window, UriOpener opener);
  PageCommands(const PageCommands&) = delete;
  PageCommands& operator=(const PageCommands&) = delete;

  // The answer to one call: the reply as JSON text ("null" for commands without a result) or the
  // error text the page shows unchanged.
  using Reply = std::function<void(Result<std::string>)>;

  // Serves one call and answers it through `reply`, exactly once: before returning, or, for
  // sign_up, later from the task's thread.
  void invoke(const PageCall& call, Reply reply);

  // Whether the page has subscribed to `event` (plugin:event|listen) and not ended it since.
  bool has_listener(std::string_view event) const;
  // Forgets every subscription: the page was loaded anew and has none.
  void reset_listeners();

 private:
  // None: the answer comes later through `reply`.
  std::optional<Result<std::string>> invoke_app(const std::string& command, const std::string& args_json,
                                                Reply& reply);
  Result<std::string> invoke_framework(const std::string& command, const std::string& args_json);

  app::App& app_;
  PopoverWindow& window_;
  UriOpener opener_;
  std::map<std::uint32_t, std::string> listeners_;  // subscription id -> event name
  std::uint32_t next_listener_id_ = 1;
};

}  // namespace shell
