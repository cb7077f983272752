// Linux implementation of the per-user data folder.
#include "ipc/data_dir.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace ipc {

namespace {

std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  // A relative value would make the folder depend on the working directory: the XDG rules say to
  // ignore it.
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> password_database_home() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    fs::path home(found->pw_dir);
    if (home.empty() || !home.is_absolute()) return std::nullopt;
    return home;
  }
}

std::optional<fs::path> home_folder() {
  if (auto home = absolute_env("HOME")) return home;
  return password_database_home();
}

}  // namespace

fs::path data_dir() {
  if (auto config = absolute_env("XDG_CONFIG_HOME")) return *config / kAppIdentifier;
  if (auto home = home_folder()) return *home / ".config" / kAppIdentifier;
  if (auto runtime = absolute_env("XDG_RUNTIME_DIR")) return *runtime / kAppIdentifier;
  // /run/user is the system's and not writable by others, so no other user can make this first.
  return fs::path("/run/user") / std::to_string(getuid()) / kAppIdentifier;
}

std::error_code create_folders(const fs::path& folder) {
  fs::path partial;
  for (const fs::path& part : folder.lexically_normal()) {
    partial /= part;
    if (part.empty() || part == partial.root_path()) continue;
    if (mkdir(partial.c_str(), 0700) == 0) continue;
    int error = errno;
    if (error != EEXIST) return {error, std::generic_category()};
    struct stat info {};
    if (stat(partial.c_str(), &info) != 0) return {errno, std::generic_category()};
    if (!S_ISDIR(info.st_mode)) return {ENOTDIR, std::generic_category()};
  }
  return {};
}

}  // namespace ipc
