// Linux implementation of the bounded reader.
#include "files/read_file.h"

#include "common/os_error.h"
#include "common/unique_fd.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace files {

namespace {

Failure<ReadError> refused(std::string message) {
  return Failure<ReadError>{ReadError{ReadError::Kind::Other, std::move(message)}};
}

// What stands at a name that is not a regular file, as a person calls it; none for other kinds.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return nullptr;
}

}  // namespace

Result<std::string, ReadError> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes,
                                                 Links links) {
  // O_NONBLOCK: opening a FIFO without a writer returns at once instead of waiting for one; the
  // check below then refuses it. O_NOCTTY: a terminal planted here never becomes ours.
  int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int code = errno;
    if (code == ENOENT) return Failure<ReadError>{ReadError{ReadError::Kind::Missing, os_error_text(code)}};
    if (code == ELOOP && links == Links::Refuse)
      return refused(fmt::format("{} is a symbolic link, not a regular file", path.string()));
    return refused(fmt::format("{}: {}", path.string(), os_error_text(code)));
  }
  UniqueFd file(fd);

  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return refused(fmt::format("{}: {}", path.string(), os_error_text(errno)));
  if (!S_ISREG(info.st_mode)) {
    if (const char* kind = kind_of(info.st_mode))
      return refused(fmt::format("{} is {}, not a regular file", path.string(), kind));
    return refused(fmt::format("{} is not a regular file", path.string()));
  }
  const auto too_large = [&] { return refused(fmt::format("{} is larger than {} bytes", path.string(), max_bytes)); };
  if (static_cast<unsigned long long>(info.st_size) > max_bytes) return too_large();

  // The size may change while we read (a writer appending): read one byte more than allowed to see
  // a file that grew past the cap.
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refused(fmt::format("{}: {}", path.string(), os_error_text(errno)));
    if (got == 0) break;
    text.append(buffer, static_cast<std::size_t>(got));
    if (text.size() > max_bytes) return too_large();
  }
  return text;
}

}  // namespace files
