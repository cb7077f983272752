// The global hotkey on X11: a passive key grab through keybinder-3.0.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/hotkey.h"

namespace shell {

// Use on the GTK thread only, after gtk_init.
class KeybinderGrab final : public app::HotkeyGrab {
 public:
  // `current_desktop`: XDG_CURRENT_DESKTOP, whose window manager may take keys before us
  // (hotkey/desktop_keys.h).
  explicit KeybinderGrab(std::string current_desktop = "");
  ~KeybinderGrab() override;
  KeybinderGrab(const KeybinderGrab&) = delete;
  KeybinderGrab& operator=(const KeybinderGrab&) = delete;

  void release_all() override;
  Result<app::Shortcut> grab(const app::Shortcut& shortcut, std::function<void()> on_pressed) override;

  // The accelerator held now ("<Control><Alt>c"), none when no shortcut is held.
  const std::optional<std::string>& held() const { return held_; }

 private:
  static void on_key(const char* keystring, void* self);

  std::string current_desktop_;
  std::optional<std::string> held_;
  std::function<void()> on_pressed_;
};

}  // namespace shell
