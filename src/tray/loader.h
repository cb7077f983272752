// The executable's road to the tray application.
//
// The command line must not pay for the desktop stack: GTK, WebKitGTK and their many dependencies
// take most of a short call's time and memory just to be mapped and relocated. So the tray
// application is a shared module of its own, whose bytes the executable carries (embedded at build
// time). run_tray_application copies them into an anonymous in-memory file, loads it through
// /proc/self/fd and calls its entry; only then does the loader map the desktop libraries. Nothing is
// written to disk, and the program stays one file.
//
// A build may instead load the module from the build tree by its path (a build setting, used by the
// sanitizer build so that reports name the module's functions).
#pragma once

// The name of the module's one exported function: int vigilwright_tray_main(void).
#define VW_TRAY_ENTRY "vigilwright_tray_main"

namespace tray {

// Loads the tray application and runs it; the process's exit code. When the module cannot be loaded
// (a desktop library missing, no memory for the copy), says so on standard error in one line and
// returns 1.
int run_tray_application();

}  // namespace tray
