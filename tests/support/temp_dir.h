#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/sandbox.h"

namespace test_support {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The names of a folder's entries, sorted (the order a folder lists them in is no promise).
std::vector<std::string> names_in(const std::filesystem::path& folder);

// Reads a whole file; an empty text when it cannot be read.
std::string read_file(const std::filesystem::path& path);
// Writes a whole file, creating the folders above it.
void write_file(const std::filesystem::path& path, const std::string& text);

// Sets (or, with nullptr, unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_value_ = false;
  std::string old_value_;
};

// Points every redirected folder variable (support/sandbox.h) at a fresh folder inside one TempDir,
// for the life of the object, so a test that runs the program's code in-process never touches the
// real ones.
class ScopedHome {
 public:
  ScopedHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path config() const { return dir_.path() / "config"; }
  std::filesystem::path state() const { return dir_.path() / "state"; }
  std::filesystem::path runtime() const { return dir_.path() / "runtime"; }
  // The redirected variables as set here, for a child process the test starts.
  const Environment& environment() const { return folders_; }

 private:
  TempDir dir_;
  Environment folders_;
  std::vector<std::unique_ptr<ScopedEnv>> redirected_;
};

}  // namespace test_support
