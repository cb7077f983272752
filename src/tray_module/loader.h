// The executable's road to the tray application.
//
// The command line must not pay for the desktop stack: GTK, WebKitGTK and their many dependencies
// take most of a short call's time and memory just to be mapped and relocated. So the tray
// application is a shared module of its own, whose bytes the executable carries (embedded at build
// time). run_tray_application copies them into an anonymous in-memory file, loads it through
// /proc/self/fd and calls its entry; only then does the loader map the desktop libraries. Nothing is
// written to disk, and the program stays one file.
//
// Some sandboxes have no /proc, or refuse memfd_create. The module is then copied into a private
// file instead: a new folder only this user can enter (0700) in the runtime folder or, failing
// that, the temporary folder, removed with the file at once after loading, whether the load worked
// or not. The loaded mapping needs neither name.
//
// A build may instead load the module from the build tree by its path (a build setting, used by the
// sanitizer build so that reports name the module's functions).
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result.h"

// The name of the module's one exported function: int vigilwright_tray_main(void).
#define VW_TRAY_ENTRY "vigilwright_tray_main"

namespace tray {

// How load_module gives the module's bytes a name that the dynamic loader can open. The defaults
// are the system's; tests hand in a memfd_create that refuses, or a descriptor folder that is not
// there.
struct LoadOptions {
  // memfd_create(name, flags): a descriptor, or -1 with errno set. Empty: the system's.
  std::function<int(const char* name, unsigned flags)> memfd_create;
  // Where this process's descriptors have names.
  std::filesystem::path descriptor_folder = "/proc/self/fd";
  // Where the private copy's folder may be made, in order. Empty: $XDG_RUNTIME_DIR when it is
  // absolute, then the temporary folder ($TMPDIR when absolute, else /tmp).
  std::vector<std::filesystem::path> private_parents;
};

// Loads the shared module held in `bytes` (RTLD_NOW, RTLD_LOCAL): from a sealed memory file when
// the system allows, else from a private file that is removed at once. The error is one line that
// says what was tried and why each way failed ("in memory: memfd_create: Operation not permitted;
// from a private file in /tmp: ..."), or the dynamic loader's own words when the module itself
// cannot be loaded (a desktop library missing).
Result<void*> load_module(std::span<const unsigned char> bytes, const LoadOptions& options = {});

// Gives back the memory that `bytes`, pages of a read-only mapping of a file (the executable's own
// data), take in this process once they have been read: the whole pages inside them leave the
// process's resident set, and the next read brings them in from the file again. For bytes of any
// other memory it would lose their content; it is for the embedded module only, once copied.
void let_go_of_file_pages(std::span<const unsigned char> bytes);

// Loads the tray application and runs it; the process's exit code. When the module cannot be loaded
// says so on standard error in one line ("vigilwright: cannot load the tray application: ...") and
// returns 1.
int run_tray_application();

}  // namespace tray
