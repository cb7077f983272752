/*
 * Tests reading keyboard shortcuts and registering them with the desktop's key grab. parse_hotkey
 * turns typed text into a Shortcut with three renderings: normalised text, a keybinder accelerator
 * and a global-shortcuts portal trigger. It refuses text without a modifier, while parse_shortcut
 * reads the same text without that rule. shortcut_keys pairs each key name with an X keysym,
 * checked against the system's X11 headers. register_shortcut is driven through RecordingGrab,
 * which logs release and grab calls so their order, and their absence on bad text, can be
 * asserted.
 */
#include "app/hotkey.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace {

using app::parse_hotkey;
using app::parse_shortcut;

// The exact refusal parse_hotkey gives for a key typed without any modifier, even after trimming.
const std::string kNeedsModifier = "Shortcut needs at least one modifier (Cmd, Alt, Ctrl, Shift).";

// One row: the text as typed and its three expected renderings.
struct Parsed {
  std::string typed;
  std::string text;         // normalised
  std::string accelerator;  // for keybinder
  std::string trigger;      // for the global-shortcuts portal
};

TEST(Shortcut, ReadsModifiersAndOneKey) {
  // Rows show that spaces around and between parts are dropped and case is folded. Cmd and Meta
  // become Super, CommandOrControl becomes Ctrl, and Option becomes Alt. Code names such as KeyJ
  // and Digit7 become their letter or digit, Up becomes Arrowup, and "-" becomes Minus. A repeated
  // modifier counts once. Text orders modifiers Super, Ctrl, Alt, Shift, while the trigger orders
  // them CTRL, ALT, SHIFT, LOGO.
  const Parsed cases[] = {
      {"Ctrl+Alt+C", "Ctrl+Alt+C", "<Control><Alt>c", "CTRL+ALT+c"},
      {"  Ctrl+Alt+K \t", "Ctrl+Alt+K", "<Control><Alt>k", "CTRL+ALT+k"},
      {"ctrl+shift+k", "Ctrl+Shift+K", "<Control><Shift>k", "CTRL+SHIFT+k"},
      {"Ctrl + Alt + C", "Ctrl+Alt+C", "<Control><Alt>c", "CTRL+ALT+c"},
      {"Shift+Alt+Ctrl+Super+F5", "Super+Ctrl+Alt+Shift+F5", "<Super><Control><Alt><Shift>F5", "CTRL+ALT+SHIFT+LOGO+F5"},
      {"Cmd+K", "Super+K", "<Super>k", "LOGO+k"},
      {"Meta+K", "Super+K", "<Super>k", "LOGO+k"},
      {"CommandOrControl+K", "Ctrl+K", "<Control>k", "CTRL+k"},
      {"Control+Option+KeyJ", "Ctrl+Alt+J", "<Control><Alt>j", "CTRL+ALT+j"},
      {"Ctrl+Ctrl+C", "Ctrl+C", "<Control>c", "CTRL+c"},
      {"Ctrl+Arrowup", "Ctrl+Arrowup", "<Control>Up", "CTRL+Up"},
      {"Ctrl+Up", "Ctrl+Arrowup", "<Control>Up", "CTRL+Up"},
      {"Alt+Space", "Alt+Space", "<Alt>space", "ALT+space"},
      {"Ctrl+7", "Ctrl+7", "<Control>7", "CTRL+7"},
      {"Ctrl+Digit7", "Ctrl+7", "<Control>7", "CTRL+7"},
      {"Ctrl+Add", "Ctrl+Add", "<Control>KP_Add", "CTRL+KP_Add"},
      {"Ctrl+-", "Ctrl+Minus", "<Control>minus", "CTRL+minus"},
      {"Ctrl+Backquote", "Ctrl+Backquote", "<Control>grave", "CTRL+grave"},
      {"Ctrl+f24", "Ctrl+F24", "<Control>F24", "CTRL+F24"},
      {"Alt+Enter", "Alt+Enter", "<Alt>Return", "ALT+Return"},
  };
  // ASSERT stops at the first row that fails to parse and prints the parser's own error.
  for (const auto& c : cases) {
    auto shortcut = parse_hotkey(c.typed);
    ASSERT_TRUE(shortcut.ok()) << c.typed << ": " << shortcut.error();
    EXPECT_EQ(shortcut->text(), c.text) << c.typed;
    EXPECT_EQ(shortcut->accelerator(), c.accelerator) << c.typed;
    EXPECT_EQ(shortcut->portal_trigger(), c.trigger) << c.typed;
  }
}

// Each recorded text is already normalised, so reading it and writing it back must give the same
// string.
TEST(Shortcut, WhatThePageRecorderWritesReadsBackUnchanged) {
  // The recorder writes Super, Ctrl, Alt, Shift in this order, then the key's code name.
  const std::string recorded[] = {"Ctrl+Alt+C",   "Ctrl+Shift+K",   "Super+Alt+F5",      "Ctrl+Arrowup",
                                  "Alt+Space",    "Ctrl+Alt+7",     "Ctrl+Pageup",       "Ctrl+Bracketleft",
                                  "Shift+Add",    "Ctrl+Decimal",   "Ctrl+Audiovolumeup", "Super+Ctrl+Alt+Shift+Z",
                                  "Ctrl+Enter",   "Ctrl+Backspace", "Alt+Semicolon",      "Ctrl+Quote"};
  for (const auto& text : recorded) {
    auto shortcut = parse_hotkey(text);
    ASSERT_TRUE(shortcut.ok()) << text << ": " << shortcut.error();
    EXPECT_EQ(shortcut->text(), text);
  }
}

// A lone key gives kNeedsModifier. Every other refusal is "Unsupported shortcut: " plus the
// trimmed input, so " Ctrl+Foo " is reported as "Ctrl+Foo" and blank input leaves nothing after
// the colon. Function keys stop at F24 and start at F1, a modifier after the key is refused, and
// so is a non-ASCII key.
TEST(Shortcut, RefusedTextsSayWhy) {
  const std::pair<std::string, std::string> cases[] = {
      {"K", kNeedsModifier},
      {"  F5 ", kNeedsModifier},
      {"", "Unsupported shortcut: "},
      {"   ", "Unsupported shortcut: "},
      {"Ctrl+", "Unsupported shortcut: Ctrl+"},
      {"Ctrl+Alt", "Unsupported shortcut: Ctrl+Alt"},
      {" Ctrl+Foo ", "Unsupported shortcut: Ctrl+Foo"},
      {"Ctrl++C", "Unsupported shortcut: Ctrl++C"},
      {"C+Ctrl", "Unsupported shortcut: C+Ctrl"},
      {"Ctrl+A+B", "Unsupported shortcut: Ctrl+A+B"},
      {"Ctrl+F25", "Unsupported shortcut: Ctrl+F25"},
      {"Ctrl+F0", "Unsupported shortcut: Ctrl+F0"},
      {"Hyper+C", "Unsupported shortcut: Hyper+C"},
      {"Ctrl+\xC3\xA9", "Unsupported shortcut: Ctrl+\xC3\xA9"},
  };
  for (const auto& [typed, message] : cases) {
    auto shortcut = parse_hotkey(typed);
    ASSERT_FALSE(shortcut.ok()) << typed;
    EXPECT_EQ(shortcut.error(), message) << typed;
  }
  // Without the modifier rule a key alone is a shortcut.
  ASSERT_TRUE(parse_shortcut("K").ok());
  EXPECT_EQ(parse_shortcut("K")->modifiers, 0);
}

// Every key name must be an X keysym, or keybinder cannot grab it.
TEST(Shortcut, EveryKeyIsAnXKeysym) {
  // Both headers are joined into one string so that each define can be found with a single search.
  std::string headers;
  for (const char* file : {"/usr/include/X11/keysymdef.h", "/usr/include/X11/XF86keysym.h"}) {
    std::ifstream in(file);
    // A missing header ends the test; the message names the package that provides it.
    ASSERT_TRUE(in) << file << " (package x11proto-dev)";
    headers.append(std::istreambuf_iterator<char>(in), {});
  }
  const auto keys = app::shortcut_keys();
  // The lower bound keeps an empty or cut-short key list from passing the loop without checking
  // anything.
  ASSERT_GT(keys.size(), 60u);
  for (const auto& [name, keysym] : keys) {
    // Keysyms starting "XF86" are defined as XF86XK_ plus the rest; all others as XK_ plus the
    // name, e.g. "space" is looked up as "#define XK_space".
    const std::string define =
        keysym.rfind("XF86", 0) == 0 ? "#define XF86XK_" + keysym.substr(4) : "#define XK_" + keysym;
    // A space or tab must follow the name, so that "#define XK_F2" is not found inside "#define
    // XK_F24".
    const bool known = headers.find(define + " ") != std::string::npos || headers.find(define + "\t") != std::string::npos;
    EXPECT_TRUE(known) << name << " -> " << keysym;
    // And each name reads back as itself.
    auto shortcut = parse_hotkey("Ctrl+" + name);
    ASSERT_TRUE(shortcut.ok()) << name;
    EXPECT_EQ(shortcut->key, name);
    EXPECT_EQ(shortcut->keysym, keysym);
  }
}

// A stand-in for the desktop's key grab that records what it was asked.
class RecordingGrab : public app::HotkeyGrab {
 public:
  // Labels of calls in order: "release", or "grab " plus the accelerator.
  std::vector<std::string> calls;
  // When set, grab fails with this text and keeps no handler.
  std::optional<std::string> refuse;  // the system's text when the grab is refused
  std::function<void()> handler;

  void release_all() override { calls.push_back("release"); }
  // A successful grab stores the press handler and returns the shortcut unchanged.
  Result<app::Shortcut> grab(const app::Shortcut& shortcut, std::function<void()> on_pressed) override {
    calls.push_back("grab " + shortcut.accelerator());
    if (refuse) return fail(*refuse);
    handler = std::move(on_pressed);
    return shortcut;
  }
};

// register_shortcut releases what was held, then grabs by accelerator. The handler given to grab
// is the press callback itself, so calling it increments presses.
TEST(RegisterShortcut, ReleasesTheOldOneThenGrabsTheNew) {
  RecordingGrab grab;
  int presses = 0;
  auto registered = app::register_shortcut(grab, "Ctrl+Alt+K", " Ctrl+Alt+K ", [&] { ++presses; });
  ASSERT_TRUE(registered.ok()) << registered.error();
  EXPECT_EQ(registered->text(), "Ctrl+Alt+K");
  EXPECT_EQ(grab.calls, (std::vector<std::string>{"release", "grab <Control><Alt>k"}));
  ASSERT_TRUE(grab.handler);
  grab.handler();
  EXPECT_EQ(presses, 1);
}

// Text that fails to parse is refused before any release, so an earlier grab stays in place.
TEST(RegisterShortcut, ABadTextTouchesNoGrab) {
  for (const std::string text : {"K", "Ctrl+Foo"}) {
    RecordingGrab grab;
    auto registered = app::register_shortcut(grab, text, text, [] {});
    ASSERT_FALSE(registered.ok());
    EXPECT_TRUE(grab.calls.empty()) << "the shortcut held before must stay: " << text;
  }
}

// The error repeats the given text untouched, leading spaces included, then the grab's own reason.
// The release already ran, so nothing is held afterwards.
TEST(RegisterShortcut, ARefusedGrabNamesTheTextAsGiven) {
  RecordingGrab grab;
  grab.refuse = "the keys are grabbed by another program";
  auto registered = app::register_shortcut(grab, "Ctrl+Alt+C", "  Ctrl+Alt+C", [] {});
  ASSERT_FALSE(registered.ok());
  EXPECT_EQ(registered.error(), "Could not register shortcut   Ctrl+Alt+C: the keys are grabbed by another program");
  EXPECT_EQ(grab.calls.front(), "release");  // nothing is held afterwards
}

}  // namespace
