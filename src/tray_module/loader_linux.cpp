// Linux loader of the tray application module: the embedded module, loaded by load_module.
#include "tray_module/loader.h"

#include <cstddef>
#include <cstdio>
#include <span>
#include <string>

#include <dlfcn.h>

#ifndef VW_TRAY_MODULE_PATH
// The module's bytes, placed in the executable's read-only data by the build (see embed_module.cmake).
// They are never touched on the command line's road, so they cost it nothing but address space.
extern "C" const unsigned char vw_tray_module_start[];
extern "C" const unsigned char vw_tray_module_end[];
#endif

namespace tray {

namespace {

int report_failure(const std::string& reason) {
  std::fprintf(stderr, "vigilwright: cannot load the tray application: %s\n", reason.c_str());
  return 1;
}

}  // namespace

int run_tray_application() {
#ifdef VW_TRAY_MODULE_PATH
  void* module = dlopen(VW_TRAY_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) {
    const char* error = dlerror();
    return report_failure(error != nullptr ? error : "unknown error");
  }
#else
  const std::span<const unsigned char> bytes{vw_tray_module_start,
                                             static_cast<std::size_t>(vw_tray_module_end - vw_tray_module_start)};
  auto loaded = load_module(bytes);
  // The loader has its own copy: the executable's pages of the module (2 MB) need not stay resident.
  let_go_of_file_pages(bytes);
  if (!loaded) return report_failure(loaded.error());
  void* module = *loaded;
#endif
  void* entry = dlsym(module, VW_TRAY_ENTRY);
  if (entry == nullptr) return report_failure("the module has no entry " VW_TRAY_ENTRY);
  // The module stays loaded until the process ends: its threads outlive this call's frame.
  return reinterpret_cast<int (*)()>(entry)();
}

}  // namespace tray
