// The global hotkey's text form and its registration.
//
// A shortcut is written as modifier words and one main key joined by "+", modifiers first, the way
// the page's hotkey recorder writes it ("Ctrl+Alt+C", "Super+Shift+F5", "Ctrl+Arrowup"). Words are
// matched without regard to case and may have blanks around them. Modifiers: Ctrl/Control,
// Alt/Option, Shift, Super/Meta/Cmd/Command/Win, and CmdOrCtrl/CommandOrControl (Ctrl here).
// Keys: A-Z, 0-9, F1-F24, the named keys of the table in hotkey.cpp (Space, Enter, Arrowup/Up, ...)
// and their punctuation forms ("-", "=", ...).
//
// The key grab itself belongs to the desktop layer (keybinder-3.0 on X11, the global-shortcuts
// portal on Wayland), behind HotkeyGrab.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace app {

enum Modifier : std::uint8_t {
  kModSuper = 1,
  kModCtrl = 2,
  kModAlt = 4,
  kModShift = 8,
};

struct Shortcut {
  std::uint8_t modifiers = 0;  // Modifier bits
  std::string key;             // the key's name in the normalised text: "C", "F5", "Arrowup"
  std::string keysym;          // its X keysym name: "c", "F5", "Up"

  // "Super+Ctrl+Alt+Shift+K": the modifiers in that order, then the key.
  std::string text() const;
  // The accelerator for keybinder / gtk_accelerator_parse: "<Control><Alt>c".
  std::string accelerator() const;
  // The trigger in the notation of the freedesktop shortcuts (global-shortcuts portal):
  // modifiers CTRL, ALT, SHIFT, LOGO, then the key's keysym name, joined by "+": "CTRL+ALT+c".
  std::string portal_trigger() const;

  bool operator==(const Shortcut&) const = default;
};

// Reads a shortcut text (trimmed first). A text that is not modifiers and exactly one key fails
// with "Unsupported shortcut: {}" (the trimmed text). A key alone is a valid shortcut here.
Result<Shortcut> parse_shortcut(std::string_view text);

// A shortcut that may be registered: parse_shortcut, and then at least one modifier, else
// "Shortcut needs at least one modifier (Cmd, Alt, Ctrl, Shift)."
Result<Shortcut> parse_hotkey(std::string_view text);

// Every key that a shortcut may end with, by its name in the normalised text ("A", "7", "F12",
// "Arrowup", ...), with its X keysym name.
std::vector<std::pair<std::string, std::string>> shortcut_keys();

// The system's global key grab, as the desktop layer implements it: on the event-loop thread for an
// X11 key grab, on a thread of its own for the portal's, whose answer may wait for the person.
class HotkeyGrab {
 public:
  virtual ~HotkeyGrab() = default;
  // Releases every shortcut that the application holds. Cannot fail (a failure is of no interest:
  // the grab that follows decides).
  virtual void release_all() = 0;
  // Grabs the shortcut so that `on_pressed` runs on the event-loop thread at every press (releases
  // are not delivered). The result is the keys held: the desktop may keep others than asked for
  // (a desktop's own shortcut settings have the last word). The error is the system's text, e.g.
  // when another program holds the keys.
  virtual Result<Shortcut> grab(const Shortcut& shortcut, std::function<void()> on_pressed) = 0;
};

// Makes `shortcut` the application's one global shortcut. A text that does not parse or has no
// modifier is refused with parse_hotkey's text and the shortcut held before stays. Otherwise every
// held shortcut is released and the new one grabbed; a refused grab gives "Could not register
// shortcut {}: {}" with `given` (the text as the person gave it, before trimming) and the system's
// text, and leaves no shortcut held. The result is the keys held, as the grab gives them.
Result<Shortcut> register_shortcut(HotkeyGrab& grab, std::string_view shortcut, std::string_view given,
                                   std::function<void()> on_pressed);

}  // namespace app
