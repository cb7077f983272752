#include "popover/page_commands.h"

#include <fmt/format.h>

#include <cmath>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "app/app.h"
#include "app/description.h"
#include "ipc/request.h"
#include "json/json.h"
#include "updater/life_cycle.h"

namespace shell {

namespace {

constexpr std::string_view kFrameworkPrefix = "plugin:";

// The arguments of one call, read the way the page's framework hands them over: each key once, the
// last of repeated pairs winning. A value that is not an object has no arguments at all.
class Args {
 public:
  Args(std::string_view command, std::string_view args_json) : command_(command) {
    auto parsed = json::parse(args_json);
    if (!parsed) {
      syntax_error_ = std::move(parsed).error();
      return;
    }
    value_ = ipc::normalize_page_value(*parsed);
  }

  // The value of `key`, or the framework's argument error naming the argument and the command.
  Result<json::Value> get(std::string_view key) const {
    if (syntax_error_) return fail(error(key, *syntax_error_));
    if (!value_.is_object()) return fail(error(key, json::invalid_type(value_, "a map")));
    for (const json::Member& member : value_.as_object()) {
      if (member.key == key) return member.value;
    }
    return fail(error(key, json::missing_field(key)));
  }
  // An argument that may be left out; present but broken is still an error.
  std::optional<json::Value> find(std::string_view key) const {
    if (syntax_error_ || !value_.is_object()) return std::nullopt;
    for (const json::Member& member : value_.as_object()) {
      if (member.key == key) return member.value;
    }
    return std::nullopt;
  }

  Result<std::string> string(std::string_view key) const {
    auto value = get(key);
    if (!value) return std::move(value).failure();
    if (!value->is_string()) return fail(error(key, json::invalid_type(*value, "a string")));
    return value->as_string();
  }

  Result<double> number(std::string_view key) const {
    auto value = get(key);
    if (!value) return std::move(value).failure();
    if (!value->is_number()) return fail(error(key, json::invalid_type(*value, "f64")));
    const json::Number& n = value->as_number();
    switch (n.kind) {
      case json::Number::Kind::Unsigned: return static_cast<double>(n.unsigned_value);
      case json::Number::Kind::Signed: return static_cast<double>(n.signed_value);
      case json::Number::Kind::Float: return n.float_value;
    }
    return n.float_value;
  }

  Result<std::uint32_t> u32(std::string_view key) const {
    auto value = get(key);
    if (!value) return std::move(value).failure();
    auto n = json::read_u32(*value);
    if (!n) return fail(error(key, n.error()));
    return *n;
  }

  std::string error(std::string_view key, std::string_view message) const {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, message);
  }

 private:
  std::string command_;
  json::Value value_;
  std::optional<std::string> syntax_error_;
};

// Event names as the framework accepts them: letters, digits and "-", "/", ":", "_".
bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string null_reply() { return "null"; }

}  // namespace

std::string app_info_json(bool dark, const std::optional<std::string>& updates_unavailable) {
  json::Writer out;
  // This build runs on Linux and is distributed directly (not through a store), so the page offers
  // the automatic-update setting, unless the build cannot verify an update: then it says why, and
  // the page offers no switch that could not work.
  out.begin_object()
      .key("platform")
      .string("linux")
      .key("version")
      .string(app::Identity::version)
      .key("edition")
      .string("direct")
      // The page's look follows the desktop's appearance; later changes come as "appearance" events.
      .key("appearance")
      .string(dark ? "dark" : "light");
  if (updates_unavailable) out.key("updatesUnavailable").string(*updates_unavailable);
  out.end_object();
  return std::move(out).text();
}

double clamp_popover_height(double height) {
  if (!(height >= 120.0)) return 120.0;  // NaN too: a broken height must not collapse the window
  if (height > 720.0) return 720.0;
  return height;
}

namespace {

// The view as {"key":"...","html":"..."}, written anew from the two strings; other pairs are dropped.
Result<std::string> first_view_of(const json::Value& view) {
  if (!view.is_object()) return fail(json::invalid_type(view, "a map"));
  std::optional<std::string> key;
  std::optional<std::string> html;
  for (const json::Member& member : view.as_object()) {
    if (member.key != "key" && member.key != "html") continue;
    if (!member.value.is_string()) {
      return fail(fmt::format("`{}`: {}", member.key, json::invalid_type(member.value, "a string")));
    }
    (member.key == "key" ? key : html) = member.value.as_string();
  }
  if (!key) return fail(json::missing_field("key"));
  if (!html) return fail(json::missing_field("html"));
  if (key->size() + html->size() > kMaxFirstViewBytes) {
    return fail(fmt::format("a view of {} bytes, expected at most {}", key->size() + html->size(), kMaxFirstViewBytes));
  }
  json::Writer out;
  out.begin_object().key("key").string(*key).key("html").string(*html).end_object();
  return std::move(out).text();
}

}  // namespace

Result<std::string> first_view_json(std::string_view json) {
  auto parsed = json::parse(json);
  if (!parsed) return std::move(parsed).failure();
  return first_view_of(*parsed);
}

PageCommands::PageCommands(app::App& app, PopoverWindow& window, UriOpener opener)
    : app_(app), window_(window), opener_(std::move(opener)) {}

void PageCommands::invoke(const PageCall& call, Reply reply) {
  auto route = app::check_page_call(call.command, call.window_label, call.origin);
  if (!route) {
    reply(std::move(route).failure());
  } else if (*route == app::CallRoute::Framework) {
    reply(invoke_framework(call.command, call.args_json));
  } else if (auto answer = invoke_app(call.command, call.args_json, reply)) {
    reply(std::move(*answer));
  }
}

std::optional<Result<std::string>> PageCommands::invoke_app(const std::string& command, const std::string& args_json,
                                                            Reply& reply) {
  const Args args(command, args_json);

  if (command == "get_status") return app_.status().to_json();

  if (command == "app_info") return app_info_json(window_.prefers_dark(), updater::why_no_updates(app::update_pubkey()));

  if (command == "command") {
    auto argument = args.get("request");
    if (!argument) return std::move(argument).failure();
    auto request = ipc::Request::from_page(*argument);
    if (!request) return fail(args.error("request", request.error()));
    if (request->is<ipc::Request::Quit>()) {
      // Ends the session and the held commands and asks the loop to end; the reply is the last
      // snapshot (the process may be gone before the page reads it), and nothing is published.
      app_.quit();
      return app_.status().to_json();
    }
    // A new hotkey waits for the desktop, which may ask the person first: it is applied on a thread
    // of its own, and the event loop serves the page, the tray and the control channel meanwhile.
    if (const auto* set = request->get_if<ipc::Request::Set>(); set != nullptr && set->key == "hotkey") {
      auto job = [&app = app_, request = std::move(*request), reply]() {
        auto applied = app.apply_command(request);
        if (applied) {
          reply(applied->status.to_json());
        } else {
          reply(std::move(applied).failure());
        }
      };
      try {
        std::thread(std::move(job)).detach();
      } catch (const std::system_error& error) {
        return fail(fmt::format("Could not set the hotkey: {}", error.what()));
      }
      return std::nullopt;
    }
    // A warning (a new default length not saved) is in the log; the page shows the state it got.
    auto applied = app_.apply_command(*request);
    if (!applied) return std::move(applied).failure();
    return applied->status.to_json();
  }

  if (command == "sign_up") {
    auto name = args.string("name");
    if (!name) return std::move(name).failure();
    auto email = args.string("email");
    if (!email) return std::move(email).failure();
    auto consent = args.string("consentText");
    if (!consent) return std::move(consent).failure();
    const auto& sign_up = app_.online_services().sign_up;
    if (!sign_up) return fail("Sign-up is not available in this version of Vigilwright.");
    // The request waits for the network: it runs as a task, and the event loop serves the page's
    // other calls meanwhile. The task answers when it ends; two sign-ups may be under way at once.
    auto job = [sign_up, name = std::move(*name), email = std::move(*email),
                consent = std::move(*consent), reply]() {
      auto status = sign_up(name, email, consent);
      if (status) {
        reply(status->to_json());
      } else {
        reply(std::move(status).failure());
      }
    };
    try {
      std::thread(std::move(job)).detach();
    } catch (const std::system_error& error) {
      return fail(fmt::format("Could not start the sign-up: {}", error.what()));
    }
    return std::nullopt;
  }

  if (command == "hide_popover") {
    window_.hide_popover();
    return null_reply();
  }

  if (command == "resize_popover") {
    auto height = args.number("height");
    if (!height) return std::move(height).failure();
    if (auto resized = window_.set_popover_height(*height); !resized) return resized.failure();
    return null_reply();
  }

  if (command == "first_view") return window_.kept_first_view();

  if (command == "keep_first_view") {
    auto view = args.get("view");
    if (!view) return std::move(view).failure();
    auto kept = first_view_of(*view);
    if (!kept) return fail(args.error("view", kept.error()));
    window_.keep_first_view(std::move(*kept));
    return null_reply();
  }

  if (command == "install_update") {
    // The installation runs as its own task and reports through "status" events; with nothing
    // pending, or one already under way, nothing happens. Without an updater in this process a
    // pending release is refused plainly rather than marked as installing with nobody to finish it.
    if (const auto& install = app_.online_services().install_update) {
      install();
      return null_reply();
    }
    auto state = app_.update_state();
    if (!state || !state->status()) return null_reply();
    return fail("Installing updates is not available in this version of Vigilwright.");
  }

  if (command == "dismiss_update") {
    auto version = args.string("version");
    if (!version) return std::move(version).failure();
    if (auto state = app_.update_state()) {
      state->dismiss(std::move(*version));
      app_.refresh_ui();
    }
    return null_reply();
  }

  if (command == "open_whats_new") {
    const std::string url(kWhatsNewUrl);
    auto opened = opener_ ? opener_(url) : Result<void>(fail("no handler for web addresses"));
    if (!opened) return fail(fmt::format("Could not open {}: {}", url, opened.error()));
    return null_reply();
  }

  // Matched exactly: "Get_status" or "get_statu" is no command.
  return fail(fmt::format("Command {} not found", command));
}

Result<std::string> PageCommands::invoke_framework(const std::string& command, const std::string& args_json) {
  const Args args(command, args_json);
  const std::string_view name = std::string_view(command).substr(kFrameworkPrefix.size());

  if (name == "event|listen") {
    auto event = args.string("event");
    if (!event) return std::move(event).failure();
    if (!valid_event_name(*event)) {
      return fail(args.error("event", "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
    }
    // Every event of this host goes to every listener, so the target only has to be well formed.
    if (auto target = args.find("target"); target && !target->is_null()) {
      bool ok = target->is_object();
      if (ok) {
        ok = false;
        for (const json::Member& member : target->as_object())
          if (member.key == "kind" && member.value.is_string()) ok = true;
      }
      if (!ok) return fail(args.error("target", "invalid type: " + json::describe(*target) + ", expected an event target"));
    }
    const std::uint32_t id = next_listener_id_++;
    if (next_listener_id_ == 0) next_listener_id_ = 1;
    listeners_[id] = std::move(*event);
    json::Writer out;
    out.number(id);
    return std::move(out).text();
  }

  if (name == "event|unlisten") {
    auto event = args.string("event");
    if (!event) return std::move(event).failure();
    auto id = args.u32("eventId");
    if (!id) return std::move(id).failure();
    // An id that is not (or no longer) subscribed is no error: unlistening twice is harmless.
    if (auto it = listeners_.find(*id); it != listeners_.end() && it->second == *event) listeners_.erase(it);
    return null_reply();
  }

  // Notifications are shown by the host through the desktop's notification service, which asks
  // nobody's permission, so the page is always allowed.
  if (name == "notification|is_permission_granted") return std::string("true");
  if (name == "notification|request_permission" || name == "notification|permission_state") {
    return std::string("\"granted\"");
  }

  if (name == "app|name") return json::quote(app::Identity::product_name);
  if (name == "app|version" || name == "app|" + std::string(app::kShellVersionCommand)) {
    return json::quote(app::Identity::version);
  }
  if (name == "app|identifier") return json::quote(app::Identity::identifier);

  // Permitted by the table, but this desktop layer does not offer it (the page calls none of these).
  return fail(fmt::format("Command {} is not available in Vigilwright.", command));
}

bool PageCommands::has_listener(std::string_view event) const {
  for (const auto& [id, name] : listeners_)
    if (name == event) return true;
  return false;
}

void PageCommands::reset_listeners() { listeners_.clear(); }

}  // namespace shell
