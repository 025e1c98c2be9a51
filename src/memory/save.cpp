// Saving a memory: the topic-key revision, the repeat within the duplicate window, the
// insert, and the version history every revising writer shares.

#include "memory/save.hpp"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "memory/review.hpp"
#include "memory/write_support.hpp"
#include "project/similar.hpp"
#include "semantic/semantic.hpp"
#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "sync/changes.hpp"
#include "util/text.hpp"

namespace velto::memory {
namespace {

using store::Db;
using store::Observation;
using store::Row;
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

constexpr std::string_view kRepeatSql =
    "UPDATE observations SET duplicate_count = duplicate_count + 1, last_seen_at = datetime('now'), "
    "updated_at = datetime('now') WHERE id = ?1";

// The times (?13) and the review date (?14) come from one reading of the clock, so a review date
// is always its window after the memory's own creation time, and the row is written once.
constexpr std::string_view kInsertSql =
    "INSERT INTO observations (sync_id, session_id, type, title, content, tool_name, project, scope, topic_key, "
    "normalized_hash, prompt_sync_id, directory, revision_count, duplicate_count, created_at, last_seen_at, "
    "updated_at, review_after) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 1, 1, ?13, ?13, ?13, ?14)";

constexpr std::string_view kInsertVersionSql =
    "INSERT OR IGNORE INTO observation_versions (observation_sync_id, revision, title, content, replaced_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5)";

constexpr std::string_view kTrimVersionsSql =
    "DELETE FROM observation_versions WHERE observation_sync_id = ?1 AND revision <= (SELECT revision FROM "
    "observation_versions WHERE observation_sync_id = ?1 ORDER BY revision DESC LIMIT 1 OFFSET ?2)";

constexpr std::string_view kVersionsSql =
    "SELECT revision, title, content, replaced_at FROM observation_versions WHERE observation_sync_id = ?1 "
    "ORDER BY revision DESC";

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
};

std::expected<Revision, StoreError> revise_by_topic_key(Db& db, std::int64_t id, const ObservationDraft& draft,
                                                        const rules::NormalizedObservation& n,
                                                        const std::optional<std::string>& directory) {
  std::optional<store::RevisionSource> source;
  VELTO_TRY(source, store::load_revision_source(db, id));
  if (!source) return std::unexpected(StoreError::observation_not_found(id));
  const bool changed = n.title != source->title || n.content != source->content;
  std::string replaced_at;
  if (changed) {
    replaced_at = store_time_now();
    VELTO_CHECK(
        record_version(db, source->sync_id, source->revision_count, source->title, source->content, replaced_at));
  }
  VELTO_CHECK(store::execute(db, kReviseSql,
                             {n.type, n.title, n.content, detail::nullable(draft.tool_name),
                              detail::nullable(n.topic_key), n.normalized_hash, id, detail::nullable(directory)}));
  VELTO_CHECK(reschedule_review(db, id, n.type, source->type));
  Observation row;
  VELTO_TRY(row, store::load_observation(db, id));
  if (changed) {
    VELTO_CHECK(sync::enqueue_observation_version_upsert(db, row.sync_id, source->revision_count, source->title,
                                                         source->content, replaced_at,
                                                         detail::text_or_empty(row.project)));
  }
  VELTO_CHECK(sync::enqueue_observation_upsert(db, row, project_of(n)));
  std::optional<ReplacedBody> replaced;
  if (changed) replaced = measure_replacement(source->content.size(), n.content.size());
  return Revision{std::move(row), replaced};
}

std::expected<Observation, StoreError> count_repeat(Db& db, std::int64_t id, const rules::NormalizedObservation& n) {
  VELTO_CHECK(store::execute(db, kRepeatSql, {id}));
  Observation row;
  VELTO_TRY(row, store::load_observation(db, id));
  VELTO_CHECK(sync::enqueue_observation_upsert(db, row, project_of(n)));
  return row;
}

// insert_observation for a directory already kept by absolute_directory.
std::expected<Observation, StoreError> insert_kept(Db& db, std::string_view session_id,
                                                   std::optional<std::string_view> tool_name,
                                                   std::optional<std::string_view> prompt_sync_id,
                                                   const std::optional<std::string>& kept_directory,
                                                   const rules::NormalizedObservation& n) {
  const std::string sync_id = rules::new_random_id(kObservationIdPrefix);
  const std::chrono::sys_seconds now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  VELTO_CHECK(store::execute(
      db, kInsertSql,
      {sync_id, session_id, n.type, n.title, n.content, detail::nullable(tool_name), detail::nullable(n.project),
       n.scope, detail::nullable(n.topic_key), n.normalized_hash, detail::nullable(prompt_sync_id),
       detail::nullable(kept_directory), store_time_text(now), detail::nullable(review_after(now, n.type))}));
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
  if (sync_id.empty()) return {};
  VELTO_CHECK(store::execute(db, kInsertVersionSql, {sync_id, revision, title, content, replaced_at}));
  return store::execute(db, kTrimVersionsSql, {sync_id, kVersionsKept});
}

std::expected<std::vector<store::ObservationVersion>, StoreError> observation_versions(store::Store& store,
                                                                                       std::string_view sync_id) {
  auto use = store.use();
  store::Stmt stmt;
  VELTO_TRY(stmt, store::prepare_bound(use.db(), kVersionsSql, {sync_id}));
  return store::observation_version_rows(std::move(stmt));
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
    outcome = SaveOutcome{SaveKind::Revised, std::move(revision.observation), revision.replaced};
  } else if (found.repeat) {
    Observation row;
    VELTO_TRY(row, count_repeat(db, *found.repeat, n));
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
