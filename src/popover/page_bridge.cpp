// The popover's page bridge: its web view and the page in it, the page's release while the popover
// stays hidden, and the events and replies between the page and the host. The window is popover.cpp.

#include "popover/popover_impl.h"

#include <gtk/gtk.h>
#include <malloc.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/assets.h"
#include "app/description.h"
#include "popover/appearance.h"
#include "desktop_base/event_loop.h"
#include "popover/page_commands.h"
#include "popover/page_message.h"
#include "desktop_base/process_environment.h"
#include "popover/window_placer.h"

namespace shell {

namespace {

constexpr const char* kHandlerName = "host";

#ifndef VW_POPOVER_RELEASE_SECONDS
#define VW_POPOVER_RELEASE_SECONDS 180
#endif

std::string start_uri(const app::WindowConfig& window) {
  std::string page = window.url.empty() ? "index.html" : window.url;
  if (page.front() == '/') page.erase(0, 1);
  return std::string(app::kPageOrigin) + "/" + page;
}

}  // namespace

// Runs `task` on the GTK thread, later: through `loop` when there is one, which drops it once it
// has ended.
void on_gtk_thread(EventLoop* loop, std::function<void()> task) {
  if (loop != nullptr) {
    loop->post(std::move(task));
    return;
  }
  // g_main_context_invoke would run the task right here whenever no thread holds the context (a
  // loop that has ended, or not started): an idle source always waits for the context's owner.
  using Task = std::function<void()>;
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<Task*>(data))();
        return G_SOURCE_REMOVE;
      },
      new Task(std::move(task)), [](gpointer data) { delete static_cast<Task*>(data); });
}

// ---- Signal handlers ------------------------------------------------------------------------------

namespace {

using Impl = Popover::Impl;

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  app::AssetResponse asset = app::serve_asset(self->context.assets, uri != nullptr ? uri : "");
  if (asset.status != 200) asset.body = "Not found";
  GBytes* bytes = g_bytes_new(asset.body.data(), asset.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(asset.status),
                                        asset.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// The view shows our own page and nothing else: a navigation anywhere else, in any frame, and every
// new window are refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (uri != nullptr && app::asset_path_for_uri(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer data) {
  return static_cast<Impl*>(data)->options.developer_tools ? FALSE : TRUE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // A new document has no subscriptions; it makes its own once its script runs, and asks for its
  // height anew.
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* self = static_cast<Impl*>(data);
    self->commands.reset_listeners();
    self->page_fitted = false;
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* self = static_cast<Impl*>(data);
  self->commands.reset_listeners();
  // A page whose process crashed (or outgrew its memory) comes back at once. One whose process the
  // program ended itself, letting go of the page, stays gone: reloading it would start the very
  // process that was meant to end. The rest of the view goes outside WebKit's own signal.
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) {
    self->cancel_release();
    self->release_timer = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* impl = static_cast<Impl*>(data);
          impl->release_timer = 0;
          impl->drop_page();
          return G_SOURCE_REMOVE;
        },
        self);
    return;
  }
  webkit_web_view_reload(view);
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  static_cast<Impl*>(data)->answer(value, reply);
  return TRUE;
}

}  // namespace

// ---- The page's view -------------------------------------------------------------------------------

void Popover::Impl::make_page() {
  // A page on its way out (its process ended, not yet let go) is finished first.
  if (releasing) drop_page();
  const app::WindowConfig& config = context.main_window();
  if (page_ended) {
    // The kept view loads the page anew, in a new web process.
    page_ended = false;
    // A page about to load has not rendered yet, whatever the one before did.
    page_fitted = false;
    webkit_web_view_load_uri(view, start_uri(config).c_str());
    return;
  }
  if (view != nullptr) return;

  // Its own ephemeral context: the scheme belongs to this view alone, and the page keeps nothing on
  // disk (it stores nothing; its state comes from the host).
  web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web_context, std::string(app::kPageScheme).c_str(), on_scheme_request, this,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(app::kPageScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(app::kPageScheme).c_str());

  content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName, nullptr);
  g_signal_connect(content, "script-message-with-reply-received::host", G_CALLBACK(on_script_message), this);

  view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  apply_rendering_policy(settings);
  webkit_settings_set_enable_javascript(settings, config.javascript_disabled ? FALSE : TRUE);
  webkit_settings_set_enable_developer_extras(settings, options.developer_tools ? TRUE : FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  if (config.transparent) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view, "create", G_CALLBACK(on_create), this);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), this);

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // A new view (the first show, or the first after a release) asks for the window's size at once.
  apply_size();
  gtk_widget_show(GTK_WIDGET(view));

  page_fitted = false;
  webkit_web_view_load_uri(view, start_uri(config).c_str());
}

void Popover::Impl::apply_rendering_policy(WebKitSettings* settings) {
  // The page is one small card that changes a line of text a second. Accelerated compositing would
  // give it GL layers and a compositing thread; measured side by side on software GL, drawing it
  // without them starts it faster and costs less memory and less CPU per tick. The look is the same
  // (sizes, places, colours); only antialiased edges may differ by a shade, being rasterized on the
  // CPU instead of through GL.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

void Popover::Impl::arm_release() {
  if (!has_page() || releasing) return;  // nothing to release, or on its way already
  cancel_release();
  const auto delay = options.release_page_after.count();
  release_timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT_IDLE, static_cast<guint>(std::clamp<decltype(delay)>(delay, 0, G_MAXUINT)),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<Impl*>(data);
        self->release_timer = 0;
        if (!self->visible()) self->release_page();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void Popover::Impl::cancel_release() {
  if (release_timer != 0) g_source_remove(release_timer);
  release_timer = 0;
}

void Popover::Impl::release_page() {
  if (!has_page() || releasing) return;
  // Ended by the program, not crashed: the handler of the web process's end tells the two apart
  // and, instead of loading the page again, lets go of the page (drop_page).
  releasing = true;
  webkit_web_view_terminate_web_process(view);
}

void Popover::Impl::drop_page() {
  releasing = false;
  if (view == nullptr) return;
  if (placer->plain_x11()) {
    // The view goes with its content manager and web context, and with them WebKit's network
    // process.
    g_signal_handlers_disconnect_by_data(view, this);
    g_signal_handlers_disconnect_by_data(content, this);
    gtk_widget_destroy(GTK_WIDGET(view));
    view = nullptr;
    g_clear_object(&content);
    g_clear_object(&web_context);
  } else {
    // Only the web process, most of the page's weight, has ended. A web view made after another
    // one was destroyed is never drawn on Wayland compositors (sway and KWin map the window at its
    // size and it stays empty), nor whole through weston's XWayland: there the view, with its web
    // context, outlives the release, and the next show loads the page into it again.
    page_ended = true;
  }
  // The new page subscribes anew; what waits for it (the latest of each event) stays.
  commands.reset_listeners();
  // Most of what the page used in this process was heap: hand the freed pages back to the system.
  malloc_trim(0);
}

// ---- The page -------------------------------------------------------------------------------------

void Popover::Impl::deliver(const std::string& event, const std::string& payload) {
  if (visible() && has_page() && commands.has_listener(event)) {
    send(event, payload);
    return;
  }
  auto held = std::find_if(waiting.begin(), waiting.end(), [&](const auto& entry) { return entry.first == event; });
  if (held != waiting.end()) {
    held->second = payload;
  } else {
    waiting.emplace_back(event, payload);
  }
}

void Popover::Impl::send_waiting() {
  if (!visible() || !has_page()) return;
  // Events the page has not subscribed to yet (it is still loading) keep waiting for it.
  std::vector<std::pair<std::string, std::string>> later;
  for (auto& [event, payload] : waiting) {
    if (commands.has_listener(event)) {
      send(event, payload);
    } else {
      later.emplace_back(std::move(event), std::move(payload));
    }
  }
  waiting = std::move(later);
}

void Popover::Impl::send(const std::string& event, const std::string& payload) {
  // The name and the payload travel as arguments; the payload is parsed in the page, so no text of
  // ours ever becomes script.
  static constexpr const char* kDeliver =
      "const deliver = window.__vigilwright_event;\n"
      "if (typeof deliver === 'function') deliver(name, JSON.parse(payload));";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "name", "s", event.c_str());
  g_variant_dict_insert(&arguments, "payload", "s", payload.c_str());
  // g_variant_dict_end gives a floating reference and WebKit takes none of its own (transfer none),
  // so the reference is ours to sink and drop; left floating, every event's arguments would stay.
  GVariant* values = g_variant_ref_sink(g_variant_dict_end(&arguments));
  // No callback: WebKit then asks the page for no result, and neither process makes script values of
  // it (a page that is gone or still loading misses the event; the next one comes).
  webkit_web_view_call_async_javascript_function(view, kDeliver, -1, values, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr);
  g_variant_unref(values);
}

void Popover::Impl::answer(JSCValue* message, WebKitScriptMessageReply* reply) {
  PageCall call;
  call.window_label = context.main_window().label;
  const char* page_uri = webkit_web_view_get_uri(view);
  call.origin = app::CallOrigin::of_page(page_uri != nullptr ? page_uri : "");
  PageMessage read = read_page_message(message);
  call.command = std::move(read.command);
  call.args_json = std::move(read.args_json);
  if (call.command.empty()) {
    webkit_script_message_reply_return_error_message(reply, "The message names no command.");
    if (options.on_page_call) options.on_page_call("", false);
    return;
  }

  // Most calls are answered before invoke() returns; sign_up answers from its task's thread. The
  // reply is given on the GTK thread in either case, and the reply object and its script context
  // are kept alive until then.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string command;
    std::function<void(std::string_view, bool)> observer;
    std::optional<Result<std::string>> result;
  };
  auto pending = std::make_shared<Pending>(Pending{webkit_script_message_reply_ref(reply),
                                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message))),
                                                   call.command, options.on_page_call, std::nullopt});
  commands.invoke(call, [loop = options.loop, pending](Result<std::string> result) {
    pending->result.emplace(std::move(result));
    // Never on the calling thread: once the loop has ended the reply is dropped (the process is on
    // its way out), and the WebKit objects with it, unreleased rather than touched off their thread.
    on_gtk_thread(loop, [pending] {
      Pending& p = *pending;
      const Result<std::string>& answer = *p.result;
      if (answer) {
        JSCValue* value = jsc_value_new_from_json(p.context, answer->c_str());
        webkit_script_message_reply_return_value(p.reply, value);
        g_object_unref(value);
      } else {
        webkit_script_message_reply_return_error_message(p.reply, answer.error().c_str());
      }
      // Let go of the WebKit objects here, on the GTK thread, whichever thread drops the last copy
      // of the reply function.
      webkit_script_message_reply_unref(p.reply);
      g_object_unref(p.context);
      if (p.observer) p.observer(p.command, answer.ok());
    });
  });
  // A page that has just subscribed gets what waited for it (the popover was shown while it loaded).
  if (call.command == "plugin:event|listen") send_waiting();
}

const std::chrono::milliseconds Popover::kPageReleaseDelay{std::chrono::seconds(VW_POPOVER_RELEASE_SECONDS)};

void Popover::run_script(const std::string& script, std::function<void(Result<std::string>)> done) {
  using Done = std::function<void(Result<std::string>)>;
  if (!impl_->has_page()) {
    done(fail("The page has not been loaded."));
    return;
  }
  webkit_web_view_call_async_javascript_function(
      impl_->view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Done> callback(static_cast<Done*>(data));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value == nullptr) {
          std::string text = error != nullptr ? error->message : "the script gave no result";
          g_clear_error(&error);
          (*callback)(fail(text));
          return;
        }
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string text = json != nullptr ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*callback)(std::move(text));
      },
      new Done(std::move(done)));
}

}  // namespace shell
