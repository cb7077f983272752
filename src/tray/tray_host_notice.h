// Where the desktop shows no tray icon, the person is told so once, in a notification: many
// desktops have a tray host, GNOME has none without its AppIndicator extension, and a program
// started from the applications overview that shows nothing at all looks broken.
//
// At start-up the tray host may still be on its way (the panel and the applications started at
// login come up together), so the notice waits a grace period after the tray icon learns that no
// host is there; a host that appears within it cancels the notice. The wait is a timer on the main
// loop: start-up never waits for it.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "controller/status.h"

namespace shell {

// Whether XDG_CURRENT_DESKTOP's value names GNOME: only there is the AppIndicator extension the
// step to a tray icon.
bool desktop_is_gnome(std::string_view current_desktop);

// The notice itself (plain text, at most about 180 characters), for a run that sees no tray host:
// a first sentence that stands alone, then how to turn it on and off, with the hotkey when one is
// bound (`hotkey` empty otherwise), and on GNOME how to get a tray.
std::string no_tray_text(const std::string& hotkey, bool on_gnome);

// What a second start says of the one that is running: that it runs, and where to find it, which
// without a tray host (`tray_shown` false) is the command line.
std::string already_running_text(bool tray_shown, bool on_gnome);

// What a toggle by the hotkey says where no tray icon shows the new state: "Off", "On for 1 hour",
// "On for 1 hour 30 minutes", "On with no time limit".
std::string toggle_notice_text(const controller::Status& status);

// Decides, on the main loop's thread, whether a run that has no tray host says so. Feed it what the
// watch of the tray host's name reports; `tell` is called at most once, when the grace period after
// the first "no host" ends with no host seen.
class TrayHostNotice {
 public:
  TrayHostNotice(std::chrono::milliseconds grace, std::function<void()> tell);
  ~TrayHostNotice();
  TrayHostNotice(const TrayHostNotice&) = delete;
  TrayHostNotice& operator=(const TrayHostNotice&) = delete;

  // The tray host's name has an owner (`present`) or has none. Once a host has been seen the run
  // says nothing, even when the host goes later: the icon returns with the next host, and a run
  // that has had its icon on screen was found by the person already.
  void host(bool present);

 private:
  static int on_grace_over(void* self);

  std::chrono::milliseconds grace_;
  std::function<void()> tell_;
  unsigned timer_ = 0;
  bool settled_ = false;  // told, or a host was seen: nothing more to decide
};

}  // namespace shell
