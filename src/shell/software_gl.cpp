#include "shell/software_gl.h"

#include <cstdlib>

namespace shell::software_gl {

namespace {

// Whether the value in the environment is ours rather than the person's. Written once, before any
// other thread runs.
bool set_by_us = false;

}  // namespace

void use_drawing_thread_only() {
  if (std::getenv(kThreadsVariable) != nullptr) return;
  set_by_us = ::setenv(kThreadsVariable, kThreadsValue, 0) == 0;
}

GAppLaunchContext* launch_context_for_others() {
  GAppLaunchContext* context = g_app_launch_context_new();
  if (set_by_us) g_app_launch_context_unsetenv(context, kThreadsVariable);
  return context;
}

Result<void> open_with_default_handler(const std::string& uri) {
  GAppLaunchContext* context = launch_context_for_others();
  GError* error = nullptr;
  const bool opened = g_app_info_launch_default_for_uri(uri.c_str(), context, &error) != FALSE;
  g_object_unref(context);
  if (opened) return success();
  std::string text = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return fail(text);
}

}  // namespace shell::software_gl
