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
// application's entry.
inline constexpr const char* kNotificationIcon = "brackenfold.vigilwright";
inline constexpr const char* kDesktopEntry = "brackenfold.vigilwright";

class Notifier {
 public:
  // `bus` is the session bus, or null when there is none (every notification is then dropped).
  explicit Notifier(GDBusConnection* bus);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows `title` (plain text) with `body` (notification markup, already escaped) as application
  // "Vigilwright", with the application's icon and desktop-entry hint, no action and the server's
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
};

}  // namespace shell
