// Links against fmt.cpp alone, without libfmt: a link error here means that the unit does not
// supply what the installed headers leave to the library, and the configure step then links the
// shared library instead. It formats what the program and spdlog format.
#include <fmt/format.h>
#include <fmt/xchar.h>

#include <iterator>
#include <locale>
#include <string>

int main(int argc, char**) {
  fmt::memory_buffer buffer;
  fmt::format_to(std::back_inserter(buffer), "{} {:.3f} {} {:>8} {:08X}", argc, 0.5 * argc, 1.5f * static_cast<float>(argc),
                 std::string(static_cast<std::size_t>(argc), 'x'), static_cast<unsigned>(argc));
  std::string text = fmt::format(fmt::runtime("{}{}"), fmt::to_string(buffer), static_cast<const void*>(&buffer));
  text += fmt::format(std::locale::classic(), "{:L}", 1000 * argc);
  text += fmt::vformat("{}", fmt::make_format_args(argc));
  std::wstring wide = fmt::format(L"{} {}", argc, 2.5);
  return text.empty() || wide.empty() ? 1 : 0;
}
