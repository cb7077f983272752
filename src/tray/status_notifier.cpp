/*
 * Shows the tray icon as a StatusNotifierItem on the session bus, with its menu served through
 * dbusmenu. create checks the inputs, exports the item object, builds the menu, takes a
 * per-process bus name, and then watches for the tray watcher, registering with it each time it
 * appears. Property reads are answered on demand from the cached tooltip_ and image_. refresh
 * updates the menu rows in place, replaces the menu snapshot and emits NewToolTip or NewIcon only
 * for parts that changed. Menu clicks and Activate calls are passed to the TrayEvents callbacks,
 * and menu choices are deferred to an idle callback.
 */
#include "tray/status_notifier.h"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <fmt/format.h>

#include "common/module_logger.h"
#include "tray/tray_images.h"

namespace shell {
namespace {

// Applies to the synchronous RequestName call and to the asynchronous watcher registration.
constexpr int kBusCallTimeoutMs = 5000;
// The key under which each clickable menu item carries its row id as GObject data.
constexpr const char* kIdKey = "vigilwright-row-id";

std::shared_ptr<spdlog::logger> logger() { return module_logger("vigilwright_lib::shell"); }

constexpr const char* kIntrospection = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The XML is parsed once, on the first call. If parsing fails, every call returns nullptr and
// create refuses to start. interfaces[0] is the only interface the XML declares.
GDBusInterfaceInfo* item_interface_info() {
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return node != nullptr ? node->interfaces[0] : nullptr;
}

// Each image becomes a (width, height, bytes) entry. An empty vector yields an empty a(iiay)
// array, which the overlay, attention and tooltip images use.
GVariant* pixmaps_variant(const std::vector<IconPixmap>& pixmaps) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (const auto& pixmap : pixmaps) {
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
    g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
  }
  return g_variant_builder_end(&builder);
}

GVariant* valid_string(const std::string& text) {
  // D-Bus strings must be valid UTF-8, so invalid sequences are replaced before the variant takes
  // ownership of the new string.
  gchar* valid = g_utf8_make_valid(text.c_str(), static_cast<gssize>(text.size()));
  return g_variant_new_take_string(valid);
}

// This frees the error, so each GError may be passed only once. A null error gives "unknown
// error".
std::string error_text(GError* error) {
  std::string text = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

}  // namespace

// dbusmenu reads an underscore as a mnemonic marker, so each one is doubled to show literally:
// "a_b" becomes "a__b".
std::string dbusmenu_label(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

StatusNotifierItem::StatusNotifierItem(GDBusConnection* bus, TrayEvents events)
    : bus_(bus), events_(std::move(events)), bus_name_(fmt::format("org.kde.StatusNotifierItem-{}-1", getpid())) {
  g_object_ref(bus_);
}

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::create(GDBusConnection* bus,
                                                                       const controller::Status& first,
                                                                       TrayEvents events) {
  if (bus == nullptr) return fail("there is no session bus");
  GDBusInterfaceInfo* info = item_interface_info();
  if (info == nullptr) return fail("the tray item's interface description does not parse");
  // Both images are checked before anything is exported, so IconPixmap has an image for either
  // state.
  if (tray_pixmaps(app::TrayIcon::Off).empty() || tray_pixmaps(app::TrayIcon::On).empty())
    return fail("the tray icon images cannot be decoded");

  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(bus, std::move(events)));
  // The tooltip is set before export, because a host may read ToolTip as soon as the object is
  // registered.
  item->tooltip_ = app::tray_tooltip(first);

  static const GDBusInterfaceVTable vtable = {&StatusNotifierItem::on_method_call,
                                              &StatusNotifierItem::on_get_property, nullptr, {nullptr}};
  GError* error = nullptr;
  // The vtable has no setter, so every property is read-only. item.get() is the user data, so the
  // destructor must unregister before the item is freed.
  item->object_id_ = g_dbus_connection_register_object(bus, kItemPath, info, &vtable, item.get(), nullptr, &error);
  if (item->object_id_ == 0) return fail(fmt::format("cannot export the tray item: {}", error_text(error)));

  // The menu first, so that a host that reads the item at once finds it complete.
  item->menu_server_ = dbusmenu_server_new(kMenuPath);
  // The rows are filled in before the root is handed to the server, so the first menu a host sees
  // is already complete.
  item->root_ = dbusmenu_menuitem_new();
  item->update_rows(first);
  dbusmenu_server_set_root(item->menu_server_, item->root_);
  item->model_ = app::TrayMenuSnapshot::from_status(first);

  // DO_NOT_QUEUE (4): the pid makes the name ours alone; waiting in a queue for it would be a bug.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", item->bus_name_.c_str(), 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kBusCallTimeoutMs,
                                                nullptr, &error);
  // Returning here destroys the item, and its destructor undoes the export done above.
  if (reply == nullptr) return fail(fmt::format("cannot take the name {}: {}", item->bus_name_, error_text(error)));
  guint32 result = 0;
  g_variant_get(reply, "(u)", &result);
  g_variant_unref(reply);
  // 1: now the primary owner; 4: already was.
  if (result != 1 && result != 4) return fail(fmt::format("the name {} belongs to another program", item->bus_name_));

  // GDBus calls on_watcher_appeared when the watcher owns its name now or later, and
  // on_watcher_vanished when it does not at the start or later leaves.
  item->watch_id_ = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                   &StatusNotifierItem::on_watcher_appeared,
                                                   &StatusNotifierItem::on_watcher_vanished, item.get(), nullptr);
  return item;
}

StatusNotifierItem::~StatusNotifierItem() {
  // The watch is dropped first, so no watcher callback can reach an item that is being destroyed.
  if (watch_id_ != 0) g_bus_unwatch_name(watch_id_);
  if (object_id_ != 0) g_dbus_connection_unregister_object(bus_, object_id_);
  if (menu_server_ != nullptr) g_object_unref(menu_server_);
  if (root_ != nullptr) g_object_unref(root_);
  g_object_unref(bus_);
}

// ---- The menu ---------------------------------------------------------------------------------------

namespace {

void set_label(DbusmenuMenuitem* item, const std::string& text) {
  // dbusmenu_label doubles underscores first; the result is then made valid UTF-8 and copied by
  // the property setter.
  gchar* label = g_utf8_make_valid(dbusmenu_label(text).c_str(), -1);
  dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, label);
  g_free(label);
}

// Rows that are the same row of the menu: the same part of it, and for a held command the same
// command. Their texts and enabled states may differ.
bool same_row(const app::TrayRow& a, const app::TrayRow& b) {
  // Labels and enabled states are left out on purpose, so a row whose text changed is updated in
  // place rather than rebuilt.
  return a.role == b.role && a.id == b.id && a.command == b.command;
}

}  // namespace

// The caller owns the single reference that dbusmenu_menuitem_new returns. Rows with an empty id
// get no activation handler, so clicking them does nothing.
DbusmenuMenuitem* StatusNotifierItem::make_item(const app::TrayRow& row) {
  DbusmenuMenuitem* item = dbusmenu_menuitem_new();
  if (row.role == app::TrayRowRole::Separator) {
    dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
  } else {
    set_label(item, row.label);
    dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, row.enabled);
  }
  // The id copy is freed with the item, because g_free is registered as its destroy function.
  if (!row.id.empty()) {
    g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(row.id.c_str()), g_free);
    g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&StatusNotifierItem::on_item_activated),
                     this);
  }
  return item;
}

void StatusNotifierItem::update_rows(const controller::Status& status) {
  // Example: shown rows [A, B, C] and wanted rows [A, C, D]. A stays in place; C is found one row
  // down, so B is deleted; D is found nowhere and is added at position 2. Nothing is left to trim.
  const std::vector<app::TrayRow> wanted = app::tray_menu_model(status).rows;
  // The menu has a few dozen rows at most (the held commands are capped), so the plain walk below
  // is cheap: at each place, the row in place is kept when it is the wanted one, rows before a
  // later match are removed, and a wanted row found nowhere is added.
  for (std::size_t at = 0; at < wanted.size(); ++at) {
    const app::TrayRow& want = wanted[at];
    std::size_t match = at;
    // A separator is kept only where it stands: matched further down, it would take the rows in
    // between (the toggle, say) away only to add them again.
    if (want.role == app::TrayRowRole::Separator) {
      // A separator either matches in place or is treated as not found, which sets match to the
      // end so a new one is inserted.
      if (match < rows_.size() && !same_row(rows_[match].shown, want)) match = rows_.size();
    } else {
      while (match < rows_.size() && !same_row(rows_[match].shown, want)) ++match;
    }
    if (match < rows_.size()) {
      for (std::size_t gone = at; gone < match; ++gone) dbusmenu_menuitem_child_delete(root_, rows_[gone].item);
      // The removed rows are erased from rows_ as well, so rows_[at] is now the matched row.
      rows_.erase(rows_.begin() + static_cast<std::ptrdiff_t>(at), rows_.begin() + static_cast<std::ptrdiff_t>(match));
      Row& row = rows_[at];
      if (want.role != app::TrayRowRole::Separator) {
        if (row.shown.label != want.label) set_label(row.item, want.label);
        if (row.shown.enabled != want.enabled)
          dbusmenu_menuitem_property_set_bool(row.item, DBUSMENU_MENUITEM_PROP_ENABLED, want.enabled);
      }
      row.shown = want;
      continue;
    }
    DbusmenuMenuitem* item = make_item(want);
    dbusmenu_menuitem_child_add_position(root_, item, static_cast<guint>(at));
    // Adding the child took its own reference, so the creation reference is dropped.
    g_object_unref(item);  // the parent holds it now
    rows_.insert(rows_.begin() + static_cast<std::ptrdiff_t>(at), Row{want, item});
  }
  // Rows past the end of the wanted list are deleted from the menu, then trimmed from rows_.
  for (std::size_t gone = wanted.size(); gone < rows_.size(); ++gone)
    dbusmenu_menuitem_child_delete(root_, rows_[gone].item);
  rows_.resize(wanted.size());
}

void StatusNotifierItem::on_item_activated(DbusmenuMenuitem* item, unsigned, void* self) {
  // Rows without an id never connect this handler, but a missing id is still ignored.
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (id == nullptr) return;
  auto* tray = static_cast<StatusNotifierItem*>(self);
  if (!tray->events_.choose) return;
  // The choice may rebuild this very menu: run it once the menu's signal has returned.
  struct Choice {
    std::function<void(const std::string&)> choose;
    std::string id;
  };
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](void* data) -> int {
        auto* choice = static_cast<Choice*>(data);
        choice->choose(choice->id);
        return G_SOURCE_REMOVE;
      },
      new Choice{tray->events_.choose, id}, [](void* data) { delete static_cast<Choice*>(data); });
}

// ---- Refresh ----------------------------------------------------------------------------------------

void StatusNotifierItem::refresh(const controller::Status& status) {
  update_rows(status);
  // The order is rows, then snapshot, then look, so the icon and tooltip signals go out after the
  // menu already matches the status.
  model_ = app::TrayMenuSnapshot::from_status(status);
  apply_look(status);
}

void StatusNotifierItem::apply_look(const controller::Status& status) {
  app::TrayLook next = app::TrayLook::from_status(status);
  // Only parts that differ from the previous look_ are emitted, and look_ is replaced in either
  // case.
  const app::LookChange change = app::look_change(look_, next);
  if (change.set_tooltip) {
    tooltip_ = next.tooltip;
    emit("NewToolTip");
  }
  if (change.set_image) {
    // image_ is updated before NewIcon, so a host that rereads IconPixmap on the signal gets the
    // new image.
    image_ = *change.set_image;
    emit("NewIcon");
  }
  look_ = std::move(next);
}

// ---- D-Bus ------------------------------------------------------------------------------------------

void StatusNotifierItem::emit(const char* signal, GVariant* parameters) {
  // A null destination broadcasts the signal to every listener on the bus.
  g_dbus_connection_emit_signal(bus_, nullptr, kItemPath, kItemInterface, signal, parameters, nullptr);
}

GVariant* StatusNotifierItem::property(const char* name) const {
  const std::string_view key = name;
  if (key == "Category") return g_variant_new_string("ApplicationStatus");
  // kTrayId is copied into a std::string to get a terminated C string for the variant.
  if (key == "Id") return g_variant_new_string(std::string(app::kTrayId).c_str());
  if (key == "Title") return g_variant_new_string("Vigilwright");
  if (key == "Status") return g_variant_new_string("Active");
  if (key == "WindowId") return g_variant_new_int32(0);
  // Empty icon names make hosts draw from the pixmap properties instead.
  if (key == "IconThemePath" || key == "IconName" || key == "OverlayIconName" || key == "AttentionIconName" ||
      key == "AttentionMovieName")
    return g_variant_new_string("");
  if (key == "IconPixmap") return pixmaps_variant(tray_pixmaps(image_));
  if (key == "OverlayIconPixmap" || key == "AttentionIconPixmap") return pixmaps_variant({});
  if (key == "ToolTip") {
    // In the (sa(iiay)ss) layout, the third field carries the tooltip text, and the icon name and
    // last string stay empty.
    GVariant* fields[] = {g_variant_new_string(""), pixmaps_variant({}), valid_string(tooltip_),
                          g_variant_new_string("")};
    return g_variant_new_tuple(fields, 4);
  }
  // A left click is Activate (the popover); the menu opens on a right click only.
  if (key == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  if (key == "Menu") return g_variant_new_object_path(kMenuPath);
  return nullptr;
}

GVariant* StatusNotifierItem::on_get_property(GDBusConnection*, const char*, const char*, const char*,
                                              const char* name, GError** error, void* self) {
  // A null value from property() becomes an UnknownProperty error for the caller.
  GVariant* value = static_cast<StatusNotifierItem*>(self)->property(name);
  if (value == nullptr)
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "No such property: %s", name);
  return value;
}

void StatusNotifierItem::call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
  const std::string_view name = method;
  // Every method gets an empty reply before it is dispatched, so the host never waits on the
  // activate callback.
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (name == "Activate") {
    gint32 x = 0;
    gint32 y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    if (events_.activate) events_.activate(x, y);
  }
  // ContextMenu (hosts that cannot show a dbusmenu), SecondaryActivate (middle click) and Scroll
  // do nothing: the menu is reached through the host's right click.
}

void StatusNotifierItem::on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                        GVariant* parameters, GDBusMethodInvocation* invocation, void* self) {
  static_cast<StatusNotifierItem*>(self)->call(method, parameters, invocation);
}

void StatusNotifierItem::register_with_watcher() {
  // NO_AUTO_START stops the bus from launching a watcher just for this call. The outcome is only
  // logged.
  g_dbus_connection_call(
      bus_, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
      g_variant_new("(s)", bus_name_.c_str()), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, kBusCallTimeoutMs, nullptr,
      [](GObject* source, GAsyncResult* result, void*) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply != nullptr) {
          g_variant_unref(reply);
          logger()->info("Tray icon registered with the tray host.");
        } else {
          logger()->warn("The tray host refused the tray icon: {}", error_text(error));
        }
      },
      nullptr);
}

void StatusNotifierItem::on_watcher_appeared(GDBusConnection*, const char*, const char*, void* self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  // Marking the check here means a watcher that later leaves produces no start-up warning.
  item->watcher_checked_ = true;
  item->register_with_watcher();
  if (item->events_.host) item->events_.host(true);
}

void StatusNotifierItem::on_watcher_vanished(GDBusConnection*, const char*, void* self) {
  auto* item = static_cast<StatusNotifierItem*>(self);
  // Many desktops have no tray host; the program still serves the command line and the hotkey, and
  // the icon appears as soon as a host starts. Said once, at start-up.
  if (!item->watcher_checked_)
    logger()->warn("No tray host is running (no {} on the session bus); the tray icon appears when one starts.",
                   kWatcherName);
  // Any later vanish stays silent; only the host callback reports it.
  item->watcher_checked_ = true;
  if (item->events_.host) item->events_.host(false);
}

}  // namespace shell
