/*
 * Reads the GVariant replies of the desktop's global-shortcuts portal into plain values:
 * read_response turns a Response signal into its code, the listed shortcuts and the session
 * handle, and read_activated takes the session and id from an Activated signal. Portal text passes
 * through shown before it is kept, so control bytes are masked and the length is capped.
 * trigger_shortcut and qt_key_shortcut turn the portal's two key notations into app::Shortcut
 * through app::parse_hotkey.
 */
#include "hotkey/portal_replies.h"

#include <gio/gio.h>

namespace shell::portal {

namespace {

// Copies at most kMaxShownLength bytes and replaces every control byte (below 0x20, and 0x7f) with
// '?'.
std::string shown(const char* text) {
  std::string out;
  const char* c = text;
  for (; *c != '\0' && out.size() < kMaxShownLength; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    out += byte < 0x20 || byte == 0x7f ? '?' : *c;
  }
  // A text cut short loses the whole of the character it was cut in, so what is left stays UTF-8.
  if (*c != '\0' && (static_cast<unsigned char>(*c) & 0xc0) == 0x80) {
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) out.pop_back();
    // After the trailing continuation bytes are dropped, the lead byte that started the character
    // goes too: a cut inside "é" (0xc3 0xa9) leaves 0xc3 last, and it is removed.
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xc0) out.pop_back();
  }
  return out;
}

std::vector<Listed> read_shortcuts(GVariant* results) {
  std::vector<Listed> out;
  // A reply without a "shortcuts" entry of this type gives an empty list.
  GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (list == nullptr) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char* id = nullptr;
  GVariant* details = nullptr;
  // The id is borrowed from the list, while each details dictionary is a new reference, released
  // at the end of its round.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
    Listed listed{shown(id), ""};
    const char* trigger = nullptr;
    // A shortcut without "trigger_description" keeps an empty trigger.
    if (g_variant_lookup(details, "trigger_description", "&s", &trigger)) listed.trigger = shown(trigger);
    out.push_back(std::move(listed));
    g_variant_unref(details);
  }
  g_variant_unref(list);
  return out;
}

}  // namespace

std::optional<Answer> read_response(GVariant* parameters) {
  // A missing or differently typed reply is none rather than a partly read answer.
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return std::nullopt;
  Answer answer;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer.response, &results);
  answer.shortcuts = read_shortcuts(results);
  // The handle is kept when it is a string or an object path; any other type leaves it unset.
  GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
  if (handle != nullptr) {
    if (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH))
      answer.session_handle = g_variant_get_string(handle, nullptr);
    g_variant_unref(handle);
  }
  g_variant_unref(results);
  return answer;
}

// Returns the first entry with that id, pointing into `shortcuts`; it stays valid only while that
// vector is unchanged.
const Listed* find(const std::vector<Listed>& shortcuts, std::string_view id) {
  for (const auto& listed : shortcuts)
    if (listed.id == id) return &listed;
  return nullptr;
}

std::optional<app::Shortcut> trigger_shortcut(std::string_view trigger) {
  // The portal's own notation names the logo key LOGO, which our grammar does not: it is Super.
  std::string ours;
  std::size_t start = 0;
  while (true) {
    // Splits on '+' and renames LOGO, in any of the three spellings, only when it is not the last
    // word: "CTRL+LOGO+K" becomes "CTRL+Super+K", while a final word spelled like that is left as
    // it is.
    const std::size_t plus = trigger.find('+', start);
    const std::string_view word = trigger.substr(start, plus == std::string_view::npos ? plus : plus - start);
    const bool last = plus == std::string_view::npos;
    ours += (!last && (word == "LOGO" || word == "logo" || word == "Logo")) ? std::string_view("Super") : word;
    if (last) break;
    ours += '+';
    start = plus + 1;
  }
  auto parsed = app::parse_hotkey(ours);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<app::Shortcut> qt_key_shortcut(std::int32_t key) {
  // Qt's modifier bits and the key codes that are not their own character.
  constexpr std::uint32_t kShift = 0x02000000, kControl = 0x04000000, kAlt = 0x08000000, kMeta = 0x10000000;
  // The top seven bits carry modifiers; the remaining bits are the key code.
  constexpr std::uint32_t kModifiers = 0xfe000000;
  struct Named {
    std::uint32_t code;
    const char* name;
  };
  static constexpr Named kNamed[] = {
      {0x01000000, "Escape"},   {0x01000001, "Tab"},      {0x01000003, "Backspace"}, {0x01000004, "Enter"},
      {0x01000005, "Enter"},    {0x01000006, "Insert"},   {0x01000007, "Delete"},    {0x01000008, "Pause"},
      {0x01000009, "Print"},    {0x01000010, "Home"},     {0x01000011, "End"},       {0x01000012, "Arrowleft"},
      {0x01000013, "Arrowup"},  {0x01000014, "Arrowright"}, {0x01000015, "Arrowdown"}, {0x01000016, "Pageup"},
      {0x01000017, "Pagedown"}, {0x20, "Space"},          {0x2d, "Minus"},           {0x3d, "Equal"},
      {0x2c, "Comma"},          {0x2e, "Period"},         {0x2f, "Slash"},           {0x5c, "Backslash"},
      {0x3b, "Semicolon"},      {0x27, "Quote"},          {0x60, "Backquote"},       {0x5b, "Bracketleft"},
      {0x5d, "Bracketright"},
  };
  const auto bits = static_cast<std::uint32_t>(key);
  const std::uint32_t code = bits & ~kModifiers;
  std::string text;
  // Modifiers are written in a fixed order; 0x14000041 (Meta and Control, code 0x41) becomes
  // "Super+Ctrl+A".
  if (bits & kMeta) text += "Super+";
  if (bits & kControl) text += "Ctrl+";
  if (bits & kAlt) text += "Alt+";
  if (bits & kShift) text += "Shift+";
  if ((code >= 'A' && code <= 'Z') || (code >= '0' && code <= '9')) {
    text += static_cast<char>(code);
  } else if (code >= 0x01000030 && code <= 0x01000047) {
    text += 'F';
    text += std::to_string(code - 0x01000030 + 1);
  } else {
    const char* name = nullptr;
    // Both Qt Enter codes map to "Enter"; a code with no entry in the table gives none.
    for (const auto& named : kNamed)
      if (named.code == code) name = named.name;
    if (name == nullptr) return std::nullopt;
    text += name;
  }
  // Text that app::parse_hotkey rejects gives none.
  auto parsed = app::parse_hotkey(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<Activation> read_activated(GVariant* parameters) {
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return std::nullopt;
  const char* session = nullptr;
  const char* id = nullptr;
  // The session and id are borrowed from `parameters`; the timestamp and options are skipped by
  // passing null.
  g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
  return Activation{session, id};
}

}  // namespace shell::portal
