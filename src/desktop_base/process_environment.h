// The environment the application gives itself and WebKit's processes: how they draw, and how the
// popover's page runs its script.
//
// Drawing. The popover's page is drawn without accelerated compositing (see page_bridge.cpp), and GTK
// draws the application's own windows with cairo. GL then has nothing to draw in the application, yet
// three probes would load the driver into it (with Mesa's software rasterizer, 40 MB of LLVM): GTK's
// choice of X visuals at start-up, and WebKit's look for a GPU device and for its DMA-BUF renderer
// when it starts its first page. The application turns the three off. WebKit's web process still
// opens a GL display of its own (it looks at the compositing setting before the page's settings
// have reached it, so no setting of ours avoids that); with Mesa's llvmpipe, which starts a
// rasterizer thread per core and wakes them all for every frame, the application asks for drawing
// on the calling thread: the popover is 300 pixels wide and draws one small frame a second.
//
// Script. The page is small and, while a session counts down, runs a little of its script once a
// second. JavaScriptCore's optimizing compiler kept compiling that code on a thread of its own for
// minutes after the page opened, and cost more than it saved; its first compiler saved nothing
// either: with both off the interpreter runs the page for the same CPU a second, the page opens no
// later, and the web process holds 4 MB less (regular expressions are still compiled). Its garbage
// collector marks without a helper thread per core: the page's heap is small and is collected over
// and over while it counts down, and waking seven helpers for each collection (on eight cores) cost
// more than the marking they shared.
//
// Memory. WebKit's own allocator gives freed memory back to the system from a thread that, while
// a page changes anything at all, wakes ten times a second in each of the two processes that use it
// (the application and the web process), and every page it gives back is a TLB shootdown across the
// cores. The page allocates a little once a second and that is all; WebKit's switch to the C
// library's allocator (`Malloc`) leaves that thread unstarted. Measured in pairs on a popover
// counting down: a fifth less CPU a minute, the first open no later, a few MB less before and after
// it; after an hour of ticks the web process keeps some 5 to 10 MB more of freed memory in its heap,
// where it levels off. It also leaves out the allocator's cages for script arrays, which guard
// against hostile pages; the view only ever shows the program's own page.
//
// Each variable is set only when the person has not set it. Programs the application opens for the
// person (a browser, a mail program) are started with the environment as the application found it.
#pragma once

#include <gio/gio.h>

#include <string>
#include <vector>

#include "common/result.h"

namespace shell::process_environment {

struct Variable {
  std::string name;
  std::string value;
};

// The variables and the values the application's processes get, unless the person set them.
std::vector<Variable> variables();

// Sets every variable of variables() that is not set already. Call before any other thread starts:
// it changes the process's environment.
void prepare();

// A launch context for programs started for the person: it removes again the variables the
// application set itself, and gives every program started through it the session's limit of open
// descriptors back (ipc::restore_open_file_limit_of). The caller owns the reference.
GAppLaunchContext* launch_context_for_others();

// Opens `uri` with the person's default program for it, started with launch_context_for_others().
// The error is GLib's text.
Result<void> open_with_default_handler(const std::string& uri);

}  // namespace shell::process_environment
