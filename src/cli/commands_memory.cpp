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
#include "rules/normalize.hpp"
#include "store/lookups.hpp"
#include "store/records.hpp"
#include "store/store.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::cli {

namespace {

// A text as long as `whole` once redacted (and collapsed, for a title), stored as `stored`
// bytes under the store's limit: says what the cut took when it took anything. The output on
// standard output stays the record as stored.
void notice_cut(std::string_view command, std::string_view field, std::uint64_t whole, std::uint64_t stored,
                std::uint64_t limit) {
  if (auto text = rules::cut_text_notice(field, whole, stored, limit)) notice(command, *text);
}

// A title's length as the store measures it before the cut: redacted, white space collapsed.
std::uint64_t title_bytes(std::string_view title) {
  // Redaction runs first, so runs of white space it leaves behind are collapsed and not counted
  // either. For "fix   the  bug", 14 bytes as typed, the result is 11, which keeps mere collapsing
  // from being announced as a cut. The length is in bytes, not characters.
  return rules::collapse_whitespace(rules::redact_private(title)).size();
}

// The store's own refusals of a memory without a title or a body, met before the write
// resolves its session.
std::expected<void, CliError> check_memory_texts(const rules::NormalizedObservation& n) {
  // The tests read the normalized text, not what was typed, so a title that normalization leaves
  // blank is refused like an empty one. Title goes first: when both are blank, only the title is
  // reported.
  if (util::is_blank(n.title))
    return std::unexpected(CliError::from_store(store::invalid_parameter(std::string(memory::kTitleRequired))));
  if (util::is_blank(n.content))
    return std::unexpected(CliError::from_store(store::invalid_parameter(std::string(memory::kContentRequired))));
  return {};
}

// The result serves for checking and measuring only. run_save and run_consolidate put the raw
// command fields into their drafts and use this copy for the blank tests and the stored sizes in
// the notices, so it has to be made under the same max_text_bytes that the notices quote.
rules::NormalizedObservation normalized(const store::Store& store, std::string_view type, std::string_view title,
                                        std::string_view content, std::string_view scope,
                                        const std::optional<std::string>& topic_key) {
  std::optional<std::string_view> key;
  if (topic_key) key = *topic_key;
  return rules::normalize_observation(type, title, content, std::nullopt, scope, key, store.options().max_text_bytes);
}

}  // namespace

// All three arguments are checked before the store is touched, so a refused id, project or
// directory creates no session.
CliResult run_session_start(store::Store& store, const SessionStart& command) {
  VELTO_CHECK(require_session_id(command.id));
  auto project = rules::ProjectName::normalize(command.project);
  // Emptiness is tested after normalizing, so a name that normalizes to nothing is refused even
  // though characters were given.
  if (project.empty()) return std::unexpected(CliError(std::string(kEmptyProjectName)));
  const std::string directory = platform::path_text(command.directory);
  if (util::is_blank(directory)) return std::unexpected(CliError(std::string(kEmptyDirectory)));
  auto session = lift(memory::ensure_session(store, command.id, project, directory, true));
  if (!session) return std::unexpected(std::move(session.error()));
  return print_json_value(store::session_json(*session));
}

CliResult run_session_end(store::Store& store, const SessionEnd& command) {
  VELTO_CHECK(require_session_id(command.id));
  std::optional<std::string_view> summary;
  // A summary that was not given stays nullopt, which keeps it distinct from one given as an empty
  // string.
  if (command.summary) summary = *command.summary;
  auto ended = lift(memory::end_session_sized(store, command.id, summary));
  if (!ended) return std::unexpected(std::move(ended.error()));
  // Both optionals must hold a value before they are read; a session that ends without a stored
  // summary has no sizes to compare. If 1500 redacted bytes were stored as 1000 under a limit of
  // 1000, the notice would receive 1500, 1000 and 1000.
  if (ended->summary_redacted_bytes && ended->session.summary)
    notice_cut("session-end", "summary", *ended->summary_redacted_bytes, ended->session.summary->size(),
               store.options().max_text_bytes);
  return print_json_value(store::session_json(ended->session));
}

// The text is normalized for checking, the session and project are resolved, the raw fields go
// into a draft, and the store's outcome supplies both the notices and the printed record. The
// notices come after the save, so a refused write announces no cut.
CliResult run_save(store::Store& store, const Save& command) {
  const rules::NormalizedObservation kept =
      normalized(store, command.type, command.title, command.content, command.scope, command.topic_key);
  auto write =
      resolve_cli_write_session(store, command.session, command.project, [&] { return check_memory_texts(kept); });
  if (!write) return std::unexpected(std::move(write.error()));
  memory::ObservationDraft draft;
  draft.session_id = write->session_id;
  draft.type = command.type;
  draft.title = command.title;
  draft.content = command.content;
  draft.scope = command.scope;
  draft.tool_name = command.tool_name;
  // Session and project are taken from the resolved write rather than from the command, where
  // either may have been left out. The prompt lookup below needs the same pair, so it has to
  // follow the resolution.
  draft.project = write->project;
  draft.topic_key = command.topic_key;
  draft.prompt_sync_id = memory::latest_prompt_sync_id(store, write->session_id, write->project, write->session_given);
  std::optional<std::string_view> directory;
  // This view points into write, which therefore has to stay alive and unchanged until
  // save_observation returns.
  if (write->directory) directory = *write->directory;
  auto outcome = lift(memory::save_observation(store, draft, directory));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  // Two conditions apply: the save replaced an earlier version, and the store flagged the
  // replacement as shrunk. A new memory, or a replacement without the flag, passes silently.
  if (outcome->replaced && outcome->replaced->shrunk) {
    notice("save", "This replaced " + std::to_string(outcome->replaced->bytes) +
                       " bytes with under half as many. Read the previous version with mem_get_observation "
                       "include_history if that was not intended.");
  }
  const std::uint64_t limit = store.options().max_text_bytes;
  // The title's uncut length is recomputed here, while the content's comes back with the outcome.
  // Both stored sizes are read from the normalized copy.
  notice_cut("save", "title", title_bytes(command.title), kept.title.size(), limit);
  notice_cut("save", "content", outcome->redacted_bytes, kept.content.size(), limit);
  return print_json_value(memory::save_outcome_json(*outcome));
}

// Follows the path of run_save, but the check passed to the resolver also covers the source
// memories, and the report wraps the new memory together with its relations and sources instead of
// printing the memory alone.
CliResult run_consolidate(store::Store& store, const Consolidate& command) {
  // The command has no --session or --project: the write always goes to the working
  // directory's project.
  const rules::NormalizedObservation kept =
      normalized(store, command.type, command.title, command.content, command.scope, command.topic_key);
  // The merge's own refusals, read ahead so that a refused merge makes no session; the store
  // checks them again inside its transaction.
  const auto check = [&]() -> std::expected<void, CliError> {
    // The id list is judged as a whole before any id is looked up, so a malformed list costs no
    // reads.
    VELTO_CHECK(lift(memory::check_source_ids(command.source_ids)));
    // Each fetched memory is discarded; only success matters. The first failure ends the check:
    // with sources 4, 9 and 12 where 9 is no longer live, the error for 9 is returned and 12 is
    // never read.
    for (const std::int64_t id : command.source_ids) VELTO_CHECK(lift(store::get_live_observation(store, id)));
    // The texts come last, so a bad source is reported ahead of a blank title or body.
    return check_memory_texts(kept);
  };
  auto write = resolve_cli_write_session(store, std::nullopt, std::nullopt, check);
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
  // As in run_save, the view borrows from write, which must outlive the store call.
  if (write->directory) directory = *write->directory;
  auto outcome = lift(memory::consolidate_observations(store, draft, directory));
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  const std::uint64_t limit = store.options().max_text_bytes;
  notice_cut("consolidate", "title", title_bytes(command.title), kept.title.size(), limit);
  // Unlike run_save, which takes the redacted length from the outcome, both content sizes here
  // come from the normalized copy.
  notice_cut("consolidate", "content", kept.content_redacted_bytes, kept.content.size(), limit);
  // The two counts are summed so that the notice appears when either is above zero. With 2 carried
  // and 0 dropped it still names both numbers; with neither, nothing is said.
  if (outcome->pending_carried + outcome->pending_dropped > 0)
    notice("consolidate", "the sources' pending relations were settled: " + std::to_string(outcome->pending_carried) +
                              " carried to the new memory, " + std::to_string(outcome->pending_dropped) +
                              " orphaned, as their other end was a source, another project's or already related");
  // An ordered object keeps its keys in insertion order, so the order of these assignments is the
  // order the reader sees.
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  report["observation"] = store::observation_json(outcome->observation);
  report["relations"] = store::relations_json(outcome->relations);
  report["sources"] = outcome->sources;
  return print_json_value(report);
}

CliResult run_prompt(store::Store& store, const Prompt& command) {
  const std::uint64_t limit = store.options().max_text_bytes;
  const auto check = [&]() -> std::expected<void, CliError> {
    // Blankness is judged on the text that would be kept under the limit, not on the typed text.
    // It runs as the resolver's check, so a prompt with nothing left to keep is refused before the
    // write.
    if (util::is_blank(rules::keep_text(command.content, limit).text))
      return std::unexpected(CliError::from_store(store::invalid_parameter(std::string(memory::kEmptyPromptMessage))));
    return {};
  };
  auto write = resolve_cli_write_session(store, command.session, command.project, check);
  if (!write) return std::unexpected(std::move(write.error()));
  // The raw content is handed over, and the sized variant returns the redacted length beside the
  // stored prompt. That gives the notice its two sizes without redacting again here.
  auto saved = lift(memory::save_prompt_sized(store, write->session_id, command.content, write->project));
  if (!saved) return std::unexpected(std::move(saved.error()));
  notice_cut("prompt", "content", saved->redacted_bytes, saved->prompt.content.size(), limit);
  return print_json_value(store::prompt_json(saved->prompt));
}

// The variant's alternatives are tried in turn, and each branch returns its own report. A failed
// deletion returns its error before any key is set, so a printed "deleted": true always follows a
// successful store call.
CliResult run_delete(store::Store& store, const DeleteCommand& command) {
  nlohmann::ordered_json report = nlohmann::ordered_json::object();
  if (const auto* c = std::get_if<DeleteCommand::Observation>(&command.command)) {
    auto deleted = lift(memory::delete_observation(store, c->id, std::nullopt, c->hard));
    if (!deleted) return deleted;
    report["id"] = c->id;
    report["deleted"] = true;
    // This echoes the requested flag, whereas the project branch below prints the hard_delete
    // value the store returned.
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
    VELTO_CHECK(require_session_id(c->id));
    auto deleted = lift(memory::delete_session(store, c->id));
    if (!deleted) return deleted;
    report["id"] = c->id;
    report["deleted"] = true;
    return print_json_value(report);
  }
  // The last alternative is taken without a test. If a further one were added to the variant
  // without its own branch above, std::get would throw std::bad_variant_access here.
  const auto& c = std::get<DeleteCommand::Project>(command.command);
  auto deletion = lift(memory::delete_project(store, c.name, c.hard));
  if (!deletion) return std::unexpected(std::move(deletion.error()));
  // The name printed is the one the store reports for the deletion, not the argument as typed.
  report["project"] = deletion->project;
  report["observations_deleted"] = deletion->observations_deleted;
  report["prompts_deleted"] = deletion->prompts_deleted;
  report["sessions_deleted"] = deletion->sessions_deleted;
  report["sessions_kept"] = deletion->sessions_kept;
  report["hard_delete"] = deletion->hard_delete;
  return print_json_value(report);
}

}  // namespace velto::cli
