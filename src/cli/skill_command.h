// `vigilwright skill` and `vigilwright skill --install`.
//
// Without --install the skill text is printed as it is embedded (--json changes nothing). With it
// the skill is installed into every coding agent found, and the result is reported on standard
// output as a table (agents, skill folder, status) or, with --json, as one compact JSON line:
//   {"ok":true,"targets":[{"agents":["Claude Code"],"path":"/home/u/.claude/skills/vigilwright/SKILL.md",
//    "reason":null,"result":"written"}]}
// Exit code 0, or 1 when a target failed or there is no home folder ("Could not find your home
// folder." on standard error). Skipped targets are not failures.
#pragma once

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "skill_install/skill_install.h"

namespace cli {

// The `skill` subcommand on the process's standard streams; returns the exit code.
int skill(bool install, bool json);

// The same on given streams.
int skill(bool install, bool json, std::ostream& out, std::ostream& err);

// `skill --install` for given base folders (none: no home folder); the text table shows paths
// against `display_home`.
int install_skill(const std::optional<skill_install::AgentHomes>& homes, bool json,
                  const std::optional<std::filesystem::path>& display_home, std::ostream& out,
                  std::ostream& err);

// The JSON report, without a line feed.
std::string skill_report_json(const std::vector<skill_install::SkillTarget>& targets);

// The text report with a line feed after every line; the "No coding agents found" line when empty.
std::string skill_report_text(const std::vector<skill_install::SkillTarget>& targets,
                              const std::optional<std::filesystem::path>& display_home);

}  // namespace cli
