#include "tray/tray_actions.h"

#include <fmt/format.h>

#include "app/app.h"
#include "app/description.h"
#include "app/tray_menu.h"
#include "ipc/request.h"
#include "desktop_base/popover_sink.h"
#include "desktop_base/process_environment.h"
#include "usage/store.h"

namespace shell {

std::string support_uri() {
  return fmt::format("mailto:{}?subject={}%20{}", kSupportMailbox, app::Identity::product_name,
                     app::Identity::version);
}

namespace {

void apply(app::App& app, const ipc::Request& request) {
  auto applied = app.apply_command(request);
  // A success has published already; only a refusal, or what it could not keep, needs telling.
  if (!applied) app.notify(app::kProductName, applied.error());
  else if (applied->warning) app.notify(app::kProductName, *applied->warning);
}

void contact_support(app::App& app) {
  const std::string uri = support_uri();
  const auto opened = process_environment::open_with_default_handler(uri);
  if (opened) return;
  app.notify("Contact Support", fmt::format("Write to {} ({}).", kSupportMailbox, opened.error()));
}

}  // namespace

void on_tray_menu_event(app::App& app, PopoverSink& popover, std::string_view id) {
  using Kind = app::TrayChoice::Kind;
  const auto choice = app::tray_choice(id);
  if (!choice) return;
  switch (choice->kind) {
    case Kind::Quit: app.quit(); break;
    case Kind::Open: popover.show(); break;
    case Kind::Toggle: app.toggle(); break;
    case Kind::Update: {
      // A release that still has to be downloaded shows its progress in the page's banner.
      auto update = app.status().update;
      if (update && !update->ready) popover.show();
      if (update && app.online_services().install_update) app.online_services().install_update();
      break;
    }
    case Kind::Support: contact_support(app); break;
    case Kind::OnForever: apply(app, ipc::Request::On{ipc::Length::forever()}); break;
    case Kind::Extend: apply(app, ipc::Request::Extend{choice->seconds}); break;
    case Kind::On: apply(app, ipc::Request::On{ipc::Length::of_seconds(choice->seconds)}); break;
  }
}

void on_hotkey(app::App& app) {
  // The flag is read under the Controller lock and the count taken after it is released.
  usage::record(app.usage_sharing(), "hotkey");
  app.toggle();
}

}  // namespace shell
