// What the desktop layer needs of the popover window, so that the tray, the hotkey and the
// application's desktop calls can reach it without depending on how the window is made.
#pragma once

#include <string>
#include <string_view>

namespace shell {

class PopoverSink {
 public:
  virtual ~PopoverSink() = default;
  // A left click on the tray icon at screen point (x, y), in screen pixels: hides a visible popover, shows a hidden
  // one at the point (nothing right after a hide, which that click caused).
  virtual void toggle_at(int x, int y) = 0;
  virtual void show() = 0;
  // Shows it at the top centre of the screen, under its top bar: where a desktop without a tray
  // icon (GNOME without its extension) would expect it. Later shows without a click go there too.
  virtual void show_at_top_centre() = 0;
  virtual void hide() = 0;
  virtual bool visible() const = 0;
  // Delivers an event with its JSON payload to the page; any thread.
  virtual void emit(std::string_view event, const std::string& json_payload) = 0;
};

// Any class with these six calls (the popover window) as a PopoverSink.
template <typename Window>
class PopoverAdapter final : public PopoverSink {
 public:
  explicit PopoverAdapter(Window& window) : window_(window) {}
  void toggle_at(int x, int y) override { window_.toggle_at(x, y); }
  void show() override { window_.show(); }
  void show_at_top_centre() override { window_.show_at_top_centre(); }
  void hide() override { window_.hide(); }
  bool visible() const override { return window_.visible(); }
  void emit(std::string_view event, const std::string& json_payload) override { window_.emit(event, json_payload); }

 private:
  Window& window_;
};

}  // namespace shell
