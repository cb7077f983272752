#include "tray/tray_host_notice.h"

#include <glib.h>

#include <string_view>
#include <utility>

namespace shell {
namespace {

// How to use the program without a tray, short enough for a notification service that shows six
// lines of a narrow bubble (xfce4-notifyd cuts the rest): the first sentence says all that must be
// said and may be the only one shown. The GNOME step only where GNOME runs; the README holds the
// details. Typographic quotes and no apostrophe: the text goes out as notification markup, and a
// service that shows markup as plain text would show an escaped ASCII quote as "&quot;".
std::string without_a_tray(const std::string& hotkey, bool on_gnome) {
  std::string text = hotkey.empty()
                         ? " Turn it on and off with \u201Cvigilwright on\u201D and \u201Cvigilwright off\u201D in a terminal."
                         : " Turn it on and off with " + hotkey +
                               " or with \u201Cvigilwright on\u201D and \u201Cvigilwright off\u201D.";
  if (on_gnome) text += " For a tray icon, add the AppIndicator extension.";
  return text;
}

}  // namespace

bool desktop_is_gnome(std::string_view current_desktop) {
  // XDG_CURRENT_DESKTOP is a colon-separated list ("ubuntu:GNOME", "GNOME-Classic:GNOME").
  while (!current_desktop.empty()) {
    const auto colon = current_desktop.find(':');
    if (current_desktop.substr(0, colon) == "GNOME") return true;
    if (colon == std::string_view::npos) break;
    current_desktop.remove_prefix(colon + 1);
  }
  return false;
}

std::string no_tray_text(const std::string& hotkey, bool on_gnome) {
  return "Vigilwright is running without a tray icon." + without_a_tray(hotkey, on_gnome);
}

std::string already_running_text(bool tray_shown, bool on_gnome) {
  if (tray_shown) return "Vigilwright is already running: click its cup icon in the tray.";
  return "Vigilwright is already running, without a tray icon." + without_a_tray("", on_gnome);
}

namespace {

std::string counted(std::uint32_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string toggle_notice_text(const controller::Status& status) {
  if (!status.session) return "Off";
  if (status.forever || !status.total_seconds) return "On with no time limit";
  const std::uint32_t total = *status.total_seconds;
  if (total < 60) return "On for " + counted(total, "second", "seconds");
  const std::uint32_t hours = total / 3600;
  const std::uint32_t minutes = total % 3600 / 60;
  std::string length;
  if (hours > 0) length = counted(hours, "hour", "hours");
  if (minutes > 0) {
    if (!length.empty()) length += ' ';
    length += counted(minutes, "minute", "minutes");
  }
  return "On for " + length;
}

TrayHostNotice::TrayHostNotice(std::chrono::milliseconds grace, std::function<void()> tell)
    : grace_(grace.count() > 0 ? grace : std::chrono::milliseconds(0)), tell_(std::move(tell)) {}

TrayHostNotice::~TrayHostNotice() {
  if (timer_ != 0) g_source_remove(timer_);
}

void TrayHostNotice::host(bool present) {
  if (settled_) return;
  if (present) {
    settled_ = true;
    if (timer_ != 0) g_source_remove(timer_);
    timer_ = 0;
    return;
  }
  // The grace period runs from the first "no host"; a host that comes and goes within it does not
  // restart it (it settles the matter instead).
  if (timer_ == 0)
    timer_ = g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(grace_.count()), &TrayHostNotice::on_grace_over,
                                this, nullptr);
}

int TrayHostNotice::on_grace_over(void* self) {
  auto* notice = static_cast<TrayHostNotice*>(self);
  notice->timer_ = 0;
  notice->settled_ = true;
  if (notice->tell_) notice->tell_();
  return G_SOURCE_REMOVE;
}

}  // namespace shell
