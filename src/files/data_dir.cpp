// Linux implementation of the per-user data folder.
#include "files/data_dir.h"

#include "files/user_folders.h"

#include <cerrno>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace files {

fs::path data_dir() {
  if (auto config = config_home()) return *config / kAppIdentifier;
  if (auto runtime = runtime_folder()) return *runtime / kAppIdentifier;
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

namespace {

// The one error of the atomic writer that the system has no number for.
class LinkTargetCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "vigilwright.files"; }
  std::string message(int) const override { return "the link's target is not a regular file"; }
};

const std::error_category& link_target_category() {
  static const LinkTargetCategory category;
  return category;
}

}  // namespace

std::error_code write_file_atomically(const fs::path& path, std::string_view bytes, unsigned mode,
                                      Durability durability) {
  auto last_error = [] { return std::error_code(errno, std::generic_category()); };

  // Write through symbolic links (a settings file kept in a dotfiles repository stays a link).
  fs::path target = path;
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link {};
    if (lstat(target.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) break;
    std::error_code error;
    fs::path next = fs::read_symlink(target, error);
    if (error) return error;
    target = next.is_absolute() ? next : target.parent_path() / next;
  }

  struct stat old {};
  const bool exists = stat(target.c_str(), &old) == 0;
  // A link is written through only to a regular file (or a name still free). A link to a device or
  // a FIFO would otherwise have its target replaced: a temporary file made in /dev and renamed over
  // /dev/zero, when the program runs as root.
  if (exists && !S_ISREG(old.st_mode) && target != path) return std::error_code(1, link_target_category());
  if (exists && S_ISREG(old.st_mode)) mode = old.st_mode & 07777;

  fs::path folder = target.parent_path();
  // Appended piece by piece: g++ 12 at -O3 misreads `"." + std::string` as an overlapping copy
  // (-Wrestrict).
  std::string temporary = ".";
  temporary += target.filename().string();
  temporary += ".XXXXXX";
  std::string name = (folder / temporary).string();
  int fd = mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return last_error();
  auto abandon = [&](std::error_code error) {
    if (fd >= 0) close(fd);
    unlink(name.c_str());
    return error;
  };
  if (fchmod(fd, static_cast<mode_t>(mode)) != 0) return abandon(last_error());
  while (!bytes.empty()) {
    ssize_t written = write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return abandon(last_error());
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (durability == Durability::Synced && fsync(fd) != 0) return abandon(last_error());
  int closed = close(fd);
  fd = -1;
  if (closed != 0) return abandon(last_error());
  if (rename(name.c_str(), target.c_str()) != 0) return abandon(last_error());

  if (durability == Durability::Unsynced) return {};
  // Make the rename itself durable; the new content is in place either way.
  int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    fsync(dir);
    close(dir);
  }
  return {};
}

namespace {

// "." + name + "." + the six characters that mkostemp puts in place of XXXXXX.
bool is_temporary_of(std::string_view entry, std::string_view name) {
  constexpr std::size_t kRandom = 6;
  if (entry.size() != 1 + name.size() + 1 + kRandom) return false;
  if (entry[0] != '.' || entry.substr(1, name.size()) != name || entry[1 + name.size()] != '.') return false;
  for (char c : entry.substr(entry.size() - kRandom)) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum) return false;
  }
  return true;
}

}  // namespace

std::optional<NewFileError> write_new_private_file(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return NewFileError{false, {errno, std::generic_category()}};
  std::string_view rest = bytes;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const int error = written == 0 ? EIO : errno;
      ::close(fd);
      return NewFileError{true, {error, std::generic_category()}};
    }
    rest.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0) return NewFileError{true, {errno, std::generic_category()}};
  return std::nullopt;
}

std::size_t remove_interrupted_writes(const fs::path& folder, std::span<const std::string_view> names) {
  const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) return 0;
  DIR* listing = fdopendir(dir);
  if (listing == nullptr) {
    close(dir);
    return 0;
  }
  std::size_t removed = 0;
  while (const dirent* entry = readdir(listing)) {
    const std::string_view name = entry->d_name;
    bool ours = false;
    for (std::string_view file : names) ours = ours || is_temporary_of(name, file);
    if (!ours) continue;
    // Without following a link: a link named like ours is not ours, and neither is its target.
    struct stat info {};
    if (fstatat(dir, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode)) continue;
    if (unlinkat(dir, entry->d_name, 0) == 0) ++removed;
  }
  closedir(listing);
  return removed;
}

}  // namespace files
