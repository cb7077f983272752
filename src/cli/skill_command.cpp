/*
 * Prints the embedded skill text, or installs the skill into every agent home found and reports
 * each target as one JSON line or as a text table. The two-argument `skill` writes its report into
 * a string stream and hands the whole report to the command line's writer. The overload taking
 * streams, and `install_skill`, which takes homes and a display home as arguments, do the work on
 * the streams they are given. The exit code is 1 when a target failed or there is no home folder.
 */
#include "cli/skill_command.h"

#include <algorithm>
#include <iostream>
#include <ostream>
#include <sstream>

#include "cli/display_path.h"
#include "cli/output/style.h"
#include "cli/table.h"
#include "files/user_folders.h"
#include "json/json.h"

namespace fs = std::filesystem;

namespace cli {
namespace {

// Only Failed counts, so Skipped targets leave `ok` true and the exit code 0.
bool any_failed(const std::vector<skill_install::SkillTarget>& targets) {
  return std::any_of(targets.begin(), targets.end(), [](const skill_install::SkillTarget& target) {
    return target.result.status == skill_install::InstallStatus::Failed;
  });
}

// Separates names with ", ": {"A", "B"} gives "A, B", and an empty list gives empty text.
std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

}  // namespace

std::string skill_report_json(const std::vector<skill_install::SkillTarget>& targets) {
  using skill_install::InstallStatus;
  json::Writer out;
  // "ok" is the negation of `any_failed`, the same test `install_skill` uses for its exit code, so
  // the two always agree.
  out.begin_object().key("ok").boolean(!any_failed(targets)).key("targets").begin_array();
  for (const auto& target : targets) {
    out.begin_object().key("agents").begin_array();
    for (const std::string& name : target.agents) out.string(name);
    out.end_array();
    // The JSON must stay valid UTF-8, so a path that is not is written with U+FFFD in its place.
    out.key("path").string(skill_install::path_text(target.skill_file()));
    // Every target writes the key; only Skipped and Failed carry text, and every other status
    // writes null.
    out.key("reason");
    const bool has_reason =
        target.result.status == InstallStatus::Skipped || target.result.status == InstallStatus::Failed;
    if (has_reason)
      out.string(target.result.reason);
    else
      out.null();
    out.key("result").string(skill_install::result_name(target.result.status)).end_object();
  }
  out.end_array().end_object();
  return std::move(out).text();
}

std::string skill_report_text(const std::vector<skill_install::SkillTarget>& targets,
                              const std::optional<fs::path>& display_home) {
  // Handled before `render_table`, which would give "" for no rows, leaving a lone line feed.
  if (targets.empty()) return "No coding agents found. Run `vigilwright skill` to print the skill instead.\n";
  std::vector<TableRow> rows;
  rows.reserve(targets.size());
  for (const auto& target : targets)
    rows.push_back({joined(target.agents), display_path(target.path, display_home),
                    skill_install::status_text(target.result)});
  // `render_table` ends without a line feed, so the last row gets one here.
  return render_table(rows) + "\n";
}

int install_skill(const std::optional<skill_install::AgentHomes>& homes, bool json,
                  const std::optional<fs::path>& display_home, std::ostream& out, std::ostream& err) {
  // Checked before `install` runs, so nothing is written to any agent folder when there are no
  // homes.
  if (!homes) {
    err << "vigilwright: Could not find your home folder.\n" << std::flush;
    return 1;
  }
  const auto targets = skill_install::install(*homes);
  if (json)
    out << skill_report_json(targets) << '\n';
  else
    out << skill_report_text(targets, display_home);
  out.flush();
  return any_failed(targets) ? 1 : 0;
}

int skill(bool install, bool json, std::ostream& out, std::ostream& err) {
  if (!install) {
    out << skill_install::skill_text() << std::flush;
    return 0;
  }
  // The homes decide where the skill goes; the home folder is used only to shorten paths in the
  // text table.
  return install_skill(skill_install::agent_homes(), json, files::home_folder(), out, err);
}

int skill(bool install, bool json) {
  // Through the command line's own writer, so that a failed write of the result is reported.
  std::ostringstream out;
  const int code = skill(install, json, out, std::cerr);
  output::write_out(out.str());
  return code;
}

}  // namespace cli
