// Linux implementation of the user's folders.
#include "files/user_folders.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <pwd.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace files {
namespace {

// An empty value counts as unset, and a relative one is ignored, so the result never depends on
// the working directory.
std::optional<fs::path> absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  fs::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<fs::path> password_database_home() {
  // sysconf returns -1 when there is no fixed limit; 16384 bytes is then the starting size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit: the buffer doubles and the lookup is retried, up to 1
    // MiB; past that, ERANGE is returned as a failure below.
    if (error == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // getpwuid_r reports "no entry for this uid" with error 0 and a null result, so both are
    // checked.
    if (error != 0 || found == nullptr || found->pw_dir == nullptr) return std::nullopt;
    fs::path home(found->pw_dir);
    if (home.empty() || !home.is_absolute()) return std::nullopt;
    return home;
  }
}

// The variable wins over the home folder; none only when both are missing.
std::optional<fs::path> xdg_folder(const char* variable, const fs::path& below_home) {
  if (auto folder = absolute_env(variable)) return folder;
  if (auto home = home_folder()) return *home / below_home;
  return std::nullopt;
}

}  // namespace

std::optional<fs::path> home_folder() {
  if (auto home = absolute_env("HOME")) return home;
  return password_database_home();
}

std::optional<fs::path> config_home() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

std::optional<fs::path> state_home() { return xdg_folder("XDG_STATE_HOME", fs::path(".local") / "state"); }

std::optional<fs::path> runtime_folder() { return absolute_env("XDG_RUNTIME_DIR"); }

}  // namespace files
