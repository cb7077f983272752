/*
 * Handles the life of temporary folders, reads and writes whole files, and sets environment
 * variables for a scope. TempDir makes a unique folder with mkdtemp and removes it and everything
 * in it, ignoring errors. ScopedEnv restores the previous value or absence of a variable.
 * ScopedHome makes the sandbox folders inside its own TempDir and holds one ScopedEnv for each
 * variable.
 */
#include "support/temp_dir.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace test_support {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "vigilwright-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so `pattern` then holds the new folder's path.
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  // Tests may leave read-only folders behind; make them writable so removal succeeds.
  for (auto it = fs::recursive_directory_iterator(path_, ignored); it != fs::recursive_directory_iterator();
       it.increment(ignored)) {
    // Links are skipped, so permissions are never changed through a link to a folder outside the
    // tree.
    if (it->is_directory(ignored) && !it->is_symlink(ignored))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  // Only the error_code overloads are used, so the destructor never throws.
  fs::remove_all(path_, ignored);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const fs::path& path, const std::string& text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  // trunc replaces any earlier content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) {
    had_value_ = true;
    // Copied before setenv runs, because the text getenv returned may change once the environment
    // is modified.
    old_value_ = old;
  }
  if (value)
    setenv(name_.c_str(), value, 1);
  else
    unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_value_)
    setenv(name_.c_str(), old_value_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

// dir_ is declared first, so its folder exists before sandbox_folders runs. redirected_ is
// destroyed first, so the variables are restored before the folder is removed.
ScopedHome::ScopedHome() : folders_(sandbox_folders(dir_.path())) {
  for (const auto& [name, value] : folders_)
    redirected_.push_back(std::make_unique<ScopedEnv>(name, value.c_str()));
}

}  // namespace test_support
