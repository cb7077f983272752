// What a person sees: a screenshot, read as plain pixels, and the rectangle of one colour in it.
//
//   auto shot = test_support::capture_x_screen(":5", "");  // import -window root
//   auto card = shot ? test_support::bounding_box(*shot, {245, 245, 247}, 2) : std::nullopt;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Rgb&) const = default;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;  // row by row from the top left
  Rgb at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x)]; }
};

struct Box {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

// A binary PPM (P6, maxval 255), as grim -t ppm and ImageMagick's ppm:- write it; none for anything else.
std::optional<Image> parse_ppm(const std::string& bytes);

// The root window of the X server `display`, through ImageMagick's import.
std::optional<Image> capture_x_screen(const std::string& display, const std::string& xauthority);

// The smallest rectangle holding every pixel within `tolerance` of `colour` in each channel;
// none when there is no such pixel.
std::optional<Box> bounding_box(const Image& image, Rgb colour, int tolerance);

}  // namespace test_support
