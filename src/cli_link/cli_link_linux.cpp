#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "cli_link/cli_link.h"

#include "files/user_folders.h"

namespace fs = std::filesystem;

namespace cli_link {
namespace {

std::string errno_text(int error) { return std::system_category().message(error); }

// True when both names lead to the same file (following links); false when either is missing.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

// Points `link` at `target` in one step: a new link under a temporary name beside it, renamed over
// the old one, so that at no moment is there no vigilwright (or half a one) in the folder.
Result<void> replace_link(const fs::path& link, const fs::path& target) {
  static std::atomic<unsigned> counter{0};
  const fs::path folder = link.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path temp = folder / fmt::format(".vigilwright.{}-{}.tmp", ::getpid(), counter.fetch_add(1));
    if (::symlink(target.c_str(), temp.c_str()) != 0) {
      if (errno == EEXIST) continue;
      return fail(fmt::format("could not make a link in {}: {}", folder.string(), errno_text(errno)));
    }
    if (::rename(temp.c_str(), link.c_str()) != 0) {
      int error = errno;
      ::unlink(temp.c_str());
      return fail(fmt::format("could not replace {}: {}", link.string(), errno_text(error)));
    }
    return success();
  }
  return fail(fmt::format("could not make a link in {}: {}", folder.string(), errno_text(EEXIST)));
}

}  // namespace

Result<LinkChange> add_to_path(const fs::path& executable, std::string_view path_var,
                               const std::optional<fs::path>& home) {
  const fs::path folder = executable.parent_path();
  if (folder.empty() || !executable.has_filename()) return fail("no install folder");
  if (is_on_path(folder, path_var)) return LinkChange::AlreadyOnPath;
  if (!home) return fail("could not find the home folder");

  const fs::path link = link_path(*home);
  // Already there: a link (absolute or relative) to this executable, or the executable itself
  // living in ~/.local/bin.
  if (same_file(link, executable)) return LinkChange::Unchanged;

  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  if (ec) return fail(fmt::format("could not create {}: {}", link.parent_path().string(), ec.message()));

  struct stat st {};
  if (::lstat(link.c_str(), &st) != 0) {
    if (errno != ENOENT) return fail(fmt::format("could not look at {}: {}", link.string(), errno_text(errno)));
    // Nothing there: symlink() creates the link in one step and refuses to replace anything that
    // appeared in the meantime.
    if (::symlink(executable.c_str(), link.c_str()) != 0)
      return fail(fmt::format("could not make the link {}: {}", link.string(), errno_text(errno)));
    return LinkChange::Created;
  }
  if (!S_ISLNK(st.st_mode))
    return fail(fmt::format("{} already exists and is not a link; left alone", link.string()));

  std::error_code read_error;
  fs::path target = fs::read_symlink(link, read_error);
  if (read_error) return fail(fmt::format("could not read the link {}: {}", link.string(), read_error.message()));
  if (!is_our_link_target(target))
    return fail(fmt::format("{} is a link to {}, not to vigilwright; left alone", link.string(), target.string()));

  auto replaced = replace_link(link, executable);
  if (!replaced) return replaced.failure();
  return LinkChange::Replaced;
}

Result<LinkChange> add_to_path() {
  std::error_code ec;
  fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(fmt::format("could not find the running executable: {}", ec.message()));
  // The file was replaced or removed while running; a link to it would lead nowhere.
  constexpr std::string_view deleted = " (deleted)";
  const std::string& text = executable.native();
  if (text.size() > deleted.size() && text.compare(text.size() - deleted.size(), deleted.size(), deleted) == 0 &&
      ::access(executable.c_str(), F_OK) != 0)
    return fail("the running executable was removed");
  const char* path_var = std::getenv("PATH");
  return add_to_path(executable, path_var != nullptr ? path_var : "", files::home_folder());
}

}  // namespace cli_link
