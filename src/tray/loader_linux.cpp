// Linux loader of the tray application module: memfd_create, dlopen through /proc/self/fd.
#include "tray/loader.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#ifndef VW_TRAY_MODULE_PATH
// The module's bytes, placed in the executable's read-only data by the build (see embed_module.cmake).
// They are never touched on the command line's road, so they cost it nothing but address space.
extern "C" const unsigned char vw_tray_module_start[];
extern "C" const unsigned char vw_tray_module_end[];
#endif

namespace tray {

namespace {

int fail(const std::string& reason) {
  std::fprintf(stderr, "vigilwright: cannot load the tray application: %s\n", reason.c_str());
  return 1;
}

#ifndef VW_TRAY_MODULE_PATH
// The embedded module in a sealed anonymous file: no one (this process included) can change it
// between the copy and the load. Returns the descriptor, or -1 with errno set.
int module_file() {
  const int fd = memfd_create("vigilwright-tray", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return -1;
  const unsigned char* next = vw_tray_module_start;
  while (next < vw_tray_module_end) {
    const ssize_t written = ::write(fd, next, static_cast<std::size_t>(vw_tray_module_end - next));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written < 0 ? errno : ENOSPC;
      ::close(fd);
      errno = error;
      return -1;
    }
    next += written;
  }
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}
#endif

}  // namespace

int run_tray_application() {
#ifdef VW_TRAY_MODULE_PATH
  void* module = dlopen(VW_TRAY_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
#else
  const int fd = module_file();
  if (fd < 0) return fail(std::string("cannot copy the module into memory: ") + std::strerror(errno));
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The loader keeps its own mapping; the descriptor is no longer needed, and a child must not
  // inherit it (it is close-on-exec as well).
  ::close(fd);
#endif
  if (module == nullptr) {
    const char* error = dlerror();
    return fail(error != nullptr ? error : "unknown error");
  }
  void* entry = dlsym(module, VW_TRAY_ENTRY);
  if (entry == nullptr) return fail("the module has no entry " VW_TRAY_ENTRY);
  // The module stays loaded until the process ends: its threads outlive this call's frame.
  return reinterpret_cast<int (*)()>(entry)();
}

}  // namespace tray
