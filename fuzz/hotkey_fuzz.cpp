// Feeds hotkey texts (from settings.json, from `set hotkey` and from the page's recorder) to the
// shortcut parser. It never crashes; a text it accepts is written in the normalised form, which
// reads back as the same shortcut; its key is one of the table's keys with that key's keysym (what
// the key grab is given); and a hotkey needs a modifier.
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "app/hotkey.h"
#include "fuzz_input.h"

namespace {

bool is_table_key(const app::Shortcut& shortcut) {
  static const auto keys = app::shortcut_keys();
  for (const auto& [key, keysym] : keys)
    if (key == shortcut.key) return keysym == shortcut.keysym;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto shortcut = app::parse_shortcut(text);
  auto hotkey = app::parse_hotkey(text);
  if (!shortcut) {
    fuzz::check(!hotkey, "a text that is no shortcut is no hotkey either");
    fuzz::check(shortcut.error().rfind("Unsupported shortcut: ", 0) == 0, "the refusal names the text", "",
                shortcut.error());
    return 0;
  }
  fuzz::check(!shortcut->key.empty() && !shortcut->keysym.empty(), "a shortcut has a key and a keysym");
  fuzz::check(hotkey.ok() == (shortcut->modifiers != 0), "a hotkey is a shortcut with a modifier");
  if (hotkey) fuzz::check(*hotkey == *shortcut, "a hotkey is read like the shortcut");

  const std::string normalised = shortcut->text();
  auto again = app::parse_shortcut(normalised);
  if (!again) fuzz::broken("the normalised text reads back", normalised, again.error());
  fuzz::check(*again == *shortcut, "the normalised text reads as the same shortcut", normalised, again->text());
  fuzz::check(again->text() == normalised, "the normalised text is stable", normalised, again->text());
  fuzz::check(is_table_key(*shortcut), "the key is a key of the table, with its keysym", shortcut->key,
              shortcut->keysym);
  const std::string accelerator = shortcut->accelerator();
  fuzz::check(accelerator.size() >= shortcut->keysym.size() &&
                  accelerator.compare(accelerator.size() - shortcut->keysym.size(), std::string::npos,
                                      shortcut->keysym) == 0,
              "the accelerator ends with the keysym", shortcut->keysym, accelerator);
  return 0;
}
