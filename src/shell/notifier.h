// Desktop notifications through the freedesktop notification service
// (org.freedesktop.Notifications.Notify on the session bus).
#pragma once

#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace shell {

inline constexpr const char* kNotificationsName = "org.freedesktop.Notifications";

class Notifier {
 public:
  // `bus` is the session bus, or null when there is none (every notification is then dropped).
  explicit Notifier(GDBusConnection* bus);
  ~Notifier();
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows `title` (plain text) with `body` (notification markup, already escaped) as application
  // "Vigilwright", with no icon, action or hint and the server's default expiry. Sent without
  // waiting for the answer, from any thread; a missing or failing service is ignored.
  void notify(const std::string& title, const std::string& body) const;

 private:
  GDBusConnection* bus_;
};

}  // namespace shell
