/*
 * Copies the program's embedded extension bytes to a private file and keeps that copy, so that the
 * next place or remove deletes it.
 */
#include "shell/page_events_extension.h"

#include <span>

// The extension's bytes, placed by the build (cmake/embed_module.cmake).
extern "C" const unsigned char vw_page_events_module_start[];
extern "C" const unsigned char vw_page_events_module_end[];

namespace shell {

Result<std::filesystem::path> PageEventsExtension::place(const std::vector<std::filesystem::path>& parents) {
  // Removing first means each object holds at most one copy on disk.
  remove();
  const std::span<const unsigned char> bytes(
      vw_page_events_module_start, static_cast<std::size_t>(vw_page_events_module_end - vw_page_events_module_start));
  auto copy = files::make_private_copy_anywhere("vigilwright-page", "vigilwright-page-events.so", bytes, parents);
  if (!copy) return fail(std::move(copy).error());
  copy_ = std::move(*copy);
  return copy_->folder;
}

void PageEventsExtension::remove() {
  if (!copy_) return;
  files::remove_private_copy(*copy_);
  copy_.reset();
}

}  // namespace shell
