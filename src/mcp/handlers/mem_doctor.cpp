/*
 * Runs the store's diagnostics, one named check or the default set, and copies the report into the
 * answer. The handler turns the optional arguments into the forms the checks expect and runs them
 * under the store lock. doctor_output then picks the project to show and limits the list of
 * foreign key violations. Problems found by the checks are part of a normal answer; an error
 * result means the checks could not be run or were refused.
 */
#include <algorithm>

#include "doctor/diagnostics.hpp"
#include "mcp/handlers/helpers.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/tool_error.hpp"
#include "memory/projects.hpp"
#include "project/detection.hpp"
#include "rules/project_name.hpp"

namespace velto::mcp::handlers {

namespace {

// The answer lists this many violations as examples and counts the rest.
constexpr std::size_t kListedViolations = 20;

output::DoctorOutput doctor_output(const doctor::DoctorAnswer& answer, const params::DoctorParams& params) {
  const doctor::DoctorReport& report = answer.report;
  output::DoctorOutput out;
  // Statistics, when present, also supply the project name. Without them the name comes from
  // detection, and if that finds none the field is left unset.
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
  // An absent list stays absent, which differs from a list that is present and empty.
  if (report.foreign_key_violations) {
    const auto& all = *report.foreign_key_violations;
    std::vector<output::ForeignKeyViolationOutput> listed;
    for (std::size_t i = 0; i < std::min(all.size(), kListedViolations); ++i)
      listed.push_back({all[i].table, all[i].row_id, all[i].parent, all[i].foreign_key_index});
    out.foreign_key_violations = std::move(listed);
    // The comparison guards an unsigned subtraction: 25 violations give 20 listed and 5 omitted,
    // while 7 give 0 omitted instead of wrapping to a huge number.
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
  // A view into the arguments, which outlive the call; when no check is named it stays absent.
  std::optional<std::string_view> check;
  if (params.check) check = *params.check;
  std::optional<rules::ProjectName> project;
  // Normalised so that the name is compared in the same form as the project names used elsewhere.
  if (params.project) project = rules::ProjectName::normalize(*params.project);
  // A tool call has no directory of its own, so no citation context: the stale-citation check
  // is refused.
  auto answer = doctor::doctor_checks(lock->store(), check, project, memory::list_projects, nullptr, {},
                                      doctor::RefusalNames::Quoted);
  if (!answer) return std::unexpected(store_error_result(answer.error()));
  // Reached even when the report is unhealthy; the caller reads that from healthy, checks and
  // issues.
  return doctor_output(*answer, params);
}

}  // namespace velto::mcp::handlers
