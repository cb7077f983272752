/*
 * Each operation builds its own request and a fresh client from the configuration, so calls share
 * no state beyond the immutable config. create validates the endpoint and version and fills in a
 * default installer. check fetches and parses the manifest and keeps it only if its version is
 * newer. download streams the body into a DownloadFile through the request's sink, turns the
 * client's running totals into piece lengths, then verifies the signature over the mapped file.
 * install verifies again before the installer replaces the program and, optionally, relaunches it.
 */
#include "updater/component.h"


#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <span>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/os_error.h"
#include "http/http.h"
#include "updater/manifest.h"
#include "updater/minisign.h"
#include "updater/version.h"

namespace updater {
namespace {

// The manifest is small; the installer is a whole program, on whatever connection the person has.
constexpr std::chrono::seconds kCheckTimeout{30};
constexpr std::chrono::minutes kDownloadTimeout{15};

// The client carries the CA file and user agent; nothing else of the config reaches it.
http::Client client_for(const ComponentConfig& config) {
  http::ClientOptions options;
  options.ca_file = config.ca_file;
  options.user_agent = fmt::format("vigilwright-updater/{}", config.current_version);
  return http::Client(std::move(options));
}

// The byte rate is fixed, but the window comes from the config, so a caller can shorten it.
void bound_low_speed(http::Request& request, const ComponentConfig& config) {
  request.low_speed_bytes = kLowSpeedBytes;
  request.low_speed_time = config.low_speed_window;
}

bool is_success(int status) { return status >= 200 && status <= 299; }


// The file's whole content checked against the release's signature, read from the file's own pages.
Result<void> verify_file(const DownloadFile& file, const Release& release, const std::string& pubkey) {
  // The span is only valid while with_contents holds the mapping, so verification must finish
  // inside the lambda; an empty file gives an empty span.
  return file.with_contents(
      [&](std::span<const std::uint8_t> content) { return verify_signature(content, release.signature, pubkey); });
}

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
  bound_low_speed(request, config_);
  request.max_body = kMaxManifestBytes;
  auto response = client_for(config_).send(request);
  if (!response) return fail(fmt::format("Could not fetch the update manifest: {}", response.error()));
  // 204 is tested before is_success, which would accept it and send its empty body to
  // parse_manifest.
  if (response->status == 204) return std::optional<Release>{};
  if (!is_success(response->status))
    return fail(fmt::format("The update server answered {}.", http::status_text(response->status)));
  auto release = parse_manifest(response->body);
  if (!release) return release.failure();
  auto newer = is_newer(release->version, config_.current_version);
  // A failure here is a version that cannot be compared, an error, unlike a release that is simply
  // not newer.
  if (!newer) return newer.failure();
  if (!*newer) return std::optional<Release>{};
  return std::optional<Release>{std::move(*release)};
}

Result<Bytes> Component::download(const Release& release, const OnChunk& on_chunk, const OnFinished& on_finished) const {
  http::Request request;
  request.url = release.url;
  request.headers = {{"Accept", "application/octet-stream"}};
  request.timeout = kDownloadTimeout;
  bound_low_speed(request, config_);
  request.max_body = config_.max_installer_bytes;
  // An installer may be large and is not trusted until it has verified: it goes to disk as it
  // arrives, and a server cannot make us take more than the cap, in memory or on disk.
  auto made = DownloadFile::create(config_.download_folder);
  if (!made) return fail(fmt::format("Could not download the update: {}", made.error()));
  // Shared so the returned Bytes can keep the file alive after this frame ends.
  std::shared_ptr<DownloadFile> file = std::move(*made);
  request.body_sink = [&file](std::string_view piece) { return file->append(piece); };
  // The client reports the running total; the caller wants each piece's length.
  std::uint64_t reported = 0;
  const http::Progress progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
    // Totals 1000 then 2500 give pieces of 1000 and 1500; a total below the last one gives 0
    // instead of wrapping around.
    const std::uint64_t piece = received >= reported ? received - reported : 0;
    reported = received;
    if (on_chunk) on_chunk(piece, total);
  };
  auto response = client_for(config_).send(request, progress);
  // A failed append is reported as the cause, ahead of the client's own error text.
  if (!response && file->write_error() != 0)
    return fail(fmt::format("Could not download the update: Could not write it to disk: {}",
                            os_error_text(file->write_error())));
  if (!response) return fail(fmt::format("Could not download the update: {}", response.error()));
  if (!is_success(response->status))
    return fail(fmt::format("The download server answered {}.", http::status_text(response->status)));
  // Runs before verification: it marks the end of the transfer, not a trusted file.
  if (on_finished) on_finished();
  if (auto verified = verify_file(*file, release, config_.pubkey); !verified) return verified.failure();
  return Bytes(std::move(file));
}

Result<void> Component::install(const Release& release, const DownloadFile& build, AfterInstall after) const {
  // Checked here too, since install accepts any DownloadFile, not only one download returned.
  if (auto verified = verify_file(build, release, config_.pubkey); !verified) return verified;
  if (auto replaced = config_.installer->replace(build); !replaced) return replaced;
  // With Stay the new build is on disk while this process keeps running the old image.
  if (after == AfterInstall::Stay) return success();
  return config_.installer->relaunch();
}

}  // namespace updater
