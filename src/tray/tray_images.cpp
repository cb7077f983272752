/*
 * Turns the PNG files compiled into the program into the image forms their users take: ARGB
 * pixmaps for the tray item and the notification image, and GdkPixbufs for GTK's default window
 * icon. Decoded pixmaps are kept in function-local statics, so each file is decoded at most once
 * per run and a failed decode is not tried again.
 */
#include "tray/tray_images.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstddef>

namespace shell {

namespace icon_data {
extern const unsigned char tray_off_png[];
extern const std::size_t tray_off_png_size;
extern const unsigned char tray_off_2x_png[];
extern const std::size_t tray_off_2x_png_size;
extern const unsigned char tray_on_png[];
extern const std::size_t tray_on_png_size;
extern const unsigned char tray_on_2x_png[];
extern const std::size_t tray_on_2x_png_size;
extern const unsigned char _32x32_png[];
extern const std::size_t _32x32_png_size;
extern const unsigned char _128x128_png[];
extern const std::size_t _128x128_png_size;
extern const unsigned char _128x128_2x_png[];
extern const std::size_t _128x128_2x_png_size;
}  // namespace icon_data

namespace {

// Only 8-bit RGB images pass. Each pixel is reordered from R, G, B[, A] to A, R, G, B, so RGBA
// (10, 20, 30, 128) becomes 128, 10, 20, 30. An image without alpha gets A = 0xff. On failure
// `out` is left as it was.
bool decode(const unsigned char* png, std::size_t size, IconPixmap& out) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return false;
  // Closing the loader finishes the decode. When the write fails, the && skips the close, and `ok`
  // stays false.
  bool ok = gdk_pixbuf_loader_write(loader, png, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  if (pixbuf != nullptr && gdk_pixbuf_get_colorspace(pixbuf) == GDK_COLORSPACE_RGB &&
      gdk_pixbuf_get_bits_per_sample(pixbuf) == 8) {
    const int width = gdk_pixbuf_get_width(pixbuf);
    const int height = gdk_pixbuf_get_height(pixbuf);
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
    out.width = width;
    out.height = height;
    out.argb.resize(static_cast<std::size_t>(width) * height * 4);
    std::size_t o = 0;
    for (int y = 0; y < height; ++y) {
      // Rows are found by the rowstride, which may be wider than width × channels because of
      // padding. The output, by contrast, is packed at 4 bytes per pixel.
      const guchar* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
      for (int x = 0; x < width; ++x) {
        const guchar* p = row + x * channels;
        out.argb[o++] = alpha ? p[3] : 0xff;
        out.argb[o++] = p[0];
        out.argb[o++] = p[1];
        out.argb[o++] = p[2];
      }
    }
  } else {
    ok = false;
  }
  // The loader owns the pixbuf, so this also frees the pixels; `out` already holds its own copy.
  g_object_unref(loader);
  return ok;
}

std::vector<IconPixmap> decode_all(std::initializer_list<std::pair<const unsigned char*, std::size_t>> files) {
  std::vector<IconPixmap> result;
  for (const auto& [data, size] : files) {
    IconPixmap pixmap;
    // A file that fails to decode is left out, so the result may be shorter than the list or
    // empty, but it keeps the given order.
    if (decode(data, size, pixmap)) result.push_back(std::move(pixmap));
  }
  return result;
}

GdkPixbuf* load_pixbuf(const unsigned char* png, std::size_t size) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* pixbuf = nullptr;
  if (gdk_pixbuf_loader_write(loader, png, size, nullptr) && gdk_pixbuf_loader_close(loader, nullptr)) {
    pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    // The extra reference keeps the pixbuf alive past the loader's unref below; the caller owns
    // it.
    if (pixbuf != nullptr) g_object_ref(pixbuf);
  }
  g_object_unref(loader);
  return pixbuf;
}

}  // namespace

bool set_default_window_icon() {
  using namespace icon_data;
  const std::pair<const unsigned char*, std::size_t> files[] = {
      {_32x32_png, _32x32_png_size}, {_128x128_png, _128x128_png_size}, {_128x128_2x_png, _128x128_2x_png_size}};
  GList* pixbufs = nullptr;
  for (const auto& [data, size] : files) {
    GdkPixbuf* pixbuf = load_pixbuf(data, size);
    if (pixbuf == nullptr) {
      // One bad file sets no icon at all, and the pixbufs loaded so far are released.
      g_list_free_full(pixbufs, g_object_unref);
      return false;
    }
    pixbufs = g_list_append(pixbufs, pixbuf);
  }
  // The window manager picks the size it shows from the list.
  gtk_window_set_default_icon_list(pixbufs);
  g_list_free_full(pixbufs, g_object_unref);
  return true;
}

const IconPixmap& application_image() {
  using namespace icon_data;
  static const IconPixmap image = [] {
    IconPixmap decoded;
    if (!decode(_128x128_png, _128x128_png_size, decoded)) decoded = IconPixmap{};
    return decoded;
  }();
  return image;
}

const std::vector<IconPixmap>& tray_pixmaps(app::TrayIcon icon) {
  using namespace icon_data;
  // The first call decodes both states, whichever icon it asked for.
  static const std::vector<IconPixmap> off =
      decode_all({{tray_off_png, tray_off_png_size}, {tray_off_2x_png, tray_off_2x_png_size}});
  static const std::vector<IconPixmap> on =
      decode_all({{tray_on_png, tray_on_png_size}, {tray_on_2x_png, tray_on_2x_png_size}});
  return icon == app::TrayIcon::On ? on : off;
}

}  // namespace shell
