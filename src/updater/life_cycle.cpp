/*
 * Runs the update life cycle through the application hooks. start registers an UpdateState and,
 * when the key parses, detaches a thread that runs check at once and then every kCheckPeriod. Each
 * check builds a fresh Component, records any release in the shared state, then notifies or
 * downloads. install marks the state as installing and hands install_task to the task runner,
 * which downloads if needed, installs and relaunches. install_on_exit installs held bytes without
 * a relaunch.
 */
#include "updater/life_cycle.h"

#include <limits>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/module_logger.h"
#include "updater/minisign.h"

namespace updater {
namespace {

constexpr const char* LOG_TARGET = "vigilwright_lib::updater";

std::shared_ptr<spdlog::logger> logger() { return module_logger(LOG_TARGET); }

std::shared_ptr<UpdateState> registered_state(const Handle& handle) {
  // An empty hook is treated like an unregistered state, so every caller returns early on null.
  return handle.app.update_state ? handle.app.update_state() : nullptr;
}

void refresh(const Handle& handle) {
  if (handle.app.refresh_ui) handle.app.refresh_ui();
}

void run_as_task(const Handle& handle, std::function<void()> job) {
  if (handle.run_task) {
    handle.run_task(std::move(job));
  } else {
    // Without a runner each job gets its own detached thread; constructing std::thread throws
    // std::system_error when no thread can be had, which install catches.
    std::thread(std::move(job)).detach();
  }
}

// downloaded × 100 / total, capped at 100 (a body longer than announced never shows more).
std::uint8_t percent_of(std::uint64_t downloaded, std::uint64_t total) {
  if (downloaded >= total) return 100;
  // The product is taken in 128 bits so downloaded × 100 cannot overflow 64 bits; for example 512
  // of 2048 bytes gives 51200 / 2048 = 25.
  return static_cast<std::uint8_t>(static_cast<unsigned __int128>(downloaded) * 100 / total);
}

void install_failed(const Handle& handle, const std::string& why) {
  logger()->warn("Update failed: {}", why);
  // fail_install clears the installing flag and sets the fixed error text, so begin_install will
  // accept a later request.
  if (auto state = registered_state(handle)) state->fail_install();
  refresh(handle);
}

}  // namespace

std::optional<std::string> why_no_updates(std::string_view configured_pubkey) {
  auto key = parse_configured_public_key(configured_pubkey);
  if (key) return std::nullopt;
  return std::move(key).error();
}

Result<void> start(const Handle& handle) {
  // The state is registered even when no key parses, so status queries still find one; without the
  // check thread it never gets a pending release.
  auto state = std::make_shared<UpdateState>(handle.seen.empty() ? seen_file() : handle.seen);
  if (handle.app.set_update_state) handle.app.set_update_state(std::move(state));
  // A build that cannot verify an update (distribution builds, which update through their package
  // manager) offers none: no check, so no banner, no tray row and no notification.
  if (auto why = why_no_updates(handle.component.pubkey)) {
    logger()->info("Updates are not looked for: {}", *why);
    return success();
  }
  try {
    std::thread([handle] { check_loop(handle); }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return success();
}

void check_loop(Handle handle) {
  for (;;) {
    check(handle);
    std::this_thread::sleep_for(kCheckPeriod);
  }
}

void check(const Handle& handle) {
  // What could never be installed is not looked for (see start).
  if (!parse_configured_public_key(handle.component.pubkey)) return;
  auto component = Component::create(handle.component);
  if (!component) {
    logger()->info("Update check failed: {}", component.error());
    return;
  }
  auto found = component->check();
  if (!found) {
    logger()->info("Update check failed: {}", found.error());
    return;
  }
  if (!*found) return;
  const Release& release = **found;
  auto state = registered_state(handle);
  if (!state) return;

  const bool automatic = handle.app.install_updates && handle.app.install_updates();
  // record_release decides under the state lock; the notify and download below act only on its
  // answer, with no lock held.
  const ReleaseRecorded next = state->record_release(release, automatic);
  refresh(handle);
  if (next.notify && handle.app.notify)
    handle.app.notify(fmt::format(fmt::runtime(kAvailableTitle), release.version), kAvailableBody);
  if (!next.download) return;

  // The release just found is downloaded, not the stored copy (which may be an older object of the
  // same version text).
  auto bytes = component->download(release);
  if (!bytes) {
    logger()->info("Update download failed: {}", bytes.error());
    return;
  }
  // store_download drops the bytes if a different version became pending meanwhile; its result is
  // not needed here.
  state->store_download(release.version, std::move(*bytes));
  refresh(handle);
}

void install(const Handle& handle) {
  auto state = registered_state(handle);
  if (!state) return;
  // begin_install returns nothing when no release is pending or one is already installing, so a
  // second request is ignored.
  auto job = state->begin_install();
  if (!job) return;
  refresh(handle);
  try {
    run_as_task(handle, [handle, job = std::move(*job)]() mutable { install_task(handle, std::move(job)); });
  } catch (const std::system_error&) {
    // Without the task the installation would show as running forever.
    install_failed(handle, "failed to spawn thread");
  }
}

void install_task(const Handle& handle, InstallJob job) {
  auto component = Component::create(handle.component);
  if (!component) return install_failed(handle, component.error());

  if (!job.bytes) {
    std::uint64_t downloaded = 0;
    const OnChunk on_chunk = [&](std::uint64_t length, std::optional<std::uint64_t> total) {
      // The running total saturates at the 64-bit maximum rather than wrapping, so percent_of then
      // reports 100.
      downloaded = length > std::numeric_limits<std::uint64_t>::max() - downloaded
                       ? std::numeric_limits<std::uint64_t>::max()
                       : downloaded + length;
      // Without a known, nonzero length there is no percentage, and percent_of would divide by
      // zero.
      if (!total || *total == 0) return;
      auto state = registered_state(handle);
      // set_progress reports whether the percent changed, so the UI refreshes at most once per
      // percent rather than once per chunk.
      if (state && state->set_progress(percent_of(downloaded, *total))) refresh(handle);
    };
    auto bytes = component->download(job.release, on_chunk, [] {});
    if (!bytes) return install_failed(handle, bytes.error());
    job.bytes = std::move(*bytes);
  }

  auto installed = component->install(job.release, *job.bytes, AfterInstall::Relaunch);
  if (!installed) return install_failed(handle, installed.error());
  // Only a stand-in launcher returns here; the real relaunch has replaced this process.
  if (handle.app.restart) handle.app.restart();
}

void install_on_exit(const Handle& handle) {
  if (!handle.app.install_updates || !handle.app.install_updates()) return;
  auto state = registered_state(handle);
  if (!state) return;
  auto pending = state->take_pending();
  if (!pending || !pending->bytes) return;
  auto component = Component::create(handle.component);
  if (!component) {
    logger()->warn("Could not install the update: {}", component.error());
    return;
  }
  // AfterInstall::Stay puts the new executable in place without starting it, since the program is
  // exiting.
  if (auto installed = component->install(pending->release, *pending->bytes, AfterInstall::Stay); !installed)
    logger()->warn("Could not install the update: {}", installed.error());
}

}  // namespace updater
