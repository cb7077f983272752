/*
 * Builds the tree of processes below a pid from /proc. It reads each numeric entry's stat file
 * once and collects (pid, parent) pairs and names. It then walks outward from the root. The WebKit
 * helpers filter the names of that tree by prefix.
 */
#include "support/processes.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>

#include "support/temp_dir.h"

namespace test_support {

namespace fs = std::filesystem;

std::vector<std::pair<pid_t, std::string>> descendants(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> parents;  // pid, parent
  std::map<pid_t, std::string> names;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string base = entry.path().filename().string();
    // Only entries whose names are all digits are processes.
    if (base.empty() || !std::all_of(base.begin(), base.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    // /proc/PID/stat: "pid (comm) state ppid ..."; comm may hold spaces and parentheses.
    const std::string stat = read_file(entry.path() / "stat");
    const std::size_t open = stat.find('(');
    // rfind takes the last ')', so a ')' inside the name stays part of it. After it come the state
    // and then ppid, and "%*c" skips the state. A process that ends before its stat is read gives
    // empty text, and the npos checks skip it.
    const std::size_t close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %*c %d", &ppid) != 1) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(base));
    parents.emplace_back(pid, static_cast<pid_t>(ppid));
    names[pid] = stat.substr(open + 1, close - open - 1);
  }
  // found grows while it is being scanned, so each pid that is found is searched for children in
  // turn. Example: root 10 has children 11 and 12, and 13 is a child of 12, so found becomes 10,
  // 11, 12, 13. The root itself is left out of the result.
  std::vector<pid_t> found = {root};
  for (std::size_t i = 0; i < found.size(); ++i)
    for (const auto& [pid, parent] : parents)
      if (parent == found[i]) found.push_back(pid);
  std::vector<std::pair<pid_t, std::string>> result;
  for (std::size_t i = 1; i < found.size(); ++i) result.emplace_back(found[i], names[found[i]]);
  return result;
}

std::vector<std::string> descendant_names(pid_t root) {
  std::vector<std::string> names;
  for (const auto& [pid, name] : descendants(root)) names.push_back(name);
  return names;
}

// rfind from position 0 is a starts-with test.
bool is_webkit(const std::string& name) { return name.rfind("WebKit", 0) == 0; }

int webkit_processes(pid_t root) {
  const auto names = descendant_names(root);
  return static_cast<int>(std::count_if(names.begin(), names.end(), is_webkit));
}

std::vector<pid_t> webkit_pids(pid_t root, const std::string& prefix) {
  std::vector<pid_t> pids;
  for (const auto& [pid, name] : descendants(root))
    if (is_webkit(name) && name.rfind(prefix, 0) == 0) pids.push_back(pid);
  return pids;
}

}  // namespace test_support
