// The tray icon: our own StatusNotifierItem on the session bus, with its menu served through
// libdbusmenu-glib (com.canonical.dbusmenu).
//
// The item owns the name org.kde.StatusNotifierItem-<pid>-1, exports org.kde.StatusNotifierItem at
// /StatusNotifierItem and the menu at /MenuBar, and registers with org.kde.StatusNotifierWatcher
// whenever a watcher is (or later comes) on the bus. A left click arrives as Activate(x, y); the
// menu is the host's to open on a right click. The images are sent as pixmaps (IconPixmap), so the
// program needs no icon files on disk.
//
// What a refresh changes follows app::tray_menu: the rows in place are updated where they differ
// from the model (rows added and removed, texts set), never the whole menu rebuilt, so a refresh
// costs the same however many commands are held (the menu names kShownHolds of them); the tooltip
// is sent again when the look changed, the image only when the active flag changed (or on the
// first refresh). Use the item on the GTK thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/tray_menu.h"
#include "common/result.h"
#include "controller/status.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GDBusMethodInvocation GDBusMethodInvocation;
typedef struct _GVariant GVariant;
typedef struct _GError GError;
typedef struct _DbusmenuMenuitem DbusmenuMenuitem;
typedef struct _DbusmenuServer DbusmenuServer;

namespace shell {

inline constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
inline constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
inline constexpr const char* kItemPath = "/StatusNotifierItem";
inline constexpr const char* kMenuPath = "/MenuBar";

// A dbusmenu label shows the text as it stands: an underscore is doubled, since a single one would
// mark the next character as the access key and vanish.
std::string dbusmenu_label(std::string_view text);

struct TrayEvents {
  // The left click, at the pointer's screen position as the host reports it.
  std::function<void(int x, int y)> activate;
  // A menu row with a fixed id was chosen. Called from an idle callback, after the menu's own
  // signal has returned, so the handler may rebuild the menu.
  std::function<void(const std::string& id)> choose;
  // The tray host's name (the watcher) has an owner (`present`) or has none: first once the bus has
  // answered after start-up, then on every change.
  std::function<void(bool present)> host;
};

class StatusNotifierItem {
 public:
  // Exports the item and its menu (built from `first`, showing the tooltip of `first` and the off
  // image) on the session bus `bus` and takes the item's name. The error says which step failed.
  // No watcher on the bus is not an error: the item registers as soon as one appears.
  static Result<std::unique_ptr<StatusNotifierItem>> create(GDBusConnection* bus, const controller::Status& first,
                                                            TrayEvents events);
  ~StatusNotifierItem();
  StatusNotifierItem(const StatusNotifierItem&) = delete;
  StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

  // Brings the menu, tooltip and image in line with `status` (which carries its update part).
  void refresh(const controller::Status& status);

  // org.kde.StatusNotifierItem-<pid>-1
  const std::string& bus_name() const { return bus_name_; }

  // What is in place now, for tests and diagnostics.
  const std::optional<app::TrayMenuSnapshot>& menu_model() const { return model_; }
  const std::optional<app::TrayLook>& look() const { return look_; }
  const std::string& tooltip() const { return tooltip_; }
  app::TrayIcon image() const { return image_; }

 private:
  StatusNotifierItem(GDBusConnection* bus, TrayEvents events);

  // One row of the menu in place: what it shows and its object (the root holds the reference).
  struct Row {
    app::TrayRow shown;
    DbusmenuMenuitem* item = nullptr;
  };
  // A new menu object showing `row`, with a reference of the caller's.
  DbusmenuMenuitem* make_item(const app::TrayRow& row);
  // Brings the rows in place in line with `status`: rows that went are removed, new ones added at
  // their place, and only what changed in the others is set, so a host that shows the menu sees
  // the same rows (the same ids) move rather than a new menu every time.
  void update_rows(const controller::Status& status);
  void apply_look(const controller::Status& status);
  void register_with_watcher();

  GVariant* property(const char* name) const;
  void call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation);
  void emit(const char* signal, GVariant* parameters = nullptr);

  static void on_method_call(GDBusConnection*, const char* sender, const char* path, const char* interface,
                             const char* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                             void* self);
  static GVariant* on_get_property(GDBusConnection*, const char* sender, const char* path, const char* interface,
                                   const char* name, GError** error, void* self);
  static void on_watcher_appeared(GDBusConnection*, const char* name, const char* owner, void* self);
  static void on_watcher_vanished(GDBusConnection*, const char* name, void* self);
  static void on_item_activated(DbusmenuMenuitem* item, unsigned timestamp, void* self);

  GDBusConnection* bus_;
  TrayEvents events_;
  std::string bus_name_;
  unsigned object_id_ = 0;
  unsigned watch_id_ = 0;
  bool watcher_checked_ = false;
  DbusmenuServer* menu_server_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::vector<Row> rows_;  // in menu order
  std::optional<app::TrayMenuSnapshot> model_;
  std::optional<app::TrayLook> look_;
  std::string tooltip_;
  app::TrayIcon image_ = app::TrayIcon::Off;
};

}  // namespace shell
