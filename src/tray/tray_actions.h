// What the tray's menu rows, the tray click and the global hotkey do.
#pragma once

#include <string>
#include <string_view>

namespace app {
class App;
}

namespace shell {

class PopoverSink;

// The maker's support mailbox, and the address that "Contact Support…" opens: a message to it with
// the subject "Vigilwright 0.3.0".
inline constexpr std::string_view kSupportMailbox = "support@brackenfold.com";
std::string support_uri();

// A chosen menu row, by its id (matched exactly). A refused request is shown as a notification
// titled "Vigilwright"; a support address that cannot be opened as "Contact Support". Unknown ids
// are ignored. On the loop thread.
void on_tray_menu_event(app::App& app, PopoverSink& popover, std::string_view id);

// A press of the global hotkey: counted as "hotkey" while usage sharing is on, then the toggle
// (which asks in the popover first while wrapped commands are held). On the loop thread.
void on_hotkey(app::App& app);

}  // namespace shell
