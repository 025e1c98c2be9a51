#include <algorithm>
#include <nlohmann/json.hpp>

#include "doctor/diagnostics.hpp"
#include "mcp/handlers/helpers.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/tool_error.hpp"
#include "memory/projects.hpp"
#include "project/detection.hpp"
#include "rules/normalize.hpp"
#include "util/text.hpp"

namespace velto::mcp::handlers {

namespace {

// The answer lists this many violations as examples and counts the rest.
constexpr std::size_t kListedViolations = 20;

// A name as a JSON string: between double quotes, quotes and backslashes escaped.
std::string json_quoted(std::string_view text) {
  return nlohmann::ordered_json(std::string(text))
      .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

output::DoctorOutput doctor_output(const doctor::DoctorAnswer& answer, const params::DoctorParams& params) {
  const doctor::DoctorReport& report = answer.report;
  output::DoctorOutput out;
  if (answer.project_stats) {
    const store::ProjectEntry& entry = *answer.project_stats;
    out.project = entry.name;
    out.project_stats = output::ProjectStatsOutput{entry.name,         entry.observation_count, entry.session_count,
                                                   entry.prompt_count, entry.last_activity,     entry.directories};
  } else if (std::string detected = project::current_project().project.str(); !detected.empty()) {
    // The process's own directory, not the override: the doctor reports on where it runs.
    out.project = std::move(detected);
  }
  out.check = params.check;
  out.healthy = report.healthy;
  out.version = report.version;
  out.schema_version = report.schema_version;
  out.schema_supported = report.schema_supported;
  for (const doctor::DoctorCheck& check : report.checks)
    out.checks.push_back(
        {check.code, check.ok, check.detail, std::string(doctor::doctor_severity_text(check.severity))});
  out.integrity_check = report.integrity_check;
  if (report.foreign_key_violations) {
    const auto& all = *report.foreign_key_violations;
    std::vector<output::ForeignKeyViolationOutput> listed;
    for (std::size_t i = 0; i < std::min(all.size(), kListedViolations); ++i)
      listed.push_back({all[i].table, all[i].row_id, all[i].parent, all[i].foreign_key_index});
    out.foreign_key_violations = std::move(listed);
    out.foreign_key_violations_omitted = all.size() > kListedViolations ? all.size() - kListedViolations : 0;
  }
  out.observation_fts_ok = report.observation_fts_ok;
  out.prompt_fts_ok = report.prompt_fts_ok;
  out.observations = report.observations;
  out.observation_fts_rows = report.observation_fts_rows;
  out.prompts = report.prompts;
  out.prompt_fts_rows = report.prompt_fts_rows;
  out.pending_mutations = report.pending_mutations;
  out.journal_mode = report.journal_mode;
  out.busy_timeout_ms = report.busy_timeout_ms;
  out.issues = report.issues;
  return out;
}

}  // namespace

BodyResult<output::DoctorOutput> handle_mem_doctor(MemoryServer& server, const params::DoctorParams& params) {
  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  std::optional<std::string_view> check;
  if (params.check && !util::trim(*params.check).empty()) {
    const std::string_view code = util::trim(*params.check);
    if (std::find(doctor::DOCTOR_CHECK_CODES.begin(), doctor::DOCTOR_CHECK_CODES.end(), code) ==
        doctor::DOCTOR_CHECK_CODES.end()) {
      std::string codes;
      for (std::string_view known : doctor::DOCTOR_CHECK_CODES)
        codes += (codes.empty() ? "" : ", ") + std::string(known);
      return std::unexpected(
          tool_error_message("invalid_params", "unknown check " + json_quoted(code) + "; valid codes are " + codes));
    }
    // The stale-citation check reads the caller's repository, which only the command line has.
    if (code == citations::kStaleCitationsCode)
      return std::unexpected(tool_error_message(
          "invalid_params", "check " + json_quoted(code) +
                                " reads the repository of the directory it is run from and runs git, so only "
                                "`velto doctor --check " +
                                std::string(code) + "` can ask for it; it is not part of an unfiltered report"));
    check = code;
  }
  auto answer = doctor::doctor_checks(lock->store(), check, std::nullopt);
  if (!answer) return std::unexpected(store_error_result(answer.error()));
  if (params.project) {
    const std::string name = rules::normalize_project_name(*params.project);
    if (!name.empty()) {
      auto entries = memory::list_projects(lock->store());
      if (!entries) return std::unexpected(store_error_result(entries.error()));
      auto found =
          std::find_if(entries->begin(), entries->end(), [&](const store::ProjectEntry& e) { return e.name == name; });
      if (found == entries->end())
        return std::unexpected(tool_error_message("invalid_params", "unknown project " + json_quoted(name)));
      answer->project_stats = std::move(*found);
    }
  }
  return doctor_output(*answer, params);
}

}  // namespace velto::mcp::handlers
