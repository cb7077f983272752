/*
 * Linux file primitives for installing the skill: a folder is opened once as a directory with
 * O_NOFOLLOW, and the named file is then read or written relative to that descriptor through
 * openat and renameat. Neither the folder's last component nor the file itself is followed when it
 * is a symbolic link. Reads are capped at a caller-given size. Writes go to a fresh hidden name in
 * the same folder, are flushed to disk and then renamed over the file. Errno values become
 * FileStatus values: ENOENT gives Absent, ELOOP gives Link, and anything else gives Error with its
 * text.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/os_error.h"
#include "common/unique_fd.h"
#include "skill_install/fs_ops.h"

namespace fs = std::filesystem;

namespace skill_install::detail {
namespace {

// The folder opened as a directory, refusing a link in its place. Returns the descriptor or -errno.
int open_folder(const fs::path& folder) {
  int fd;
  do {
    // If the last component is a symbolic link, O_NOFOLLOW makes open fail with ELOOP, and callers
    // report that as FileStatus::Link. O_DIRECTORY makes a non-directory fail with ENOTDIR.
    fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // A negative errno lets one int carry either the descriptor or the reason, so callers can test
  // the result against -ENOENT or -ELOOP directly.
  return fd >= 0 ? fd : -errno;
}

// write may accept fewer bytes than asked, so the loop keeps going until the view is empty. On
// failure, error receives the errno.
bool write_all(int fd, std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// stat follows links, so a dangling link reports false, and so does any other stat failure such as
// EACCES.
bool exists_following_links(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_link(const fs::path& path) {
  struct stat st {};
  // lstat inspects the path itself, so this is true only for a link, even one whose target is
  // missing.
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

ReadOutcome read_file_nofollow(const fs::path& folder, const char* name, std::size_t max_bytes) {
  int dir = open_folder(folder);
  // A missing folder is not an error here: the writer creates it later.
  if (dir == -ENOENT) return {FileStatus::Absent, {}, {}};
  if (dir == -ELOOP) return {FileStatus::Link, {}, {}};
  if (dir < 0) return {FileStatus::Error, {}, os_error_text(-dir)};
  UniqueFd dir_fd(dir);

  // O_NONBLOCK so that a FIFO in place of the file cannot hang the run.
  int fd;
  do {
    // O_NOCTTY keeps a terminal device opened here from becoming the controlling terminal.
    fd = ::openat(dir_fd.get(), name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return {FileStatus::Absent, {}, {}};
    if (errno == ELOOP) return {FileStatus::Link, {}, {}};
    return {FileStatus::Error, {}, os_error_text(errno)};
  }
  UniqueFd file(fd);
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return {FileStatus::Error, {}, os_error_text(errno)};
  if (S_ISDIR(st.st_mode)) return {FileStatus::Error, {}, os_error_text(EISDIR)};
  if (!S_ISREG(st.st_mode)) return {FileStatus::Error, {}, fmt::format("{} is not a regular file", name)};
  const auto too_large = [&] {
    return ReadOutcome{FileStatus::Error, {}, fmt::format("{} is larger than {} bytes", name, max_bytes)};
  };
  // st_size is a signed off_t, so it is cast before comparing. With a cap of 1048576, a
  // 1048577-byte file is refused before any read.
  if (static_cast<unsigned long long>(st.st_size) > max_bytes) return too_large();

  // Bounded also while reading: a file that grows past the cap after the look at its size.
  ReadOutcome out{FileStatus::Ok, {}, {}};
  char chunk[8192];
  for (;;) {
    ssize_t n = ::read(file.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {FileStatus::Error, {}, os_error_text(errno)};
    }
    if (n == 0) break;
    out.bytes.append(chunk, static_cast<std::size_t>(n));
    // The check runs after each append, so the string briefly holds at most max_bytes plus one
    // 8192-byte chunk before the file is refused.
    if (out.bytes.size() > max_bytes) return too_large();
  }
  return out;
}

WriteOutcome write_file_replacing(const fs::path& folder, const char* name, std::string_view bytes) {
  std::error_code ec;
  // This succeeds when the folders already exist. A link among the parent folders is followed
  // here.
  fs::create_directories(folder, ec);
  if (ec) return {FileStatus::Error, ec.message()};

  int dir = open_folder(folder);
  // ENOENT is not mapped to Absent here, because the folder was just created.
  if (dir == -ELOOP) return {FileStatus::Link, {}};
  if (dir < 0) return {FileStatus::Error, os_error_text(-dir)};
  UniqueFd dir_fd(dir);

  // A hidden name of our own beside the file; O_EXCL so that nothing already there is reused.
  static std::atomic<unsigned> counter{0};
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    // The pid and the shared atomic counter make names distinct across processes and threads, e.g.
    // ".SKILL.md.4242-0.tmp". Only EEXIST moves on to the next of the 100 attempts.
    temp = fmt::format(".{}.{}-{}.tmp", name, ::getpid(), counter.fetch_add(1));
    do {
      fd = ::openat(dir_fd.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno != EEXIST) return {FileStatus::Error, os_error_text(errno)};
  }
  if (fd < 0) return {FileStatus::Error, os_error_text(EEXIST)};

  UniqueFd file(fd);
  int error = 0;
  bool ok = write_all(file.get(), bytes, error);
  // The data is flushed before the rename, so the name never points at content that is not yet on
  // disk.
  if (ok && ::fsync(file.get()) != 0) {
    ok = false;
    error = errno;
  }
  // close can report a deferred write error, and that still counts as a failure before the rename.
  if (int close_error = file.close_checked(); ok && close_error != 0) {
    ok = false;
    error = close_error;
  }
  // Within one folder, renameat replaces the name in one step; a link standing at that name is
  // replaced itself, not its target.
  if (ok && ::renameat(dir_fd.get(), temp.c_str(), dir_fd.get(), name) != 0) {
    ok = false;
    error = errno;
  }
  // Only the first failure's errno is reported. The temporary file is removed, and the result of
  // the removal is ignored.
  if (!ok) {
    ::unlinkat(dir_fd.get(), temp.c_str(), 0);
    return {FileStatus::Error, os_error_text(error)};
  }
  return {FileStatus::Ok, {}};
}

}  // namespace skill_install::detail
