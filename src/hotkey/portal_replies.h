// Readers of what the global-shortcuts portal sends us: a request's Response (its code and the
// shortcuts listed in its results) and the Activated signal. They are outside input, so each
// checks the type of what it is given and reads nothing it has not checked; a value of another
// type is treated as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/hotkey.h"

typedef struct _GVariant GVariant;

namespace shell::portal {

// One shortcut as the desktop lists it: its id and the text of the keys it shows the person
// ("Ctrl+Alt+C"; empty when the desktop gives none). The text is cut to kMaxShownLength bytes, and
// control characters in it are replaced by "?", since it ends up in the log and in messages.
struct Listed {
  std::string id;
  std::string trigger;
};

inline constexpr std::size_t kMaxShownLength = 80;

struct Answer {
  std::uint32_t response = 2;  // 0 done, 1 cancelled by the person, 2 failed otherwise
  std::vector<Listed> shortcuts;  // results["shortcuts"], empty when absent or of another type
  std::string session_handle;     // results["session_handle"] (a string or an object path), if any
};

// The parameters of org.freedesktop.portal.Request.Response, "(ua{sv})"; none for any other type.
std::optional<Answer> read_response(GVariant* parameters);

// The shortcut `id` in `shortcuts`, or null.
const Listed* find(const std::vector<Listed>& shortcuts, std::string_view id);

// The keys of a desktop's trigger text read as a shortcut of ours. Desktops write them in their own
// words: "Ctrl+Alt+C", "Meta+Shift+F5", the portal's own "CTRL+ALT+c" and "LOGO+space". None when
// the text is not one shortcut of our grammar (empty, two triggers, a key we have no name for).
std::optional<app::Shortcut> trigger_shortcut(std::string_view trigger);

// A key as KDE's kglobalaccel stores it (a Qt key code with its modifier bits: Ctrl+Alt+C is
// 0x0C000043) read as a shortcut of ours; none for 0 (no key) and for a key we have no name for.
std::optional<app::Shortcut> qt_key_shortcut(std::int32_t key);

struct Activation {
  std::string session;
  std::string id;
};

// The parameters of org.freedesktop.portal.GlobalShortcuts.Activated, "(osta{sv})"; none for any
// other type.
std::optional<Activation> read_activated(GVariant* parameters);

}  // namespace shell::portal
