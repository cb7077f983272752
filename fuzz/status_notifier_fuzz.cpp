// Feeds the tray icon the calls a tray host makes: method calls with arguments of any value on the
// StatusNotifierItem (Activate, ContextMenu, SecondaryActivate, Scroll, its properties) and on its
// menu (com.canonical.dbusmenu: GetLayout, GetGroupProperties, GetProperty, Event, EventGroup,
// AboutToShow, AboutToShowGroup), and calls of any name and signature on either object. The real
// item and its libdbusmenu-glib menu are served on a private bus (a dbus-daemon of the target's
// own, ended with it) and called from a second connection, as a host calls them. Every call must be
// answered (with a reply or an error, never left without one), and a row the host clicks reaches
// the application only by an id of the menu's own.
//
// Input: a selector byte (the method), then the argument bytes, read as a serialized value of the
// method's signature. For a call of any name: the name, the byte 0x00, the signature, 0x00, then
// the argument bytes.
#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "app/tray_menu.h"
#include "controller/status.h"
#include "fuzz_input.h"
#include "tray/status_notifier.h"

namespace {

struct Method {
  const char* path;
  const char* interface;
  const char* name;
  const char* signature;  // of the arguments, as a tuple
};

constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

constexpr Method kMethods[] = {
    {shell::kItemPath, shell::kItemInterface, "Activate", "(ii)"},
    {shell::kItemPath, shell::kItemInterface, "SecondaryActivate", "(ii)"},
    {shell::kItemPath, shell::kItemInterface, "ContextMenu", "(ii)"},
    {shell::kItemPath, shell::kItemInterface, "Scroll", "(is)"},
    {shell::kItemPath, kProperties, "Get", "(ss)"},
    {shell::kItemPath, kProperties, "GetAll", "(s)"},
    {shell::kItemPath, kProperties, "Set", "(ssv)"},
    {shell::kMenuPath, kMenuInterface, "GetLayout", "(iias)"},
    {shell::kMenuPath, kMenuInterface, "GetGroupProperties", "(aias)"},
    {shell::kMenuPath, kMenuInterface, "GetProperty", "(is)"},
    {shell::kMenuPath, kMenuInterface, "Event", "(isvu)"},
    {shell::kMenuPath, kMenuInterface, "EventGroup", "(a(isvu))"},
    {shell::kMenuPath, kMenuInterface, "AboutToShow", "(i)"},
    {shell::kMenuPath, kMenuInterface, "AboutToShowGroup", "(ai)"},
    {shell::kMenuPath, kProperties, "Get", "(ss)"},
    {shell::kMenuPath, kProperties, "GetAll", "(s)"},
};
constexpr std::size_t kMethodCount = sizeof kMethods / sizeof kMethods[0];

// A dbus-daemon of our own, ended when this process ends; its address.
std::string start_private_bus() {
  int address_pipe[2];
  if (::pipe2(address_pipe, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(address_pipe[1], 3);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(address_pipe[1]);
  std::string address;
  char c;
  while (::read(address_pipe[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(address_pipe[0]);
  if (address.empty()) {
    std::fprintf(stderr, "status_notifier_fuzz: /usr/bin/dbus-daemon did not start\n");
    std::abort();
  }
  return address;
}

// What the application heard from the item during one call.
struct Heard {
  int chosen = 0;
};
Heard heard;

struct Host {
  GDBusConnection* item_bus = nullptr;
  GDBusConnection* host_bus = nullptr;  // the tray host's own connection
  std::unique_ptr<shell::StatusNotifierItem> item;
};

Host& host() {
  static Host* made = [] {
    auto* h = new Host;
    const std::string address = start_private_bus();
    // libdbusmenu-glib serves the menu on the session bus it finds itself.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    h->item_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    h->host_bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (h->item_bus == nullptr || h->host_bus == nullptr) std::abort();
    // A menu with every kind of row: a session with a deadline, two held commands (one whose label
    // has underscores and text that is not UTF-8) and a pending update.
    controller::Status status;
    status.active = status.session = true;
    status.remaining_seconds = 600;
    status.total_seconds = 900;
    status.commands = {{1, "make_all -j8", "/src", 42, 0, 75}, {2, std::string("cargo \xff\xfe build"), "/", 43, 0, 3}};
    status.update = controller::UpdateStatus{};
    shell::TrayEvents events;
    events.activate = [](int, int) {};
    events.choose = [](const std::string& id) {
      ++heard.chosen;
      fuzz::check(app::tray_choice(id).has_value(),
                  "a clicked row reaches the application only by an id of the menu's own", "", id);
    };
    auto created = shell::StatusNotifierItem::create(h->item_bus, status, std::move(events));
    if (!created) {
      std::fprintf(stderr, "status_notifier_fuzz: %s\n", created.error().c_str());
      std::abort();
    }
    h->item = std::move(*created);
    return h;
  }();
  return *made;
}

struct Call {
  bool answered = false;
  bool timed_out = false;
};

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<Call*>(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) {
    call->timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
    g_error_free(error);
  }
  call->answered = true;
}

// The arguments: `bytes` read as a serialized value of `signature` (a tuple), in its normal form
// (what a value that is not could not be sent as). The caller owns the reference.
GVariant* arguments(const std::string& signature, std::string_view bytes) {
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  // Sunk at once, so that both paths of g_variant_get_normal_form give a full, not floating,
  // reference: a reference to this very value when it is already normal, a new copy otherwise.
  GVariant* value = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE(signature.c_str()), data, FALSE));
  g_bytes_unref(data);
  // Ours to drop once the call has taken its own reference.
  GVariant* normal = g_variant_get_normal_form(value);
  g_variant_unref(value);
  return normal;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Host& h = host();
  const std::string_view input = fuzz::as_text(data + 1, size - 1);
  std::string path, interface, method, signature;
  std::string_view bytes;
  if (data[0] < 0xF0) {
    const Method& m = kMethods[data[0] % kMethodCount];
    path = m.path;
    interface = m.interface;
    method = m.name;
    signature = m.signature;
    bytes = input;
  } else {
    // A call of any name and signature on either object and any of its interfaces.
    const auto parts = fuzz::split(input, '\0');
    if (parts.size() < 3) return 0;
    const bool on_menu = (data[0] & 1) != 0;
    path = on_menu ? shell::kMenuPath : shell::kItemPath;
    interface = (data[0] & 2) != 0 ? kProperties : on_menu ? kMenuInterface : shell::kItemInterface;
    method = std::string(parts[0]);
    signature = "(" + std::string(parts[1]) + ")";
    bytes = input.substr(parts[0].size() + parts[1].size() + 2);
    if (!g_dbus_is_member_name(method.c_str()) || !g_variant_type_string_is_valid(signature.c_str()) ||
        !g_variant_type_is_definite(G_VARIANT_TYPE(signature.c_str())) ||
        !g_variant_is_signature(std::string(parts[1]).c_str()))
      return 0;
  }

  heard = {};
  GVariant* parameters = arguments(signature, bytes);
  Call call;
  g_dbus_connection_call(h.host_bus, h.item->bus_name().c_str(), path.c_str(), interface.c_str(), method.c_str(),
                         parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &on_reply, &call);
  g_variant_unref(parameters);
  while (!call.answered) g_main_context_iteration(nullptr, TRUE);
  // What the call set going (a clicked row runs from an idle callback) runs before the next one.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  fuzz::check(!call.timed_out, "every call of the host is answered", method, signature);
  return 0;
}
