#include "updater/download_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "common/os_error.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

// O_TMPFILE: a file in `folder` that never has a name. Some file systems cannot make one; the
// caller then falls back to a named file that it removes at once.
int unnamed_file(const fs::path& folder) { return ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600); }

bool no_unnamed_files_here(int error) { return error == EOPNOTSUPP || error == EISDIR || error == EINVAL; }

}  // namespace

Result<std::shared_ptr<DownloadFile>> DownloadFile::create(const fs::path& folder) {
  std::error_code error;
  const fs::path base = folder.empty() ? fs::temp_directory_path(error) : folder;
  if (error) return fail(fmt::format("Could not find the temporary folder: {}", error.message()));
  int fd = unnamed_file(base);
  if (fd < 0 && no_unnamed_files_here(errno)) {
    // A new name of our own (mkostemp: O_EXCL, 0600, never through a link), gone again before the
    // first byte: a kill in between leaves at most an empty file.
    std::string name = (base / "vigilwright-update-XXXXXX").string();
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd >= 0 && ::unlink(name.c_str()) != 0) {
      const int unlink_error = errno;
      ::close(fd);
      errno = unlink_error;
      fd = -1;
    }
  }
  if (fd < 0)
    return fail(fmt::format("Could not make a file for the download in {}: {}", base.string(), os_error_text(errno)));
  return std::shared_ptr<DownloadFile>(new DownloadFile(fd));
}

DownloadFile::~DownloadFile() {
  if (fd_ >= 0) ::close(fd_);
}

bool DownloadFile::append(std::string_view piece) {
  while (!piece.empty()) {
    const ssize_t written = ::pwrite(fd_, piece.data(), piece.size(), static_cast<off_t>(size_));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      write_error_ = written < 0 ? errno : EIO;
      return false;
    }
    piece.remove_prefix(static_cast<std::size_t>(written));
    size_ += static_cast<std::uint64_t>(written);
  }
  return true;
}

Result<void> DownloadFile::with_contents(const std::function<Result<void>(std::span<const std::uint8_t>)>& use) const {
  if (size_ == 0) return use({});
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(size_), PROT_READ, MAP_PRIVATE, fd_, 0);
  if (mapped == MAP_FAILED) return fail(fmt::format("Could not read the download: {}", os_error_text(errno)));
  auto result = use({static_cast<const std::uint8_t*>(mapped), static_cast<std::size_t>(size_)});
  ::munmap(mapped, static_cast<std::size_t>(size_));
  return result;
}

Result<std::size_t> DownloadFile::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  while (true) {
    const ssize_t got = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(os_error_text(errno));
    return static_cast<std::size_t>(got);
  }
}

Result<void> DownloadFile::copy_to(int fd) const {
  // A small buffer reused for every piece: the copy costs no memory that grows with the installer.
  std::vector<std::uint8_t> buffer(256 * 1024);
  for (std::uint64_t done = 0; done < size_;) {
    auto got = read_at(done, buffer);
    if (!got) return got.failure();
    if (*got == 0) return fail(os_error_text(EIO));
    for (std::size_t at = 0; at < *got;) {
      const ssize_t written = ::write(fd, buffer.data() + at, *got - at);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) return fail(os_error_text(written < 0 ? errno : EIO));
      at += static_cast<std::size_t>(written);
    }
    done += *got;
  }
  return success();
}

}  // namespace updater
