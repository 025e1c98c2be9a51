// doctor and stats: the health report of the store, with its repairs, and the store's totals.

#include "cli/commands_doctor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "citations/check.hpp"
#include "doctor/counts.hpp"
#include "doctor/diagnostics.hpp"
#include "hooks/spool_replay.hpp"
#include "memory/projects.hpp"
#include "platform/fs.hpp"
#include "rules/normalize.hpp"
#include "setup/pi.hpp"
#include "setup/status.hpp"
#include "util/text.hpp"

namespace velto::cli {

namespace {

constexpr std::string_view kCitationDirectoryContext = "read the working directory the citations are checked from";

std::string valid_codes() {
  std::string out;
  for (std::string_view code : doctor::DOCTOR_CHECK_CODES) {
    if (!out.empty()) out += ", ";
    out += code;
  }
  return out;
}

// The check code and the project are checked before any repair runs, so a mistyped one
// changes nothing.
CliResult check_doctor_inputs(store::Store& store, const Doctor& command,
                              const std::optional<rules::ProjectName>& project) {
  if (command.check) {
    const std::string_view code = util::trim(*command.check);
    const bool known = std::find(doctor::DOCTOR_CHECK_CODES.begin(), doctor::DOCTOR_CHECK_CODES.end(), code) !=
                       doctor::DOCTOR_CHECK_CODES.end();
    if (!code.empty() && !known)
      return std::unexpected(CliError::from_store(store::StoreError::invalid_parameter(
          fmt::format("unknown check {}; valid codes are {}", code, valid_codes()))));
  }
  if (project) {
    const std::string& name = project->str();
    if (name.empty()) return {};
    auto entries = memory::list_projects(store);
    if (!entries) return std::unexpected(CliError::from_store(std::move(entries.error())));
    const bool found = std::any_of(entries->begin(), entries->end(), [&](const auto& e) { return e.name == name; });
    if (!found)
      return std::unexpected(CliError::from_store(store::StoreError::invalid_parameter("unknown project " + name)));
  }
  return {};
}

// The agents' own files: hooks registered twice or switched off, Pi listing velto twice, and
// configured programs that are gone. Each problem is an issue that makes the report unhealthy.
CliResult agent_checks(nlohmann::ordered_json& report) {
  auto& issues = report["issues"];
  auto unhealthy = [&](std::string text) {
    report["healthy"] = false;
    issues.push_back(std::move(text));
  };
  const setup::SetupOptions options;
  const auto statuses = setup::list_agent_status(options);
  for (const auto& row : statuses)
    if (row.issue) unhealthy(*row.issue);
  auto status_json = setup::serialize_agent_statuses(statuses);
  if (!status_json) return std::unexpected(CliError(status_json.error().message));
  report["agent_hooks"] = std::move(*status_json);
  if (auto duplicate = setup::check_pi_duplicate(options)) unhealthy(std::move(*duplicate));
  const auto commands = setup::list_agent_commands(options);
  for (const auto& row : commands) unhealthy(setup::missing_command_issue(row));
  auto command_json = setup::serialize_agent_commands(commands);
  if (!command_json) return std::unexpected(CliError(command_json.error().message));
  report["missing_binaries"] = std::move(*command_json);
  return {};
}

// The checks read the store and write nothing, so they pass on a disk too full for the next save.
// Room for the largest memory a save writes (50 000 bytes of body, in its table, three full-text
// indexes and the stem table) with its journal is asked of the disk instead.
constexpr std::uintmax_t kRoomForASave = 1024 * 1024;

void disk_room_check(const store::Store& store, nlohmann::ordered_json& report) {
  const std::filesystem::path dir = store.data_dir();
  if (dir.empty()) return;
  auto room = platform::has_room_for(dir, kRoomForASave);
  if (!room || *room) return;
  report["healthy"] = false;
  report["issues"].push_back(fmt::format(
      "the disk holding the data directory {} is full: it has no room for the 1 MiB a save may need, so saves "
      "fail; free some space on it",
      platform::path_text(dir)));
}

}  // namespace

CliOutcome run_doctor(store::Store& store, const Doctor& command) {
  std::optional<rules::ProjectName> project;
  if (command.project) project = rules::ProjectName::normalize(*command.project);
  if (command.repair) {
    if (auto checked = check_doctor_inputs(store, command, project); !checked)
      return std::unexpected(std::move(checked.error()));
  }
  std::optional<doctor::DoctorRepairs> repairs;
  if (command.repair) {
    auto done = lift(doctor::run_doctor_repairs(store));
    if (!done) return std::unexpected(std::move(done.error()));
    repairs = std::move(*done);
    // Captures queued while the store was busy are stored now, so the report counts them.
    hooks::drain_hook_spool(store, store::busy_deadline(store));
  }

  std::optional<citations::CitationCheckContext> citation_context;
  const bool citations_asked =
      command.citations || (command.check && util::trim(*command.check) == citations::kStaleCitationsCode);
  if (citations_asked) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(CliError(std::string(kCitationDirectoryContext), {ec.message()}));
    citation_context = citations::CitationCheckContext{std::move(cwd), project};
  }

  std::optional<std::string_view> check;
  if (command.check) check = *command.check;
  auto answer = lift(doctor::doctor_checks(store, check, project, memory::list_projects,
                                           citation_context ? &*citation_context : nullptr));
  if (!answer) return std::unexpected(std::move(answer.error()));

  nlohmann::ordered_json report = doctor::doctor_report_json(answer->report);
  if (repairs) {
    report["restored_triggers"] = repairs->restored_triggers;
    report["rebuilt"] = doctor::index_rebuilds_json(repairs->rebuilt);
    report["restemmed"] = repairs->restemmed;
    report["rehashed"] = repairs->rehashed;
    report["embedded"] = repairs->embedded;
    report["folded_types"] = repairs->folded_types;
    report["removed_orphan_versions"] = repairs->removed_orphan_versions;
  }
  if (command.check) report["check"] = *command.check;
  if (answer->project_stats) {
    report["project"] = answer->project_stats->name;
    report["project_stats"] = doctor::project_entry_json(*answer->project_stats);
  }
  if (auto agents = agent_checks(report); !agents) return std::unexpected(std::move(agents.error()));
  disk_room_check(store, report);

  if (auto printed = print_json_value(report); !printed) return std::unexpected(std::move(printed.error()));
  const auto& healthy = report["healthy"];
  return healthy.is_boolean() && !healthy.get<bool>() ? 1 : 0;
}

CliResult run_stats(store::Store& store) {
  auto counts = lift(doctor::store_counts(store));
  if (!counts) return std::unexpected(std::move(counts.error()));
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["total_sessions"] = counts->sessions;
  report["total_observations"] = counts->observations;
  report["total_prompts"] = counts->prompts;
  report["projects"] = counts->projects;
  return print_json_value(report);
}

}  // namespace velto::cli
