#include "desktop_base/process_environment.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <gio/gdesktopappinfo.h>

#include "ipc/socket.h"

namespace shell::process_environment {

namespace {

// The names of the variables whose values are ours rather than the person's. Written before any
// other thread runs.
std::vector<std::string>& set_by_us() {
  static std::vector<std::string> names;
  return names;
}

// The GPU's render node, as WebKit would find it, or /dev/null on a machine without one: WebKit then
// takes the device as named instead of opening a GL display to ask for it. Nothing in the popover
// draws on the device (no compositing, no DMA-BUF renderer), so the name only spares the probe.
std::string render_device() {
  std::vector<std::string> nodes;
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev/dri", error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("renderD")) nodes.push_back(it->path().string());
  }
  if (nodes.empty()) return "/dev/null";
  return *std::min_element(nodes.begin(), nodes.end());
}

}  // namespace

std::vector<Variable> variables() {
  return {
      {"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", render_device()},
      {"LP_NUM_THREADS", "0"},
      {"JSC_useBaselineJIT", "0"},
      {"JSC_useDFGJIT", "0"},
      {"JSC_numberOfGCMarkers", "1"},
      {"Malloc", "1"},
  };
}

void prepare() {
  for (const Variable& variable : variables()) {
    if (std::getenv(variable.name.c_str()) != nullptr) continue;
    if (::setenv(variable.name.c_str(), variable.value.c_str(), 0) != 0) continue;
    auto& names = set_by_us();
    if (std::find(names.begin(), names.end(), variable.name) == names.end()) names.push_back(variable.name);
  }
}

namespace {

// Every program started through the context, on whichever of GLib's roads (the desktop entry's with
// our step in the child, or GLib's own lookup, which has none): one that still has our raised limit
// of open descriptors gets the session's back as soon as it has started.
void give_back_limits(GAppLaunchContext*, GAppInfo*, GVariant* platform_data, gpointer) {
  gint32 pid = 0;
  if (platform_data != nullptr && g_variant_lookup(platform_data, "pid", "i", &pid))
    ipc::restore_open_file_limit_of(pid);
}

}  // namespace

GAppLaunchContext* launch_context_for_others() {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const std::string& name : set_by_us()) g_app_launch_context_unsetenv(context, name.c_str());
  g_signal_connect(context, "launched", G_CALLBACK(give_back_limits), nullptr);
  return context;
}

namespace {

// Runs in the child between fork and exec: the program starts with the session's limit of open
// descriptors, not with the one the application raised for its control channel.
void restore_limits_in_child(gpointer) { ipc::restore_open_file_limit(); }

// The handler the desktop has for the URI's scheme, as g_app_info_launch_default_for_uri looks it
// up; null when there is none. The caller owns the reference.
GAppInfo* default_handler(const std::string& uri) {
  char* scheme = g_uri_parse_scheme(uri.c_str());
  GAppInfo* info = scheme != nullptr && scheme[0] != '\0' ? g_app_info_get_default_for_uri_scheme(scheme) : nullptr;
  g_free(scheme);
  if (info != nullptr) return info;
  GFile* file = g_file_new_for_uri(uri.c_str());
  info = g_file_query_default_handler(file, nullptr, nullptr);
  g_object_unref(file);
  return info;
}

}  // namespace

Result<void> open_with_default_handler(const std::string& uri) {
  GAppLaunchContext* context = launch_context_for_others();
  GError* error = nullptr;
  bool opened = false;
  GAppInfo* handler = default_handler(uri);
  if (handler != nullptr && G_IS_DESKTOP_APP_INFO(handler)) {
    // What g_app_info_launch_uris does for a desktop entry (D-Bus activation included), with a
    // step of ours in the child.
    GList uris{const_cast<char*>(uri.c_str()), nullptr, nullptr};
    opened = g_desktop_app_info_launch_uris_as_manager(G_DESKTOP_APP_INFO(handler), &uris, context,
                                                       G_SPAWN_SEARCH_PATH, &restore_limits_in_child, nullptr,
                                                       nullptr, nullptr, &error) != FALSE;
  } else {
    // No desktop entry to start (none at all, or a handler of another kind): GLib's own way, which
    // also asks the desktop portal inside a sandbox. It has no step in the child: a program it
    // starts gets the session's limit from the context's "launched" handler instead.
    opened = g_app_info_launch_default_for_uri(uri.c_str(), context, &error) != FALSE;
  }
  if (handler != nullptr) g_object_unref(handler);
  g_object_unref(context);
  if (opened) return success();
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return fail(text);
}

}  // namespace shell::process_environment
