#include "skill_install/skill_install.h"

#include "common/module_logger.h"
#include "common/utf8.h"
#include "files/user_folders.h"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "skill_install/fs_ops.h"

namespace fs = std::filesystem;

namespace skill_install {
namespace {

constexpr const char* LOG_TARGET = "vigilwright_lib::skill_install";
constexpr const char* SKILL_FILE = "SKILL.md";
// Ours is a few kilobytes; a skill file far larger than any instruction file is not read whole to
// find out whose it is, and the target fails with the reader's reason.
constexpr std::size_t MAX_SKILL_FILE_BYTES = std::size_t{1} << 20;

// The logger that carries this module's target: the one the application registered under that
// name, else a copy of the default logger (same sinks) renamed to the target.
std::shared_ptr<spdlog::logger> logger() { return module_logger(LOG_TARGET); }

// A base folder from an environment variable: only an absolute path counts.
fs::path base_or(const char* value, const fs::path& fallback) {
  if (value != nullptr && value[0] == '/') return fs::path(value);
  return fallback;
}

// Which base folder a row of the agent table starts from.
enum class Base { Home, Config, Claude, Codex };

struct Row {
  const char* name;
  Base marker_base;
  const char* marker;  // nullptr: the base folder itself
  Base skills_base;
  const char* skills;
};

// The known agents in the order they are reported. A piece may hold "/": it is appended as one
// piece, so ".agents/skills" lands in home/.agents/skills.
constexpr Row AGENTS[] = {
    {"Claude Code", Base::Claude, nullptr, Base::Claude, "skills"},
    {"Codex", Base::Codex, nullptr, Base::Home, ".agents/skills"},
    {"Cline", Base::Home, ".cline", Base::Home, ".agents/skills"},
    {"Warp", Base::Home, ".warp", Base::Home, ".agents/skills"},
    {"Zed", Base::Config, "zed", Base::Home, ".agents/skills"},
    {"Droid", Base::Home, ".factory", Base::Home, ".factory/skills"},
    {"Cursor", Base::Home, ".cursor", Base::Home, ".cursor/skills"},
    {"Gemini CLI", Base::Home, ".gemini", Base::Home, ".gemini/skills"},
    {"Antigravity", Base::Home, ".gemini/antigravity", Base::Home, ".gemini/config/skills"},
    {"GitHub Copilot", Base::Home, ".copilot", Base::Home, ".copilot/skills"},
    {"OpenCode", Base::Config, "opencode", Base::Config, "opencode/skills"},
    {"Amp", Base::Config, "amp", Base::Config, "agents/skills"},
    {"Goose", Base::Config, "goose", Base::Config, "goose/skills"},
    {"Crush", Base::Config, "crush", Base::Config, "crush/skills"},
    {"Windsurf", Base::Home, ".codeium/windsurf", Base::Home, ".codeium/windsurf/skills"},
    {"Kiro", Base::Home, ".kiro", Base::Home, ".kiro/skills"},
    {"Junie", Base::Home, ".junie", Base::Home, ".junie/skills"},
    {"Augment", Base::Home, ".augment", Base::Home, ".augment/skills"},
    {"Continue", Base::Home, ".continue", Base::Home, ".continue/skills"},
    {"Roo Code", Base::Home, ".roo", Base::Home, ".roo/skills"},
    {"Kilo Code", Base::Home, ".kilo", Base::Home, ".kilo/skills"},
    {"Qwen Code", Base::Home, ".qwen", Base::Home, ".qwen/skills"},
    {"Trae", Base::Home, ".trae", Base::Home, ".trae/skills"},
    {"OpenHands", Base::Home, ".openhands", Base::Home, ".openhands/skills"},
};

const fs::path& base(const AgentHomes& homes, Base which) {
  switch (which) {
    case Base::Home: return homes.home;
    case Base::Config: return homes.config;
    case Base::Claude: return homes.claude;
    case Base::Codex: return homes.codex;
  }
  return homes.home;
}

fs::path join(const fs::path& base, const char* piece) { return piece == nullptr ? base : base / piece; }

InstallResult result(InstallStatus status, std::string_view reason = {}) {
  return InstallResult{status, std::string(reason)};
}

// The rules for one skill folder, in order: a linked folder is someone else's; an identical file is
// left alone; a file without our marker is another skill's; anything else is (re)written.
InstallResult install_one(const fs::path& folder) {
  if (detail::is_link(folder)) return result(InstallStatus::Skipped, REASON_LINK);

  const std::string_view text = skill_text();
  auto read = detail::read_file_nofollow(folder, SKILL_FILE, MAX_SKILL_FILE_BYTES);
  switch (read.status) {
    case detail::FileStatus::Absent: break;
    case detail::FileStatus::Link: return result(InstallStatus::Skipped, REASON_LINK);
    case detail::FileStatus::Error: return result(InstallStatus::Failed, read.error);
    case detail::FileStatus::Ok:
      if (read.bytes == text) return result(InstallStatus::Unchanged);
      if (read.bytes.find(OWN_MARKER) == std::string::npos)
        return result(InstallStatus::Skipped, REASON_FOREIGN);
      break;
  }

  auto written = detail::write_file_replacing(folder, SKILL_FILE, text);
  switch (written.status) {
    case detail::FileStatus::Ok: return result(InstallStatus::Written);
    case detail::FileStatus::Link: return result(InstallStatus::Skipped, REASON_LINK);
    default: return result(InstallStatus::Failed, written.error);
  }
}

}  // namespace

AgentHomes agent_homes_at(const fs::path& home, const char* xdg_config_home, const char* claude_config_dir,
                          const char* codex_home) {
  return AgentHomes{
      home,
      base_or(xdg_config_home, home / ".config"),
      base_or(claude_config_dir, home / ".claude"),
      base_or(codex_home, home / ".codex"),
  };
}

std::optional<AgentHomes> agent_homes() {
  auto home = files::home_folder();
  if (!home) return std::nullopt;
  return agent_homes_at(*home, std::getenv("XDG_CONFIG_HOME"), std::getenv("CLAUDE_CONFIG_DIR"),
                        std::getenv("CODEX_HOME"));
}

std::vector<AgentTarget> agent_targets(const AgentHomes& homes) {
  std::vector<AgentTarget> targets;
  targets.reserve(std::size(AGENTS));
  for (const Row& row : AGENTS)
    targets.push_back(AgentTarget{join(base(homes, row.marker_base), row.marker), row.name,
                                  join(base(homes, row.skills_base), row.skills)});
  return targets;
}

std::vector<SkillTarget> install(const AgentHomes& homes) {
  std::vector<SkillTarget> targets;
  for (const AgentTarget& agent : agent_targets(homes)) {
    if (!detail::exists_following_links(agent.marker)) continue;
    fs::path folder = agent.skills_dir / "vigilwright";
    bool merged = false;
    for (SkillTarget& target : targets) {
      // fs::path equality compares component by component ("a//b" equals "a/b").
      if (target.path == folder) {
        target.agents.push_back(agent.name);
        merged = true;
        break;
      }
    }
    if (!merged) targets.push_back(SkillTarget{std::move(folder), {agent.name}, {}});
  }
  for (SkillTarget& target : targets) target.result = install_one(target.path);
  return targets;
}

void install_at_startup() {
  auto homes = agent_homes();
  if (!homes) return;
  for (const SkillTarget& target : install(*homes)) {
    if (target.result.status == InstallStatus::Failed)
      logger()->warn("Could not install the skill in {}: {}", path_text(target.path), target.result.reason);
  }
}

std::string_view result_name(InstallStatus status) {
  switch (status) {
    case InstallStatus::Written: return "written";
    case InstallStatus::Unchanged: return "unchanged";
    case InstallStatus::Skipped: return "skipped";
    case InstallStatus::Failed: return "failed";
  }
  return "failed";
}

std::string status_text(const InstallResult& result) {
  switch (result.status) {
    case InstallStatus::Written: return "installed";
    case InstallStatus::Unchanged: return "up to date";
    case InstallStatus::Skipped: return fmt::format("skipped: {}", result.reason);
    case InstallStatus::Failed: return fmt::format("failed: {}", result.reason);
  }
  return {};
}

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

}  // namespace skill_install
