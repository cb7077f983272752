// The readers of the global-shortcuts portal's replies, on values built as the bus delivers them.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <optional>
#include <string>

#include "hotkey/portal_replies.h"

namespace {

using shell::portal::read_activated;
using shell::portal::read_response;
using shell::portal::trigger_shortcut;

// A Response's parameters listing `id` with the trigger text `trigger`.
GVariant* response(guint32 code, const char* id, const char* trigger) {
  GVariantBuilder details;
  g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&details, "{sv}", "description", g_variant_new_string("Turn it on or off"));
  if (trigger != nullptr) g_variant_builder_add(&details, "{sv}", "trigger_description", g_variant_new_string(trigger));
  GVariantBuilder shortcuts;
  g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
  g_variant_builder_add(&shortcuts, "(sa{sv})", id, &details);
  GVariantBuilder results;
  g_variant_builder_init(&results, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&shortcuts));
  return g_variant_ref_sink(g_variant_new("(ua{sv})", code, &results));
}

TEST(PortalRepliesTest, TriggerTextsOfTheDesktopsReadAsOurShortcuts) {
  struct Case {
    const char* trigger;
    std::optional<std::string> shortcut;  // its text in our grammar; none when it is not one
  };
  const Case cases[] = {
      {"Ctrl+Alt+C", "Ctrl+Alt+C"},            // KDE's settings
      {"CTRL+ALT+c", "Ctrl+Alt+C"},            // the portal's own notation
      {"SHIFT+LOGO+F5", "Super+Shift+F5"},     // its logo key
      {"Meta+Shift+F5", "Super+Shift+F5"},     // KDE's name for it
      {"Shift+Ctrl+Alt+K", "Ctrl+Alt+Shift+K"},
      {"Ctrl+Shift+1", "Ctrl+Shift+1"},
      {"LOGO+space", "Super+Space"},
      {"", std::nullopt},
      {"F5", std::nullopt},                    // no modifier: never a hotkey of ours
      {"Ctrl+Alt+C, Ctrl+Alt+D", std::nullopt},  // two triggers
      {"Ctrl+Alt+\xc3\xa9", std::nullopt},     // a key we have no name for
      {"LOGO", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trigger);
    const auto shortcut = trigger_shortcut(c.trigger);
    ASSERT_EQ(shortcut.has_value(), c.shortcut.has_value());
    if (shortcut) {
      EXPECT_EQ(shortcut->text(), *c.shortcut);
    }
  }
}

TEST(PortalRepliesTest, AResponseGivesItsCodeAndTheListedShortcutsAndOnlyOfItsType) {
  GVariant* bound = response(2, "toggle", "Ctrl+Alt+C");
  const auto answer = read_response(bound);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->response, 2u);
  const auto* toggle = shell::portal::find(answer->shortcuts, "toggle");
  ASSERT_NE(toggle, nullptr);
  EXPECT_EQ(toggle->trigger, "Ctrl+Alt+C");
  EXPECT_EQ(shell::portal::find(answer->shortcuts, "other"), nullptr);
  // The same value is not an Activated signal.
  EXPECT_FALSE(read_activated(bound));
  g_variant_unref(bound);

  // Without a trigger text; and results whose "shortcuts" is of another type list nothing.
  GVariant* bare = response(0, "toggle", nullptr);
  ASSERT_TRUE(read_response(bare));
  EXPECT_EQ(read_response(bare)->shortcuts.at(0).trigger, "");
  g_variant_unref(bare);
  GVariant* odd = g_variant_ref_sink(g_variant_new_parsed("(uint32 0, {'shortcuts': <'toggle'>, 'session_handle': <@o '/a/b'>})"));
  ASSERT_TRUE(read_response(odd));
  EXPECT_TRUE(read_response(odd)->shortcuts.empty());
  EXPECT_EQ(read_response(odd)->session_handle, "/a/b");
  g_variant_unref(odd);
  GVariant* wrong = g_variant_ref_sink(g_variant_new_parsed("(int32 0, @a{sv} {})"));
  EXPECT_FALSE(read_response(wrong));
  g_variant_unref(wrong);
  EXPECT_FALSE(read_response(nullptr));
}

TEST(PortalRepliesTest, AListedTextIsCutShortAtACharacterAndLosesItsControlCharacters) {
  const std::string long_text = std::string(79, 'a') + "\xc3\xa9" + "tail";
  GVariant* listed = response(0, "toggle\n", long_text.c_str());
  const auto answer = read_response(listed);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->shortcuts.at(0).id, "toggle?");
  EXPECT_EQ(answer->shortcuts.at(0).trigger, std::string(79, 'a'));
  g_variant_unref(listed);
}

TEST(PortalRepliesTest, AnActivatedSignalGivesItsSessionAndShortcut) {
  GVariant* activated = g_variant_ref_sink(
      g_variant_new_parsed("(objectpath '/org/freedesktop/portal/desktop/session/1_2/vigilwright', 'toggle', uint64 7, @a{sv} {})"));
  const auto activation = read_activated(activated);
  ASSERT_TRUE(activation);
  EXPECT_EQ(activation->session, "/org/freedesktop/portal/desktop/session/1_2/vigilwright");
  EXPECT_EQ(activation->id, "toggle");
  EXPECT_FALSE(read_response(activated));
  g_variant_unref(activated);
}

TEST(PortalRepliesTest, KdesStoredKeysReadAsOurShortcuts) {
  struct Case {
    std::int32_t key;
    const char* text;  // null: none
  };
  const Case cases[] = {
      {0x0C000043, "Ctrl+Alt+C"},         // Ctrl | Alt | Key_C, as kglobalaccel stores Ctrl+Alt+C
      {0x1200004B, "Super+Shift+K"},      // Meta | Shift | Key_K
      {0x04000031, "Ctrl+1"},
      {0x08000000 | 0x01000034, "Alt+F5"},
      {0x10000020, "Super+Space"},
      {0x0C000000 | 0x01000015, "Ctrl+Alt+Arrowdown"},
      {0x00000043, nullptr},               // no modifier: not a hotkey of ours
      {0, nullptr},                        // no key at all
      {0x0C0000E9, nullptr},               // a key we have no name for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto shortcut = shell::portal::qt_key_shortcut(c.key);
    if (c.text == nullptr) {
      EXPECT_FALSE(shortcut) << shortcut->text();
    } else {
      ASSERT_TRUE(shortcut);
      EXPECT_EQ(shortcut->text(), c.text);
    }
  }
}

}  // namespace
