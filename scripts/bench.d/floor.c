/* The floor of the popover rows of scripts/bench: the least a GTK 3 + WebKitGTK 4.1 program can do
 * to show what the popover shows at first sight, drawn as the application draws it. Not part of
 * the product; the bench builds it and runs it next to the application.
 *
 *   floor RELEASE_SECONDS
 *
 * The same drawing settings as the application: its environment variables (set here unless the
 * environment has them), no hardware acceleration, an ephemeral web context, the page from a custom
 * URI scheme, an RGBA window with a transparent view, cut to the card's rounded corners where
 * nothing composites. The page is a 300-pixel card in the application's colours with a countdown
 * that changes once a second and a 4-pixel progress bar. The window and its view are made on the
 * first show, as the application makes them, and the view (with its web context and WebKit's
 * processes) goes once the window has stayed hidden RELEASE_SECONDS.
 *
 * SIGHUP shows a hidden window and hides a shown one (the bench's "click"). The window's title is
 * "Vigilwright floor". */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <string.h>
#include <webkit2/webkit2.h>

#define WIDTH 300
#define HEIGHT 150
#define RADIUS 14

static const char page[] =
    "<!doctype html><html><head><meta charset=utf-8><title>floor</title><style>"
    "html,body{margin:0;background:transparent;overflow:hidden}"
    ".card{box-sizing:border-box;width:300px;height:150px;border-radius:14px;border:1px solid #00000014;"
    "background:#f5f5f7;padding:14px;font:13px/1.35 sans-serif;color:#1d1d1f}"
    ".name{font-weight:600}.value{font-size:28px;font-weight:600;font-variant-numeric:tabular-nums;margin:6px 0}"
    ".sub{color:#6e6e73}.track{height:4px;border-radius:2px;background:#7878801f;margin-top:10px;overflow:hidden}"
    ".bar{height:4px;background:#ff9f0a;width:100%}"
    "</style></head><body><div class=card><div class=name>Vigilwright</div><div class=value id=v>8:00:00</div>"
    "<div class=sub>Keeping this computer awake</div><div class=track><div class=bar id=b></div></div></div>"
    "<script>"
    "const total=8*3600,start=Date.now(),v=document.getElementById('v'),b=document.getElementById('b');"
    "function tick(){const left=Math.max(0,total-Math.floor((Date.now()-start)/1000));"
    "const h=Math.floor(left/3600),m=Math.floor(left/60)%60,s=left%60;"
    "v.textContent=h+':'+String(m).padStart(2,'0')+':'+String(s).padStart(2,'0');"
    "b.style.width=(left/total*100)+'%';}"
    "tick();setInterval(tick,1000);"
    "</script></body></html>";

static GtkWidget* window;
static WebKitWebView* view;
static WebKitWebContext* context;
static guint release_timer;
static guint release_seconds;

static void serve(WebKitURISchemeRequest* request, gpointer unused) {
  (void)unused;
  GInputStream* stream = g_memory_input_stream_new_from_data(page, (gssize)strlen(page), NULL);
  webkit_uri_scheme_request_finish(request, stream, (gint64)strlen(page), "text/html");
  g_object_unref(stream);
}

static void shape(GtkWidget* widget, GdkRectangle* allocation, gpointer unused) {
  (void)unused;
  if (gdk_screen_is_composited(gtk_widget_get_screen(widget))) return;
  int w = allocation->width, h = allocation->height;
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, w, h);
  cairo_t* cr = cairo_create(mask);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_new_sub_path(cr);
  cairo_arc(cr, w - RADIUS, RADIUS, RADIUS, -G_PI / 2, 0);
  cairo_arc(cr, w - RADIUS, h - RADIUS, RADIUS, 0, G_PI / 2);
  cairo_arc(cr, RADIUS, h - RADIUS, RADIUS, G_PI / 2, G_PI);
  cairo_arc(cr, RADIUS, RADIUS, RADIUS, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  gtk_widget_shape_combine_region(widget, region);
  gtk_widget_input_shape_combine_region(widget, region);
  cairo_region_destroy(region);
}

static void make_view(void) {
  context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "floor", serve, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, NULL));
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  const GdkRGBA clear = {0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  gtk_widget_set_size_request(GTK_WIDGET(view), WIDTH, HEIGHT);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  webkit_web_view_load_uri(view, "floor://localhost/index.html");
}

static void make_window(void) {
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Vigilwright floor");
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window), TRUE);
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_UTILITY);
  /* It never takes the focus: the bench shows it beside the application's popover, which hides as
   * soon as it loses the focus. */
  gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
  GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window));
  if (visual != NULL) gtk_widget_set_visual(window, visual);
  gtk_widget_set_app_paintable(window, TRUE);
  gtk_window_set_default_size(GTK_WINDOW(window), WIDTH, HEIGHT);
  g_signal_connect(window, "size-allocate", G_CALLBACK(shape), NULL);
}

static gboolean release(gpointer unused) {
  (void)unused;
  release_timer = 0;
  if (view == NULL || gtk_widget_get_visible(window)) return G_SOURCE_REMOVE;
  gtk_widget_destroy(GTK_WIDGET(view));
  view = NULL;
  g_clear_object(&context);
  return G_SOURCE_REMOVE;
}

static gboolean toggle(gpointer unused) {
  (void)unused;
  if (window == NULL) make_window();
  if (gtk_widget_get_visible(window)) {
    gtk_widget_hide(window);
    release_timer = g_timeout_add_seconds(release_seconds, release, NULL);
    return G_SOURCE_CONTINUE;
  }
  if (release_timer != 0) g_source_remove(release_timer);
  release_timer = 0;
  if (view == NULL) make_view();
  /* Clear of the application's popover, which the bench opens by the bottom edge's middle. */
  gtk_window_move(GTK_WINDOW(window), 20, 20);
  gtk_widget_show(window);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char** argv) {
  /* The application's own drawing environment (its process_environment), for WebKit's processes
   * too, which inherit it. */
  static const char* const variables[][2] = {
      {"GDK_GL", "disable"},         {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"LP_NUM_THREADS", "0"},       {"JSC_useBaselineJIT", "0"},
      {"JSC_useDFGJIT", "0"},        {"JSC_numberOfGCMarkers", "1"},
      {"Malloc", "1"},
  };
  for (size_t i = 0; i < G_N_ELEMENTS(variables); i++) setenv(variables[i][0], variables[i][1], 0);
  GDir* dri = g_dir_open("/dev/dri", 0, NULL);
  char* device = NULL;
  for (const char* name; dri != NULL && (name = g_dir_read_name(dri)) != NULL;) {
    if (!g_str_has_prefix(name, "renderD")) continue;
    char* path = g_build_filename("/dev/dri", name, NULL);
    if (device == NULL || strcmp(path, device) < 0) {
      g_free(device);
      device = path;
    } else {
      g_free(path);
    }
  }
  if (dri != NULL) g_dir_close(dri);
  setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", device != NULL ? device : "/dev/null", 0);
  g_free(device);

  release_seconds = argc > 1 ? (guint)strtoul(argv[1], NULL, 10) : 180;
  gtk_init(&argc, &argv);
  /* Not SIGUSR1: JavaScriptCore takes that one for its collector. */
  g_unix_signal_add(SIGHUP, toggle, NULL);
  gtk_main();
  return 0;
}
