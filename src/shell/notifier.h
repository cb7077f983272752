// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications.Notify on the session bus).
#pragma once

#include <string>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace shell {

inline constexpr const char* kNotificationsName = "org.freedesktop.Notifications";

// The name of the installed application icon and of the installed desktop file (without its
// ".desktop"): the notification service shows that icon and groups the notifications under the
// application's entry. Where no icon of that name is installed (a program run from its build
// tree), the notification carries the icon's pixels as well.
inline constexpr const char* kNotificationIcon = "brackenfold.vigilwright";
inline constexpr const char* kDesktopEntry = "brackenfold.vigilwright";

// Whether an icon named `name` is installed where icon themes look for it (the user's and the
// system's icons folders, in the hicolor theme that every theme falls back to, and the pixmaps
// folder): what the notification service will find by name.
bool icon_installed(const std::string& name);

class Notifier {
 public:
  // `bus` is the session bus, or null when there is none (every notification is then dropped).
  // Whether the icon is installed is looked up here, once.
  explicit Notifier(GDBusConnection* bus);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows `title` (plain text) with `body` (notification markup, already escaped) as application
  // "Vigilwright", with the application's icon (by name, and as the image-data hint where no icon
  // of that name is installed) and desktop-entry hint, no action and the server's
  // default expiry. Sent without waiting for the answer, from any thread; a missing or failing
  // service is ignored.
  void notify(const std::string& title, const std::string& body) const;

  // The same, but waits (a few seconds at most) for the service's answer: for a process that ends
  // right after, so that the notification is not lost with its connection. False when no service
  // answered.
  bool deliver(const std::string& title, const std::string& body) const;

 private:
  GVariant* parameters(const std::string& title, const std::string& body) const;

  GDBusConnection* bus_;
  GVariant* image_ = nullptr;  // the image-data hint's value, where the icon is not installed
};

}  // namespace shell
