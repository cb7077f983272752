/*
 * Makes a private, loadable copy of a program file: a fresh 0700 folder made with mkdtemp under a
 * candidate parent, holding one file created exclusively. make_private_copy_anywhere tries the
 * parents in order and returns the first copy that succeeds, gathering every refusal into one
 * message. make_private_copy writes the bytes with write_all and undoes a partial copy with
 * remove_private_copy, so a failure leaves neither file nor folder behind.
 */
#include "files/private_copy.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace files {

namespace {

std::string error_text(int error) { return std::strerror(error); }

}  // namespace

std::vector<fs::path> private_copy_parents() {
  std::vector<fs::path> parents;
  for (const char* variable : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') parents.emplace_back(value);
  }
  // /tmp is appended only when neither variable already named it, so it is tried once and always
  // last; with TMPDIR=/tmp the list is the runtime folder, then /tmp.
  if (std::find(parents.begin(), parents.end(), fs::path("/tmp")) == parents.end()) parents.emplace_back("/tmp");
  return parents;
}

Result<PrivateCopy> make_private_copy(const fs::path& parent, std::string_view prefix,
                                     std::string_view file_name, std::span<const unsigned char> bytes) {
  // A failing statvfs does not refuse the parent; mkdtemp below then reports the real error.
  struct statvfs volume{};
  if (::statvfs(parent.c_str(), &volume) == 0 && (volume.f_flag & ST_NOEXEC) != 0)
    return fail("it does not allow running programs (noexec)");
  std::string folder = (parent / (std::string(prefix) + "-XXXXXX")).string();
  // mkdtemp replaces the trailing XXXXXX in place and creates the folder 0700, which is why it
  // gets the string's writable buffer.
  if (::mkdtemp(folder.data()) == nullptr) return fail(error_text(errno));
  PrivateCopy copy{folder, fs::path(folder) / std::string(file_name)};
  // O_EXCL with O_NOFOLLOW refuses any name that appeared in the new folder meanwhile instead of
  // following it; 0700 lets a loader map the file as executable.
  const int fd = ::open(copy.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) {
    const int open_error = errno;
    remove_private_copy(copy);
    return fail(error_text(open_error));
  }
  const bool written = write_all(fd, bytes);
  // errno is saved right after each call, since close may overwrite it; when both fail, the
  // write's error is reported.
  const int write_error = errno;
  const bool closed = ::close(fd) == 0;
  const int close_error = errno;
  if (!written || !closed) {
    remove_private_copy(copy);
    return fail(error_text(!written ? write_error : close_error));
  }
  return copy;
}

Result<PrivateCopy> make_private_copy_anywhere(std::string_view prefix, std::string_view file_name,
                                               std::span<const unsigned char> bytes,
                                               const std::vector<fs::path>& parents) {
  std::string reasons;
  // An empty list stands for the default parents.
  for (const fs::path& parent : parents.empty() ? private_copy_parents() : parents) {
    auto copy = make_private_copy(parent, prefix, file_name, bytes);
    if (copy) return std::move(*copy);
    // Reasons are joined with "; ", giving for example "in /tmp: Permission denied; in /var/tmp:
    // ...".
    if (!reasons.empty()) reasons += "; ";
    reasons += "in " + parent.string() + ": " + copy.error();
  }
  return fail(std::move(reasons));
}

bool write_all(int fd, std::span<const unsigned char> bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    // A call interrupted by a signal is retried; a write of zero bytes would loop for ever, so it
    // is reported as ENOSPC.
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      if (written == 0) errno = ENOSPC;
      return false;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(written));
  }
  return true;
}

void remove_private_copy(const PrivateCopy& copy) {
  // The file goes before the folder because rmdir removes only an empty folder; errors are
  // ignored, so a copy whose file was never created is cleaned up too.
  if (!copy.file.empty()) ::unlink(copy.file.c_str());
  if (!copy.folder.empty()) ::rmdir(copy.folder.c_str());
}

}  // namespace files
