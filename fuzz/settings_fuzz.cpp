// Feeds texts to the settings reader and to the settings load (through a real settings.json in a
// private folder). Settings that were read must come back unchanged from both written forms, the
// pretty file and the compact copy inside a status; the load never fails and never hands out a
// blank hotkey or a zero default length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "controller/parsers.h"
#include "controller/settings.h"
#include "fuzz_input.h"
#include "json/json.h"

namespace {

namespace fs = std::filesystem;

const fs::path& data_folder() {
  static const fs::path folder = [] {
    std::string pattern = (fs::temp_directory_path() / "settings-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { std::error_code ignored; fs::remove_all(data_folder(), ignored); });
    return fs::path(pattern);
  }();
  return folder;
}

controller::Settings read_back(const std::string& text, const char* form) {
  auto value = json::parse(text);
  if (!value) fuzz::broken(form, text, value.error());
  auto settings = controller::Settings::read(*value);
  if (!settings) fuzz::broken(form, text, settings.error());
  return *settings;
}

void check_written_forms(const controller::Settings& settings) {
  const std::string file = settings.file_text();
  fuzz::check(read_back(file, "the file form reads back") == settings, "the file form keeps every setting", "",
              file);
  fuzz::check(file.find('\r') == std::string::npos && file.back() == '}', "the file form's layout", "", file);
  const std::string nested = settings.to_json();
  fuzz::check(nested.find_first_of("\n\r\t") == std::string::npos, "the nested form is compact", "", nested);
  fuzz::check(read_back(nested, "the nested form reads back") == settings, "the nested form keeps every setting",
              "", nested);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);

  if (auto value = json::parse(text)) {
    if (auto settings = controller::Settings::read(*value)) check_written_forms(*settings);
  }

  {
    // A new file each time: rewriting one in place makes some file systems flush it on close.
    std::error_code ignored;
    std::filesystem::remove(controller::settings_path(data_folder()), ignored);
    std::ofstream out(controller::settings_path(data_folder()), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  const controller::Settings loaded = controller::load_settings(data_folder());
  fuzz::check(!controller::trim_white_space(loaded.hotkey).empty(), "the load never keeps a blank hotkey");
  fuzz::check(loaded.default_seconds != 0u, "the load turns a zero default length into no limit");
  check_written_forms(loaded);
  return 0;
}
