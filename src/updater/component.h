// The updater component: what the update check and the installation ask of the network and of the
// system, in four operations (obtain, check, download, install).
//
//  - check: one HTTPS GET of the configured endpoint, Accept "application/json". 204 means no
//    update; any other status outside 200-299 is an error; a 2xx body is the release manifest
//    (manifest.h). A release comes back only when its version is newer than the running one by
//    semantic-version precedence.
//    The manifest is read up to 1 MiB; a larger answer ends the transfer and the check fails.
//  - download: one HTTPS GET of the release's url, Accept "application/octet-stream", reporting each
//    piece of the body as it arrives. The body is written as it arrives to a file without a name
//    in the temporary folder (download_file.h), never gathered in memory, and a body past the
//    installer cap (256 MiB) ends the transfer at once. The file is then verified; it comes back
//    only after its minisign signature (the manifest's "signature") has verified against the
//    configured public key, and stays on disk (not in memory) until it is installed or dropped. A
//    failed download, or a process killed during one, leaves nothing behind.
//  - install: verifies the file again (it may have waited for hours), copies it in place of the
//    executable and, unless the application is quitting anyway, relaunches it.
//
// Both requests carry the component's own user agent ("vigilwright-updater/VERSION"), not the
// program's. Without a configured public key (the default build) every download and installation is
// refused: nothing downloaded is ever run unchecked.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "updater/installer.h"
#include "updater/updater.h"

namespace updater {

// The most the update check reads of a manifest, and the largest installer that is downloaded.
inline constexpr std::uint64_t kMaxManifestBytes = 1024 * 1024;
inline constexpr std::uint64_t kMaxInstallerBytes = 256ull * 1024 * 1024;

// A check or download that stalls is given up once fewer than kLowSpeedBytes a second have arrived
// for a whole low-speed window, rather than at the end of its total time-out (15 minutes for an
// installer, shown all that time as in progress). 1 KB/s is far below any connection that can
// download an installer at all, and half a minute rides out a mobile link's dead spot or a server's
// pause without giving up a transfer that would have finished.
inline constexpr std::uint32_t kLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kLowSpeedWindow{30};

struct ComponentConfig {
  std::string endpoint;         // the release manifest's https:// address
  std::string pubkey;           // base64 of the minisign public-key file; empty: nothing verifies
  std::string current_version;  // the running version, e.g. "0.3.0"
  std::string ca_file;          // empty: the system's certificate store (tests: their own CA)
  // Where verified bytes go; none: the running executable (ExecutableInstaller).
  std::shared_ptr<Installer> installer;
  // Where a download's file (without a name) is made; empty: the system's temporary folder.
  std::filesystem::path download_folder;
  std::uint64_t max_installer_bytes = kMaxInstallerBytes;
  std::chrono::seconds low_speed_window = kLowSpeedWindow;
};

// A piece of the body arrived: its length and the announced total (Content-Length), if any.
using OnChunk = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;
using OnFinished = std::function<void()>;

// What to do once the new build is in place.
enum class AfterInstall { Relaunch, Stay };

class Component {
 public:
  // "Obtain the updater": checks the configuration (an https:// endpoint, a semantic running
  // version). The public key is checked only when something is to be verified (the update thread
  // does not check at all without one).
  static Result<Component> create(ComponentConfig config);

  // The newer release, none (204, or a release that is not newer), or an error text for the log.
  Result<std::optional<Release>> check() const;

  // The verified installer of `release` in its file, or an error (transfer, status, signature).
  Result<Bytes> download(const Release& release, const OnChunk& on_chunk = {}, const OnFinished& on_finished = {}) const;

  // Verifies `build` against `release`'s signature, installs it, then relaunches (Relaunch) or
  // returns (Stay). With Relaunch a success ends the process; it returns success only when the
  // installer's launcher is a stand-in.
  Result<void> install(const Release& release, const DownloadFile& build,
                       AfterInstall after = AfterInstall::Relaunch) const;

  const ComponentConfig& config() const { return config_; }

 private:
  explicit Component(ComponentConfig config) : config_(std::move(config)) {}
  ComponentConfig config_;
};

}  // namespace updater
