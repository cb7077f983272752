// The status ticker: four times a second it ends a timed session whose deadline has passed, ends a
// session on battery power while "Stop on battery" is set, and publishes the state whenever the
// snapshot differs from the last one it published. Nothing else publishes on the passing of time,
// so this is what makes the time left and the elapsed time of held commands move.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "app/app.h"
#include "controller/controller.h"
#include "controller/status.h"

namespace app {

inline constexpr std::chrono::milliseconds kTickPeriod{250};
// The battery is probed on every 20th tick (every 5 s), and only while a session runs with "Stop on
// battery" set: enumerating the devices is the one costly step of a tick.
inline constexpr std::uint32_t kBatteryProbeTicks = 20;

inline constexpr const char* kTimesUpTitle = "Time's up";
inline constexpr const char* kOnBatteryTitle = "Stopped: on battery";
inline constexpr const char* kOnBatteryBody = "Plug in or turn off \"Stop on battery\".";

enum class EndReason { None, TimesUp, OnBattery };

// Whether tick number `tick` probes the battery.
bool battery_probe_due(std::uint32_t tick, bool stop_on_battery, bool session_runs);

// Why a running session ends now, if it does. The deadline comes first: a session whose time is up
// ends as such even on battery power. A session without a deadline can end only on battery.
EndReason end_reason(const std::optional<controller::TimePoint>& deadline, controller::TimePoint now,
                     bool stop_on_battery, bool on_battery);

class StatusTicker {
 public:
  explicit StatusTicker(std::shared_ptr<App> app);

  struct Tick {
    EndReason ended = EndReason::None;
    bool published = false;
  };
  // One tick, without the sleep before it.
  Tick tick();

  // Sleeps a period, then ticks; forever.
  [[noreturn]] void run();

 private:
  std::shared_ptr<App> app_;
  std::uint32_t count_ = 0;
  std::optional<controller::Status> previous_;
};

// Starts the ticker on a detached thread of its own for the rest of the run. The only error is
// "failed to spawn thread", fatal to the start-up.
Result<void> spawn_status_ticker(std::shared_ptr<App> app);

}  // namespace app
