#include "shell/display_session.h"

#include <wayland-client.h>

#include <cstdlib>
#include <cstring>
#include <optional>

namespace shell {

namespace {

bool names_something(const char* variable) {
  const char* value = std::getenv(variable);
  return value != nullptr && value[0] != '\0';
}

void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
  if (std::strcmp(interface, "zwlr_layer_shell_v1") == 0) *static_cast<bool*>(data) = true;
}

void on_global_remove(void*, wl_registry*, uint32_t) {}

const wl_registry_listener kRegistryListener = {on_global, on_global_remove};

// One round trip to the compositor for its list of globals: whether it has layer-shell, or none
// when it cannot be reached.
std::optional<bool> compositor_has_layer_shell() {
  wl_display* display = wl_display_connect(nullptr);
  if (display == nullptr) return std::nullopt;
  bool found = false;
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &kRegistryListener, &found);
  wl_display_roundtrip(display);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return found;
}

}  // namespace

DisplaySession DisplaySession::probe() {
  DisplaySession session;
  session.x11 = names_something("DISPLAY");
  // A WAYLAND_DISPLAY left over from elsewhere (a terminal multiplexer's stale environment) names
  // no session of ours: only a compositor that answers makes this a Wayland session.
  if (!names_something("WAYLAND_DISPLAY")) return session;
  const auto layer_shell = compositor_has_layer_shell();
  session.wayland = layer_shell.has_value();
  session.layer_shell = layer_shell.value_or(false);
  return session;
}

const char* DisplaySession::gdk_backends() const {
  if (wayland && layer_shell) return "wayland,x11";
  if (wayland && !x11) return "wayland";
  return "x11,wayland";
}

std::string DisplaySession::describe() const {
  if (!wayland) return "X11";
  std::string text = layer_shell ? "Wayland with layer-shell" : "Wayland without layer-shell";
  text += x11 ? ", XWayland" : ", no XWayland";
  return text;
}

}  // namespace shell
