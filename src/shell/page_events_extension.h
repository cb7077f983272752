// The web process extension that carries the host's events to the popover's page
// (page_events/page_events.cpp), the way WebKit takes one: a file in a folder, named to the web
// context before its web process starts. The file is a private copy of the bytes embedded in the
// program (files::make_private_copy), removed as soon as the web process has loaded it, or when this
// object goes.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "common/result.h"
#include "files/private_copy.h"

namespace shell {

class PageEventsExtension {
 public:
  PageEventsExtension() = default;
  PageEventsExtension(const PageEventsExtension&) = delete;
  PageEventsExtension& operator=(const PageEventsExtension&) = delete;
  ~PageEventsExtension() { remove(); }

  // A fresh copy (the one before, if any, removed) in the first of `parents` that takes it (empty:
  // files::private_copy_parents()); its folder, for webkit_web_context_set_web_extensions_directory.
  // An error when none takes it.
  Result<std::filesystem::path> place(const std::vector<std::filesystem::path>& parents = {});
  // Removes the copy; nothing when there is none.
  void remove();

 private:
  std::optional<files::PrivateCopy> copy_;
};

}  // namespace shell
