// The coding-agent skill: an instruction file (SKILL.md) that tells coding agents how to use the
// `vigilwright` command, and its installation into the skills folder of every agent found.
//
// Agents are found under the user's home folder and under the folders named by XDG_CONFIG_HOME,
// CLAUDE_CONFIG_DIR and CODEX_HOME. Several agents may share one skills folder; the skill is written
// once per distinct folder, as <skills folder>/vigilwright/SKILL.md. A skill folder or SKILL.md that
// is a symbolic link, or a SKILL.md that belongs to another skill, is left alone.
//
// Nothing here prints: the command line reports the results, the application logs the failures.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace skill_install {

// The skill text, byte for byte as it is printed and written (UTF-8, "\n" line ends, final "\n").
std::string_view skill_text();

// The line (with its line feed) that marks a SKILL.md as this program's own, of any version.
inline constexpr std::string_view OWN_MARKER = "name: vigilwright\n";

// The four base folders of the search.
struct AgentHomes {
  std::filesystem::path home;    // the user's home folder
  std::filesystem::path config;  // $XDG_CONFIG_HOME, else home/.config
  std::filesystem::path claude;  // $CLAUDE_CONFIG_DIR, else home/.claude
  std::filesystem::path codex;   // $CODEX_HOME, else home/.codex
};

// One known coding agent.
struct AgentTarget {
  std::filesystem::path marker;      // its existence means the agent is installed
  std::string name;                  // display name ("Claude Code")
  std::filesystem::path skills_dir;  // the agent's skills folder
};

enum class InstallStatus { Written, Unchanged, Skipped, Failed };

struct InstallResult {
  InstallStatus status = InstallStatus::Failed;
  std::string reason;  // empty for Written and Unchanged
};

inline constexpr std::string_view REASON_LINK = "a link someone else manages";
inline constexpr std::string_view REASON_FOREIGN = "another skill uses this folder";

// One distinct skill folder (<skills folder>/vigilwright) with the agents that use it.
struct SkillTarget {
  std::filesystem::path path;       // the skill folder
  std::vector<std::string> agents;  // display names, in agent-table order
  InstallResult result;

  std::filesystem::path skill_file() const { return path / "SKILL.md"; }
};

// The base folders for a home folder and the values of XDG_CONFIG_HOME, CLAUDE_CONFIG_DIR and
// CODEX_HOME (nullptr when unset). A value counts only when it is an absolute path; it is then used
// unchanged.
AgentHomes agent_homes_at(const std::filesystem::path& home, const char* xdg_config_home,
                          const char* claude_config_dir, const char* codex_home);

// The base folders of this process's user; none without a home folder.
std::optional<AgentHomes> agent_homes();

// The 24 known agents, in table order.
std::vector<AgentTarget> agent_targets(const AgentHomes& homes);

// Finds the installed agents and installs the skill into each distinct skill folder, in order of
// first appearance in the agent table. A failure of one target never stops the others.
std::vector<SkillTarget> install(const AgentHomes& homes);

// The application's start-up job: installs and logs each failed target at warn level
// ("Could not install the skill in {}: {}"); without a home folder it does nothing.
void install_at_startup();

// "written", "unchanged", "skipped", "failed": the result as the JSON report names it.
std::string_view result_name(InstallStatus status);

// "installed", "up to date", "skipped: {reason}", "failed: {reason}": the text report's status.
std::string status_text(const InstallResult& result);

// A path as UTF-8 text; invalid sequences become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace skill_install
