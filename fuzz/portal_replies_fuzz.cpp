// Feeds what the desktop's global-shortcuts portal might send to the readers of its replies: the
// first byte picks the reader (a request's Response, the Activated signal, a trigger text), the rest
// is a serialized GVariant of the type that reader expects, or the text. The readers never crash,
// accept exactly the values of their type, keep the texts they pass on short and free of control
// characters, and a trigger they read as a shortcut is one of ours that reads back the same.
#include <gio/gio.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "hotkey/portal_replies.h"

namespace {

GVariant* variant_of(const char* type, const std::uint8_t* data, std::size_t size) {
  // Copied, so that the reader sees the data as it arrives, aligned as the library needs it.
  GBytes* bytes = g_bytes_new(data, size);
  GVariant* value = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(type), bytes, FALSE));
  g_bytes_unref(bytes);
  return value;
}

void check_trigger(std::string_view trigger) {
  const auto shortcut = shell::portal::trigger_shortcut(trigger);
  if (!shortcut) return;
  fuzz::check(shortcut->modifiers != 0, "a trigger read as a hotkey has a modifier", std::string(trigger));
  const std::string text = shortcut->text();
  const auto again = shell::portal::trigger_shortcut(text);
  fuzz::check(again && *again == *shortcut, "a trigger's shortcut reads back the same", std::string(trigger), text);
}

void check_response(GVariant* parameters) {
  const auto answer = shell::portal::read_response(parameters);
  if (!answer) {
    fuzz::broken("a Response of the portal's type is read");
  }
  for (const auto& listed : answer->shortcuts) {
    for (const std::string* text : {&listed.id, &listed.trigger}) {
      fuzz::check(text->size() <= shell::portal::kMaxShownLength, "a listed text is cut short", *text);
      for (char c : *text)
        fuzz::check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f, "a listed text has no control characters",
                    *text);
      fuzz::check(g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr),
                  "a listed text stays UTF-8", *text);
    }
    const auto* found = shell::portal::find(answer->shortcuts, listed.id);
    fuzz::check(found != nullptr && found->id == listed.id, "a listed shortcut is found by its id", listed.id);
    check_trigger(listed.trigger);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t which = data[0] % 4;
  ++data;
  --size;
  if (which == 0) {
    GVariant* parameters = variant_of("(ua{sv})", data, size);
    check_response(parameters);
    g_variant_unref(parameters);
  } else if (which == 1) {
    GVariant* parameters = variant_of("(osta{sv})", data, size);
    const auto activation = shell::portal::read_activated(parameters);
    fuzz::check(activation.has_value(), "an Activated of the portal's type is read");
    g_variant_unref(parameters);
  } else if (which == 2) {
    // A value of another type than the reader's is refused, whatever it holds.
    GVariant* other = variant_of("(sa{sv})", data, size);
    fuzz::check(!shell::portal::read_response(other) && !shell::portal::read_activated(other),
                "a value of another type is refused");
    g_variant_unref(other);
  } else {
    check_trigger(fuzz::as_text(data, size));
  }
  return 0;
}
