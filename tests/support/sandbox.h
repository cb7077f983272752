// The folders a test redirects before it starts the program (or runs it in-process), so that nothing
// a test does reaches the real home, configuration, state or runtime folders, nor a coding agent's.
//
//   test_support::TempDir dir;
//   Environment env = test_support::sandbox_folders(dir.path());   // HOME=dir/home, ... made, 0700
//   env.push_back({"PATH", "/usr/bin:/bin"});
//
// The one list of those variables is kRedirectedFolders: a folder that a new agent reads is added
// there, and every suite (and ScopedHome) redirects it from then on.
#pragma once

#include <array>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Variables for a child's environment, in order; a later entry of the same name wins where the
// runner merges them into the current environment.
using Environment = std::vector<std::pair<std::string, std::string>>;

// A variable the program (or a library it asks) reads a user's folder from, and the name of the
// folder below the sandbox's root that it is pointed at.
struct RedirectedFolder {
  const char* variable;
  const char* folder;
};

inline constexpr std::array<RedirectedFolder, 6> kRedirectedFolders = {{
    {"HOME", "home"},
    {"XDG_CONFIG_HOME", "config"},
    {"XDG_STATE_HOME", "state"},
    {"XDG_RUNTIME_DIR", "runtime"},
    {"CLAUDE_CONFIG_DIR", "claude"},
    {"CODEX_HOME", "codex"},
}};

// Makes every redirected folder below `root` (closed to others, as the system makes the runtime
// folder) and returns the variables that point at them, in kRedirectedFolders' order.
Environment sandbox_folders(const std::filesystem::path& root);

}  // namespace test_support
