// The application core as the tests drive it: the real Controller, the real usage store and a real
// update state in fresh folders, with a recording desktop, a recording power back end, a wall clock
// the test moves and a battery probe the test sets (or, with battery_root, the real probe over a
// fixture power-supply tree).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "app/recording_desktop.h"
#include "controller/battery.h"
#include "files/data_dir.h"
#include "power/recording_backend.h"
#include "support/temp_dir.h"
#include "usage/store.h"

namespace app_test {

class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    usage::reset_for_tests();
    reload();
  }
  ~AppTest() override { usage::reset_for_tests(); }

  // ---- The clock -----------------------------------------------------------------------------------
  static controller::TimePoint start_time() {
    return controller::TimePoint(std::chrono::seconds(1'800'000'000));  // a fixed day in 2027
  }
  void advance(std::chrono::milliseconds by) {
    now_ticks += std::chrono::duration_cast<controller::TimePoint::duration>(by).count();
  }
  controller::TimePoint now() const { return controller::TimePoint(controller::TimePoint::duration(now_ticks.load())); }

  // ---- Shorthands ----------------------------------------------------------------------------------
  Result<controller::Status> apply(ipc::Request request) {
    auto applied = app->apply_command(request);
    if (!applied) return std::move(applied).failure();
    return std::move(applied->status);
  }
  // The same, with the warning of a request that was carried out.
  Result<ipc::Applied> apply_with_warning(ipc::Request request) { return app->apply_command(request); }
  std::map<std::string, std::uint32_t> counts() { return usage::lock()->counts; }
  std::filesystem::path data_folder() const { return files::data_dir(); }
  std::filesystem::path settings_file() const { return data_folder() / "settings.json"; }
  // Settings to start from; reload() makes a new App that reads them.
  void write_settings(const std::string& text) { test_support::write_file(settings_file(), text); }
  // A new App (a restart): the Controller reads settings.json again.
  void reload() {
    app.reset();
    controller::Controller::Options options;
    options.backend = &backend;
    options.clock = [this] { return controller::TimePoint(controller::TimePoint::duration(now_ticks.load())); };
    app = std::make_shared<app::App>(desktop, options, [this] {
      ++probes;
      return battery_root ? controller::on_battery(*battery_root) : battery.load();
    });
  }
  // Publications: the tray refreshes recorded so far.
  std::size_t publications() const { return desktop->calls("refresh_tray").size(); }

  test_support::ScopedHome home;
  test_support::RecordingBackend backend;
  std::atomic<controller::TimePoint::rep> now_ticks{
      std::chrono::duration_cast<controller::TimePoint::duration>(start_time().time_since_epoch()).count()};
  std::atomic<bool> battery{false};
  std::optional<std::filesystem::path> battery_root;  // set before the probe runs
  std::atomic<int> probes{0};
  std::shared_ptr<test_support::RecordingDesktop> desktop = std::make_shared<test_support::RecordingDesktop>();
  std::shared_ptr<app::App> app;
};

}  // namespace app_test
