// Feeds texts to the reader of usage.json. A store that was read must be written compactly, with
// both keys, and read back as the same store.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "json/json.h"
#include "usage/store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(fuzz::as_text(data, size));
  if (!value) return 0;
  auto store = usage::Store::read(*value);
  if (!store) return 0;

  const std::string text = store->to_json();
  fuzz::check(text.rfind("{\"lastSent\":", 0) == 0, "the file starts with lastSent", "", text);
  fuzz::check(text.find_first_of("\n\r\t") == std::string::npos, "the file is one compact line", "", text);
  auto again_value = json::parse(text);
  if (!again_value) fuzz::broken("the written store is JSON", text, again_value.error());
  auto again = usage::Store::read(*again_value);
  if (!again) fuzz::broken("the written store reads back", text, again.error());
  fuzz::check(*again == *store, "the written store reads back unchanged", text, again->to_json());
  return 0;
}
