// The logger of one module's records, named after the module's target ("vigilwright_lib::ipc"), so
// that each line of the log says where it comes from.
#pragma once

#include <memory>
#include <string>

#include <spdlog/logger.h>

// The logger registered under `target`. The first call for a target makes it from the default
// logger (its sinks, level and flush level) and registers it; later calls return that one, so a
// sink or level set on it holds for every record of the module. The application sets its default
// logger up before anything else and drops what was registered earlier (shell/startup.cpp), so a
// record written before then does not tie a module to the wrong sinks.
std::shared_ptr<spdlog::logger> module_logger(const std::string& target);
