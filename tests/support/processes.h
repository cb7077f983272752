// The processes below a process of ours, read from /proc: the tray tests and the popover tests look
// for WebKit's web and network processes among them.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Every process below `root` (its children, their children and so on) with its name (comm).
std::vector<std::pair<pid_t, std::string>> descendants(pid_t root);

std::vector<std::string> descendant_names(pid_t root);

// Whether a process name is one of WebKit's web and network processes (their names cut to 15
// characters, as the kernel keeps them).
bool is_webkit(const std::string& name);

int webkit_processes(pid_t root);

// The ids of the WebKit processes below `root` whose name starts with `prefix`.
std::vector<pid_t> webkit_pids(pid_t root, const std::string& prefix = "WebKit");

}  // namespace test_support
