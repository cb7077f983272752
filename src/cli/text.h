// Byte strings from the operating system shown as text.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, nothing above
// U+10FFFF).
bool is_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every ill-formed sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Text from outside the program (a peer's message, a bus error, a name or a file's content) made
// safe to print on a terminal: as lossy_utf8, and every control character (C0, DEL and the C1
// range) written visibly instead, "" or "", so that nothing it holds is acted on as a
// terminal command or starts a line of its own.
std::string visible(std::string_view bytes);

}  // namespace cli
