/*
 * Checks the skill installer against throwaway home folders: how base folders are chosen from the
 * environment, what the embedded skill text must look like, which skill folders install finds and
 * merges, the per-folder rules for writing, skipping or failing, the start-up job's logging, and
 * the text helpers. Most cases build a Fixture, create agent marker folders or files under its
 * home, run install on its AgentHomes and compare the returned targets, in order, with the
 * expected folder, agent list, status and reason. The per-folder cases also check afterwards that
 * nothing but SKILL.md is left in the skill folder or in the outside folder.
 */
#include "skill_install/skill_install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "support/deadline.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using skill_install::InstallStatus;
using test_support::read_file;
using test_support::write_file;

namespace {

// A fixture home with the config, Claude and Codex folders inside it, under their default names,
// so that each case creates exactly the agent folders it names.
struct Fixture {
  test_support::TempDir dir;
  // Built after dir because members are initialised in declaration order; home is a child of the
  // temporary folder, not the folder itself.
  fs::path home = dir / "home";
  // Null for all three variables makes agent_homes_at fall back to the default folders under home,
  // as the unset case of OnlyAbsoluteVariableValuesCount shows.
  skill_install::AgentHomes homes = skill_install::agent_homes_at(home, nullptr, nullptr, nullptr);
  Fixture() { fs::create_directories(home); }
  void make_dir(const std::string& relative) { fs::create_directories(home / relative); }
};

// Sorted because directory_iterator gives no order.
std::vector<std::string> file_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace

// ---- Base folders --------------------------------------------------------------------------------

TEST(AgentHomes, OnlyAbsoluteVariableValuesCount) {
  struct Case {
    const char* value;
    bool used;
  };
  // Only a value starting with '/' replaces the default: unset, empty, relative, dot-relative and
  // tilde forms all fall back, with no tilde expansion. A trailing slash is kept as given, since
  // native() is compared with the raw value.
  const Case cases[] = {
      {nullptr, false}, {"", false}, {"relative/dir", false}, {"./dir", false}, {"~/dir", false},
      {"/abs/dir", true}, {"/abs/dir/", true},
  };
  const fs::path home = "/home/u";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // The same value goes to all three variables, so each case checks the three folders at once.
    auto homes = skill_install::agent_homes_at(home, c.value, c.value, c.value);
    EXPECT_EQ(homes.home, home);
    // The default folders sit directly under home, e.g. /home/u/.config for home /home/u.
    EXPECT_EQ(homes.config.native(), c.used ? c.value : "/home/u/.config");
    EXPECT_EQ(homes.claude.native(), c.used ? c.value : "/home/u/.claude");
    EXPECT_EQ(homes.codex.native(), c.used ? c.value : "/home/u/.codex");
  }
}

TEST(AgentHomes, ReadsHomeAndVariablesFromTheEnvironment) {
  test_support::TempDir dir;
  test_support::ScopedEnv home("HOME", (dir / "h").c_str());
  // The relative config value and the empty claude value both fall back to defaults under HOME,
  // while the absolute codex value is used as is.
  test_support::ScopedEnv config("XDG_CONFIG_HOME", "relative-config");
  test_support::ScopedEnv claude("CLAUDE_CONFIG_DIR", "");
  test_support::ScopedEnv codex("CODEX_HOME", (dir / "codex").c_str());
  auto homes = skill_install::agent_homes();
  // With HOME set to an absolute folder the result must hold a value.
  ASSERT_TRUE(homes.has_value());
  EXPECT_EQ(homes->home, dir / "h");
  EXPECT_EQ(homes->config, dir / "h" / ".config");
  EXPECT_EQ(homes->claude, dir / "h" / ".claude");
  EXPECT_EQ(homes->codex, dir / "codex");
}

// ---- The skill text ------------------------------------------------------------------------------

TEST(SkillText, FrontMatterHeadingsAndLineEnds) {
  const std::string_view text = skill_install::skill_text();
  const std::string front =
      "---\n"
      "name: vigilwright\n"
      "description: Keep the computer awake while long-running work happens. Use when starting a dev server, "
      "build, test suite, training run, download or agent session that must not be interrupted by sleep, or "
      "when checking or changing whether the computer is being kept awake.\n"
      "---\n"
      "\n"
      "# Vigilwright\n";
  // Comparing a prefix of the text lets the rest of the text change freely while the front matter
  // and title stay fixed byte for byte.
  EXPECT_EQ(text.substr(0, front.size()), front);
  // The text ends with a newline, carries no carriage return and never has two blank lines in a
  // row.
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find('\r'), std::string_view::npos);
  EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);
  EXPECT_NE(text.find("\n## Wrap a long-running command\n"), std::string_view::npos);
  EXPECT_NE(text.find("\n## Control the manual session\n"), std::string_view::npos);
  // The text itself carries OWN_MARKER, so a file written by install is one that a later run
  // recognises as its own, as the second run in IdenticalFileIsLeftAloneUntouched shows.
  EXPECT_NE(text.find(skill_install::OWN_MARKER), std::string_view::npos);
}

// ---- Finding agents ------------------------------------------------------------------------------

TEST(Install, FindsAgentsAndMergesSharedSkillFolders) {
  struct Expected {
    std::string folder;  // relative to the home folder
    std::vector<std::string> agents;
  };
  struct Case {
    const char* name;
    std::vector<std::string> dirs;   // created under the home folder
    std::vector<std::string> files;  // created as files (a marker may be a file)
    std::vector<Expected> targets;
  };
  // Targets come back in a fixed order and each lists its agents in table order, not in the order
  // their markers were created: creating three markers in one order still yields the names in
  // table order. Agents whose skills share one folder are merged into one target.
  const std::vector<Case> cases = {
      {"nothing installed", {}, {}, {}},
      {"cline and warp share one folder", {".cline", ".warp"}, {}, {{".agents/skills/vigilwright", {"Cline", "Warp"}}}},
      {"agents of one folder listed in table order",
       {".config/zed", ".cline", ".codex"},
       {},
       {{".agents/skills/vigilwright", {"Codex", "Cline", "Zed"}}}},
      {"claude in its own folder", {".claude"}, {}, {{".claude/skills/vigilwright", {"Claude Code"}}}},
      {"gemini and antigravity are two folders",
       {".gemini/antigravity"},
       {},
       {{".gemini/skills/vigilwright", {"Gemini CLI"}}, {".gemini/config/skills/vigilwright", {"Antigravity"}}}},
      {"config-folder agents", {".config/amp", ".config/opencode"}, {},
       {{".config/opencode/skills/vigilwright", {"OpenCode"}}, {".config/agents/skills/vigilwright", {"Amp"}}}},
      {"a marker that is a file counts", {}, {".config/zed"}, {{".agents/skills/vigilwright", {"Zed"}}}},
      {"every other agent, in table order",
       {".factory", ".copilot", ".config/goose", ".config/crush", ".codeium/windsurf", ".kiro", ".junie", ".augment",
        ".continue", ".roo", ".kilo", ".qwen", ".trae", ".openhands"},
       {},
       {{".factory/skills/vigilwright", {"Droid"}},
        {".copilot/skills/vigilwright", {"GitHub Copilot"}},
        {".config/goose/skills/vigilwright", {"Goose"}},
        {".config/crush/skills/vigilwright", {"Crush"}},
        {".codeium/windsurf/skills/vigilwright", {"Windsurf"}},
        {".kiro/skills/vigilwright", {"Kiro"}},
        {".junie/skills/vigilwright", {"Junie"}},
        {".augment/skills/vigilwright", {"Augment"}},
        {".continue/skills/vigilwright", {"Continue"}},
        {".roo/skills/vigilwright", {"Roo Code"}},
        {".kilo/skills/vigilwright", {"Kilo Code"}},
        {".qwen/skills/vigilwright", {"Qwen Code"}},
        {".trae/skills/vigilwright", {"Trae"}},
        {".openhands/skills/vigilwright", {"OpenHands"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const auto& d : c.dirs) f.make_dir(d);
    // Markers given as files, here holding just "x", count like folders.
    for (const auto& file : c.files) write_file(f.home / file, "x");
    auto targets = skill_install::install(f.homes);
    // ASSERT ends the case before the index loop could run past the shorter list.
    ASSERT_EQ(targets.size(), c.targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
      EXPECT_EQ(targets[i].path, f.home / c.targets[i].folder);
      EXPECT_EQ(targets[i].agents, c.targets[i].agents);
      // Every freshly found folder is Written and holds exactly the embedded text.
      EXPECT_EQ(targets[i].result.status, InstallStatus::Written);
      EXPECT_EQ(read_file(targets[i].skill_file()), skill_install::skill_text());
    }
  }
}

TEST(Install, DanglingMarkerLinkMeansNotInstalled) {
  Fixture f;
  // A marker that is a link to a missing path does not count, so no agent is found and install
  // returns an empty list.
  fs::create_symlink(f.home / "gone", f.home / ".kiro");
  EXPECT_TRUE(skill_install::install(f.homes).empty());
}

TEST(Install, VariableFoldersAreSearched) {
  test_support::TempDir dir;
  fs::create_directories(dir / "home");
  fs::create_directories(dir / "claude-dir");
  fs::create_directories(dir / "codex-dir");
  // This marker exists only under the custom config folder, so it is found only through the config
  // variable.
  fs::create_directories(dir / "cfg/zed");
  auto homes = skill_install::agent_homes_at(dir / "home", (dir / "cfg").c_str(), (dir / "claude-dir").c_str(),
                                             (dir / "codex-dir").c_str());
  auto targets = skill_install::install(homes);
  // Two targets: the folder under the claude variable first, then the shared folder under home.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].path, dir / "claude-dir/skills/vigilwright");
  EXPECT_EQ(targets[0].agents, std::vector<std::string>{"Claude Code"});
  // Codex's skills live in the home folder whatever CODEX_HOME says; Zed is found in the config folder.
  EXPECT_EQ(targets[1].path, dir / "home/.agents/skills/vigilwright");
  EXPECT_EQ(targets[1].agents, (std::vector<std::string>{"Codex", "Zed"}));
}

TEST(Install, SameFolderWrittenWithDifferentSpellingIsOneTarget) {
  // CLAUDE_CONFIG_DIR naming home/.agents with doubled and trailing "/" puts Claude's skills into
  // the very folder that Cline uses: compared component by component they are one target.
  test_support::TempDir dir;
  fs::create_directories(dir / "home/.cline");
  fs::create_directories(dir / "home/.agents");
  // For example /tmp/x//home/.agents// names the same folder as /tmp/x/home/.agents.
  const std::string claude = dir.path().native() + "//home/.agents//";
  auto homes = skill_install::agent_homes_at(dir / "home", nullptr, claude.c_str(), nullptr);
  auto targets = skill_install::install(homes);
  ASSERT_EQ(targets.size(), 1u);
  // The merged target lists the variable-named agent before the marker-found one, following table
  // order.
  EXPECT_EQ(targets[0].agents, (std::vector<std::string>{"Claude Code", "Cline"}));
  EXPECT_EQ(targets[0].result.status, InstallStatus::Written);
}

// ---- The rules for one skill folder --------------------------------------------------------------

TEST(Install, PerTargetRules) {
  // Our own format with an old description and body; install replaces it with the current text.
  const std::string own_old = "---\nname: vigilwright\ndescription: old\n---\n\n# Vigilwright\nold body\n";
  // The same fields with CRLF line ends; install treats it as foreign and leaves it unchanged.
  const std::string own_crlf = "---\r\nname: vigilwright\r\ndescription: old\r\n---\r\n";
  const std::string foreign = "---\nname: other-skill\n---\n# Other\n";
  struct Case {
    const char* name;
    // prepare gets the skill folder and a path inside the temporary folder but outside home, for
    // links to point at.
    std::function<void(const fs::path& folder, const fs::path& outside)> prepare;
    InstallStatus status;
    std::string reason;
    std::optional<std::string> content_after;  // of folder/SKILL.md (nullopt: not checked)
  };
  const std::vector<Case> cases = {
      {"no skill folder yet", [](auto&, auto&) {}, InstallStatus::Written, "", std::string(skill_install::skill_text())},
      {"empty skill folder", [](auto& d, auto&) { fs::create_directories(d); }, InstallStatus::Written, "",
       std::string(skill_install::skill_text())},
      {"older version of ours", [&](auto& d, auto&) { write_file(d / "SKILL.md", own_old); }, InstallStatus::Written,
       "", std::string(skill_install::skill_text())},
      {"ours with carriage returns is not ours", [&](auto& d, auto&) { write_file(d / "SKILL.md", own_crlf); },
       InstallStatus::Skipped, "another skill uses this folder", own_crlf},
      {"another skill's file", [&](auto& d, auto&) { write_file(d / "SKILL.md", foreign); }, InstallStatus::Skipped,
       "another skill uses this folder", foreign},
      {"an empty file is not ours", [&](auto& d, auto&) { write_file(d / "SKILL.md", ""); }, InstallStatus::Skipped,
       "another skill uses this folder", ""},
      {"skill folder is a link",
       [&](auto& d, auto& outside) {
         fs::create_directories(outside);
         write_file(outside / "SKILL.md", own_old);
         fs::create_directories(d.parent_path());
         // Even though the linked folder holds our own old file, a linked skill folder is Skipped
         // and the file behind the link is left as it was.
         fs::create_directory_symlink(outside, d);
       },
       InstallStatus::Skipped, "a link someone else manages", own_old},
      {"skill folder is a dangling link",
       [&](auto& d, auto& outside) {
         fs::create_directories(d.parent_path());
         // outside is never created here, so the link dangles and there is no file whose content
         // could be checked.
         fs::create_directory_symlink(outside, d);
       },
       InstallStatus::Skipped, "a link someone else manages", std::nullopt},
      {"skill file is a link",
       [&](auto& d, auto& outside) {
         write_file(outside / "SKILL.md", own_old);
         fs::create_directories(d);
         // A SKILL.md that is a link is Skipped even when it points at our own old file, which
         // keeps its content.
         fs::create_symlink(outside / "SKILL.md", d / "SKILL.md");
       },
       InstallStatus::Skipped, "a link someone else manages", own_old},
      {"a file where the skill folder should be",
       [&](auto& d, auto&) { write_file(d, "not a folder"); },
       InstallStatus::Failed, "Not a directory", std::nullopt},
      {"a file where the skills folder should be",
       [&](auto& d, auto&) { write_file(d.parent_path(), "not a folder"); },
       InstallStatus::Failed, "Not a directory", std::nullopt},
      {"a folder named SKILL.md", [&](auto& d, auto&) { fs::create_directories(d / "SKILL.md"); },
       InstallStatus::Failed, "Is a directory", std::nullopt},
      {"a FIFO named SKILL.md does not hang the run",
       [&](auto& d, auto&) {
         fs::create_directories(d);
         // An ASSERT inside the lambda returns from prepare only, not from the whole test. Opening
         // a FIFO for reading can block until a writer appears; the expected reason shows the file
         // is rejected as not regular instead.
         ASSERT_EQ(::mkfifo((d / "SKILL.md").c_str(), 0644), 0);
       },
       InstallStatus::Failed, "SKILL.md is not a regular file", std::nullopt},
      {"a link to /dev/zero named SKILL.md is a link, not read",
       [&](auto& d, auto&) {
         fs::create_directories(d);
         // /dev/zero gives endless bytes when read; as a link it is Skipped, and its content is
         // not checked.
         fs::create_symlink("/dev/zero", d / "SKILL.md");
       },
       InstallStatus::Skipped, "a link someone else manages", std::nullopt},
      {"a skill folder that is a link to /dev/zero",
       [&](auto& d, auto&) {
         fs::create_directories(d.parent_path());
         fs::create_symlink("/dev/zero", d);
       },
       InstallStatus::Skipped, "a link someone else manages", std::nullopt},
      {"an oversized SKILL.md of ours is not read whole",
       [&](auto& d, auto&) { write_file(d / "SKILL.md", own_old + std::string(std::size_t{1} << 20, '#')); },
       InstallStatus::Failed, "SKILL.md is larger than 1048576 bytes", own_old + std::string(std::size_t{1} << 20, '#')},
      {"a SKILL.md of ours at the cap is still ours",
       [&](auto& d, auto&) { write_file(d / "SKILL.md", own_old + std::string((std::size_t{1} << 20) - own_old.size(), '#')); },
       InstallStatus::Written, "", std::string(skill_install::skill_text())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    // This one marker makes exactly one agent found, whose skill folder is the one each case
    // prepares.
    f.make_dir(".cursor");
    const fs::path folder = f.home / ".cursor/skills/vigilwright";
    const fs::path outside = f.dir / "elsewhere";
    c.prepare(folder, outside);
    // install runs through without_hanging, named after the case, which the FIFO case relies on.
    auto targets = test_support::without_hanging(c.name, [&] { return skill_install::install(f.homes); });
    ASSERT_EQ(targets.size(), 1u);
    EXPECT_EQ(targets[0].path, folder);
    EXPECT_EQ(targets[0].result.status, c.status);
    EXPECT_EQ(targets[0].result.reason, c.reason);
    if (c.content_after) {
      EXPECT_EQ(read_file(folder / "SKILL.md"), *c.content_after);
    }
    // Whatever happened, nothing was written outside the skill folder and no temporary file is left.
    if (fs::exists(outside)) {
      // Only the SKILL.md that prepare may have put there is allowed in outside.
      for (const auto& entry : fs::directory_iterator(outside)) EXPECT_EQ(entry.path().filename(), "SKILL.md");
    }
    // Checked only for a real folder: through a link the listing would cover outside, which has
    // its own check.
    if (fs::is_directory(folder) && !fs::is_symlink(folder)) {
      for (const auto& name : file_names(folder)) EXPECT_EQ(name, "SKILL.md");
    }
  }
}

TEST(Install, IdenticalFileIsLeftAloneUntouched) {
  Fixture f;
  f.make_dir(".kiro");
  const fs::path file = f.home / ".kiro/skills/vigilwright/SKILL.md";
  write_file(file, std::string(skill_install::skill_text()));
  // Back-dated a day so that any rewrite, even one within the same second, would show as a changed
  // time.
  const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(24);
  fs::last_write_time(file, old_time);
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);

  auto targets = skill_install::install(f.homes);
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].result.status, InstallStatus::Unchanged);
  EXPECT_EQ(targets[0].result.reason, "");
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(fs::last_write_time(file), old_time);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced by a rename either

  // A second run after a write is unchanged too: the written bytes are the embedded ones.
  fs::remove(file);
  // The first install writes the file, the second finds identical bytes and reports Unchanged.
  EXPECT_EQ(skill_install::install(f.homes)[0].result.status, InstallStatus::Written);
  EXPECT_EQ(skill_install::install(f.homes)[0].result.status, InstallStatus::Unchanged);
}

TEST(Install, OneFailedTargetDoesNotStopTheOthers) {
  Fixture f;
  f.make_dir(".cline");
  f.make_dir(".roo");
  // A file at home/.agents blocks the shared skill folder, so that target Fails while the other
  // agent's own folder is still written; the shared target comes first.
  write_file(f.home / ".agents", "a file where a folder should be");
  auto targets = skill_install::install(f.homes);
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].result.status, InstallStatus::Failed);
  EXPECT_EQ(targets[1].result.status, InstallStatus::Written);
  EXPECT_EQ(read_file(f.home / ".roo/skills/vigilwright/SKILL.md"), skill_install::skill_text());
}

// ---- Start-up job --------------------------------------------------------------------------------

TEST(InstallAtStartup, LogsOnlyFailedTargetsAtWarn) {
  test_support::ScopedHome env;  // its Claude and Codex folders exist, so both agents are found
  fs::create_directories(env.home() / ".cursor");
  // A file where .cursor's skills folder should be makes that target Fail with "Not a directory";
  // the .roo folder holds a foreign SKILL.md and is Skipped, which must not be logged.
  write_file(env.home() / ".cursor/skills", "x");
  fs::create_directories(env.home() / ".roo/skills/vigilwright");
  write_file(env.home() / ".roo/skills/vigilwright/SKILL.md", "another skill\n");

  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  auto previous = spdlog::default_logger();
  auto capture = std::make_shared<spdlog::logger>("capture", sink);
  // The pattern logger-name|level|message lets the expected line check the logger name and level
  // as well.
  capture->set_pattern("%n|%l|%v");
  spdlog::set_default_logger(capture);
  skill_install::install_at_startup();
  // The previous logger is restored before the checks below run.
  spdlog::set_default_logger(previous);

  // Exactly one line: the Written and Skipped targets add nothing to the log.
  EXPECT_EQ(log.str(), "vigilwright_lib::skill_install|warning|Could not install the skill in " +
                           (env.home() / ".cursor/skills/vigilwright").string() + ": Not a directory\n");
  // The ScopedHome's claude folder lies under its root rather than under home.
  EXPECT_EQ(read_file(env.root() / "claude/skills/vigilwright/SKILL.md"), skill_install::skill_text());
  EXPECT_EQ(read_file(env.home() / ".agents/skills/vigilwright/SKILL.md"), skill_install::skill_text());
}

// ---- Texts ---------------------------------------------------------------------------------------

TEST(PathText, IllFormedSequencesBecomeReplacementCharacters) {
  struct Case {
    std::string bytes, text;
  };
  // Every ill-formed byte or cut-off sequence becomes U+FFFD, which is EF BF BD in UTF-8, while
  // well-formed multi-byte text passes through unchanged.
  const Case cases[] = {
      {"/home/u/skills", "/home/u/skills"},
      {"/home/\xC3\xA9t\xC3\xA9", "/home/\xC3\xA9t\xC3\xA9"},
      {"/a\xFF" "b", "/a\xEF\xBF\xBD" "b"},
      {"/a\xE2\x82", "/a\xEF\xBF\xBD"},          // a cut-off sequence is one replacement
      {"/a\xE2\x82/", "/a\xEF\xBF\xBD/"},
      {"/\xED\xA0\x80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate: each byte on its own
      {"/\xC0\xAF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},                 // an overlong form
  };
  // The raw bytes are printed with a failing case.
  for (const Case& c : cases) EXPECT_EQ(skill_install::path_text(fs::path(c.bytes)), c.text) << c.bytes;
}

TEST(ResultTexts, NamesAndStatuses) {
  using skill_install::InstallResult;
  // status_text appends ": " and the reason only for Skipped and Failed.
  EXPECT_EQ(skill_install::status_text(InstallResult{InstallStatus::Written, ""}), "installed");
  EXPECT_EQ(skill_install::status_text(InstallResult{InstallStatus::Unchanged, ""}), "up to date");
  EXPECT_EQ(skill_install::status_text(InstallResult{InstallStatus::Skipped, "why"}), "skipped: why");
  EXPECT_EQ(skill_install::status_text(InstallResult{InstallStatus::Failed, "Oops"}), "failed: Oops");
  EXPECT_EQ(skill_install::result_name(InstallStatus::Written), "written");
  EXPECT_EQ(skill_install::result_name(InstallStatus::Unchanged), "unchanged");
  EXPECT_EQ(skill_install::result_name(InstallStatus::Skipped), "skipped");
  EXPECT_EQ(skill_install::result_name(InstallStatus::Failed), "failed");
}
