/*
 * Reads the GlobalShortcuts portal's signal parameters into plain values and rewrites the portal's
 * trigger notation into the hotkey grammar. read_response and read_activated check the whole
 * tuple's type before unpacking it, and yield nothing on a mismatch. read_response gathers the
 * listed shortcuts through read_shortcuts, whose ids and triggers pass through shown, so text from
 * the bus is length-capped and has no control bytes.
 */
#include "shell/portal_replies.h"

#include <gio/gio.h>

namespace shell::portal {

namespace {

std::string shown(const char* text) {
  std::string out;
  const char* c = text;
  for (; *c != '\0' && out.size() < kMaxShownLength; ++c) {
    const auto byte = static_cast<unsigned char>(*c);
    // Control bytes below 0x20 and 0x7f each become one '?', so the cap counts output bytes.
    out += byte < 0x20 || byte == 0x7f ? '?' : *c;
  }
  // A text cut short loses the whole of the character it was cut in, so what is left stays UTF-8.
  if (*c != '\0' && (static_cast<unsigned char>(*c) & 0xc0) == 0x80) {
    while (!out.empty() && (static_cast<unsigned char>(out.back()) & 0xc0) == 0x80) out.pop_back();
    // This runs only when the next unread byte continues a character: trailing continuation bytes
    // are dropped, then their lead byte (0xc0 and above). A cut that falls between characters
    // leaves the text whole.
    if (!out.empty() && static_cast<unsigned char>(out.back()) >= 0xc0) out.pop_back();
  }
  return out;
}

std::vector<Listed> read_shortcuts(GVariant* results) {
  std::vector<Listed> out;
  // A missing key, or one of another type, gives an empty list.
  GVariant* list = g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})"));
  if (list == nullptr) return out;
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char* id = nullptr;
  GVariant* details = nullptr;
  // &s borrows id from list, while @a{sv} hands out a new reference to details, which is released
  // each round.
  while (g_variant_iter_next(&iter, "(&s@a{sv})", &id, &details)) {
    Listed listed{shown(id), ""};
    const char* trigger = nullptr;
    // A shortcut without trigger_description keeps an empty trigger.
    if (g_variant_lookup(details, "trigger_description", "&s", &trigger)) listed.trigger = shown(trigger);
    out.push_back(std::move(listed));
    g_variant_unref(details);
  }
  g_variant_unref(list);
  return out;
}

}  // namespace

std::optional<Answer> read_response(GVariant* parameters) {
  // The type check comes first so that the format given to g_variant_get below always matches.
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})"))) return std::nullopt;
  Answer answer;
  GVariant* results = nullptr;
  g_variant_get(parameters, "(u@a{sv})", &answer.response, &results);
  answer.shortcuts = read_shortcuts(results);
  GVariant* handle = g_variant_lookup_value(results, "session_handle", nullptr);
  if (handle != nullptr) {
    // The handle is taken as either a string or an object path; any other type leaves
    // session_handle as it was.
    if (g_variant_is_of_type(handle, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(handle, G_VARIANT_TYPE_OBJECT_PATH))
      answer.session_handle = g_variant_get_string(handle, nullptr);
    g_variant_unref(handle);
  }
  g_variant_unref(results);
  return answer;
}

// The first match wins, and the pointer points into `shortcuts`, so it holds only while that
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
    const std::size_t plus = trigger.find('+', start);
    const std::string_view word = trigger.substr(start, plus == std::string_view::npos ? plus : plus - start);
    const bool last = plus == std::string_view::npos;
    // Only a word followed by '+' is mapped, so the key itself is never renamed: "LOGO+SHIFT+a"
    // becomes "Super+SHIFT+a", while a lone "LOGO" stays.
    ours += (!last && (word == "LOGO" || word == "logo" || word == "Logo")) ? std::string_view("Super") : word;
    if (last) break;
    ours += '+';
    start = plus + 1;
  }
  auto parsed = app::parse_hotkey(ours);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::optional<Activation> read_activated(GVariant* parameters) {
  if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return std::nullopt;
  const char* session = nullptr;
  const char* id = nullptr;
  // The timestamp and options are skipped by passing null for them.
  g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
  return Activation{session, id};
}

}  // namespace shell::portal
