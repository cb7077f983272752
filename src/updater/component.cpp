#include "updater/component.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "http/http.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/version.h"

namespace updater {
namespace {

// The manifest is small; the installer is a whole program, on whatever connection the person has.
constexpr std::chrono::seconds kCheckTimeout{30};
constexpr std::chrono::minutes kDownloadTimeout{15};

http::Client client_for(const ComponentConfig& config) {
  http::ClientOptions options;
  options.ca_file = config.ca_file;
  options.user_agent = fmt::format("vigilwright-updater/{}", config.current_version);
  return http::Client(std::move(options));
}

bool is_success(int status) { return status >= 200 && status <= 299; }

std::span<const std::uint8_t> as_bytes(const Bytes& bytes) { return {bytes.data(), bytes.size()}; }

std::string system_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// A download on its way to disk: a new folder that only we can enter, holding one new file. Both
// are removed when the object goes, whatever happened.
class DownloadFile {
 public:
  static Result<DownloadFile> create(const std::filesystem::path& parent) {
    std::error_code error;
    const std::filesystem::path base = parent.empty() ? std::filesystem::temp_directory_path(error) : parent;
    if (error) return fail(fmt::format("Could not find the temporary folder: {}", error.message()));
    std::string pattern = (base / "vigilwright-update-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
      return fail(fmt::format("Could not make a folder for the download in {}: {}", base.string(), system_text(errno)));
    DownloadFile file;
    file.folder_ = pattern;
    file.path_ = file.folder_ / "installer";
    file.fd_ = ::open(file.path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd_ < 0)
      return fail(fmt::format("Could not create {}: {}", file.path_.string(), system_text(errno)));
    return file;
  }
  DownloadFile(DownloadFile&& other) noexcept
      : folder_(std::move(other.folder_)), path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)),
        error_(other.error_) {
    other.folder_.clear();
  }
  DownloadFile& operator=(DownloadFile&&) = delete;
  ~DownloadFile() {
    if (fd_ >= 0) ::close(fd_);
    if (folder_.empty()) return;
    ::unlink(path_.c_str());
    ::rmdir(folder_.c_str());
  }

  // Appends a piece; false (with the error kept) when it cannot be written.
  bool append(std::string_view piece) {
    while (!piece.empty()) {
      const ssize_t written = ::write(fd_, piece.data(), piece.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        error_ = written < 0 ? errno : EIO;
        return false;
      }
      piece.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
  }
  int error() const { return error_; }

  // The whole file, read back from the descriptor that wrote it.
  Result<Bytes> contents() const {
    struct stat info{};
    if (::fstat(fd_, &info) != 0) return fail(fmt::format("Could not read the download: {}", system_text(errno)));
    Bytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t got = ::pread(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return fail(fmt::format("Could not read the download: {}", system_text(got < 0 ? errno : EIO)));
      done += static_cast<std::size_t>(got);
    }
    return bytes;
  }

 private:
  DownloadFile() = default;
  std::filesystem::path folder_;
  std::filesystem::path path_;
  int fd_ = -1;
  int error_ = 0;
};

}  // namespace

Result<Component> Component::create(ComponentConfig config) {
  if (config.endpoint.rfind("https://", 0) != 0)
    return fail(fmt::format("The update endpoint '{}' is not an https:// address.", config.endpoint));
  if (!parse_version(config.current_version))
    return fail(fmt::format("The running version '{}' is not a semantic version.", config.current_version));
  if (!config.installer) config.installer = std::make_shared<ExecutableInstaller>();
  return Component(std::move(config));
}

Result<std::optional<Release>> Component::check() const {
  http::Request request;
  request.url = config_.endpoint;
  request.headers = {{"Accept", "application/json"}};
  request.timeout = kCheckTimeout;
  request.max_body = kMaxManifestBytes;
  auto response = client_for(config_).send(request);
  if (!response) return fail(fmt::format("Could not fetch the update manifest: {}", response.error()));
  if (response->status == 204) return std::optional<Release>{};
  if (!is_success(response->status))
    return fail(fmt::format("The update server answered {}.", http::status_text(response->status)));
  auto release = parse_manifest(response->body);
  if (!release) return release.failure();
  auto newer = is_newer(release->version, config_.current_version);
  if (!newer) return newer.failure();
  if (!*newer) return std::optional<Release>{};
  return std::optional<Release>{std::move(*release)};
}

Result<Bytes> Component::download(const Release& release, const OnChunk& on_chunk, const OnFinished& on_finished) const {
  http::Request request;
  request.url = release.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.timeout = kDownloadTimeout;
  request.max_body = config_.max_installer_bytes;
  // An installer may be large and is not trusted until it has verified: it goes to disk as it
  // arrives, and a server cannot make us take more than the cap, in memory or on disk.
  auto file = DownloadFile::create(config_.download_folder);
  if (!file) return fail(fmt::format("Could not download the update: {}", file.error()));
  request.body_sink = [&file](std::string_view piece) { return file->append(piece); };
  // The client reports the running total; the caller wants each piece's length.
  std::uint64_t reported = 0;
  const http::Progress progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    const std::uint64_t piece = received >= reported ? received - reported : 0;
    reported = received;
    if (on_chunk) on_chunk(piece, total);
  };
  auto response = client_for(config_).send(request, progress);
  if (!response && file->error() != 0)
    return fail(fmt::format("Could not download the update: Could not write it to disk: {}", system_text(file->error())));
  if (!response) return fail(fmt::format("Could not download the update: {}", response.error()));
  if (!is_success(response->status))
    return fail(fmt::format("The download server answered {}.", http::status_text(response->status)));
  if (on_finished) on_finished();
  auto read = file->contents();
  if (!read) return read.failure();
  Bytes bytes = std::move(*read);
  if (auto verified = verify_signature(as_bytes(bytes), release.signature, config_.pubkey); !verified)
    return verified.failure();
  return bytes;
}

Result<void> Component::install(const Release& release, const Bytes& bytes, AfterInstall after) const {
  if (auto verified = verify_signature(as_bytes(bytes), release.signature, config_.pubkey); !verified)
    return verified;
  if (auto replaced = config_.installer->replace(bytes); !replaced) return replaced;
  if (after == AfterInstall::Stay) return success();
  return config_.installer->relaunch();
}

}  // namespace updater
