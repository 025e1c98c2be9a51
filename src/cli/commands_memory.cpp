// The commands that write memories, sessions and prompts, and the deletions. Each is a thin run
// over one store operation: store refusals pass up unchanged and nothing reaches standard output
// unless the write succeeded.

#include "cli/commands_memory.hpp"

#include <nlohmann/json.hpp>

#include "cli/resolve.hpp"
#include "memory/consolidate.hpp"
#include "memory/delete.hpp"
#include "memory/projects.hpp"
#include "memory/prompts.hpp"
#include "memory/save.hpp"
#include "memory/session_admin.hpp"
#include "memory/sessions.hpp"
#include "platform/fs.hpp"
#include "store/records.hpp"

namespace velto::cli {

CliResult run_session_start(store::Store& store, const SessionStart& command) {
  const std::string directory = platform::path_text(command.directory);
  auto session =
      lift(memory::ensure_session(store, command.id, rules::ProjectName::normalize(command.project), directory, true));
  if (!session) return std::unexpected(std::move(session.error()));
  return print_json_value(store::session_json(*session));
}

CliResult run_session_end(store::Store& store, const SessionEnd& command) {
  std::optional<std::string_view> summary;
  if (command.summary) summary = *command.summary;
  auto session = lift(memory::end_session(store, command.id, summary));
  if (!session) return std::unexpected(std::move(session.error()));
  return print_json_value(store::session_json(*session));
}

CliResult run_save(store::Store& store, const Save& command) {
  auto write = resolve_cli_write_session(store, command.session, command.project);
  if (!write) return std::unexpected(std::move(write.error()));
  memory::ObservationDraft draft;
  draft.session_id = write->session_id;
  draft.type = command.type;
  draft.title = command.title;
  draft.content = command.content;
  draft.scope = command.scope;
  draft.tool_name = command.tool_name;
  draft.project = write->project;
  draft.topic_key = command.topic_key;
  draft.prompt_sync_id = memory::latest_prompt_sync_id(store, write->session_id, write->project, write->session_given);
  std::optional<std::string_view> directory;
  if (write->directory) directory = *write->directory;
  auto outcome = lift(memory::save_observation(store, draft, directory));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (outcome->replaced && outcome->replaced->shrunk) {
    notice("save", "This replaced " + std::to_string(outcome->replaced->bytes) +
                       " bytes with under half as many. Read the previous version with mem_get_observation "
                       "include_history if that was not intended.");
  }
  return print_json_value(memory::save_outcome_json(*outcome));
}

CliResult run_consolidate(store::Store& store, const Consolidate& command) {
  // The command has no --session or --project: the write always goes to the working
  // directory's project.
  auto write = resolve_cli_write_session(store, std::nullopt, std::nullopt);
  if (!write) return std::unexpected(std::move(write.error()));
  memory::ConsolidationDraft draft;
  draft.session_id = write->session_id;
  draft.title = command.title;
  draft.content = command.content;
  draft.type = command.type;
  draft.scope = command.scope;
  draft.source_ids = command.source_ids;
  draft.topic_key = command.topic_key;
  std::optional<std::string_view> directory;
  if (write->directory) directory = *write->directory;
  auto outcome = lift(memory::consolidate_observations(store, draft, directory));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["observation"] = store::observation_json(outcome->observation);
  report["relations"] = store::relations_json(outcome->relations);
  report["sources"] = outcome->sources;
  return print_json_value(report);
}

CliResult run_prompt(store::Store& store, const Prompt& command) {
  auto write = resolve_cli_write_session(store, command.session, command.project);
  if (!write) return std::unexpected(std::move(write.error()));
  auto prompt = lift(memory::save_prompt(store, write->session_id, command.content, write->project));
  if (!prompt) return std::unexpected(std::move(prompt.error()));
  return print_json_value(store::prompt_json(*prompt));
}

CliResult run_delete(store::Store& store, const DeleteCommand& command) {
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  if (const auto* c = std::get_if<DeleteCommand::Observation>(&command.command)) {
    auto deleted = lift(memory::delete_observation(store, c->id, std::nullopt, c->hard));
    if (!deleted) return deleted;
    report["id"] = c->id;
    report["deleted"] = true;
    report["hard_delete"] = c->hard;
    return print_json_value(report);
  }
  if (const auto* c = std::get_if<DeleteCommand::Prompt>(&command.command)) {
    auto deleted = lift(memory::delete_prompt(store, c->id));
    if (!deleted) return deleted;
    report["id"] = c->id;
    report["deleted"] = true;
    return print_json_value(report);
  }
  if (const auto* c = std::get_if<DeleteCommand::Session>(&command.command)) {
    auto deleted = lift(memory::delete_session(store, c->id));
    if (!deleted) return deleted;
    report["id"] = c->id;
    report["deleted"] = true;
    return print_json_value(report);
  }
  const auto& c = std::get<DeleteCommand::Project>(command.command);
  auto deletion = lift(memory::delete_project(store, c.name, c.hard));
  if (!deletion) return std::unexpected(std::move(deletion.error()));
  report["project"] = deletion->project;
  report["observations_deleted"] = deletion->observations_deleted;
  report["prompts_deleted"] = deletion->prompts_deleted;
  report["sessions_deleted"] = deletion->sessions_deleted;
  report["sessions_kept"] = deletion->sessions_kept;
  report["hard_delete"] = deletion->hard_delete;
  return print_json_value(report);
}

}  // namespace velto::cli
