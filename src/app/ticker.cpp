#include "app/ticker.h"

#include <system_error>
#include <thread>
#include <utility>

namespace app {

bool battery_probe_due(std::uint32_t tick, bool stop_on_battery, bool session_runs) {
  return stop_on_battery && session_runs && tick % kBatteryProbeTicks == 0;
}

EndReason end_reason(const std::optional<controller::TimePoint>& deadline, controller::TimePoint now,
                     bool stop_on_battery, bool on_battery) {
  if (deadline && now >= *deadline) return EndReason::TimesUp;
  if (stop_on_battery && on_battery) return EndReason::OnBattery;
  return EndReason::None;
}

StatusTicker::StatusTicker(std::shared_ptr<App> app) : app_(std::move(app)) {}

StatusTicker::Tick StatusTicker::tick() {
  Tick result;
  controller::Status snapshot;
  {
    App::Locked controller = app_->lock();
    ++count_;  // wraps at 2^32
    const bool stop_on_battery = controller->settings.stop_on_battery;
    bool probed = false;
    if (battery_probe_due(count_, stop_on_battery, controller->session.has_value())) {
      controller->on_battery = app_->probe_battery();
      probed = true;
    }
    if (controller->session) {
      result.ended = end_reason(controller->session->deadline, controller->now(), stop_on_battery,
                                controller->on_battery);
      // The stored flag may be seconds old (or from before the computer was plugged in): a session
      // is ended for the battery only when the battery says so now.
      if (result.ended == EndReason::OnBattery && !probed) {
        controller->on_battery = app_->probe_battery();
        result.ended = end_reason(controller->session->deadline, controller->now(), stop_on_battery,
                                  controller->on_battery);
      }
      // Destroying the taken session stops and joins its keep-awake thread, which gives the power
      // request back. Held commands stay: they keep the computer awake on their own.
      if (result.ended != EndReason::None) controller->take_session();
    }
    snapshot = controller->status();
  }
  snapshot = app_->with_update(std::move(snapshot));

  if (result.ended != EndReason::None && snapshot.settings.notify_on_end) {
    if (result.ended == EndReason::TimesUp)
      app_->notify(kTimesUpTitle, still_awake_text(snapshot));
    else
      app_->notify(kOnBatteryTitle, kOnBatteryBody);
  }

  if (previous_ && *previous_ == snapshot) return result;
  app_->publish();
  previous_ = std::move(snapshot);
  result.published = true;
  return result;
}

void StatusTicker::run() {
  for (;;) {
    std::this_thread::sleep_for(kTickPeriod);
    tick();
  }
}

Result<void> spawn_status_ticker(std::shared_ptr<App> app) {
  try {
    std::thread([app = std::move(app)]() mutable {
      StatusTicker ticker(std::move(app));
      ticker.run();
    }).detach();
  } catch (const std::system_error&) {
    return fail("failed to spawn thread");
  }
  return success();
}

}  // namespace app
