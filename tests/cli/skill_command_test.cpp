/*
 * Tests the skill subcommand and the path display helper it uses. display_path shows a path under
 * the home folder as a tilde and replaces ill-formed bytes. skill without install prints the skill
 * text. install_skill installs into each detected agent's skills folder and reports every target
 * as an aligned text table or as JSON. Most tests build a fake home folder in a temporary
 * directory, derive agent homes from it with agent_homes_at, and compare exit codes and both
 * streams byte for byte. The last test runs the whole subcommand against the environment that
 * ScopedHome prepares.
 */
#include "cli/skill_command.h"

#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "cli/display_path.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using skill_install::InstallResult;
using skill_install::InstallStatus;
using skill_install::SkillTarget;
using test_support::write_file;

namespace {

// The exit code and both captured streams of one install run.
struct Report {
  int code;
  std::string out, err;
};

// Each call gets fresh streams, so one run's output never leaks into the next; display_home is
// given apart from homes so a test chooses which folder is shown as a tilde.
Report install_report(const std::optional<skill_install::AgentHomes>& homes, bool json,
                   const std::optional<fs::path>& display_home) {
  std::ostringstream out, err;
  int code = cli::install_skill(homes, json, display_home, out, err);
  return {code, out.str(), err.str()};
}

}  // namespace

TEST(DisplayPath, HomeShownAsTilde) {
  struct Case {
    const char* path;
    std::optional<fs::path> home;
    std::string shown;
  };
  // Trailing and doubled slashes on either side are ignored, a match must end at a separator
  // (/home/user is not under /home/u), and an ill-formed byte such as \xFF becomes the three-byte
  // replacement character, inside or outside home.
  const std::vector<Case> cases = {
      {"/home/u", fs::path("/home/u"), "~"},
      {"/home/u/", fs::path("/home/u"), "~"},
      {"/home/u", fs::path("/home/u/"), "~"},
      {"/home/u/.agents/skills/vigilwright", fs::path("/home/u"), "~/.agents/skills/vigilwright"},
      {"/home/u//a/", fs::path("/home/u/"), "~/a"},
      {"/home/user", fs::path("/home/u"), "/home/user"},  // a longer name is not inside
      {"/home", fs::path("/home/u"), "/home"},
      {"/srv/x", fs::path("/home/u"), "/srv/x"},
      {"/home/u/x", std::nullopt, "/home/u/x"},
      {"/home/u/caf\xFF", fs::path("/home/u"), "~/caf\xEF\xBF\xBD"},
      {"/d\xFF/x", fs::path("/home/u"), "/d\xEF\xBF\xBD/x"},
  };
  // The input path is printed on failure so the broken case can be found.
  for (const Case& c : cases) EXPECT_EQ(cli::display_path(c.path, c.home), c.shown) << c.path;
}

TEST(DisplayPath, UsesTheUsersHome) {
  // ScopedEnv sets HOME for this scope, and the one-argument display_path takes the home from it.
  test_support::ScopedEnv home("HOME", "/srv/someone");
  EXPECT_EQ(cli::display_path("/srv/someone/work"), "~/work");
}

TEST(SkillCommand, WithoutInstallPrintsTheSkillText) {
  // The skill text is printed unchanged whether or not JSON is asked for.
  for (bool json : {false, true}) {
    std::ostringstream out, err;
    EXPECT_EQ(cli::skill(false, json, out, err), 0);
    EXPECT_EQ(out.str(), skill_install::skill_text());
    EXPECT_EQ(err.str(), "");
  }
}

TEST(SkillCommand, NoHomeFolder) {
  for (bool json : {false, true}) {
    // No home folder is an error in both formats: exit code 1, nothing on standard output.
    Report run = install_report(std::nullopt, json, std::nullopt);
    EXPECT_EQ(run.code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "vigilwright: Could not find your home folder.\n");
  }
}

TEST(SkillCommand, NoAgentsFound) {
  test_support::TempDir dir;
  fs::create_directories(dir / "home");
  // With no environment values and an empty home no agent is found, which is still success: code 0
  // and an empty targets array.
  auto homes = skill_install::agent_homes_at(dir / "home", nullptr, nullptr, nullptr);
  Report text = install_report(homes, false, dir / "home");
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "No coding agents found. Run `vigilwright skill` to print the skill instead.\n");
  EXPECT_EQ(text.err, "");
  Report json = install_report(homes, true, dir / "home");
  EXPECT_EQ(json.code, 0);
  EXPECT_EQ(json.out, "{\"ok\":true,\"targets\":[]}\n");
}

// One installation with every kind of result, reported as text and as JSON.
TEST(SkillCommand, ReportsEveryResultByteForByte) {
  test_support::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / "claude-config");        // CLAUDE_CONFIG_DIR, inside the home folder
  fs::create_directories(home / ".cline");                // with Warp: ~/.agents/skills
  fs::create_directories(home / ".warp");
  fs::create_directories(home / ".cursor");               // already up to date
  write_file(home / ".cursor/skills/vigilwright/SKILL.md", std::string(skill_install::skill_text()));
  fs::create_directories(home / ".roo/skills/vigilwright");  // another skill's file
  write_file(home / ".roo/skills/vigilwright/SKILL.md", "---\nname: roo-helper\n---\n");
  fs::create_directories(home / ".kiro/skills");          // a linked skill folder
  fs::create_directories(dir / "shared");
  fs::create_directory_symlink(dir / "shared", home / ".kiro/skills/vigilwright");
  fs::create_directories(home / ".trae");                 // a file where the skills folder goes
  write_file(home / ".trae/skills", "x");

  // The third argument names the Claude config folder, so Claude Code's target lies under
  // claude-config.
  auto homes = skill_install::agent_homes_at(home, nullptr, (home / "claude-config").c_str(), nullptr);
  Report text = install_report(homes, false, home);
  // Code 1 comes from Trae's failure alone; Kiro and Roo are only skipped. Agents that share a
  // folder share one row, and each column is padded to its widest cell plus two spaces.
  EXPECT_EQ(text.code, 1);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out,
            "Claude Code  ~/claude-config/skills/vigilwright  installed\n"
            "Cline, Warp  ~/.agents/skills/vigilwright        installed\n"
            "Cursor       ~/.cursor/skills/vigilwright        up to date\n"
            "Kiro         ~/.kiro/skills/vigilwright          skipped: a link someone else manages\n"
            "Roo Code     ~/.roo/skills/vigilwright           skipped: another skill uses this folder\n"
            "Trae         ~/.trae/skills/vigilwright          failed: Not a directory\n");

  // The second run finds its own files up to date; JSON paths are the full paths of the files.
  Report json = install_report(homes, true, home);
  // Keys appear in alphabetical order, reason is null when there is none, and the targets written
  // by the first run now report unchanged.
  EXPECT_EQ(json.code, 1);
  const std::string h = home.string();
  EXPECT_EQ(json.out,
            "{\"ok\":false,\"targets\":["
            "{\"agents\":[\"Claude Code\"],\"path\":\"" + h + "/claude-config/skills/vigilwright/SKILL.md\","
            "\"reason\":null,\"result\":\"unchanged\"},"
            "{\"agents\":[\"Cline\",\"Warp\"],\"path\":\"" + h + "/.agents/skills/vigilwright/SKILL.md\","
            "\"reason\":null,\"result\":\"unchanged\"},"
            "{\"agents\":[\"Cursor\"],\"path\":\"" + h + "/.cursor/skills/vigilwright/SKILL.md\","
            "\"reason\":null,\"result\":\"unchanged\"},"
            "{\"agents\":[\"Kiro\"],\"path\":\"" + h + "/.kiro/skills/vigilwright/SKILL.md\","
            "\"reason\":\"a link someone else manages\",\"result\":\"skipped\"},"
            "{\"agents\":[\"Roo Code\"],\"path\":\"" + h + "/.roo/skills/vigilwright/SKILL.md\","
            "\"reason\":\"another skill uses this folder\",\"result\":\"skipped\"},"
            "{\"agents\":[\"Trae\"],\"path\":\"" + h + "/.trae/skills/vigilwright/SKILL.md\","
            "\"reason\":\"Not a directory\",\"result\":\"failed\"}]}\n");
  // The linked folder's target stays empty, so nothing was written through the link.
  EXPECT_TRUE(fs::is_empty(dir / "shared"));
}

TEST(SkillCommand, SkippedTargetsAreNotFailures) {
  test_support::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / ".roo/skills/vigilwright");
  write_file(home / ".roo/skills/vigilwright/SKILL.md", "other\n");
  auto homes = skill_install::agent_homes_at(home, nullptr, nullptr, nullptr);
  Report json = install_report(homes, true, home);
  EXPECT_EQ(json.code, 0);
  // Only the prefix is checked: a skipped target leaves ok true.
  EXPECT_EQ(json.out.substr(0, 20), "{\"ok\":true,\"targets\"");
  Report text = install_report(homes, false, home);
  EXPECT_EQ(text.code, 0);
  EXPECT_EQ(text.out, "Roo Code  ~/.roo/skills/vigilwright  skipped: another skill uses this folder\n");
}

TEST(SkillReportJson, PathsAreEscapedAndMadeValidText) {
  // The JSON path is the folder plus /SKILL.md, with quotes and backslashes escaped and \xFF
  // replaced. Unlike the command's output, this string ends without a newline.
  std::vector<SkillTarget> targets = {
      SkillTarget{"/h/a\"b\\c", {"Kiro"}, InstallResult{InstallStatus::Written, ""}},
      SkillTarget{"/h/caf\xFF", {"Trae", "Roo Code"}, InstallResult{InstallStatus::Failed, "Disk \"full\""}},
  };
  EXPECT_EQ(cli::skill_report_json(targets),
            "{\"ok\":false,\"targets\":["
            "{\"agents\":[\"Kiro\"],\"path\":\"/h/a\\\"b\\\\c/SKILL.md\",\"reason\":null,\"result\":\"written\"},"
            "{\"agents\":[\"Trae\",\"Roo Code\"],\"path\":\"/h/caf\xEF\xBF\xBD/SKILL.md\","
            "\"reason\":\"Disk \\\"full\\\"\",\"result\":\"failed\"}]}");
}

// The whole subcommand against the process's environment: a fixture home whose Claude and Codex
// folders exist (ScopedHome makes them), so both agents are found there.
TEST(SkillCommand, InstallUsesTheEnvironment) {
  // ScopedHome creates the Claude and Codex folders and points the environment at them.
  test_support::ScopedHome env;
  std::ostringstream out, err;
  EXPECT_EQ(cli::skill(true, false, out, err), 0);
  const std::string claude_folder = (env.root() / "claude/skills/vigilwright").string();
  // The Claude folder is shown in full, because it lies outside the home, so the column is as wide
  // as the longer path; pad adds the two-space gap, so a 40-character path pads the 28-character
  // one with 14 spaces.
  const std::size_t width = std::max(claude_folder.size(), std::string("~/.agents/skills/vigilwright").size());
  auto pad = [&](std::string s) { return s + std::string(width - s.size() + 2, ' '); };
  EXPECT_EQ(out.str(), "Claude Code  " + pad(claude_folder) + "installed\n" +
                           "Codex        " + pad("~/.agents/skills/vigilwright") + "installed\n");
  EXPECT_EQ(err.str(), "");
  // The file written into the shared agents folder holds exactly the skill text.
  EXPECT_EQ(test_support::read_file(env.home() / ".agents/skills/vigilwright/SKILL.md"), skill_install::skill_text());
}
