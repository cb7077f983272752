/*
 * Reads binary PPM images, takes one of an X display's root window with ImageMagick's import, and
 * finds where a colour lies in it. capture_x_screen runs import through run_program with DISPLAY
 * (and XAUTHORITY when one is given) merged into the test's environment, then passes the bytes to
 * parse_ppm. bounding_box scans the resulting pixels row by row.
 */
#include "support/screen.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "support/dbus_bus.h"

namespace test_support {

namespace {

// The next header field of a PPM, skipping white space and comments; -1 when there is none.
long header_number(const std::string& bytes, std::size_t& at) {
  // Space and '#' comments (a comment runs to the end of its line) may alternate any number of
  // times before a field.
  for (;;) {
    while (at < bytes.size() && std::isspace(static_cast<unsigned char>(bytes[at]))) ++at;
    if (at < bytes.size() && bytes[at] == '#') {
      while (at < bytes.size() && bytes[at] != '\n') ++at;
      continue;
    }
    break;
  }
  long value = 0;
  const std::size_t start = at;
  while (at < bytes.size() && bytes[at] >= '0' && bytes[at] <= '9' && value < 1'000'000) value = value * 10 + (bytes[at++] - '0');
  return at == start ? -1 : value;
}

}  // namespace

std::optional<Image> parse_ppm(const std::string& bytes) {
  if (bytes.size() < 2 || bytes[0] != 'P' || bytes[1] != '6') return std::nullopt;
  std::size_t at = 2;
  const long width = header_number(bytes, at);
  const long height = header_number(bytes, at);
  const long maxval = header_number(bytes, at);
  // Only maxval 255 is accepted, which means one byte per channel. There must be at least one byte
  // left to skip.
  if (width <= 0 || height <= 0 || maxval != 255 || at >= bytes.size()) return std::nullopt;
  ++at;  // the one white-space byte before the pixels
  const std::size_t count = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  // A w×h image needs w*h*3 bytes after the header; a 2x1 image needs 6. Any extra bytes after
  // those are ignored.
  if (bytes.size() - at < count * 3) return std::nullopt;
  Image image;
  image.width = static_cast<int>(width);
  image.height = static_cast<int>(height);
  image.pixels.resize(count);
  for (std::size_t i = 0; i < count; ++i, at += 3)
    image.pixels[i] = Rgb{static_cast<std::uint8_t>(bytes[at]), static_cast<std::uint8_t>(bytes[at + 1]),
                          static_cast<std::uint8_t>(bytes[at + 2])};
  return image;
}

std::optional<Image> capture_x_screen(const std::string& display, const std::string& xauthority) {
  Environment env = {{"DISPLAY", display}};
  if (!xauthority.empty()) env.push_back({"XAUTHORITY", xauthority});
  // "-depth 8" makes maxval 255, as parse_ppm requires, and "ppm:-" writes to standard output,
  // which run_program collects.
  const ProgramOutput shot = run_program({"import", "-window", "root", "-depth", "8", "ppm:-"}, env, std::chrono::seconds(30));
  // A failed or timed-out run (exit_code not 0) gives none.
  if (shot.exit_code != 0) return std::nullopt;
  return parse_ppm(shot.out);
}

std::optional<Box> bounding_box(const Image& image, Rgb colour, int tolerance) {
  // left and top start past the last pixel and right and bottom start at -1, so right < 0 after
  // the scan means no pixel matched. Example: matches at (3,5) and (7,2) give Box{3, 2, 5, 4}.
  int left = image.width, top = image.height, right = -1, bottom = -1;
  // Inclusive in each channel: a tolerance of 2 accepts 243 to 247 for 245.
  const auto near = [&](std::uint8_t a, std::uint8_t b) { return std::abs(int(a) - int(b)) <= tolerance; };
  for (int y = 0; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x) {
      const Rgb p = image.at(x, y);
      if (!near(p.r, colour.r) || !near(p.g, colour.g) || !near(p.b, colour.b)) continue;
      left = std::min(left, x);
      right = std::max(right, x);
      top = std::min(top, y);
      bottom = std::max(bottom, y);
    }
  if (right < 0) return std::nullopt;
  return Box{left, top, right - left + 1, bottom - top + 1};
}

}  // namespace test_support
