// Downloads one installer through the updater component, as the tray application does, in a
// process of its own: so that a test can kill it in the middle of a download, or read what the
// download cost its memory.
//
// download_probe URL CA_FILE PUBKEY_FILE SIGNATURE_FILE FOLDER
// On success prints "RSS_ANON_BEFORE_KB RSS_ANON_AFTER_KB" with the verified installer still
// held, and exits 0; otherwise prints the error on standard error and exits 1.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "http/helper.h"
#include "updater/component.h"

namespace {

std::string read_text(const char* path) {
  std::ifstream file(path);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// The anonymous memory this process has in use (the heap among it), in KiB.
long rss_anon_kb() {
  std::istringstream status(read_text("/proc/self/status"));
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::stol(line.substr(8));
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (http::is_helper_call(argc, argv)) return http::run_helper();
  if (argc != 6) return 2;
  updater::ComponentConfig config;
  config.endpoint = "https://127.0.0.1/unused";
  config.pubkey = read_text(argv[3]);
  config.current_version = "0.3.0";
  config.ca_file = argv[2];
  config.download_folder = argv[5];
  auto component = updater::Component::create(config);
  if (!component) {
    std::fprintf(stderr, "%s\n", component.error().c_str());
    return 1;
  }
  const updater::Release release{"0.4.0", std::nullopt, argv[1], read_text(argv[4])};
  const long before = rss_anon_kb();
  auto downloaded = component->download(release);
  if (!downloaded) {
    std::fprintf(stderr, "%s\n", downloaded.error().c_str());
    return 1;
  }
  std::printf("%ld %ld\n", before, rss_anon_kb());
  return 0;
}
