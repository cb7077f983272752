/* What a person sees of a popover after asking for it, read from the X screen. Part of scripts/bench,
 * not of the product.
 *
 *   probe TITLE -- COMMAND...
 *
 * Starts COMMAND (the request to show: a tray click over D-Bus, a signal), and from just before it
 * looks at the screen every 2 ms: the rectangle of the mapped window titled TITLE, as the root
 * window shows it (what is on the screen, whatever draws it). The card counts as painted when the
 * screen shows the card's colour a few pixels inside its top and its bottom edge, in the middle,
 * and some text on it. The probe goes on for 700 ms after the first painted look, so that a window
 * that is painted and then resized to the page's height counts only from the first painted look at
 * its final size.
 *
 * Prints: the milliseconds from the request to the painted card at its final size (nan when it
 * never is), and the most black pixels that one look found in the window's rectangle before then
 * (an unpainted RGBA window shows black where nothing composites it), both counted inside the card's
 * corners and border. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1000.0 + t.tv_nsec / 1e6;
}

static int ignore_errors(Display* d, XErrorEvent* e) {
  (void)d;
  (void)e;
  return 0;
}

static Window find(Display* d, Window w, const char* title) {
  char* name = NULL;
  if (XFetchName(d, w, &name) && name != NULL) {
    int hit = strcmp(name, title) == 0;
    XFree(name);
    if (hit) return w;
  }
  Window root, parent, *children = NULL;
  unsigned count = 0;
  if (!XQueryTree(d, w, &root, &parent, &children, &count)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < count && !found; i++) found = find(d, children[i], title);
  if (children) XFree(children);
  return found;
}

static int near(unsigned long pixel, int r, int g, int b, int tolerance) {
  int pr = (int)((pixel >> 16) & 0xff), pg = (int)((pixel >> 8) & 0xff), pb = (int)(pixel & 0xff);
  return abs(pr - r) <= tolerance && abs(pg - g) <= tolerance && abs(pb - b) <= tolerance;
}

struct Look {
  int mapped, width, height, painted, black;
};

static struct Look look(Display* d, Window root, Window w) {
  struct Look result = {0, 0, 0, 0, 0};
  XWindowAttributes a;
  if (!w || !XGetWindowAttributes(d, w, &a) || a.map_state != IsViewable) return result;
  int x, y;
  Window child;
  if (!XTranslateCoordinates(d, w, root, 0, 0, &x, &y, &child)) return result;
  XImage* image = XGetImage(d, root, x, y, (unsigned)a.width, (unsigned)a.height, AllPlanes, ZPixmap);
  if (!image) return result;
  /* A window that moved or changed its size between the two requests was not where the image was
   * taken (a shrinking window leaves the desktop in the rows it gave up): no look. */
  XWindowAttributes after;
  int x_after, y_after;
  if (!XGetWindowAttributes(d, w, &after) || after.map_state != IsViewable || after.width != a.width ||
      after.height != a.height || !XTranslateCoordinates(d, w, root, 0, 0, &x_after, &y_after, &child) ||
      x_after != x || y_after != y) {
    XDestroyImage(image);
    return result;
  }
  result.mapped = 1;
  result.width = a.width;
  result.height = a.height;
  int ink = 0;
  /* Either look of the card: light or dark. */
  static const int cards[2][3] = {{0xf5, 0xf5, 0xf7}, {0x26, 0x26, 0x28}};
  int card = near(XGetPixel(image, a.width / 2, 6), cards[1][0], cards[1][1], cards[1][2], 3) ? 1 : 0;
  /* Inside the card's corners and border: what is beside the rounded corners is the desktop. */
  for (int py = 16; py < a.height - 16; py++) {
    for (int px = 16; px < a.width - 16; px++) {
      unsigned long p = XGetPixel(image, px, py);
      if ((p & 0xffffff) == 0) result.black++;
      if (!near(p, cards[card][0], cards[card][1], cards[card][2], 60)) ink++;
    }
  }
  result.painted = near(XGetPixel(image, a.width / 2, 6), cards[card][0], cards[card][1], cards[card][2], 3) &&
                   near(XGetPixel(image, a.width / 2, a.height - 7), cards[card][0], cards[card][1], cards[card][2], 3) &&
                   ink >= 40;
  XDestroyImage(image);
  return result;
}

int main(int argc, char** argv) {
  if (argc < 4 || strcmp(argv[2], "--") != 0) {
    fprintf(stderr, "usage: probe TITLE -- COMMAND...\n");
    return 2;
  }
  const char* title = argv[1];
  Display* d = XOpenDisplay(NULL);
  if (!d) {
    fprintf(stderr, "probe: cannot open the display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  Window root = DefaultRootWindow(d);
  Window w = find(d, root, title);

  enum { kMost = 20000 };
  static double when[kMost];
  static struct Look seen[kMost];
  int n = 0;
  const double start = now_ms();
  pid_t child;
  /* The command's own output (dbus-send's reply) is not the probe's. */
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&child, argv[3], &quiet, NULL, argv + 3, environ) != 0) {
    fprintf(stderr, "probe: cannot run %s\n", argv[3]);
    return 2;
  }
  double first_painted = -1;
  while (n < kMost && now_ms() - start < 30000) {
    if (!w) w = find(d, root, title);
    when[n] = now_ms() - start;
    seen[n] = look(d, root, w);
    if (seen[n].painted && first_painted < 0) first_painted = when[n];
    n++;
    if (first_painted >= 0 && now_ms() - start > first_painted + 700) break;
    double next = when[n - 1] + 2;
    double left = next - (now_ms() - start);
    if (left > 0) usleep((useconds_t)(left * 1000));
  }
  waitpid(child, NULL, 0);
  if (first_painted < 0 || n == 0) {
    printf("nan 0\n");
    return 0;
  }
  const struct Look last = seen[n - 1];
  int black = 0;
  for (int i = 0; i < n; i++) {
    if (seen[i].painted && seen[i].width == last.width && seen[i].height == last.height) {
      printf("%.1f %d\n", when[i], black);
      return 0;
    }
    if (seen[i].black > black) black = seen[i].black;
  }
  printf("nan %d\n", black);
  return 0;
}
