// Download files for the update tests: one holding a given text, and a file's content as text.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "updater/download_file.h"
#include "updater/updater.h"

namespace update_test {

inline updater::Bytes file_holding(std::string_view text) {
  auto made = updater::DownloadFile::create();
  if (!made) throw std::runtime_error(made.error());
  if (!(*made)->append(text)) throw std::runtime_error("could not write a download file");
  return std::move(*made);
}

inline std::string content_of(const updater::DownloadFile& file) {
  std::string text;
  auto read = file.with_contents([&](std::span<const std::uint8_t> content) -> Result<void> {
    text.assign(content.begin(), content.end());
    return success();
  });
  if (!read) throw std::runtime_error(read.error());
  return text;
}

}  // namespace update_test
