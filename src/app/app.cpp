#include "app/app.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "app/hotkey.h"
#include "common/module_logger.h"
#include "controller/battery.h"
#include "controller/parsers.h"
#include "usage/store.h"

namespace app {

namespace {

std::shared_ptr<spdlog::logger> logger() { return module_logger("vigilwright_lib"); }

}  // namespace

// ---- Texts ---------------------------------------------------------------------------------------

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string still_awake_text(const controller::Status& status) {
  return still_awake_text(status.commands.size(), status.session);
}

std::string still_awake_text(std::size_t held, bool session) {
  if (held == 1) return "Still awake: 1 command running.";
  if (held >= 2) return fmt::format("Still awake: {} commands running.", held);
  if (session) return "Still awake: Vigilwright is still on.";
  return "Your computer can sleep again.";
}

std::string_view length_counter(std::optional<std::uint32_t> seconds) {
  if (!seconds) return "length_forever";
  if (*seconds <= 900) return "length_15m_or_less";
  if (*seconds <= 3600) return "length_1h_or_less";
  if (*seconds <= 14400) return "length_4h_or_less";
  return "length_over_4h";
}

std::pair<std::string, std::string> finished_notification(const controller::CommandStatus& command,
                                                          std::int32_t code, const controller::Status& after) {
  return finished_notification(command, code, still_awake_text(after));
}

std::pair<std::string, std::string> finished_notification(const controller::CommandStatus& command,
                                                          std::int32_t code, std::string_view still_awake) {
  std::string title = code == 0 ? fmt::format("{} finished", command.name)
                                : fmt::format("{} exited with code {}", command.name, code);
  std::string body = fmt::format("Ran {}. {}", controller::format_duration(command.elapsed_seconds), still_awake);
  return {std::move(title), std::move(body)};
}

// ---- The application -----------------------------------------------------------------------------

App::App(std::shared_ptr<Desktop> desktop, controller::Controller::Options controller_options,
         BatteryProbe battery_probe)
    : desktop_(std::move(desktop)),
      battery_probe_(battery_probe ? std::move(battery_probe) : BatteryProbe([] { return controller::on_battery(); })),
      controller_(std::move(controller_options)) {
  publisher_ = std::make_shared<Coalescer>(
      [this](std::chrono::milliseconds delay) {
        desktop_->run_later(delay, [publisher = std::weak_ptr<Coalescer>(publisher_)] {
          if (auto alive = publisher.lock()) alive->run();
        });
      },
      [this] { show(status()); });
}

App::Locked App::lock() { return Locked(std::unique_lock(mutex_), controller_); }

void App::set_update_state(std::shared_ptr<updater::UpdateState> state) { update_state_.store(std::move(state)); }

std::shared_ptr<updater::UpdateState> App::update_state() const { return update_state_.load(); }

controller::Status App::with_update(controller::Status status) const {
  auto state = update_state();
  status.update = updater::status(state.get());
  return status;
}

controller::Status App::status() {
  controller::Status snapshot = lock()->status();
  return with_update(std::move(snapshot));
}

void App::publish() { publisher_->request(); }

void App::show(const controller::Status& status) {
  desktop_->refresh_tray(status);
  desktop_->emit("status", status.to_json());
}

void App::refresh_ui() { publish(); }

void App::notify(std::string_view title, std::string_view body) {
  desktop_->notify(std::string(title), escape_markup(body));
}

std::uint64_t App::hotkey_turn() {
  std::lock_guard lock(hotkey_turns_mutex_);
  return hotkey_next_turn_++;
}

Result<void> App::register_hotkey(std::string_view text) { return register_hotkey_in_turn(text, hotkey_turn()); }

Result<void> App::register_hotkey_in_turn(std::string_view text, std::uint64_t turn) {
  {
    std::unique_lock lock(hotkey_turns_mutex_);
    hotkey_turn_done_.wait(lock, [&] { return hotkey_serving_ == turn; });
  }
  // The next turn is served however this one ends.
  struct Done {
    App& app;
    ~Done() {
      {
        std::lock_guard lock(app.hotkey_turns_mutex_);
        ++app.hotkey_serving_;
      }
      app.hotkey_turn_done_.notify_all();
    }
  } done{*this};
  const std::string given(text);
  const std::string shortcut(controller::trim_white_space(text));
  Result<std::string> result = desktop_->register_hotkey(shortcut, given);
  const auto asked = parse_hotkey(shortcut);
  // What the surfaces say of the hotkey follows what the desktop holds: a refused grab leaves no
  // key held, and the reason is shown instead of a key; a text that does not parse leaves the keys
  // held before (none at start-up, when the stored text is the one that does not parse).
  const auto unbound = [&](std::optional<std::string> why) {
    {
      Locked controller = lock();
      if (!asked && !controller->hotkey_unbound) return;
      if (controller->hotkey_unbound == why) return;
      controller->hotkey_unbound = std::move(why);
    }
    publish();
  };
  if (!result) {
    unbound(result.error());
    return result.failure();
  }
  const auto held = parse_hotkey(*result);
  unbound(std::nullopt);
  if (!asked || !held || *held == *asked) return success();
  // The desktop keeps keys of its own for the hotkey (its shortcut settings have the last word):
  // those are what toggles, so they are what the settings, and with them the popover, show.
  {
    Locked controller = lock();
    controller::Settings changed = controller->settings;
    changed.hotkey = held->text();
    if (auto saved = controller->change_settings(std::move(changed)); !saved) logger()->warn("{}", saved.error());
  }
  publish();
  return fail(fmt::format("The desktop kept {} for the hotkey instead of {}; change it in the desktop's keyboard "
                          "settings, where the shortcuts of Vigilwright are listed",
                          held->text(), asked->text()));
}

Result<ipc::Applied> App::apply_command(const ipc::Request& request) {
  // A second start from the menu where no tray icon is shown: the popover is the way in.
  if (request.is<ipc::Request::Show>()) {
    desktop_->open_popover();
    return ipc::Applied{status(), std::nullopt};
  }
  // The shortcut is grabbed while the desktop may ask the person, and an X11 grab is made on the
  // event-loop thread, which may itself be waiting for the Controller mutex: register first,
  // without the mutex, and store the setting only once the registration worked.
  const auto* set = request.get_if<ipc::Request::Set>();
  const bool new_hotkey = set && set->key == "hotkey";
  if (new_hotkey) {
    if (auto registered = register_hotkey(set->value); !registered) return registered.failure();
  }

  controller::Status snapshot;
  Counts counts;
  std::optional<std::string> warning;
  Result<void> applied = success();
  std::string hotkey_in_force;
  {
    Locked controller = lock();
    if (controller->settings.stop_on_battery &&
        (request.is<ipc::Request::On>() || request.is<ipc::Request::Toggle>() || request.is<ipc::Request::Extend>())) {
      controller->on_battery = probe_battery();
    }
    // Read once: a set of "usage" in this very request does not change what this request counts.
    counts.consent = usage::consent(controller->settings.share_usage);
    const bool stopped_on_battery = controller->settings.stop_on_battery;
    applied = apply_locked(*controller, request, counts, warning);
    // The flag is refreshed only while the setting is on, so it may be hours old when the setting
    // is turned on; the ticker would end a session on mains power by it.
    if (!stopped_on_battery && controller->settings.stop_on_battery) controller->on_battery = probe_battery();
    if (applied) snapshot = controller->status();
    hotkey_in_force = controller->settings.hotkey;
  }
  // A refused hotkey setting (its save failed) must not leave the new shortcut grabbed while the
  // settings name the old one.
  if (new_hotkey && !applied) (void)register_hotkey(hotkey_in_force);
  // Published first, then counted: a count writes usage.json, which is no reason to keep the tray,
  // the page or anyone waiting for the Controller behind it.
  if (applied) {
    snapshot = with_update(std::move(snapshot));
    publish();
  }
  counts.record();
  if (!applied) return applied.failure();
  if (warning) logger()->warn("{}", *warning);
  return ipc::Applied{std::move(snapshot), std::move(warning)};
}

void App::Counts::record() const {
  for (std::string_view key : keys) usage::record(consent, key);
}

Result<void> App::apply_locked(controller::Controller& controller, const ipc::Request& request, Counts& counts,
                               std::optional<std::string>& warning) {
  using R = ipc::Request;
  const auto count_session = [&](std::optional<std::uint32_t> seconds) {
    counts.keys.push_back("turned_on");
    counts.keys.push_back(length_counter(seconds));
  };

  if (const auto* on = request.get_if<R::On>()) {
    std::optional<std::uint32_t> seconds;
    switch (on->length.kind) {
      case ipc::Length::Kind::Default: seconds = controller.settings.default_seconds; break;
      case ipc::Length::Kind::Forever: seconds = std::nullopt; break;
      case ipc::Length::Kind::Seconds: seconds = on->length.seconds; break;
    }
    if (auto turned_on = controller.turn_on(seconds); !turned_on) return turned_on;
    count_session(seconds);
    // A length chosen on purpose becomes the default for the next time. The session is on whatever
    // happens to the file: a failed save keeps the old default and says so, but refuses nothing.
    if (on->length.kind != ipc::Length::Kind::Default && seconds != controller.settings.default_seconds) {
      controller::Settings changed = controller.settings;
      changed.default_seconds = seconds;
      if (auto saved = controller.change_settings(std::move(changed)); !saved)
        warning = fmt::format("Vigilwright is on, but this length did not become the default: {}", saved.error());
    }
    return success();
  }
  if (request.is<R::Off>()) {
    controller.turn_off();
    return success();
  }
  if (request.is<R::Toggle>()) {
    if (controller.turn_off()) return success();
    const std::optional<std::uint32_t> seconds = controller.settings.default_seconds;
    if (auto turned_on = controller.turn_on(seconds); !turned_on) return turned_on;
    count_session(seconds);
    return success();
  }
  if (const auto* extend = request.get_if<R::Extend>()) {
    if (auto extended = controller.extend(extend->seconds); !extended) return extended;
    counts.keys.push_back("extended");
    return success();
  }
  if (const auto* set = request.get_if<R::Set>()) {
    if (set->key == "login") {
      auto enabled = controller::parse_on_off(set->value);
      if (!enabled) return enabled.failure();
      auto changed = desktop_->set_start_at_login(*enabled);
      // Whatever happened, show the registration as the system now has it.
      controller.start_at_login = desktop_->start_at_login();
      return changed;
    }
    // "hotkey" was registered before the mutex was taken; here it is stored like the others.
    if (auto stored = controller.set(set->key, set->value); !stored) return stored;
    // Cleared inside the Controller lock, so that no request after this one, and no count read
    // before it but recorded late, can put anything back (usage::Consent).
    if (set->key == "usage" && !controller.settings.share_usage) usage::clear();
    return success();
  }
  // status, quit and hold change nothing here.
  return success();
}

void App::toggle() {
  controller::Status snapshot = status();
  if (snapshot.active && !snapshot.commands.empty()) {
    desktop_->confirm_off();
    return;
  }
  auto toggled = apply_command(ipc::Request::Toggle{});
  if (!toggled) notify(kProductName, toggled.error());
}

void App::on_hotkey() {
  const usage::Consent consent = usage::consent(usage_sharing());
  // Counted outside the Controller mutex; a press counts even when the toggle then asks or fails.
  usage::record(consent, "hotkey");
  toggle();
}

void App::quit() {
  lock()->turn_off();
  // The quit request's own count may be waiting for another thread's write to usage.json.
  usage::wait_for_saves();
  desktop_->exit(0);
}

bool App::usage_sharing() { return lock()->settings.share_usage; }

std::pair<std::uint32_t, controller::Status> App::start_hold(std::string name, std::string cwd, std::uint32_t pid,
                                                             ipc::ReleaseCallback release) {
  std::uint32_t id = 0;
  controller::Status snapshot;
  usage::Consent consent;
  {
    Locked controller = lock();
    id = controller->add_command(std::move(name), std::move(cwd), pid, std::move(release));
    consent = usage::consent(controller->settings.share_usage);
    snapshot = controller->status_listing(id);
  }
  snapshot = with_update(std::move(snapshot));
  publish();
  // After the Controller mutex, like every count: writing usage.json holds up no one else.
  usage::record(consent, "wrapped_command");
  return {id, std::move(snapshot)};
}

void App::finish_hold(std::uint32_t id, std::optional<ipc::Outcome> outcome) {
  std::optional<controller::CommandStatus> removed;
  // What the notification needs of the state after the removal, not a whole snapshot: a burst of
  // commands that end together must not copy the list of those still held once for each.
  bool notify_on_end = false;
  std::size_t still_held = 0;
  bool session = false;
  {
    Locked controller = lock();
    removed = controller->remove_command(id);
    notify_on_end = controller->settings.notify_on_end;
    still_held = controller->commands.size();
    session = controller->session.has_value();
  }
  publish();

  if (!removed || !notify_on_end || !outcome) return;
  const auto* exited = outcome->get_if<ipc::Outcome::Exited>();
  if (exited == nullptr) return;
  auto [title, body] = finished_notification(*removed, exited->code, still_awake_text(still_held, session));
  notify(title, body);
}

}  // namespace app
