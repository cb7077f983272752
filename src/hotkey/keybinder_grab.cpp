#include "hotkey/keybinder_grab.h"

#include <keybinder.h>

#include <utility>

#include "hotkey/desktop_keys.h"

namespace shell {

KeybinderGrab::KeybinderGrab(std::string current_desktop) : current_desktop_(std::move(current_desktop)) {
  keybinder_init();
  // Raw accelerators: the grab is the key's code with exactly the modifiers written, so Shift+K and
  // Shift+1 are grabbed as the person presses them. In keybinder's default "cooked" form Shift is
  // spent on producing the keysym (K, "!"), and such a grab never matches a press. Num Lock and Caps
  // Lock are ignored either way.
  keybinder_set_use_cooked_accelerators(FALSE);
}

KeybinderGrab::~KeybinderGrab() { release_all(); }

void KeybinderGrab::on_key(const char*, void* self) {
  auto* grab = static_cast<KeybinderGrab*>(self);
  // A copy: the handler may register another shortcut, which replaces on_pressed_ under it.
  auto handler = grab->on_pressed_;
  if (handler) handler();
}

void KeybinderGrab::release_all() {
  if (held_) keybinder_unbind_all(held_->c_str());
  held_.reset();
  on_pressed_ = nullptr;
}

Result<app::Shortcut> KeybinderGrab::grab(const app::Shortcut& shortcut, std::function<void()> on_pressed) {
  // keybinder grabs keys on the X server; a Wayland session without XWayland has no such thing.
  if (!keybinder_supported()) return fail("global shortcuts need an X11 (or XWayland) display");
  // A grab on keys that the window manager takes first succeeds, and the keys then do nothing.
  if (auto taken = taken_by_desktop(shortcut, current_desktop_)) return fail(*taken);
  const std::string accelerator = shortcut.accelerator();
  on_pressed_ = std::move(on_pressed);
  if (!keybinder_bind_full(accelerator.c_str(), &KeybinderGrab::on_key, this, nullptr)) {
    on_pressed_ = nullptr;
    return fail("the keys are taken by another program or cannot be grabbed");
  }
  held_ = accelerator;
  return shortcut;
}

}  // namespace shell
