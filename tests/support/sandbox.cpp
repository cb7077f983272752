/*
 * For each kRedirectedFolders entry, creates root/folder and sets its mode to exactly 0700
 * whatever the umask is. It then records the variable paired with that path.
 */
#include "support/sandbox.h"

namespace fs = std::filesystem;

namespace test_support {

Environment sandbox_folders(const fs::path& root) {
  Environment env;
  for (const RedirectedFolder& redirected : kRedirectedFolders) {
    const fs::path folder = root / redirected.folder;
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    env.emplace_back(redirected.variable, folder.string());
  }
  return env;
}

}  // namespace test_support
