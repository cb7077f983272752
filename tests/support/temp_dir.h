#pragma once

#include <filesystem>
#include <string>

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

// Points HOME and every XDG / agent folder variable at fresh folders inside one TempDir, so a test
// never touches the real ones.
class ScopedHome {
 public:
  ScopedHome();
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return dir_.path() / "home"; }
  std::filesystem::path config() const { return dir_.path() / "config"; }
  std::filesystem::path state() const { return dir_.path() / "state"; }
  std::filesystem::path runtime() const { return dir_.path() / "runtime"; }

 private:
  TempDir dir_;
  ScopedEnv home_, config_, state_, runtime_, claude_, codex_;
};

}  // namespace test_support
