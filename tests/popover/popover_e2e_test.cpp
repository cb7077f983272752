// The popover for real: GTK and WebKitGTK on a private X server (Xvfb, with openbox as the window
// manager) and a private session bus, the embedded page loaded from vigilwright://localhost/, and the
// application core (the real Controller with a recording power back end) behind it. The test drives
// the page through its own script and through the application, and reads back what the page shows.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/description.h"
#include "app/recording_desktop.h"
#include "json/json.h"
#include "power/recording_backend.h"
#include "desktop_base/event_loop.h"
#include "popover/page_commands.h"
#include "popover/popover.h"
#include "support/dbus_bus.h"
#include "support/deadline.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/x_server.h"
#include "updater/life_cycle.h"
#include "usage/store.h"

// Last: Xlib's macros would clash with names in the headers above; Status is ours below.
#include <gdk/gdkx.h>
#undef Status

namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 1024;
constexpr int kScreenHeight = 768;

// Runs the GLib main loop until `done` holds or `limit` has passed; the result of `done` at the end.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A tick keeps the blocking iteration from sleeping past the deadline.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = done();
  while (!ok && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    ok = done();
  }
  g_source_remove(tick);
  return ok;
}

void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// Runs the loop until everything already queued at default priority has run (an idle source of low
// priority comes after all of it).
void pump_queued() {
  bool ran = false;
  g_idle_add_full(
      G_PRIORITY_LOW, [](gpointer data) -> gboolean {
        *static_cast<bool*>(data) = true;
        return G_SOURCE_REMOVE;
      },
      &ran, nullptr);
  pump_until([&] { return ran; });
}

// The X server, the window manager and the session bus, once for the whole suite (GTK can be
// initialised once per process).
class Desktop {
 public:
  Desktop() {
    try {
      x_ = std::make_unique<test_support::XServer>(folder_.path(), test_support::ScreenSize{kScreenWidth, kScreenHeight});
    } catch (const std::exception& error) {
      error_ = error.what();
      return;
    }
    display_env_ = std::make_unique<test_support::ScopedEnv>("DISPLAY", x_->display().c_str());
    for (auto [name, value] : std::map<std::string, const char*>{{"GDK_BACKEND", "x11"},
                                                                 {"WAYLAND_DISPLAY", nullptr},
                                                                 {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
                                                                 {"LIBGL_ALWAYS_SOFTWARE", "1"},
                                                                 {"NO_AT_BRIDGE", "1"}}) {
      env_.push_back(std::make_unique<test_support::ScopedEnv>(name, value));
    }
    bus_ = std::make_unique<test_support::PrivateBus>();
    env_.push_back(std::make_unique<test_support::ScopedEnv>("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str()));
    if (!gtk_init_check(nullptr, nullptr)) error_ = "GTK could not open " + x_->display();
  }

  // GTK lets go of the display before the server goes, so that losing it is no error.
  ~Desktop() {
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
  }

  const std::string& error() const { return error_; }
  bool has_window_manager() const { return x_ != nullptr && x_->has_window_manager(); }
  std::string window_manager_problem() const { return x_ != nullptr ? x_->window_manager_problem() : error_; }

 private:
  test_support::TempDir folder_;  // the server's and the window manager's logs
  std::unique_ptr<test_support::XServer> x_;
  std::unique_ptr<test_support::PrivateBus> bus_;
  std::unique_ptr<test_support::ScopedEnv> display_env_;
  std::vector<std::unique_ptr<test_support::ScopedEnv>> env_;
  std::string error_;
};

Desktop* desktop_session = nullptr;

// The server and the window manager are stopped when the suite ends; should the process die
// first, they get SIGTERM from the kernel (setpriv --pdeathsig), so nothing is left running.
class DesktopEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    delete desktop_session;
    desktop_session = nullptr;
  }
};
[[maybe_unused]] ::testing::Environment* const desktop_environment =
    ::testing::AddGlobalTestEnvironment(new DesktopEnvironment);

// The application's desktop for this test: records everything and hands the events to the popover,
// as the tray application's desktop does.
class PageDesktop : public test_support::RecordingDesktop {
 public:
  void emit(std::string_view name, const std::string& payload) override {
    RecordingDesktop::emit(name, payload);
    if (popover != nullptr) popover->emit(name, payload);
  }
  shell::Popover* popover = nullptr;
};

GtkWindow* popover_window() {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWindow* window = GTK_WINDOW(item->data);
    if (g_strcmp0(gtk_window_get_role(window), "main") == 0) found = window;
  }
  g_list_free(windows);
  return found;
}

class PopoverE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (desktop_session == nullptr) desktop_session = new Desktop();  // lives until the process ends
  }

  void SetUp() override {
    if (!desktop_session->error().empty()) GTEST_SKIP() << desktop_session->error();
    usage::reset_for_tests();
    controller::Controller::Options options;
    options.backend = &backend;
    app = std::make_unique<app::App>(desktop, options, [] { return false; });
    // The main view, not the first-run sign-up form.
    ASSERT_TRUE(app->apply_command(ipc::Request::Set{"signup", "skipped"}));
  }

  void TearDown() override {
    desktop->popover = nullptr;
    popover.reset();
    pump_for(100ms);  // let the web view's last callbacks run
    usage::reset_for_tests();
  }

  // With `loop`, the popover hands work from other threads over through it.
  void open_page(shell::EventLoop* loop = nullptr,
                 std::chrono::milliseconds release_after = shell::Popover::kPageReleaseDelay) {
    shell::Popover::Options options;
    options.loop = loop;
    options.release_page_after = release_after;
    options.height_file = height_file;
    options.view_file = view_file;
    options.on_page_call = [this](std::string_view command, bool ok) {
      calls.emplace_back(std::string(command), ok);
      if (std::this_thread::get_id() != test_thread) off_thread_calls.emplace_back(command);
    };
    popover = std::make_unique<shell::Popover>(*app, options);
    desktop->popover = popover.get();
  }

  int answered(const std::string& command, bool ok = true) const {
    int n = 0;
    for (const auto& [name, result] : calls) n += name == command && result == ok ? 1 : 0;
    return n;
  }

  // The page has asked for its data and subscribed to both events.
  bool page_ready() const {
    return answered("get_status") >= 1 && answered("app_info") >= 1 && answered("plugin:event|listen") >= 2;
  }

  // Runs a function body in the page and gives its result as JSON text.
  Result<std::string> script(const std::string& body) {
    // Shared with the callback: a script that outlives the wait below (a slow machine) still has
    // somewhere to put its result when it finishes, instead of this call's finished frame.
    auto result = std::make_shared<std::optional<Result<std::string>>>();
    popover->run_script(body, [result](Result<std::string> r) { result->emplace(std::move(r)); });
    if (!pump_until([&] { return result->has_value(); }, 20s)) return fail("the script did not finish");
    return std::move(**result);
  }
  std::string page_text() {
    auto text = script("return document.body.innerText;");
    if (!text) return "";
    auto value = json::parse(*text);
    return value && value->is_string() ? value->as_string() : "";
  }
  bool page_shows(const std::string& part) {
    return pump_until([&] { return page_text().find(part) != std::string::npos; }, 20s);
  }

  // Where the window is on the screen and how big it is.
  struct Geometry {
    int x = -1, y = -1, width = -1, height = -1;
  };
  static Geometry geometry() {
    Geometry g;
    GtkWindow* window = popover_window();
    if (window == nullptr) return g;
    if (GdkWindow* own = gtk_widget_get_window(GTK_WIDGET(window)); own != nullptr && gtk_widget_get_visible(GTK_WIDGET(window))) {
      gdk_window_get_origin(own, &g.x, &g.y);
    }
    g.width = gtk_widget_get_allocated_width(GTK_WIDGET(window));
    g.height = gtk_widget_get_allocated_height(GTK_WIDGET(window));
    return g;
  }
  // The height the page asks for: its main element, up to the next whole pixel, clamped.
  int page_height() {
    auto height = script("return Math.ceil(document.querySelector('main').getBoundingClientRect().height);");
    if (!height) return -1;
    auto value = json::parse(*height);
    if (!value || !value->is_number()) return -1;
    return static_cast<int>(shell::clamp_popover_height(static_cast<double>(value->as_number().unsigned_value)));
  }

  // Every event the host hands the page from now on first runs `note` (a statement on `name` and
  // `payload`), which may add to the page's array window[`list`], empty at first.
  bool note_deliveries(const std::string& list, const std::string& note) {
    return static_cast<bool>(script("const deliver = window.__vigilwright_event;\nwindow." + list +
                                    " = [];\nwindow.__vigilwright_event = (name, payload) => {\n" + note +
                                    "\ndeliver(name, payload);\n};\nreturn true;"));
  }

  // Whether a script's JSON result reads true.
  bool script_true(const std::string& body) {
    auto result = script(body);
    return result && *result == "true";
  }

  // A property of the window as the window manager and other clients see it (xprop's text).
  static std::string x_property(const char* name) {
    GtkWindow* window = popover_window();
    GdkWindow* own = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (own == nullptr || !GDK_IS_X11_WINDOW(own)) return "";
    const std::string id = std::to_string(gdk_x11_window_get_xid(own));
    return test_support::run_program({"xprop", "-id", id, name}, {}, 5s).out;
  }

  // The window's height as the X server has it (GDK asks the server itself, XGetGeometry); -1 before
  // the window exists there.
  static int x_height() {
    GtkWindow* window = popover_window();
    GdkWindow* own = window != nullptr ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
    if (own == nullptr || !GDK_IS_X11_WINDOW(own)) return -1;
    int x = 0, y = 0, width = 0, height = -1;
    gdk_window_get_geometry(own, &x, &y, &width, &height);
    return height;
  }

  test_support::ScopedHome home;
  std::filesystem::path height_file;  // the popover's, for the tests that keep its height
  std::filesystem::path view_file;    // and for those that keep its first view
  test_support::RecordingBackend backend;
  std::shared_ptr<PageDesktop> desktop = std::make_shared<PageDesktop>();
  std::unique_ptr<app::App> app;
  std::unique_ptr<shell::EventLoop> loop;  // outlives the popover, which may hold it
  std::unique_ptr<shell::Popover> popover;
  std::vector<std::pair<std::string, bool>> calls;
  const std::thread::id test_thread = std::this_thread::get_id();
  std::vector<std::string> off_thread_calls;  // page commands answered off the GTK thread
};

TEST_F(PopoverE2E, ThePageLoadsAsksForItsDataAndFitsTheWindow) {
  open_page();
  GtkWindow* window = popover_window();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(popover->visible()) << "the window starts hidden";
  EXPECT_STREQ(gtk_window_get_title(window), "Vigilwright");
  EXPECT_FALSE(gtk_window_get_decorated(window));
  EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(window));

  popover->show();
  EXPECT_TRUE(popover->visible());
  ASSERT_TRUE(pump_until([&] { return page_ready(); })) << "calls so far: " << calls.size();

  EXPECT_TRUE(page_shows("Your computer sleeps normally")) << page_text();
  const std::string text = page_text();
  EXPECT_NE(text.find("Vigilwright"), std::string::npos) << text;
  EXPECT_NE(text.find("Off"), std::string::npos) << text;
  EXPECT_NE(text.find("Ctrl+Alt+C toggles"), std::string::npos) << text;
  EXPECT_EQ(*script("return document.documentElement.dataset.platform;"), "\"linux\"");

  // The page measured itself and the window took that height, 300 wide.
  ASSERT_TRUE(pump_until([&] { return answered("resize_popover") >= 1; }));
  int wanted = -1;
  ASSERT_TRUE(pump_until([&] {
    wanted = page_height();
    const Geometry g = geometry();
    return wanted > 0 && g.height == wanted && g.width == 300;
  })) << "page " << wanted << ", window " << geometry().width << "x" << geometry().height;

  // Its size is pinned: a resize from outside the page does not take.
  gtk_window_resize(window, 500, 500);
  pump_for(300ms);
  EXPECT_EQ(geometry().width, 300);
  EXPECT_EQ(geometry().height, wanted);

  // One opening, counted while sharing is on (the default).
  EXPECT_EQ(usage::lock()->counts["popover_opened"], 1u);
  EXPECT_EQ(answered("get_status", false) + answered("app_info", false), 0);
}

TEST_F(PopoverE2E, EventsReachThePageAndThePagesCommandsReachTheSession) {
  open_page();
  popover->show();
  ASSERT_TRUE(pump_until([&] { return page_ready(); }));
  ASSERT_TRUE(page_shows("Your computer sleeps normally"));

  // A change made elsewhere (the tray, the command line) arrives as the "status" event.
  ASSERT_TRUE(app->apply_command(ipc::Request::On{ipc::Length::forever()}));
  EXPECT_TRUE(page_shows("Awake until")) << page_text();

  // The person turns the hero switch off in the page: the page's command ends the session.
  ASSERT_TRUE(script("document.querySelector('[aria-label=\"Keep awake\"]').click(); return true;"));
  ASSERT_TRUE(pump_until([&] { return !app->status().active; })) << page_text();
  EXPECT_EQ(backend.holding(), 0u);
  // The reply reaches the page through the GTK thread's queue, after the session has changed.
  EXPECT_TRUE(pump_until([&] { return answered("command") >= 1; }));
  EXPECT_TRUE(page_shows("Your computer sleeps normally")) << page_text();

  // "confirm-off" asks before turning off while a wrapped command is held.
  app->start_hold("make", "/src", 42, [] {});
  ASSERT_TRUE(page_shows("Awake while 1 command runs")) << page_text();
  popover->emit("confirm-off", "null");
  EXPECT_TRUE(pump_until([&] {
    auto found = script("return document.querySelector('[role=\"alertdialog\"]') !== null;");
    return found && *found == "true";
  })) << page_text();
}

TEST_F(PopoverE2E, AnEventReachesThePageAsTheHostWroteItWhateverItsTextsHold) {
  open_page();
  popover->show();
  ASSERT_TRUE(pump_until([&] { return page_ready(); }));
  // The page notes the name of the first held command of every status it is handed, as code points.
  ASSERT_TRUE(note_deliveries("__names", R"(
    if (name === 'status' && payload.commands.length > 0) {
      window.__names.push(Array.from(payload.commands[0].name, (c) => c.codePointAt(0)));
    })"));

  // A held command's name is whatever its command line was: here all that could end a string
  // literal, a line or a script, or run something of its own if it were read as script.
  const std::string name =
      "make \"); window.__broken = 1; (\" '); window.__broken = 2; (' `${window.__broken = 3}` \\\" \n\r"
      " \xE2\x80\xA8 \xE2\x80\xA9 </script> \x01 end";
  app->start_hold(name, "/src", 42, [] {});
  // Its code points: the name has characters of one byte and of three (the two line separators).
  std::string expected = "[";
  for (std::size_t i = 0; i < name.size();) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(name[k])); };
    unsigned point = byte(i);
    if (point < 0x80) {
      i += 1;
    } else {
      point = ((byte(i) & 0x0f) << 12) | ((byte(i + 1) & 0x3f) << 6) | (byte(i + 2) & 0x3f);
      i += 3;
    }
    if (expected.size() > 1) expected += ',';
    expected += std::to_string(point);
  }
  expected += "]";

  std::string got;
  EXPECT_TRUE(pump_until([&] {
    auto first = script("return window.__names.length > 0 ? window.__names[0] : null;");
    got = first ? *first : first.error();
    return got == expected;
  })) << got << "\n" << expected;
  EXPECT_TRUE(script_true("return window.__broken === undefined;"));
  EXPECT_TRUE(page_shows("Awake while 1 command runs")) << page_text();
}

TEST_F(PopoverE2E, CommandsOutsideThePermissionTableAreRefusedInThePage) {
  open_page();
  popover->load_page();
  ASSERT_TRUE(pump_until([&] { return page_ready(); }));
  auto out = script(R"(
    const host = window.webkit.messageHandlers.host;
    const out = {};
    for (const cmd of ['plugin:window|set_size', 'plugin:opener|open_url', 'plugin:updater|check', 'get_statu']) {
      try { await host.postMessage({cmd, args: {}}); out[cmd] = 'resolved'; }
      catch (e) { out[cmd] = e.message; }
    }
    out.listen = typeof await host.postMessage({cmd: 'plugin:event|listen', args: {event: 'status', target: {kind: 'Any'}}});
    out.info = await host.postMessage({cmd: 'app_info', args: {}});
    try { await host.postMessage({cmd: 'resize_popover', args: {height: 'tall'}}); out.resize = 'resolved'; }
    catch (e) { out.resize = e.message; }
    return out;
  )");
  ASSERT_TRUE(out) << out.error();
  auto value = json::parse(*out);
  ASSERT_TRUE(value && value->is_object()) << *out;
  std::map<std::string, std::string> strings;
  for (const json::Member& m : value->as_object()) {
    if (m.value.is_string()) strings[m.key] = m.value.as_string();
  }
  EXPECT_EQ(strings["plugin:window|set_size"], "Command plugin:window|set_size not allowed by ACL");
  EXPECT_EQ(strings["plugin:opener|open_url"], "Command plugin:opener|open_url not allowed by ACL");
  EXPECT_EQ(strings["plugin:updater|check"], "Command plugin:updater|check not allowed by ACL");
  EXPECT_EQ(strings["get_statu"], "Command get_statu not found");
  EXPECT_EQ(strings["listen"], "number");
  // The reply arrives as a JavaScript object (the order of its keys is the web view's business).
  std::map<std::string, std::string> info;
  for (const json::Member& m : value->as_object()) {
    if (m.key != "info" || !m.value.is_object()) continue;
    for (const json::Member& field : m.value.as_object())
      if (field.value.is_string()) info[field.key] = field.value.as_string();
  }
  std::map<std::string, std::string> expected_info = {
      {"platform", "linux"}, {"version", "0.3.0"}, {"edition", "direct"}, {"appearance", "light"}};
  if (auto why = updater::why_no_updates(app::update_pubkey())) expected_info["updatesUnavailable"] = *why;
  EXPECT_EQ(info, expected_info) << *out;
  EXPECT_NE(strings["resize"].find("`height` for command `resize_popover`"), std::string::npos) << *out;
  EXPECT_GE(answered("plugin:window|set_size", false), 1);
}

TEST_F(PopoverE2E, ThePageComesFromTheEmbeddedTableAndTheViewGoesNowhereElse) {
  open_page();
  popover->load_page();
  ASSERT_TRUE(pump_until([&] { return page_ready(); }));
  auto statuses = script(R"(
    const status = async (path) => (await fetch(path)).status;
    return [await status('./index.html'), await status('vigilwright://localhost/'),
            await status('./assets/missing.js'), await status('vigilwright://localhost/index.htm')];
  )");
  ASSERT_TRUE(statuses) << statuses.error();
  EXPECT_EQ(*statuses, "[200,200,404,404]");

  // Navigations elsewhere are refused: the document (and its script state) stays.
  ASSERT_TRUE(script("window.__marker = 7; return true;"));
  const int loads = answered("get_status");
  for (const char* target : {"https://example.invalid/", "vigilwright://elsewhere/index.html", "file:///etc/hostname"}) {
    ASSERT_TRUE(script(std::string("location.href = '") + target + "'; return true;"));
  }
  auto opened = script("return window.open('https://example.invalid/') === null;");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "true");
  pump_for(1500ms);  // room for a navigation that should not happen
  auto state = script("return [location.href, window.__marker];");
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(*state, R"(["vigilwright://localhost/index.html",7])");
  EXPECT_EQ(answered("get_status"), loads);
  GList* windows = gtk_window_list_toplevels();
  EXPECT_EQ(g_list_length(windows), 1u) << "no new window";
  g_list_free(windows);
}

TEST_F(PopoverE2E, TheWebViewIsMadeOnTheFirstShowAndShowsTheStatusOfThatMoment) {
  open_page();
  GtkWindow* window = popover_window();
  ASSERT_NE(window, nullptr) << "the window exists from the start";
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(window)), nullptr) << "a web view before anyone opened the popover";
  EXPECT_FALSE(script("return true;")) << "a page before anyone opened the popover";

  // A session started (and published) before the first open.
  ASSERT_TRUE(app->apply_command(ipc::Request::On{ipc::Length::of_seconds(1800)}));
  EXPECT_TRUE(calls.empty());

  popover->show();
  EXPECT_NE(gtk_bin_get_child(GTK_BIN(window)), nullptr);
  ASSERT_TRUE(pump_until([&] { return page_ready(); })) << "calls so far: " << calls.size();
  EXPECT_TRUE(page_shows("Awake until")) << page_text();
  auto bar = script("return document.querySelector('[aria-label=\"Time left\"]') !== null;");
  ASSERT_TRUE(bar) << bar.error();
  EXPECT_EQ(*bar, "true") << page_text();
}

TEST_F(PopoverE2E, TheWindowIsMadeAtTheHeightItsPageAskedForTheLastTime) {
  height_file = home.state() / "brackenfold.vigilwright" / "popover-height";
  open_page();
  popover->show();
  ASSERT_TRUE(pump_until([&] { return answered("resize_popover") >= 1; }));
  int fitted = -1;
  ASSERT_TRUE(pump_until([&] {
    fitted = page_height();
    return fitted > 0 && geometry().height == fitted;
  })) << "page " << fitted << ", window " << geometry().height;
  ASSERT_NE(fitted, 300) << "a page as tall as the window is made shows nothing here";

  // The next run: a new popover, and a new page in it. Its window is that height on the X server
  // from the start, before the new page has asked for anything (nothing has run the loop since the
  // show), and the page, asking for the same height, leaves it so.
  popover.reset();
  pump_for(100ms);
  calls.clear();
  open_page();
  popover->show();
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(x_height(), fitted);
  ASSERT_TRUE(pump_until([&] { return answered("resize_popover") >= 1; }));
  pump_queued();
  EXPECT_EQ(geometry().height, fitted);
  EXPECT_EQ(x_height(), fitted);
}

TEST_F(PopoverE2E, AHeightThatCannotBeReadIsNoHeightAndTheWindowStartsAtItsOwn) {
  height_file = home.state() / "brackenfold.vigilwright" / "popover-height";
  std::filesystem::create_directories(height_file.parent_path());
  struct Case {
    const char* name;
    std::function<void()> plant;
    int made_at;
  };
  const auto write = [&](const std::string& text) {
    return [this, text] {
      std::filesystem::remove_all(height_file);
      std::ofstream(height_file) << text;
    };
  };
  const std::vector<Case> cases{
      {"a height", write("200\n"), 200},
      {"below the least", write("3"), 120},
      {"empty", write(""), 300},
      {"not a number", write("tall"), 300},
      {"a number and more", write("200px"), 300},
      {"negative", write("-200"), 300},
      {"too long to be ours", write(std::string(64, '2')), 300},
      {"a folder", [&] {
         std::filesystem::remove_all(height_file);
         std::filesystem::create_directory(height_file);
       },
       300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.plant();
    open_page();
    popover->show();
    EXPECT_EQ(x_height(), c.made_at);
    popover.reset();
    pump_for(50ms);
  }
}

// The page hands its first view over, the popover keeps it in its file, and the next run's page is
// given it from there; a file that is not a view of ours is none, and the page's next view replaces
// it.
TEST_F(PopoverE2E, ThePageKeepsItsFirstViewForTheNextRunAndAFileThatIsNotOneIsReplaced) {
  view_file = home.state() / "brackenfold.vigilwright" / "popover-view.json";
  const auto read_view_file = [&] {
    std::ifstream in(view_file);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  open_page();
  popover->show();
  ASSERT_TRUE(pump_until([&] { return page_ready() && answered("keep_first_view") >= 1; }));
  ASSERT_TRUE(std::filesystem::is_regular_file(view_file));
  EXPECT_EQ(std::filesystem::status(view_file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  const std::string kept = read_view_file();
  auto view = shell::first_view_json(kept);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(*view, kept);
  EXPECT_NE(kept.find("Quit"), std::string::npos) << "the card's markup: " << kept;

  // The next run's page is given that view (in the same state it keeps the same one).
  popover.reset();
  pump_for(100ms);
  calls.clear();
  open_page();
  popover->show();
  ASSERT_TRUE(pump_until([&] { return page_ready() && answered("first_view") == 1; }));
  const std::string ask = "return await window.webkit.messageHandlers.host.postMessage({cmd: 'first_view', args: {}});";
  auto given = script(ask);
  ASSERT_TRUE(given) << given.error();
  auto given_view = shell::first_view_json(*given);
  ASSERT_TRUE(given_view) << given_view.error();
  EXPECT_EQ(*given_view, kept);

  struct Case {
    const char* name;
    std::string text;
  };
  const std::vector<Case> cases{
      {"cut short", kept.substr(0, kept.size() / 2)},
      {"not an object", "[\"<main>\"]"},
      {"no markup", R"({"key":"k"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    popover.reset();
    pump_for(50ms);
    std::ofstream(view_file, std::ios::trunc) << c.text;
    calls.clear();
    open_page();
    popover->show();
    ASSERT_TRUE(pump_until([&] { return page_ready() && answered("keep_first_view") >= 1; }));
    EXPECT_TRUE(page_shows("Your computer sleeps normally")) << page_text();
    EXPECT_EQ(read_view_file(), kept) << "the page's own view replaces what was not one";
  }

  // A folder in the file's place: the page is shown all the same, its view kept for the run only.
  popover.reset();
  pump_for(50ms);
  std::filesystem::remove(view_file);
  std::filesystem::create_directory(view_file);
  calls.clear();
  open_page();
  popover->show();
  ASSERT_TRUE(pump_until([&] { return page_ready() && answered("keep_first_view") >= 1; }));
  EXPECT_TRUE(page_shows("Your computer sleeps normally")) << page_text();
  EXPECT_TRUE(std::filesystem::is_directory(view_file));
}

// A new page that shows a kept view, in a window of the height its page had, keeps that view until
// it is used: the rest of the page's script is not even loaded. The person's click on it, pressed
// through XTest the moment the pointer arrives, is done: the switch turns the session on and the
// page shows it.
TEST_F(PopoverE2E, AKeptViewIsThePageUntilItIsUsedAndTheClickThatUsesItIsDone) {
  if (!desktop_session->has_window_manager()) GTEST_SKIP() << "no window manager to place the window: " << desktop_session->window_manager_problem();
  height_file = home.state() / "brackenfold.vigilwright" / "popover-height";
  view_file = home.state() / "brackenfold.vigilwright" / "popover-view.json";
  open_page();
  popover->show();
  ASSERT_TRUE(pump_until([&] { return answered("keep_first_view") >= 1 && answered("resize_popover") >= 1; }));

  popover.reset();
  pump_for(100ms);
  calls.clear();
  open_page();
  popover->show();
  ASSERT_TRUE(pump_until([&] { return answered("first_view") == 1; }));
  ASSERT_TRUE(page_shows("Your computer sleeps normally")) << page_text();
  // React, in the rest of the script, marks the element it renders into.
  const std::string rest_loaded =
      "return Object.keys(document.getElementById('root')).some((key) => key.startsWith('__react'));";
  // The first script decides whether the kept view stays right after its first frame: a frame of
  // our own later, it has.
  ASSERT_TRUE(script_true("await new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))); return true;"));
  EXPECT_FALSE(script_true(rest_loaded)) << "a view only looked at loaded the rest of the page";
  EXPECT_EQ(answered("resize_popover"), 0);

  auto centre = script(R"(
    const box = document.querySelector('[aria-label="Keep awake"]').getBoundingClientRect();
    return [Math.round(box.x + box.width / 2), Math.round(box.y + box.height / 2)];)");
  ASSERT_TRUE(centre) << centre.error();
  auto point = json::parse(*centre);
  ASSERT_TRUE(point && point->is_array() && point->as_array().size() == 2) << *centre;
  const Geometry window = geometry();
  const int x = window.x + static_cast<int>(point->as_array()[0].as_number().unsigned_value);
  const int y = window.y + static_cast<int>(point->as_array()[1].as_number().unsigned_value);
  ASSERT_EQ(test_support::run_program({"xdotool", "mousemove", std::to_string(x), std::to_string(y), "click", "1"}).exit_code, 0);

  ASSERT_TRUE(pump_until([&] { return app->status().active; })) << page_text();
  EXPECT_TRUE(pump_until([&] { return answered("command") == 1; }));
  EXPECT_TRUE(page_shows("Awake until")) << page_text();
  EXPECT_TRUE(script_true(rest_loaded));
  EXPECT_EQ(answered("command"), 1) << "one click, one command";
}

TEST_F(PopoverE2E, EscapeClosesThePopoverBeforeItsPageHasRendered) {
  if (!desktop_session->has_window_manager()) GTEST_SKIP() << "no window manager to give it the focus: " << desktop_session->window_manager_problem();
  open_page();
  GtkWindow* window = popover_window();
  ASSERT_NE(window, nullptr);
  const auto on_screen = [] {
    return !test_support::run_program({"xdotool", "search", "--onlyvisible", "--name", "^Vigilwright$"}).out.empty();
  };
  // Each time the page cannot render: its web process, which the show started, is stopped until the
  // keys have been pressed, so the keys reach a page that is not there yet, however fast it would be.
  for (const bool modifier : {true, false}) {
    SCOPED_TRACE(modifier ? "ctrl+Escape" : "Escape");
    popover->show();
    const std::vector<pid_t> web = test_support::webkit_pids(getpid(), "WebKitWebProces");
    ASSERT_EQ(web.size(), 1u);
    ASSERT_EQ(kill(web.front(), SIGSTOP), 0);
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(window) && on_screen(); })) << "never shown with the focus";
    EXPECT_EQ(answered("resize_popover"), 0);
    ASSERT_EQ(test_support::run_program({"xdotool", "key", modifier ? "ctrl+Escape" : "Escape"}).exit_code, 0);
    if (modifier) {
      // Escape with a modifier held closes nothing, as on the page: the popover is still on the screen
      // once the keys have been handled.
      pump_for(300ms);
      EXPECT_TRUE(on_screen());
      EXPECT_TRUE(popover->visible());
    } else {
      EXPECT_TRUE(pump_until([&] { return !on_screen(); })) << "the popover stayed on the screen";
      // The hidden window loses the focus when the window manager's answer comes; a show before that
      // would be hidden again by that focus-out.
      ASSERT_TRUE(pump_until([&] { return !gtk_window_is_active(window); }));
    }
    kill(web.front(), SIGCONT);
  }
  // Once the page has rendered, Escape is the page's; the window no longer takes it.
  popover->show();
  ASSERT_TRUE(pump_until([&] { return answered("resize_popover") >= 1 && gtk_window_is_active(window); }));
  ASSERT_TRUE(page_shows("Your computer sleeps normally"));
  ASSERT_EQ(test_support::run_program({"xdotool", "key", "Escape"}).exit_code, 0);
  EXPECT_TRUE(pump_until([&] { return !on_screen() && answered("hide_popover") == 1; })) << "the page did not close it";
}

TEST_F(PopoverE2E, AConfirmationThatOpensThePopoverTheFirstTimeReachesThePage) {
  // The hotkey toggles while a command is held, before the popover was ever open: the popover is
  // shown and asked to confirm while its page is still loading.
  app->start_hold("make", "/src", 42, [] {});
  open_page();
  popover->show();
  popover->emit("confirm-off", "null");
  EXPECT_TRUE(pump_until([&] {
    auto found = script("return document.querySelector('[role=\"alertdialog\"]') !== null;");
    return found && *found == "true";
  })) << page_text();
  EXPECT_NE(page_text().find("1 command is keeping your computer awake"), std::string::npos) << page_text();
}

TEST_F(PopoverE2E, AHiddenPageGetsNoEventsAndShowingHandsItTheLatest) {
  open_page();
  popover->load_page();
  ASSERT_TRUE(pump_until([&] { return page_ready(); }));
  // The page notes every delivery: the event and the length its status carries.
  ASSERT_TRUE(note_deliveries("__seen", "window.__seen.push([name, payload === null ? null : payload.totalSeconds]);"));
  const auto seen = [&] {
    auto out = script("return window.__seen;");
    return out ? *out : out.error();
  };

  // Three changes while nobody looks: nothing reaches the page.
  ASSERT_FALSE(popover->visible());
  for (std::uint32_t seconds : {900u, 1800u, 7200u})
    ASSERT_TRUE(app->apply_command(ipc::Request::On{ipc::Length::of_seconds(seconds)}));
  pump_queued();
  EXPECT_EQ(seen(), "[]");

  // Shown: the latest of them, once, and the page shows it.
  popover->show();
  EXPECT_TRUE(pump_until([&] { return seen() == R"([["status",7200]])"; })) << seen();
  EXPECT_TRUE(page_shows("Awake until")) << page_text();

  // While it is shown every change goes out at once; hidden again, they wait again.
  ASSERT_TRUE(app->apply_command(ipc::Request::Off{}));
  EXPECT_TRUE(pump_until([&] { return seen() == R"([["status",7200],["status",null]])"; })) << seen();
  popover->hide();
  ASSERT_TRUE(app->apply_command(ipc::Request::On{ipc::Length::of_seconds(900)}));
  ASSERT_TRUE(app->apply_command(ipc::Request::Set{"notify", "off"}));
  pump_queued();
  EXPECT_EQ(seen(), R"([["status",7200],["status",null]])");
  popover->show();
  EXPECT_TRUE(pump_until([&] { return seen() == R"([["status",7200],["status",null],["status",900]])"; })) << seen();
}

// Page script: in_sight(e) tells whether an element is inside the window and not covered by another
// one; quit is the footer's Quit button, main the card.
const char* const kInSight = R"(
    const in_sight = (e) => {
      const r = e.getBoundingClientRect();
      const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return r.top >= 0 && r.bottom <= innerHeight && (top === e || e.contains(top));
    };
    const quit = [...document.querySelectorAll('button')].find((b) => b.innerText === 'Quit');
    const main = document.querySelector('main');
  )";

// The focus-out events the popover's window received, counted by a handler of the test's own.
struct FocusOuts {
  explicit FocusOuts(GtkWindow* window) : window(window) {
    handler = g_signal_connect(window, "focus-out-event", G_CALLBACK(+[](GtkWidget*, GdkEventFocus*, gpointer data) -> gboolean {
                                 ++*static_cast<int*>(data);
                                 return FALSE;
                               }),
                               &count);
  }
  ~FocusOuts() { g_signal_handler_disconnect(window, handler); }
  FocusOuts(const FocusOuts&) = delete;
  FocusOuts& operator=(const FocusOuts&) = delete;
  GtkWindow* window;
  gulong handler = 0;
  int count = 0;
};

TEST_F(PopoverE2E, TrayClicksPlaceAndToggleItAndLosingTheFocusHidesIt) {
  if (!desktop_session->has_window_manager()) GTEST_SKIP() << "no window manager to hand the focus around: " << desktop_session->window_manager_problem();
  open_page();
  popover->load_page();
  ASSERT_TRUE(pump_until([&] { return page_ready(); }));
  GtkWindow* window = popover_window();
  ASSERT_NE(window, nullptr);
  FocusOuts focus_outs(window);
  // A hidden popover loses the focus some time after the hide, when the window manager's answer
  // comes in, and the focus-out hides it again (stamping the hide anew). Each step below waits for
  // that focus-out before it goes on: one arriving later would restart the reopen guard under a
  // click meant to be outside it, or hide the popover shown next.
  const auto has_focus = [&] { return pump_until([&] { return gtk_window_is_active(window); }); };
  const auto focus_left = [&](int before) { return pump_until([&] { return focus_outs.count > before; }); };

  // Before any click the tray's place is unknown: the top-right corner.
  popover->show();
  int height = -1;
  ASSERT_TRUE(pump_until([&] {
    height = page_height();
    return height > 0 && geometry().height == height;
  }));
  ASSERT_TRUE(pump_until([&] {
    const Geometry g = geometry();
    return g.x == kScreenWidth - 300 && g.y == 0;
  })) << geometry().x << "," << geometry().y;
  ASSERT_TRUE(has_focus()) << "the popover never had the focus";
  int before = focus_outs.count;
  popover->hide();
  EXPECT_FALSE(popover->visible());
  ASSERT_TRUE(focus_left(before)) << "no focus-out after the hide";

  // A click long after the last hide opens it centred above the click. Stamp the hide as long ago
  // by waiting out the guard on the loop.
  pump_for(300ms);
  popover->toggle_at(500, 600);
  ASSERT_TRUE(popover->visible());
  ASSERT_TRUE(pump_until([&] {
    const Geometry g = geometry();
    return g.x == 500 - 150 && g.y == 600 - height;
  })) << geometry().x << "," << geometry().y << " height " << height;
  ASSERT_TRUE(has_focus()) << "the popover never had the focus";

  // The click on a visible popover hides it; the click right after that hide does nothing. The
  // span is measured from before the hiding click, so it is never shorter than the one the popover
  // measures, and with a margin for its whole milliseconds; a slower machine only skips the check.
  before = focus_outs.count;
  const auto clicked = std::chrono::steady_clock::now();
  popover->toggle_at(500, 600);
  EXPECT_FALSE(popover->visible());
  popover->toggle_at(500, 5);
  const bool within_guard = std::chrono::steady_clock::now() - clicked < 240ms;
  const bool reopened = popover->visible();
  if (within_guard) {
    EXPECT_FALSE(reopened) << "a click within 250 ms of a hide reopened it";
  }
  if (reopened) {
    // Too slow for the guard: let that showing settle and end it as before.
    ASSERT_TRUE(has_focus()) << "the popover never had the focus";
    popover->hide();
  }
  ASSERT_TRUE(focus_left(before)) << "no focus-out after the hide";

  // With the tray at the top of the screen it opens below the click, clear of the panel it is
  // taken to be on (no panel is known: the whole band a panel this near the edge could fill).
  popover->show();
  ASSERT_TRUE(pump_until([&] {
    const Geometry g = geometry();
    return g.x == 350 && g.y == 64;
  })) << geometry().x << "," << geometry().y;
  EXPECT_EQ(usage::lock()->counts["popover_opened"], reopened ? 4u : 3u);

  // Another window takes the focus: the popover goes away.
  ASSERT_TRUE(has_focus()) << "the popover never had the focus; visible: " << popover->visible();
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(other), 200, 100);
  gtk_widget_show(other);
  gtk_window_present(GTK_WINDOW(other));
  EXPECT_TRUE(pump_until([&] { return !popover->visible(); })) << "still visible after losing the focus";
  gtk_widget_destroy(other);
}

TEST_F(PopoverE2E, ItIsOnEveryWorkspaceAsTheWindowManagerSeesIt) {
  if (!desktop_session->has_window_manager()) GTEST_SKIP() << "no window manager to place it: " << desktop_session->window_manager_problem();
  open_page();
  popover->load_page();
  ASSERT_TRUE(pump_until([&] { return page_ready(); }));
  // Every showing, not only the first: the window manager decides a window's desktop anew each
  // time it maps it, and writes its decision before it marks the window as shown (WM_STATE).
  const auto on_every_desktop = [&] {
    return x_property("WM_STATE").find("Normal") != std::string::npos &&
           x_property("_NET_WM_DESKTOP").find("= 4294967295") != std::string::npos;
  };
  for (int showing = 1; showing <= 3; ++showing) {
    popover->show();
    EXPECT_TRUE(pump_until(on_every_desktop, 10s))
        << "showing " << showing << ": " << x_property("_NET_WM_DESKTOP");
    popover->hide();
    ASSERT_TRUE(pump_until([&] { return x_property("WM_STATE").find("Normal") == std::string::npos; }, 10s));
  }
}

TEST_F(PopoverE2E, AskedToConfirmTheQuestionIsInSightAndEveryOtherShowStartsAtTheTop) {
  if (!desktop_session->has_window_manager()) GTEST_SKIP() << "no window manager to hand the focus around: " << desktop_session->window_manager_problem();
  // Twelve wrapped commands and the settings open: far taller than the window may be.
  for (std::uint32_t i = 1; i <= 12; ++i) app->start_hold("sleep " + std::to_string(i), "/src", 100 + i, [] {});
  // The page is kept while hidden, however slow the machine: the scroll position is what is judged.
  open_page(nullptr, std::chrono::hours(1));
  popover->show();
  ASSERT_TRUE(pump_until([&] { return page_ready(); }));
  ASSERT_TRUE(page_shows("Keeping awake while running")) << page_text();
  // A hidden popover loses the focus when the window manager's answer comes in, and that
  // focus-out hides it again: each hide waits for it, or it would hide the popover shown next.
  GtkWindow* window = popover_window();
  ASSERT_NE(window, nullptr);
  FocusOuts focus_outs(window);
  const auto hide = [&] {
    ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(window); })) << "the popover never had the focus";
    const int before = focus_outs.count;
    popover->hide();
    ASSERT_TRUE(pump_until([&] { return focus_outs.count > before; })) << "no focus-out after the hide";
  };
  ASSERT_TRUE(script_true(R"(
    [...document.querySelectorAll('button')].find((b) => b.innerText.startsWith('Settings')).click();
    return true;)"));
  ASSERT_TRUE(pump_until([&] { return geometry().height == 720; })) << geometry().height;
  const std::string in_sight = kInSight;
  const std::string scrolled_to_the_bottom = in_sight + R"(
    main.scrollTo(0, main.scrollHeight);
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    return main.scrollTop > 0 && in_sight(quit);)";

  // Scrolled to the bottom and hidden; shown again to ask (as the hotkey and the tray's
  // "Turn Off…" do): the question is in the window, the focus on its first button.
  ASSERT_TRUE(pump_until([&] { return script_true(scrolled_to_the_bottom); }));
  ASSERT_NO_FATAL_FAILURE(hide());
  ASSERT_TRUE(pump_until([&] { return script_true("return document.visibilityState === 'hidden';"); }));
  popover->show();
  popover->emit("confirm-off", "null");
  const std::string question = in_sight + R"(
    const box = document.querySelector('[role="alertdialog"]');
    return box !== null && in_sight(box) && box.innerText.includes('12 commands are keeping your computer awake') &&
           document.activeElement === box.querySelector('button');)";
  const auto told = [&](const std::string& body) {
    auto found = script(body);
    return found ? *found : found.error();
  };
  EXPECT_TRUE(pump_until([&] { return script_true(question); })) << told(R"(
    const box = document.querySelector('[role="alertdialog"]');
    const r = box ? box.getBoundingClientRect() : null;
    return [r && r.top, r && r.bottom, innerHeight, document.querySelector('main').scrollTop,
            document.activeElement && document.activeElement.outerHTML.slice(0, 80)];)");

  // Answered, scrolled down again and hidden: the next plain show starts at the top.
  ASSERT_TRUE(script_true(R"(
    [...document.querySelectorAll('[role="alertdialog"] button')].find((b) => b.innerText === 'Cancel').click();
    return true;)"));
  ASSERT_TRUE(pump_until([&] { return script_true(scrolled_to_the_bottom); })) << told(in_sight + R"(
    const r = quit.getBoundingClientRect();
    const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return [main.scrollTop, main.scrollHeight, main.clientHeight, innerHeight, r.top, r.bottom,
            top && top.outerHTML.slice(0, 100), document.querySelectorAll('[role="alertdialog"]').length];)");
  ASSERT_NO_FATAL_FAILURE(hide());
  ASSERT_TRUE(pump_until([&] { return script_true("return document.visibilityState === 'hidden';"); }));
  popover->show();
  EXPECT_TRUE(pump_until([&] {
    return script_true("return document.visibilityState === 'visible' && document.querySelector('main').scrollTop === 0;");
  })) << told("return [document.visibilityState, document.querySelector('main').scrollTop];");
}

TEST_F(PopoverE2E, ContentTallerThanTheWindowScrollsInsideItAndTheErrorLineStaysInSight) {
  // The first run's sign-up form with the settings open is taller than the window may be.
  ASSERT_TRUE(app->apply_command(ipc::Request::Set{"signup", "ask"}));
  open_page();
  popover->show();
  ASSERT_TRUE(pump_until([&] { return page_ready(); }));
  ASSERT_TRUE(page_shows("Get product updates")) << page_text();
  ASSERT_TRUE(script_true(R"(
    [...document.querySelectorAll('button')].find((b) => b.innerText.startsWith('Settings')).click();
    return true;)"));
  ASSERT_TRUE(pump_until([&] { return geometry().height == 720; })) << geometry().height;
  ASSERT_TRUE(pump_until([&] { return script_true("return innerHeight === 720;"); }));

  const std::string in_sight = kInSight;
  EXPECT_TRUE(script_true(in_sight + R"(
    return main.getBoundingClientRect().height === 720 && main.scrollHeight > main.clientHeight && !in_sight(quit);)"))
      << *script("const m = document.querySelector('main'); return [m.scrollHeight, m.clientHeight];");
  EXPECT_TRUE(script_true(in_sight + R"(
    main.scrollTo(0, main.scrollHeight);
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    return main.scrollTop > 0 && in_sight(quit);)"));

  // Back at the top, a refused shortcut from the recorder: its error line shows in sight.
  ASSERT_TRUE(script_true(R"(
    document.querySelector('main').scrollTo(0, 0);
    const recorder = document.getElementById('hotkey');
    recorder.click();
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    recorder.dispatchEvent(new KeyboardEvent('keydown', {key: 'k', code: 'KeyK', bubbles: true, cancelable: true}));
    return true;)"));
  ASSERT_TRUE(page_shows("Shortcut needs at least one modifier")) << page_text();
  const std::string where = R"(
    const r = document.querySelector('p.error-line').getBoundingClientRect();
    return [r.top, r.bottom, innerHeight, document.querySelector('main').scrollTop];)";
  EXPECT_TRUE(script_true(in_sight + "return in_sight(document.querySelector('p.error-line'));"))
      << [&] {
           auto found = script(where);
           return found ? *found : found.error();
         }();
}

// A screen of its own for each case: its X server and a GDK display on it, made the default for the
// popover's window while the case runs (GDK reads GDK_SCALE when it opens a display).
struct Screen {
  int width, height, scale;
  bool shorter_than_the_page;
};

class PopoverOnAScreen : public PopoverE2E, public ::testing::WithParamInterface<Screen> {
 protected:
  void SetUp() override {
    PopoverE2E::SetUp();
    if (IsSkipped()) return;
    try {
      x_ = std::make_unique<test_support::XServer>(folder_.path(), test_support::ScreenSize{GetParam().width, GetParam().height});
    } catch (const std::exception& error) {
      GTEST_FAIL() << error.what();
    }
    test_support::ScopedEnv scale("GDK_SCALE", std::to_string(GetParam().scale).c_str());
    display_ = gdk_display_open(x_->display().c_str());
    ASSERT_NE(display_, nullptr) << "GTK could not open " << x_->display();
    suite_display_ = gdk_display_get_default();
    gdk_display_manager_set_default_display(gdk_display_manager_get(), display_);
  }
  void TearDown() override {
    PopoverE2E::TearDown();
    if (display_ == nullptr) return;
    // The suite's display is the default again before this one goes, and this one goes before its
    // server.
    gdk_display_manager_set_default_display(gdk_display_manager_get(), suite_display_);
    gdk_display_close(display_);
    x_.reset();
  }

  test_support::TempDir folder_;
  std::unique_ptr<test_support::XServer> x_;
  GdkDisplay* display_ = nullptr;
  GdkDisplay* suite_display_ = nullptr;
};

TEST_P(PopoverOnAScreen, TheWindowStaysInsideTheWorkAreaAndTheFooterCanBeScrolledTo) {
  if (!desktop_session->has_window_manager()) GTEST_SKIP() << "no window manager: " << desktop_session->window_manager_problem();
  const Screen screen = GetParam();
  // The first run's sign-up form with the settings open: taller than 600 logical pixels.
  ASSERT_TRUE(app->apply_command(ipc::Request::Set{"signup", "ask"}));
  open_page();
  // A click on a tray icon at the bottom right of the screen, in the screen's pixels.
  popover->toggle_at(screen.width - 40, screen.height - 10);
  ASSERT_TRUE(popover->visible());
  ASSERT_TRUE(pump_until([&] { return page_ready(); }));
  ASSERT_TRUE(page_shows("Get product updates")) << page_text();
  ASSERT_TRUE(script_true(R"(
    [...document.querySelectorAll('button')].find((b) => b.innerText.startsWith('Settings')).click();
    return true;)"));

  GtkWindow* window = popover_window();
  ASSERT_NE(window, nullptr);
  GdkRectangle area{};
  gdk_monitor_get_workarea(gdk_display_get_monitor(display_, 0), &area);
  ASSERT_EQ(area.width, screen.width / screen.scale);

  // The window takes the page's height, or on a short screen the work area's, and lies inside
  // that area.
  const auto fits = [&] {
    const Geometry g = geometry();
    const int height = screen.shorter_than_the_page ? area.height : page_height();
    return g.width == 300 && g.height == height && g.x >= area.x && g.y >= area.y &&
           g.x + g.width <= area.x + area.width && g.y + g.height <= area.y + area.height;
  };
  EXPECT_TRUE(pump_until(fits)) << "window " << geometry().x << "," << geometry().y << " " << geometry().width << "x"
                                << geometry().height << ", work area " << area.width << "x" << area.height;
  if (screen.shorter_than_the_page) {
    EXPECT_TRUE(script_true("const m = document.querySelector('main'); return m.scrollHeight > m.clientHeight;"));
  }

  // The footer's Quit is in sight, or comes into sight when the card is scrolled to its end.
  EXPECT_TRUE(script_true(kInSight + std::string(R"(
    main.scrollTo(0, main.scrollHeight);
    await new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok)));
    return in_sight(quit);)")))
      << *script("const m = document.querySelector('main'); return [m.scrollHeight, m.clientHeight, innerHeight];");
}

// A short screen, a tall one scaled by 2 (640 x 400 logical pixels), and the same one unscaled,
// where the page fits as it is.
INSTANTIATE_TEST_SUITE_P(Screens, PopoverOnAScreen,
                         ::testing::Values(Screen{1024, 600, 1, true}, Screen{1280, 800, 2, true}, Screen{1280, 800, 1, false}),
                         [](const ::testing::TestParamInfo<Screen>& info) {
                           return std::to_string(info.param.width) + "x" + std::to_string(info.param.height) +
                                  "_scale" + std::to_string(info.param.scale);
                         });

TEST_F(PopoverE2E, NothingReachesThePageFromOtherThreadsOnceTheLoopHasEnded) {
  loop = std::make_unique<shell::EventLoop>();
  open_page(loop.get());
  // Shown: a hidden page is handed no events at all, and the first one here must arrive.
  popover->show();
  ASSERT_TRUE(pump_until([&] { return page_ready(); }));
  // The page records every event delivered to it.
  ASSERT_TRUE(script_true(R"(
    const deliver = window.__vigilwright_event;
    window.__seen = [];
    window.__vigilwright_event = (name, payload) => { window.__seen.push(name); return deliver(name, payload); };
    return true;)"));
  const std::string payload = app->status().to_json();
  const auto publish_from_another_thread = [&](const char* event) {
    std::thread([&] { popover->emit(event, payload); }).join();
  };

  // While the loop runs, an event from another thread arrives.
  publish_from_another_thread("status");
  ASSERT_TRUE(pump_until([&] { return script_true("return window.__seen.length === 1;"); }));

  // A sign-up waits on the network (a task of its own) when the program is asked to exit.
  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto sentinel = std::make_shared<int>(0);
  const std::weak_ptr<int> task_alive = sentinel;
  app->set_online_services(app::OnlineServices{
      {}, [&entered, released, sentinel](const std::string&, const std::string&, const std::string&)
              -> Result<controller::Status> {
        entered.set_value();
        released.wait();
        return fail("Could not sign up. Check your connection and try again.");
      }});
  sentinel.reset();
  std::future<void> signing_up = entered.get_future();
  ASSERT_TRUE(script_true(R"(
    window.webkit.messageHandlers.host.postMessage(
        {cmd: 'sign_up', args: {name: 'Ada', email: 'ada@example.com', consentText: 'Yes.'}}).catch(() => {});
    return true;)"));
  ASSERT_TRUE(pump_until([&] { return signing_up.wait_for(0s) == std::future_status::ready; }));

  loop->quit(0);
  EXPECT_EQ(loop->run(), 0);

  // After the end: the sign-up answers (from its task's thread, which then ends) and two events are
  // published from other threads.
  app->set_online_services({});
  release.set_value();
  test_support::wait_until([&] { return task_alive.expired(); });
  ASSERT_TRUE(task_alive.expired()) << "the sign-up task did not end";
  publish_from_another_thread("status");
  publish_from_another_thread("confirm-off");

  // A script of ours runs after anything the view had been asked to run before it.
  EXPECT_EQ(*script("return window.__seen;"), R"(["status"])");
  EXPECT_EQ(off_thread_calls, std::vector<std::string>{}) << "page commands answered off the GTK thread";
  EXPECT_EQ(answered("sign_up", false), 0) << "the answer after the end is dropped";
}

TEST_F(PopoverE2E, AHiddenPopoverLetsGoOfItsPageAndOnlyACrashedPageIsLoadedAgain) {
  const pid_t self = getpid();
  const auto web_processes = [&] { return test_support::webkit_pids(self, "WebKitWebProces"); };
  const auto no_webkit = [&] { return test_support::webkit_processes(self) == 0; };
  // The suite's earlier tests may have left processes of theirs on the way out.
  ASSERT_TRUE(pump_until(no_webkit)) << ::testing::PrintToString(test_support::descendant_names(self));
  open_page(nullptr, 400ms);
  popover->show();
  ASSERT_TRUE(pump_until([&] { return page_ready(); }));
  ASSERT_TRUE(page_shows("Your computer sleeps normally")) << page_text();
  ASSERT_EQ(web_processes().size(), 1u) << ::testing::PrintToString(test_support::descendant_names(self));

  // Its web process crashes: the page comes back in a new one and asks for its data again.
  const pid_t crashed = web_processes().front();
  ASSERT_EQ(kill(crashed, SIGKILL), 0);
  ASSERT_TRUE(pump_until([&] { return answered("get_status") == 2 && answered("plugin:event|listen") >= 4; }))
      << "the crashed page was not loaded again";
  EXPECT_TRUE(page_shows("Your computer sleeps normally")) << page_text();
  const auto now_running = web_processes();
  EXPECT_TRUE(now_running.size() == 1 && now_running.front() != crashed) << ::testing::PrintToString(now_running);

  // Shown for longer than the delay: it keeps its page.
  pump_for(800ms);
  EXPECT_TRUE(popover->has_page());

  // Hidden for the delay: the page and WebKit's processes go, and nothing loads it again (on an X
  // server of its own, as here, the view goes too).
  popover->hide();
  ASSERT_TRUE(pump_until([&] { return !popover->has_page() && no_webkit(); }))
      << ::testing::PrintToString(test_support::descendant_names(self));
  EXPECT_EQ(gtk_bin_get_child(GTK_BIN(popover_window())), nullptr);
  EXPECT_EQ(answered("get_status"), 2) << "the released page was loaded again";
  EXPECT_FALSE(script("return true;")) << "a page after the release";

  // What happens meanwhile waits for the next page, which is made by the next show.
  ASSERT_TRUE(app->apply_command(ipc::Request::On{ipc::Length::forever()}));
  pump_queued();
  EXPECT_TRUE(no_webkit());
  popover->show();
  ASSERT_TRUE(popover->has_page());
  ASSERT_TRUE(pump_until([&] { return answered("get_status") == 3; }));
  EXPECT_TRUE(page_shows("Awake until")) << page_text();
  EXPECT_EQ(web_processes().size(), 1u);

  // Shown again before the delay has passed: the page stays. The hide's focus-out comes first, or it
  // would hide the popover shown next.
  if (!desktop_session->has_window_manager()) return;
  GtkWindow* window = popover_window();
  FocusOuts focus_outs(window);
  ASSERT_TRUE(pump_until([&] { return gtk_window_is_active(window); })) << "the popover never had the focus";
  popover->hide();
  ASSERT_TRUE(pump_until([&] { return focus_outs.count > 0; })) << "no focus-out after the hide";
  popover->show();
  pump_for(800ms);
  EXPECT_TRUE(popover->visible());
  EXPECT_TRUE(popover->has_page());
  EXPECT_EQ(answered("get_status"), 3);
}

// The reopen guard reads the popover's own clock, a monotonic one: a wall clock stepped back (by
// the time service, or by hand) no longer swallows every click for as long as it was stepped.
static_assert(shell::Popover::Clock::is_steady);

TEST_F(PopoverE2E, TheReopenGuardHoldsOnlyForAQuarterSecondAfterAHideOnItsOwnClock) {
  shell::Popover::Clock::time_point now{std::chrono::hours(1000)};
  shell::Popover::Options options;
  options.clock = [&now] { return now; };
  popover = std::make_unique<shell::Popover>(*app, options);
  desktop->popover = popover.get();

  // Never hidden: the first click opens it, whatever the clock reads.
  popover->toggle_at(500, 600);
  EXPECT_TRUE(popover->visible());

  struct Case {
    const char* what;
    std::chrono::milliseconds click_after_hide;  // negative: the clock reads earlier than the hide
    bool opens;
  };
  const Case cases[] = {
      {"the click that took the focus away", 0ms, false},
      {"just inside the guard", 249ms, false},
      {"at the guard's end", 250ms, true},
      {"long after", std::chrono::minutes(10), true},
      {"a clock read a moment earlier than the hide", -1ms, true},
      {"a clock stepped back by an hour", -std::chrono::hours(1), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    now += std::chrono::hours(2);
    popover->hide();
    ASSERT_FALSE(popover->visible());
    now += c.click_after_hide;
    popover->toggle_at(500, 600);
    EXPECT_EQ(popover->visible(), c.opens);
  }
  // The guard is about the hide, not the click: a visible popover is hidden by a click at once.
  popover->show();
  now += std::chrono::hours(2);
  popover->hide();
  now += 300ms;
  popover->toggle_at(500, 600);
  ASSERT_TRUE(popover->visible());
  popover->toggle_at(500, 600);
  EXPECT_FALSE(popover->visible());
}

}  // namespace
