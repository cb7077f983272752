// Mesa's software rasterizer, for a machine without a GPU driver.
//
// llvmpipe starts a rasterizer thread per core and wakes them all for every frame it draws. The
// popover is 300 pixels wide and, while a session counts down, draws one small frame a second: the
// wake-ups cost more than the threads save. The application therefore asks its own processes (GTK
// and WebKit's, which inherit the environment) to rasterize on the drawing thread, unless the person
// has chosen a number of threads. A driver other than llvmpipe never reads the setting.
//
// Programs the application opens for the person (a browser, a mail program) are started with the
// environment as the application found it.
#pragma once

#include <gio/gio.h>

#include <string>

#include "common/result.h"

namespace shell::software_gl {

// The variable and the value the application's processes get.
inline constexpr const char* kThreadsVariable = "LP_NUM_THREADS";
inline constexpr const char* kThreadsValue = "0";

// Sets kThreadsVariable unless it is set already. Call before any other thread starts: it changes
// the process's environment.
void use_drawing_thread_only();

// A launch context for programs started for the person: it removes the variable again when the
// application set it itself. The caller owns the reference.
GAppLaunchContext* launch_context_for_others();

// Opens `uri` with the person's default program for it, started with launch_context_for_others().
// The error is GLib's text.
Result<void> open_with_default_handler(const std::string& uri);

}  // namespace shell::software_gl
