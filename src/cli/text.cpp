#include "cli/text.h"

#include "common/utf8.h"

#include <cstddef>
#include <cstdint>

#include <fmt/format.h>

namespace cli {

std::string visible(std::string_view bytes) {
  const std::string text = utf8::lossy(bytes);
  std::string shown;
  shown.reserve(text.size());
  for (std::size_t at = 0; at < text.size(); ++at) {
    const auto byte = static_cast<std::uint8_t>(text[at]);
    if (byte < 0x20 || byte == 0x7F) {
      shown += fmt::format("\\x{:02x}", byte);
    } else if (byte == 0xC2 && at + 1 < text.size() && static_cast<std::uint8_t>(text[at + 1]) <= 0x9F) {
      // U+0080 to U+009F, the C1 controls (CSI among them), which a terminal acts on like ESC [.
      shown += fmt::format("\\u{:04x}", static_cast<std::uint8_t>(text[at + 1]));
      ++at;
    } else {
      shown += text[at];
    }
  }
  return shown;
}

}  // namespace cli
