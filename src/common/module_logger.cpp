#include "common/module_logger.h"

#include <mutex>

#include <spdlog/spdlog.h>

std::shared_ptr<spdlog::logger> module_logger(const std::string& target) {
  // Two threads asking for a new target at once must not both register it (spdlog refuses the
  // second), so the look-up and the registration are one step.
  static std::mutex registering;
  std::lock_guard<std::mutex> held(registering);
  if (auto existing = spdlog::get(target)) return existing;
  auto created = spdlog::default_logger()->clone(target);
  spdlog::register_logger(created);
  return created;
}
