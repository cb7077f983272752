// Feeds arbitrary bytes to the JSON reader: it must never crash, overflow its stack or read out of
// bounds, and a value it accepts must survive the typed readers without trouble.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.h"

namespace {

void walk(const json::Value& value) {
  (void)json::describe(value);
  (void)json::read_u32(value);
  (void)json::read_i32(value);
  (void)json::read_string(value);
  if (value.is_array())
    for (const auto& item : value.as_array()) walk(item);
  if (value.is_object())
    for (const auto& member : value.as_object()) {
      (void)json::quote(member.key);
      walk(member.value);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value) walk(*value);
  return 0;
}
