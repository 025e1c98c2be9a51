// doctor and stats: the health report of the store, with its repairs, and the store's totals.

#include "cli/commands_doctor.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "citations/check.hpp"
#include "doctor/counts.hpp"
#include "doctor/diagnostics.hpp"
#include "doctor/report.hpp"
#include "hooks/spool_replay.hpp"
#include "memory/projects.hpp"
#include "rules/normalize.hpp"
#include "setup/pi.hpp"
#include "setup/status.hpp"
#include "util/text.hpp"

namespace velto::cli {

namespace {

constexpr std::string_view kCitationDirectoryContext = "read the working directory the citations are checked from";
constexpr std::string_view kRepairRefused =
    "the store failed its integrity check, so --repair changed nothing; save what it still holds with `velto export "
    "--output <file>` first";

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

// Repairs rewrite pages; on a file whose pages are damaged they may spread the damage or lose
// what can still be read, so a damaged store is only reported. The check that would refuse is the
// report's own first check.
std::expected<bool, store::StoreError> store_is_sound(store::Store& store) {
  auto use = store.use();
  auto lines = doctor::integrity_check_lines(use.db());
  if (!lines) return std::unexpected(std::move(lines.error()));
  return doctor::integrity_passed(*lines);
}

}  // namespace

CliOutcome run_doctor(store::Store& store, const Doctor& command) {
  std::optional<rules::ProjectName> project;
  if (command.project) project = rules::ProjectName::normalize(*command.project);
  std::optional<std::string_view> check;
  if (command.check) check = *command.check;
  const bool citations_asked = command.citations || (check && util::trim(*check) == citations::kStaleCitationsCode);

  std::optional<doctor::DoctorRepairs> repairs;
  if (command.repair) {
    // A mistyped check or project is refused before any repair changes the store.
    if (auto refused = lift(doctor::doctor_request(store, check, project, memory::list_projects, citations_asked));
        !refused)
      return std::unexpected(std::move(refused.error()));
    auto sound = lift(store_is_sound(store));
    if (!sound) return std::unexpected(std::move(sound.error()));
    if (*sound) {
      auto done = lift(doctor::run_doctor_repairs(store));
      if (!done) return std::unexpected(std::move(done.error()));
      repairs = std::move(*done);
      // Captures queued while the store was busy are stored now, so the report counts them.
      if (auto drained = hooks::drain_hook_spool(store, store::busy_deadline(store)); drained.unreadable)
        notice("doctor", *drained.unreadable);
    } else {
      fmt::print(stderr, "velto doctor: {}\n", kRepairRefused);
    }
  }

  std::optional<citations::CitationCheckContext> citation_context;
  if (citations_asked) {
    std::error_code ec;
    std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::unexpected(CliError(std::string(kCitationDirectoryContext), {ec.message()}));
    citation_context = citations::CitationCheckContext{std::move(cwd), project};
  }

  auto answer = lift(doctor::doctor_checks(store, check, project, memory::list_projects,
                                           citation_context ? &*citation_context : nullptr));
  if (!answer) return std::unexpected(std::move(answer.error()));

  nlohmann::ordered_json report = doctor::doctor_command_json(*answer, repairs ? &*repairs : nullptr, check);
  if (auto agents = agent_checks(report); !agents) return std::unexpected(std::move(agents.error()));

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
