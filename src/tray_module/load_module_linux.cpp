// Loading a shared module from bytes in memory on Linux: memfd_create and dlopen through
// /proc/self/fd, or a private file where a sandbox allows neither.
#include "tray_module/loader.h"

#include "common/os_error.h"

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace tray {

namespace {

// Writes every byte; false with errno set.
bool write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

std::string loader_error() {
  const char* error = dlerror();
  return error != nullptr ? error : "unknown error";
}

// Why the module did not load, and whether another way may still work: a refused memory file or a
// missing /proc is the way's fault, a module that the loader refuses (a desktop library missing)
// would fail the same from any file.
struct Refusal {
  std::string reason;
  bool try_another_way = true;
};

// The module in a sealed anonymous file, so that no one (this process included) can change it
// between the copy and the load, loaded through its descriptor's name.
Result<void*, Refusal> load_from_memory(std::span<const unsigned char> bytes, const LoadOptions& options) {
  const int fd = options.memfd_create ? options.memfd_create("vigilwright-tray", MFD_CLOEXEC | MFD_ALLOW_SEALING)
                                      : ::memfd_create("vigilwright-tray", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return fail_with(Refusal{"memfd_create: " + os_error_text(errno)});
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (!write_all(fd, bytes)) return fail_with(Refusal{"cannot copy the module into memory: " + os_error_text(errno)});
  if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
    return fail_with(Refusal{"cannot seal the module's memory file: " + os_error_text(errno)});
  const fs::path name = options.descriptor_folder / std::to_string(fd);
  struct stat info{};
  if (::stat(name.c_str(), &info) != 0)
    return fail_with(Refusal{"cannot name the memory file as " + name.string() + ": " + os_error_text(errno)});
  // The loader keeps its own mapping; the descriptor is closed once it is loaded, and a child never
  // inherits it (close-on-exec).
  void* module = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail_with(Refusal{loader_error(), false});
  return module;
}

// The module in a new file of a new folder that only this user can enter, both removed as soon as
// the loader has mapped it (or refused it).
Result<void*, Refusal> load_from_private_file(std::span<const unsigned char> bytes, const fs::path& parent) {
  struct statvfs volume{};
  if (::statvfs(parent.c_str(), &volume) == 0 && (volume.f_flag & ST_NOEXEC) != 0)
    return fail_with(Refusal{"it does not allow running programs (noexec)"});
  std::string folder = (parent / "vigilwright-tray-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) return fail_with(Refusal{os_error_text(errno)});
  const fs::path file = fs::path(folder) / "vigilwright-tray.so";
  struct Remover {
    const std::string& folder;
    const fs::path& file;
    ~Remover() {
      ::unlink(file.c_str());
      ::rmdir(folder.c_str());
    }
  } remover{folder, file};
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return fail_with(Refusal{os_error_text(errno)});
  const bool written = write_all(fd, bytes);
  const int write_error = errno;
  if (::close(fd) != 0 && written) return fail_with(Refusal{os_error_text(errno)});
  if (!written) return fail_with(Refusal{os_error_text(write_error)});
  void* module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (module == nullptr) return fail_with(Refusal{loader_error(), false});
  return module;
}

std::vector<fs::path> default_private_parents() {
  std::vector<fs::path> parents;
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') parents.emplace_back(value);
  }
  if (std::find(parents.begin(), parents.end(), fs::path("/tmp")) == parents.end()) parents.emplace_back("/tmp");
  return parents;
}

}  // namespace

void let_go_of_file_pages(std::span<const unsigned char> bytes) {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto start = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (start + page - 1) / page * page;
  const std::uintptr_t last = (start + bytes.size()) / page * page;
  // A hint: where the kernel refuses it, the pages simply stay.
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

Result<void*> load_module(std::span<const unsigned char> bytes, const LoadOptions& options) {
  auto in_memory = load_from_memory(bytes, options);
  if (in_memory) return *in_memory;
  if (!in_memory.error().try_another_way) return fail(std::move(in_memory).error().reason);
  std::string reasons = "in memory: " + in_memory.error().reason;
  const std::vector<fs::path> parents = options.private_parents.empty() ? default_private_parents()
                                                                        : options.private_parents;
  for (const fs::path& parent : parents) {
    auto from_file = load_from_private_file(bytes, parent);
    if (from_file) return *from_file;
    if (!from_file.error().try_another_way) return fail(std::move(from_file).error().reason);
    reasons += "; from a private file in " + parent.string() + ": " + from_file.error().reason;
  }
  return fail(std::move(reasons));
}

}  // namespace tray
