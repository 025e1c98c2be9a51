// Saving a memory: the topic-key revision, the repeat within the duplicate window, the
// insert, and the version history every revising writer shares.

#include "memory/save.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <nlohmann/json.hpp>

#include "memory/copy_order.hpp"
#include "memory/history.hpp"
#include "memory/review.hpp"
#include "memory/write_support.hpp"
#include "project/similar.hpp"
#include "semantic/semantic.hpp"
#include "store/lookups.hpp"
#include "store/optional_text.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "sync/changes.hpp"
#include "util/text.hpp"

namespace velto::memory {
namespace {

using store::Db;
using store::Observation;
using store::Row;
using store::SqlValue;
using store::StoreError;

constexpr std::string_view kSessionExistsSql = "SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)";

// What a save reads before it writes, in one statement: the session, the live memory holding the
// topic key (none for a NULL key) and a repeat within the window. Both memory lookups name their
// index: without statistics the planner prefers the index on scope, which holds nearly every
// memory, and each save would then walk the whole store.
constexpr std::string_view kSaveLookupsSql =
    "SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1), "
    "(SELECT id FROM observations INDEXED BY idx_obs_topic WHERE topic_key = ?2 AND ifnull(project, '') = "
    "ifnull(?3, '') AND scope = ?4 AND deleted_at IS NULL ORDER BY datetime(updated_at) DESC, "
    "datetime(created_at) DESC LIMIT 1), "
    "(SELECT id FROM observations INDEXED BY idx_obs_dedupe WHERE normalized_hash = ?5 AND ifnull(project, '') = "
    "ifnull(?3, '') AND scope = ?4 AND type = ?6 AND title = ?7 AND deleted_at IS NULL "
    "AND datetime(created_at) >= datetime('now', ?8) ORDER BY created_at DESC LIMIT 1)";

constexpr std::string_view kReviseSql =
    "UPDATE observations SET type = ?1, title = ?2, content = ?3, tool_name = ?4, topic_key = ?5, "
    "normalized_hash = ?6, revision_count = revision_count + 1, directory = coalesce(?8, directory), "
    "last_seen_at = datetime('now'), updated_at = datetime('now') WHERE id = ?7";

// A repeat keeps the revision count: it changes no text, so it never outranks an edit made
// elsewhere, and its edit time (?2, stamped after the stored one) puts it above its own base.
constexpr std::string_view kRepeatSql =
    "UPDATE observations SET duplicate_count = duplicate_count + 1, last_seen_at = datetime('now'), "
    "updated_at = ?2 WHERE id = ?1";

// A pulled copy of a memory held here, over its row: every column but the sync id and the pin,
// each as the copy has it, so that the row is the copy on every machine that keeps it. Bound as a
// MemoryRow, ?21 the id.
constexpr std::string_view kOverwriteSql =
    "UPDATE observations SET session_id = ?2, type = ?3, title = ?4, content = ?5, tool_name = ?6, project = ?7, "
    "scope = ?8, topic_key = ?9, normalized_hash = ?10, revision_count = ?11, duplicate_count = ?12, "
    "last_seen_at = ?13, review_after = ?14, prompt_sync_id = ?15, directory = ?16, created_at = ?18, "
    "updated_at = ?19, deleted_at = ?20 WHERE id = ?21";
// The one insert of a memory's row, every column bound, unless the sync id is held already.
constexpr std::string_view kInsertRowSql =
    "INSERT INTO observations (sync_id, session_id, type, title, content, tool_name, project, scope, topic_key, "
    "normalized_hash, revision_count, duplicate_count, last_seen_at, review_after, prompt_sync_id, directory, pinned, "
    "created_at, updated_at, deleted_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, "
    "?16, ?17, ?18, ?19, ?20 WHERE NOT EXISTS (SELECT 1 FROM observations WHERE sync_id = ?1)";

constexpr std::string_view kVersionsSql =
    "SELECT revision, title, content, replaced_at FROM observation_versions WHERE observation_sync_id = ?1 "
    "ORDER BY revision DESC";

// A MemoryRow in the order of its parameters, ?1 to ?20, and `id` as ?21.
std::array<SqlValue, 21> row_values(const MemoryRow& row, std::int64_t id = 0) {
  return {row.sync_id,
          row.session_id,
          row.type,
          row.title,
          row.content,
          store::optional_text(row.tool_name),
          store::optional_text(row.project),
          row.scope,
          store::optional_text(row.topic_key),
          row.normalized_hash,
          row.revision_count,
          row.duplicate_count,
          store::optional_text(row.last_seen_at),
          store::optional_text(row.review_after),
          store::optional_text(row.prompt_sync_id),
          store::optional_text(row.directory),
          std::int64_t{row.pinned ? 1 : 0},
          row.created_at,
          row.updated_at,
          store::optional_text(row.deleted_at),
          id};
}

// "-{n} minutes", n the window's whole seconds over 60 rounded up, at least 1.
std::string duplicate_window_modifier(std::chrono::nanoseconds window) {
  const std::int64_t secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(window).count());
  const std::int64_t minutes = std::max<std::int64_t>(1, (secs + 59) / 60);
  return fmt::format("-{} minutes", minutes);
}

// The project a normalised draft names, canonical as it is: the row it revises or repeats holds
// this very text, so the journal files the change under it without normalising the row's again.
rules::ProjectName project_of(const rules::NormalizedObservation& n) {
  return rules::ProjectName::from_store(n.project.value_or(std::string()));
}

struct Revision {
  Observation observation;
  std::optional<ReplacedBody> replaced;
  bool repeat = false;  // the draft held nothing the memory did not: counted as a repeat
};

// A repeat of memory `id` as it is stored (`stored`): its count raised, its edit time stamped
// after the stored one, journaled.
std::expected<Observation, StoreError> count_repeat(Db& db, const Observation& stored,
                                                    const rules::NormalizedObservation& n) {
  VELTO_CHECK(store::execute(db, kRepeatSql, {stored.id, stamp_after(stored.updated_at)}));
  Observation row;
  VELTO_TRY(row, store::load_observation(db, stored.id));
  VELTO_CHECK(sync::enqueue_observation_upsert(db, row, project_of(n)));
  return row;
}

std::expected<Revision, StoreError> revise_by_topic_key(Db& db, std::int64_t id, const ObservationDraft& draft,
                                                        const rules::NormalizedObservation& n,
                                                        const std::optional<std::string>& directory) {
  Observation source;
  VELTO_TRY(source, store::load_observation(db, id));
  const bool changed = n.title != source.title || n.content != source.content;
  // The same text again, of the same type, is a repeat of the memory rather than an edit, from
  // whichever tool or directory it comes (as a repeat within the duplicate window is): an edit
  // counts a revision, which would outrank an edit of the memory made elsewhere in the meantime.
  if (!changed && n.type == source.type) {
    Observation row;
    VELTO_TRY(row, count_repeat(db, source, n));
    return Revision{std::move(row), std::nullopt, true};
  }
  VELTO_CHECK(store::execute(db, kReviseSql,
                             {n.type, n.title, n.content, detail::nullable(draft.tool_name),
                              detail::nullable(n.topic_key), n.normalized_hash, id, detail::nullable(directory)}));
  VELTO_CHECK(reschedule_review(db, id, n.type, source.type));
  Observation row;
  VELTO_TRY(row, store::load_observation(db, id));
  if (changed) {
    // The text replaced was last held by the copy stored until now.
    VELTO_CHECK(update_history(db, row.sync_id,
                               EarlierText{source.revision_count, source.updated_at, source.title, source.content},
                               CurrentText{row.title, row.content}));
    VELTO_CHECK(sync::enqueue_observation_version_upsert(db, row.sync_id, source.revision_count, source.title,
                                                         source.content, source.updated_at,
                                                         detail::text_or_empty(row.project)));
  }
  VELTO_CHECK(sync::enqueue_observation_upsert(db, row, project_of(n)));
  std::optional<ReplacedBody> replaced;
  if (changed) replaced = measure_replacement(source.content.size(), n.content.size());
  return Revision{std::move(row), replaced};
}

// insert_observation for a directory already kept by absolute_directory.
std::expected<Observation, StoreError> insert_kept(Db& db, std::string_view session_id,
                                                   std::optional<std::string_view> tool_name,
                                                   std::optional<std::string_view> prompt_sync_id,
                                                   const std::optional<std::string>& kept_directory,
                                                   const rules::NormalizedObservation& n) {
  // The times and the review date come from one reading of the clock, so a review date is always
  // its window after the memory's own creation time, and the row is written once.
  const std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string at = store_time_text(now);
  const std::optional<std::string> due = review_after(now, n.type);
  MemoryRow memory{.session_id = session_id,
                   .type = n.type,
                   .title = n.title,
                   .content = n.content,
                   .tool_name = tool_name,
                   .project = util::view_of(n.project),
                   .scope = n.scope,
                   .topic_key = util::view_of(n.topic_key),
                   .normalized_hash = n.normalized_hash,
                   .last_seen_at = at,
                   .review_after = util::view_of(due),
                   .prompt_sync_id = prompt_sync_id,
                   .directory = util::view_of(kept_directory),
                   .created_at = at,
                   .updated_at = at};
  // A drawn sync id a memory holds already is drawn again rather than given a second row.
  std::string sync_id;
  for (bool inserted = false; !inserted;) {
    sync_id = rules::new_random_id(kObservationIdPrefix);
    memory.sync_id = sync_id;
    VELTO_TRY(inserted, insert_memory_row(db, memory));
  }
  const std::int64_t id = db.last_insert_rowid();
  // The row is read back rather than returned by the insert: a RETURNING statement makes the
  // full-text tables write their pending terms at once, a segment per insert.
  Observation row;
  VELTO_TRY(row, store::load_observation(db, id));
  VELTO_CHECK(sync::enqueue_observation_upsert(db, row, project_of(n)));
  return row;
}

}  // namespace

std::string_view save_kind_word(SaveKind kind) {
  switch (kind) {
    case SaveKind::Inserted:
      return "inserted";
    case SaveKind::Revised:
      return "revised";
    case SaveKind::Deduplicated:
      return "deduplicated";
  }
  return "inserted";
}

nlohmann::ordered_json replaced_body_json(const ReplacedBody& replaced) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["bytes"] = replaced.bytes;
  if (replaced.shrunk) out["shrunk"] = true;
  return out;
}

nlohmann::ordered_json save_outcome_json(const SaveOutcome& outcome) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["kind"] = save_kind_word(outcome.kind);
  out["observation"] = store::observation_json(outcome.observation);
  if (outcome.replaced) out["replaced"] = replaced_body_json(*outcome.replaced);
  return out;
}

std::optional<std::string> absolute_directory(std::optional<std::string_view> directory) {
  if (!directory) return std::nullopt;
  const std::string_view trimmed = util::trim(*directory);
  std::string kept = project::absolute_path_or_none(trimmed);
  if (kept.empty()) return std::nullopt;
  return kept;
}

ReplacedBody measure_replacement(std::uint64_t old_bytes, std::uint64_t new_bytes) {
  // Both sides in 128 bits: a length near the 64-bit limit must not wrap.
  const bool shrunk = old_bytes != 0 &&
                      static_cast<unsigned __int128>(new_bytes) * 100 < static_cast<unsigned __int128>(old_bytes) * 50;
  return ReplacedBody{old_bytes, shrunk};
}

std::expected<void, StoreError> check_expected_project(std::int64_t id, std::optional<std::string_view> stored_project,
                                                       std::optional<std::string_view> expected_project) {
  if (!expected_project) return {};
  const std::string expected = rules::normalize_project_name(*expected_project);
  const std::string actual = rules::normalize_project_name(stored_project.value_or(std::string_view()));
  if (expected == actual) return {};
  auto named = [](const std::string& name) { return name.empty() ? std::string("no project") : name; };
  return std::unexpected(StoreError::project_mismatch(id, named(expected), named(actual)));
}

std::expected<void, StoreError> session_exists(Db& db, std::string_view session_id) {
  bool exists = false;
  VELTO_TRY(exists,
            store::query_required_row(db, kSessionExistsSql, {session_id}, [](const Row& r) { return r.flag(0); }));
  if (!exists) return std::unexpected(StoreError::session_not_found(std::string(session_id)));
  return {};
}

std::expected<void, StoreError> record_version(Db& db, std::string_view sync_id, std::int64_t revision,
                                               std::string_view title, std::string_view content,
                                               std::string_view replaced_at) {
  return note_earlier_text(db, sync_id, EarlierText{revision, replaced_at, title, content});
}

std::expected<std::vector<store::ObservationVersion>, StoreError> observation_versions(store::Store& store,
                                                                                       std::string_view sync_id) {
  auto use = store.use();
  store::Stmt stmt;
  VELTO_TRY(stmt, store::prepare_bound(use.db(), kVersionsSql, {sync_id}));
  return store::observation_version_rows(std::move(stmt));
}

std::expected<bool, StoreError> insert_memory_row(Db& db, const MemoryRow& row) {
  const auto values = row_values(row);
  VELTO_CHECK(store::execute(db, kInsertRowSql, std::span<const SqlValue>(values).first(20)));
  return db.changes() > 0;
}

std::expected<void, StoreError> overwrite_memory_row(Db& db, std::int64_t id, const MemoryRow& row) {
  return store::execute(db, kOverwriteSql, row_values(row, id));
}

std::expected<Observation, StoreError> insert_observation(Db& db, std::string_view session_id,
                                                          std::optional<std::string_view> tool_name,
                                                          std::optional<std::string_view> prompt_sync_id,
                                                          std::optional<std::string_view> directory,
                                                          const rules::NormalizedObservation& n) {
  return insert_kept(db, session_id, tool_name, prompt_sync_id, absolute_directory(directory), n);
}

namespace detail {

std::expected<SaveLookups, StoreError> save_lookups(Db& db, std::string_view session_id,
                                                    const rules::NormalizedObservation& n,
                                                    std::chrono::nanoseconds duplicate_window) {
  const std::string window = duplicate_window_modifier(duplicate_window);
  return store::query_required_row(db, kSaveLookupsSql,
                                   {session_id, detail::nullable(n.topic_key), detail::nullable(n.project), n.scope,
                                    n.normalized_hash, n.type, n.title, window},
                                   [](const Row& r) -> std::expected<SaveLookups, StoreError> {
                                     SaveLookups found;
                                     VELTO_TRY(found.session_exists, r.flag(0));
                                     VELTO_TRY(found.topic_holder, r.optional_integer(1));
                                     VELTO_TRY(found.repeat, r.optional_integer(2));
                                     return found;
                                   });
}

}  // namespace detail

std::expected<SaveOutcome, StoreError> save_observation_in(Db& db, const store::StoreOptions& options,
                                                           const ObservationDraft& draft,
                                                           std::optional<std::string_view> directory) {
  const std::optional<std::string> kept_directory = absolute_directory(directory);
  // The draft's project is canonical already; only its texts go through the rules.
  rules::NormalizedObservation n = rules::normalize_observation(draft.type, draft.title, draft.content, std::nullopt,
                                                                draft.scope, draft.topic_key, options.max_text_bytes);
  if (draft.project && !draft.project->empty()) n.project = draft.project->str();
  if (util::is_blank(n.title)) return std::unexpected(StoreError::invalid_parameter(std::string(kTitleRequired)));
  if (util::is_blank(n.content)) return std::unexpected(StoreError::invalid_parameter(std::string(kContentRequired)));
  std::optional<std::string_view> prompt_sync_id;
  if (draft.prompt_sync_id && !util::is_blank(*draft.prompt_sync_id))
    prompt_sync_id = util::trim(*draft.prompt_sync_id);

  detail::SaveLookups found;
  VELTO_TRY(found, detail::save_lookups(db, draft.session_id, n, options.duplicate_window));
  if (!found.session_exists) {
    return std::unexpected(StoreError::session_not_found(draft.session_id));
  }

  SaveOutcome outcome;
  if (found.topic_holder) {
    Revision revision;
    VELTO_TRY(revision, revise_by_topic_key(db, *found.topic_holder, draft, n, kept_directory));
    outcome = SaveOutcome{revision.repeat ? SaveKind::Deduplicated : SaveKind::Revised, std::move(revision.observation),
                          revision.replaced};
  } else if (found.repeat) {
    Observation stored;
    VELTO_TRY(stored, store::load_observation(db, *found.repeat));
    Observation row;
    VELTO_TRY(row, count_repeat(db, stored, n));
    outcome = SaveOutcome{SaveKind::Deduplicated, std::move(row), std::nullopt};
  } else {
    Observation row;
    VELTO_TRY(row, insert_kept(db, draft.session_id, draft.tool_name, prompt_sync_id, kept_directory, n));
    outcome = SaveOutcome{SaveKind::Inserted, std::move(row), std::nullopt};
  }
  outcome.redacted_bytes = n.content_redacted_bytes;
  return outcome;
}

std::expected<SaveOutcome, StoreError> save_observation(store::Store& store, const ObservationDraft& draft,
                                                        std::optional<std::string_view> directory) {
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  SaveOutcome outcome;
  VELTO_TRY(outcome, save_observation_in(tx->db(), store.options(), draft, directory));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  if (outcome.kind != SaveKind::Deduplicated) semantic::embed_written_observations(store, outcome.observation.id);
  return outcome;
}

}  // namespace velto::memory
