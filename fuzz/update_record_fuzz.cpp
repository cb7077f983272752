// Feeds texts to the reader of updates.json. It never fails (anything it cannot use is an empty
// record), and a record it read is written compactly and reads back unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_input.h"
#include "updater/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const updater::Seen seen = updater::parse_seen(fuzz::as_text(data, size));
  const std::string text = updater::write_seen(seen);
  fuzz::check(text.find_first_of("\n\r\t") == std::string::npos, "the record is one compact line", "", text);
  fuzz::check(updater::parse_seen(text) == seen, "the written record reads back unchanged", text,
              updater::write_seen(updater::parse_seen(text)));
  return 0;
}
