/*
 * Turns shortcut text such as "ctrl + shift + k" into a Shortcut, which holds modifier bits, the
 * normalised key name and its X keysym. It writes a Shortcut back in three notations, each with
 * its own fixed modifier order. parse_shortcut splits on "+". Every word before the last must be a
 * modifier word and the last must name a key, looked up as a letter, a digit or F1 to F24, and
 * otherwise in kNamedKeys by name or alias. parse_hotkey adds the demand for a modifier.
 * register_shortcut parses the text, then swaps the grab. shortcut_keys lists every key the parser
 * can yield.
 */
#include "app/hotkey.h"

#include <fmt/format.h>

#include <initializer_list>
#include <optional>
#include <vector>

#include "controller/parsers.h"

namespace app {
namespace {

// One named key. The name and aliases are compared case-insensitively with the typed word.
struct KeyName {
  const char* name;    // as written in the normalised text
  const char* keysym;  // X keysym name
  std::initializer_list<const char*> aliases;
};

// The named keys. Names follow the page's recorder: the key's position code lower-cased without
// "Key"/"Digit"/"Numpad", first letter upper-cased (ArrowUp -> Arrowup, NumpadAdd -> Add).
const KeyName kNamedKeys[] = {
    {"Space", "space", {}},
    {"Enter", "Return", {"Return"}},
    {"Tab", "Tab", {}},
    {"Backspace", "BackSpace", {}},
    {"Delete", "Delete", {"Del"}},
    {"Insert", "Insert", {"Ins"}},
    {"Home", "Home", {}},
    {"End", "End", {}},
    {"Pageup", "Page_Up", {"PgUp"}},
    {"Pagedown", "Page_Down", {"PgDn"}},
    {"Arrowup", "Up", {"Up"}},
    {"Arrowdown", "Down", {"Down"}},
    {"Arrowleft", "Left", {"Left"}},
    {"Arrowright", "Right", {"Right"}},
    {"Escape", "Escape", {"Esc"}},
    {"Minus", "minus", {"-"}},
    {"Equal", "equal", {"="}},
    {"Comma", "comma", {","}},
    {"Period", "period", {"."}},
    {"Slash", "slash", {"/"}},
    {"Backslash", "backslash", {"\\"}},
    {"Semicolon", "semicolon", {";"}},
    {"Quote", "apostrophe", {"'"}},
    {"Backquote", "grave", {"`"}},
    {"Bracketleft", "bracketleft", {"["}},
    {"Bracketright", "bracketright", {"]"}},
    {"Add", "KP_Add", {"NumpadAdd", "NumAdd"}},
    {"Subtract", "KP_Subtract", {"NumpadSubtract", "NumSubtract"}},
    {"Multiply", "KP_Multiply", {"NumpadMultiply", "NumMultiply"}},
    {"Divide", "KP_Divide", {"NumpadDivide", "NumDivide"}},
    {"Decimal", "KP_Decimal", {"NumpadDecimal", "NumDecimal"}},
    {"Capslock", "Caps_Lock", {}},
    {"Numlock", "Num_Lock", {}},
    {"Scrolllock", "Scroll_Lock", {}},
    {"Printscreen", "Print", {"Print"}},
    {"Pause", "Pause", {}},
    {"Contextmenu", "Menu", {"Menu"}},
    {"Audiovolumeup", "XF86AudioRaiseVolume", {"VolumeUp"}},
    {"Audiovolumedown", "XF86AudioLowerVolume", {"VolumeDown"}},
    {"Audiovolumemute", "XF86AudioMute", {"VolumeMute"}},
    {"Mediaplaypause", "XF86AudioPlay", {"MediaPlay"}},
    {"Mediastop", "XF86AudioStop", {}},
    {"Mediatracknext", "XF86AudioNext", {}},
    {"Mediatrackprevious", "XF86AudioPrev", {"MediaTrackPrev"}},
};

// ASCII letters only; other bytes pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool same_word(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// Returns one bit per word. A repeated modifier ORs the same bit again, so "Ctrl+Ctrl+A" equals
// "Ctrl+A".
std::optional<std::uint8_t> modifier_of(std::string_view word) {
  const std::string w = lower(word);
  if (w == "ctrl" || w == "control") return kModCtrl;
  if (w == "alt" || w == "option") return kModAlt;
  if (w == "shift") return kModShift;
  if (w == "super" || w == "meta" || w == "cmd" || w == "command" || w == "win") return kModSuper;
  // "Command on a Mac, Control elsewhere": this is elsewhere.
  if (w == "cmdorctrl" || w == "cmdorcontrol" || w == "commandorctrl" || w == "commandorcontrol") return kModCtrl;
  return std::nullopt;
}

// Returns the normalised name and the keysym. "KeyA" gives ("A", "a"), "Digit7" gives ("7", "7"),
// and "f12" gives ("F12", "F12").
std::optional<std::pair<std::string, std::string>> key_of(std::string_view word) {
  const std::string w = lower(word);
  // Letters and digits, bare or as position codes (KeyA, Digit7).
  std::string_view bare = w;
  // The prefixes are only stripped when exactly one character follows, so longer words such as
  // "Keyboard" are left whole.
  if (bare.size() == 4 && bare.substr(0, 3) == "key") bare.remove_prefix(3);
  if (bare.size() == 6 && bare.substr(0, 5) == "digit") bare.remove_prefix(5);
  if (bare.size() == 1 && bare[0] >= 'a' && bare[0] <= 'z') {
    return std::pair{std::string(1, static_cast<char>(bare[0] - 'a' + 'A')), std::string(bare)};
  }
  if (bare.size() == 1 && bare[0] >= '0' && bare[0] <= '9') return std::pair{std::string(bare), std::string(bare)};
  // F1 to F24.
  if (w.size() >= 2 && w.size() <= 3 && w[0] == 'f' && w[1] >= '1' && w[1] <= '9') {
    int n = 0;
    for (std::size_t i = 1; i < w.size(); ++i) {
      if (w[i] < '0' || w[i] > '9') return std::nullopt;
      n = n * 10 + (w[i] - '0');
    }
    if (n >= 1 && n <= 24) return std::pair{fmt::format("F{}", n), fmt::format("F{}", n)};
    return std::nullopt;
  }
  // The original word is compared, not the lowered one. The first entry whose name or alias
  // matches wins: "pgup" gives ("Pageup", "Page_Up").
  for (const auto& key : kNamedKeys) {
    bool match = same_word(word, key.name);
    for (const char* alias : key.aliases) match = match || same_word(word, alias);
    if (match) return std::pair{std::string(key.name), std::string(key.keysym)};
  }
  return std::nullopt;
}

}  // namespace

namespace {

// The modifier words of one notation, in its order.
using Spelling = std::initializer_list<std::pair<std::uint8_t, const char*>>;

// Output follows the order of `words`, not the order typed: "shift+ctrl+a" becomes "Ctrl+Shift+A".
std::string spelled(std::uint8_t modifiers, Spelling words) {
  std::string out;
  for (const auto& [bit, word] : words)
    if (modifiers & bit) out += word;
  return out;
}

}  // namespace

std::string Shortcut::text() const {
  return spelled(modifiers, {{kModSuper, "Super+"}, {kModCtrl, "Ctrl+"}, {kModAlt, "Alt+"}, {kModShift, "Shift+"}}) +
         key;
}

std::string Shortcut::accelerator() const {
  return spelled(modifiers,
                 {{kModSuper, "<Super>"}, {kModCtrl, "<Control>"}, {kModAlt, "<Alt>"}, {kModShift, "<Shift>"}}) +
         keysym;
}

// For Ctrl+Shift+A this gives "CTRL+SHIFT+a"; the accelerator gives "<Control><Shift>a".
std::string Shortcut::portal_trigger() const {
  return spelled(modifiers, {{kModCtrl, "CTRL+"}, {kModAlt, "ALT+"}, {kModShift, "SHIFT+"}, {kModSuper, "LOGO+"}}) +
         keysym;
}

Result<Shortcut> parse_shortcut(std::string_view text) {
  const std::string_view trimmed = controller::trim_white_space(text);
  // The error quotes the trimmed text, not the text as given.
  const auto unsupported = [&] { return fail(fmt::format("Unsupported shortcut: {}", trimmed)); };

  std::vector<std::string_view> words;
  std::size_t start = 0;
  // Each "+" ends a word, so a plus key cannot be named as a word. "Ctrl+" ends in an empty word,
  // and empty input is one empty word.
  while (true) {
    const auto plus = trimmed.find('+', start);
    words.push_back(controller::trim_white_space(trimmed.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  Shortcut shortcut;
  // With a single word this loop does not run, and modifiers stay zero.
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    const auto modifier = modifier_of(words[i]);
    if (!modifier) return unsupported();
    shortcut.modifiers |= *modifier;
  }
  // The last word is the one main key; a modifier there means there is no key.
  const auto key = words.back().empty() ? std::nullopt : key_of(words.back());
  if (!key) return unsupported();
  shortcut.key = key->first;
  shortcut.keysym = key->second;
  return shortcut;
}

// Lists 26 letters, 10 digits and 24 function keys, then the 44 named keys in table order, each as
// (name, keysym).
std::vector<std::pair<std::string, std::string>> shortcut_keys() {
  std::vector<std::pair<std::string, std::string>> keys;
  for (char c = 'A'; c <= 'Z'; ++c) keys.emplace_back(std::string(1, c), std::string(1, static_cast<char>(c - 'A' + 'a')));
  for (char c = '0'; c <= '9'; ++c) keys.emplace_back(std::string(1, c), std::string(1, c));
  for (int n = 1; n <= 24; ++n) keys.emplace_back(fmt::format("F{}", n), fmt::format("F{}", n));
  for (const auto& key : kNamedKeys) keys.emplace_back(key.name, key.keysym);
  return keys;
}

// A bare key such as "A" parses but is refused here.
Result<Shortcut> parse_hotkey(std::string_view text) {
  auto shortcut = parse_shortcut(text);
  if (!shortcut) return shortcut;
  if (shortcut->modifiers == 0) return fail("Shortcut needs at least one modifier (Cmd, Alt, Ctrl, Shift).");
  return shortcut;
}

// Parsing comes first, so bad text leaves the former grab in place. Releasing comes before
// grabbing, so if the grab fails no shortcut remains. The grab error quotes `given`, not the
// trimmed text.
Result<Shortcut> register_shortcut(HotkeyGrab& grab, std::string_view shortcut, std::string_view given,
                                   std::function<void()> on_pressed) {
  auto parsed = parse_hotkey(shortcut);
  if (!parsed) return parsed;
  grab.release_all();
  auto grabbed = grab.grab(*parsed, std::move(on_pressed));
  if (!grabbed) return fail(fmt::format("Could not register shortcut {}: {}", given, grabbed.error()));
  return grabbed;
}

}  // namespace app
