#include "shell/tray_host_notice.h"

#include <glib.h>

#include <utility>

namespace shell {
namespace {

// How to use the program without a tray, and what brings one: the same sentences in the notice and
// in what a second start says. Typographic quotes and no apostrophe: the text goes out as
// notification markup, and a service that shows markup as plain text would show an escaped ASCII
// quote as "&quot;".
constexpr const char* kWithoutATray =
    "Meanwhile, use it from a terminal with \u201Cvigilwright on\u201D and \u201Cvigilwright off\u201D, or bind "
    "the command \u201Cvigilwright toggle\u201D to a key in the keyboard settings of the desktop. On GNOME, the "
    "AppIndicator extension adds a tray: install gnome-shell-extension-appindicator, switch it on in Extensions "
    "and log in again.";

}  // namespace

std::string no_tray_text() {
  return std::string("Vigilwright is running without a tray icon, because this desktop shows none. ") + kWithoutATray;
}

std::string already_running_text(bool tray_shown) {
  if (tray_shown) return "Vigilwright is already running: click its cup icon in the tray.";
  return std::string("Vigilwright is already running, without a tray icon, because this desktop shows none. ") +
         kWithoutATray;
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
  if (minutes > 0) length += (length.empty() ? "" : " ") + counted(minutes, "minute", "minutes");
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
