// The update life cycle of the tray application: the update thread that looks for a release every
// six hours, the installation that the page or the tray asks for, and the installation at exit.
//
// The updater is below the application in the module order, so it reaches the application only
// through AppHooks, which the start-up wires to app::App (refresh_ui, notify, the installUpdates
// setting read under the Controller lock, and the App's slot for the update state). The Controller
// lock and the update state's lock are never held together: a hook that reads the setting takes
// and releases the Controller lock inside it, and no hook is called while the state is locked.
//
// Log records (target vigilwright_lib::updater):
//   info "Update check failed: {}", "Update download failed: {}"  (background; retried next period)
//   warn "Update failed: {}"                                       (a requested installation)
//   warn "Could not install the update: {}"                        (the installation at exit)
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "updater/component.h"
#include "updater/updater.h"

namespace updater {

// The wait between two passes, from the end of one to the start of the next.
inline constexpr std::chrono::seconds kCheckPeriod{21600};

// The notification of a newly found release (automatic updates off).
inline constexpr const char* kAvailableTitle = "Vigilwright {} is available";
inline constexpr const char* kAvailableBody = "Open Vigilwright from the menu bar to update.";

struct AppHooks {
  // Takes a status snapshot, refreshes the tray and sends the "status" event (app::App::refresh_ui).
  std::function<void()> refresh_ui;
  // A desktop notification; failures are the hook's own business (app::App::notify).
  std::function<void(const std::string& title, const std::string& body)> notify;
  // The setting installUpdates, read under the Controller lock and released before returning.
  std::function<bool()> install_updates;
  // The registered update state, or null before updater::start (app::App::update_state).
  std::function<std::shared_ptr<UpdateState>()> update_state;
  // Registers the update state (app::App::set_update_state).
  std::function<void(std::shared_ptr<UpdateState>)> set_update_state;
  // Optional: called when an installation returned although it should have ended the process (only
  // a stand-in launcher does that). The relaunch itself does not return, so the program leaves it
  // empty.
  std::function<void()> restart;
};

// Runs a job on the asynchronous run time; may throw std::system_error when no thread can be had.
using TaskRunner = std::function<void(std::function<void()>)>;

// What every operation here is given: the application's hooks and how to obtain the component. It
// is copied into the update thread and into every task.
struct Handle {
  AppHooks app;
  ComponentConfig component;    // obtained afresh for every pass and installation
  TaskRunner run_task;          // empty: a detached thread per task
  std::filesystem::path seen;   // updates.json; empty: seen_file()
};

// Why this build never looks for an update, for a person (the build has no usable update key, so
// nothing it downloaded could be verified); none when it can verify one.
std::optional<std::string> why_no_updates(std::string_view configured_pubkey);

// Loads updates.json, registers the update state and starts the update thread (detached, running
// check_loop). The error is "failed to spawn thread", which ends the start-up. A build without a
// usable update key starts no thread (an info record says why): it never looks for an update.
Result<void> start(const Handle& handle);

// The update thread's body: check, then sleep kCheckPeriod, forever.
[[noreturn]] void check_loop(Handle handle);

// One pass: obtain the component, check, record what was found, publish, notify or download.
// Never fails: every failure is logged and ends the pass. Without a usable update key it does
// nothing at all.
void check(const Handle& handle);

// The page's install_update and the tray's "update": with a release pending and no installation
// running, marks the installation as under way, publishes, and starts install_task as a task.
// Returns at once; nothing happens otherwise.
void install(const Handle& handle);

// Downloads (with progress) when no bytes are held, installs and relaunches, which ends the
// process. A failure is logged, shown as the fixed sentence, and leaves the release in place.
void install_task(const Handle& handle, InstallJob job);

// At exit, after the session has been ended: with automatic updates on and a downloaded release
// waiting, puts it in place of the executable (without relaunching: the person is quitting). The
// pending release is taken out in any case when automatic updates are on; no download is started.
void install_on_exit(const Handle& handle);

}  // namespace updater
