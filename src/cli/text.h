// Byte strings from the operating system shown as text.
#pragma once

#include <string>
#include <string_view>

namespace cli {

// Text from outside the program (a peer's message, a bus error, a name or a file's content) made
// safe to print on a terminal: as utf8::lossy, and every control character (C0, DEL and the C1
// range) written visibly instead, "" or "", so that nothing it holds is acted on as a
// terminal command or starts a line of its own.
std::string visible(std::string_view bytes);

}  // namespace cli
