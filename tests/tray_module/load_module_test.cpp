// The loader of the tray module, with a small real module: from a memory file where the system
// allows it, from a private file (removed at once) where a sandbox refuses memfd_create or has no
// /proc, and with every reason named where nothing works.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <link.h>

#include <sys/mman.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tray_module/loader.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

std::vector<unsigned char> fixture_module() {
  const std::string text = test_support::read_file(VW_FIXTURE_MODULE);
  return {text.begin(), text.end()};
}

// The name the dynamic loader keeps for a loaded module: the file it was opened by.
std::string loaded_name(void* module) {
  link_map* map = nullptr;
  if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr) return {};
  return map->l_name;
}

int answer_of(void* module) {
  auto* answer = reinterpret_cast<int (*)()>(dlsym(module, "vw_fixture_answer"));
  return answer != nullptr ? answer() : -1;
}

int refuse(const char*, unsigned) {
  errno = EPERM;
  return -1;
}

TEST(LoadModule, FromMemoryWhereAllowedElseFromAPrivateFileRemovedAtOnce) {
  struct Case {
    const char* name;
    std::function<int(const char*, unsigned)> memfd_create;
    bool without_proc;   // the descriptor folder is not there
    bool from_memory;    // expected: loaded through the memory file's name
  };
  const Case cases[] = {
      {"the system allows a memory file", {}, false, true},
      {"memfd_create is refused", refuse, false, false},
      {"there is no /proc", {}, true, false},
  };
  const auto bytes = fixture_module();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    fs::create_directories(dir / "private");
    tray::LoadOptions options;
    options.memfd_create = c.memfd_create;
    if (c.without_proc) options.descriptor_folder = dir / "no-proc" / "self" / "fd";
    options.private_parents = {dir / "private"};

    auto loaded = tray::load_module(bytes, options);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(answer_of(*loaded), 42);
    const std::string name = loaded_name(*loaded);
    if (c.from_memory) {
      EXPECT_EQ(name.rfind("/proc/self/fd/", 0), 0u) << name;
    } else {
      // Loaded from a file in a new folder of the private parent; both are gone already.
      EXPECT_EQ(fs::path(name).parent_path().parent_path(), dir / "private") << name;
      EXPECT_EQ(fs::path(name).parent_path().filename().string().rfind("vigilwright-tray-", 0), 0u) << name;
      EXPECT_FALSE(fs::exists(fs::symlink_status(name)));
    }
    EXPECT_TRUE(test_support::names_in(dir / "private").empty());
    dlclose(*loaded);
  }
}

TEST(LoadModule, ThePrivateFileFallsBackAlongItsFoldersAndEveryReasonIsNamed) {
  TempDir dir;
  test_support::write_file(dir / "a-file", "not a folder");
  fs::create_directories(dir / "private");
  tray::LoadOptions options;
  options.memfd_create = refuse;
  // The first folder cannot hold one (a file stands there): the next one serves.
  options.private_parents = {dir / "a-file", dir / "private"};
  auto loaded = tray::load_module(fixture_module(), options);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  EXPECT_EQ(answer_of(*loaded), 42);
  EXPECT_TRUE(test_support::names_in(dir / "private").empty());
  dlclose(*loaded);

  // Nowhere to go: the one line says what was tried and why each way failed.
  options.private_parents = {dir / "a-file", dir / "missing"};
  auto refused = tray::load_module(fixture_module(), options);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "in memory: memfd_create: Operation not permitted; from a private file in " +
                                 (dir / "a-file").string() + ": Not a directory; from a private file in " +
                                 (dir / "missing").string() + ": No such file or directory");
}

TEST(LoadModule, AModuleTheLoaderRefusesIsReportedInItsOwnWords) {
  // Bytes that are no module: the loader's own reason, not a second try from a file.
  TempDir dir;
  fs::create_directories(dir / "private");
  tray::LoadOptions options;
  options.private_parents = {dir / "private"};
  const std::vector<unsigned char> garbage(4096, 'x');
  auto refused = tray::load_module(garbage, options);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("/proc/self/fd/"), std::string::npos) << refused.error();
  EXPECT_NE(refused.error().find("invalid ELF header"), std::string::npos) << refused.error();
  EXPECT_TRUE(test_support::names_in(dir / "private").empty());
}

// The resident size of the mapping that holds `address`, as the kernel reports it (kB); -1 if none.
long resident_kb_of_mapping(const void* address) {
  std::ifstream smaps("/proc/self/smaps");
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long from = 0, to = 0;
    if (std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2) {
      inside = at >= from && at < to;
    } else if (inside && line.rfind("Rss:", 0) == 0) {
      return std::stol(line.substr(4));
    }
  }
  return -1;
}

TEST(LetGoOfFilePages, TheReadPagesLeaveTheResidentSetAndReadTheSameAgain) {
  TempDir dir;
  const fs::path file = dir.path() / "module.bin";
  const std::size_t size = 64 * 4096;
  std::string content(size, '\0');
  for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + 3);
  test_support::write_file(file, content);
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  ::close(fd);
  ASSERT_NE(mapped, MAP_FAILED);
  const auto* bytes = static_cast<const unsigned char*>(mapped);
  unsigned sum = 0;
  for (std::size_t i = 0; i < size; i += 512) sum += bytes[i];
  ASSERT_EQ(resident_kb_of_mapping(bytes), static_cast<long>(size / 1024)) << sum;

  // Bytes that start and end inside a page: only the whole pages between go.
  tray::let_go_of_file_pages({bytes + 100, size - 200});
  EXPECT_EQ(resident_kb_of_mapping(bytes), 8) << "the first and the last page stay";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), content);
  ::munmap(mapped, size);
}

}  // namespace
