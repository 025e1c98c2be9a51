// current-project: which project the working directory belongs to, as detection sees it.

#include "cli/commands_project.hpp"

#include <nlohmann/json.hpp>

#include "project/detection.hpp"

namespace velto::cli {

CliResult run_current_project() {
  const project::ProjectDetection detection = project::current_project();
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["project"] = detection.project.str();
  report["project_source"] = detection.source;
  report["project_path"] = detection.path;
  report["available_projects"] = detection.candidates;
  if (detection.note) report["warning"] = *detection.note;
  if (detection.error_hint) report["error_hint"] = *detection.error_hint;
  return print_json_value(report);
}

}  // namespace velto::cli
