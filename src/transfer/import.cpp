#include "transfer/import.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <utility>

#include "memory/review.hpp"
#include "memory/save.hpp"
#include "platform/log.hpp"
#include "project/similar.hpp"
#include "rules/normalize.hpp"
#include "semantic/semantic.hpp"
#include "store/optional_text.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "transfer/settle.hpp"
#include "transfer/triggers.hpp"
#include "util/text.hpp"

namespace velto::transfer {

using store::SqlValue;
using store::StoreError;

namespace {

constexpr std::string_view kInsertSession =
    "INSERT OR IGNORE INTO sessions (id, project, directory, started_at, ended_at, summary) VALUES (?1, ?2, ?3, ?4, "
    "?5, ?6)";
constexpr std::string_view kInsertObservation =
    "INSERT INTO observations (sync_id, session_id, type, title, content, tool_name, project, scope, topic_key, "
    "normalized_hash, revision_count, duplicate_count, last_seen_at, review_after, prompt_sync_id, directory, pinned, "
    "created_at, updated_at, deleted_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?19, "
    "?20, ?15, ?16, ?17, ?18 WHERE NOT EXISTS (SELECT 1 FROM observations WHERE sync_id = ?1)";
constexpr std::string_view kVersionExists =
    "SELECT 1 FROM observation_versions WHERE observation_sync_id = ?1 AND revision = ?2";
constexpr std::string_view kInsertPrompt =
    "INSERT INTO prompts (sync_id, session_id, content, project, created_at) SELECT ?1, ?2, ?3, ?4, ?5 WHERE NOT "
    "EXISTS (SELECT 1 FROM prompts WHERE sync_id = ?1) AND NOT EXISTS (SELECT 1 FROM prompt_deletions WHERE sync_id "
    "= ?1)";
constexpr std::string_view kInsertTombstone =
    "INSERT OR IGNORE INTO prompt_deletions (sync_id, session_id, project, deleted_at) VALUES (?1, ?2, ?3, ?4)";
constexpr std::string_view kInsertRelation =
    "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, reason, evidence, confidence, "
    "judgment_status, marked_by_actor, marked_by_kind, marked_by_model, session_id, created_at, updated_at) SELECT "
    "?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14 WHERE NOT EXISTS (SELECT 1 FROM memory_relations "
    "WHERE sync_id = ?1) AND EXISTS (SELECT 1 FROM observations WHERE sync_id = ?2) AND EXISTS (SELECT 1 FROM "
    "observations WHERE sync_id = ?3)";
constexpr std::string_view kRelationExists = "SELECT 1 FROM memory_relations WHERE sync_id = ?1";

constexpr std::string_view kPending = "pending";
constexpr std::array<std::string_view, 3> kJudgmentStatuses = {kPending, "judged", "orphaned"};

// A judged relation hides its target from recall, so a file may only carry words the store
// itself writes: "pending" before a verdict, else one of the verdict words.
bool known_vocabulary(const store::Relation& r) {
  const bool word =
      r.relation == kPending || std::ranges::find(store::kRelationWords, r.relation) != std::end(store::kRelationWords);
  const bool status = std::ranges::find(kJudgmentStatuses, r.judgment_status) != kJudgmentStatuses.end();
  return word && status;
}

std::string trimmed(std::string_view s) { return std::string(util::trim(s)); }

// A title as a save stores it: redacted, its white space collapsed, cut to the size limit, so
// that no imported title makes every answer that shows it as large as the file let it be.
std::string stored_title(std::string_view title, std::size_t max_bytes, bool& cut) {
  std::string collapsed = rules::collapse_whitespace(rules::redact_private(title));
  cut = collapsed.size() > max_bytes;
  return rules::truncate_with_marker(std::move(collapsed), max_bytes);
}

// A judged supersedes hides its target from every search. A file may say that only of a memory it
// carries: one this import stored, or one whose stored content is the file's own copy of it.
bool hides_a_memory(const store::Relation& r) { return r.relation == "supersedes" && r.judgment_status == "judged"; }

// The trimmed time, or now when nothing is left.
std::string time_or_now(std::string_view s) {
  std::string t = trimmed(s);
  return t.empty() ? memory::store_time_now() : t;
}

// Runs a bound statement and gives the number of rows it changed.
std::expected<std::uint64_t, StoreError> changed(store::Db& db, std::string_view sql,
                                                 std::span<const SqlValue> values) {
  auto stmt = store::prepare_bound(db, sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto r = stmt->run(); !r) return std::unexpected(StoreError::database(std::move(r.error())));
  return static_cast<std::uint64_t>(db.changes());
}

std::expected<bool, StoreError> row_exists(store::Db& db, std::string_view sql,
                                           std::initializer_list<SqlValue> values) {
  auto row = store::query_row(db, sql, values, [](const store::Row& r) { return r.integer(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  return row->has_value();
}

constexpr std::string_view kStoredHash = "SELECT normalized_hash FROM observations WHERE sync_id = ?1";

using Done = std::expected<void, StoreError>;

// The lists of an export document held in memory, walked as ExportReader walks a file.
class HeldLists {
 public:
  explicit HeldLists(const ExportData& data) : data_(data) {}
  Done sessions(const auto& f) const { return each(data_.sessions, f); }
  Done observations(const auto& f) const { return each(data_.observations, f); }
  Done observation_versions(const auto& f) const { return each(data_.observation_versions, f); }
  Done prompts(const auto& f) const { return each(data_.prompts, f); }
  Done prompt_tombstones(const auto& f) const { return each(data_.prompt_tombstones, f); }
  Done relations(const auto& f) const { return each(data_.relations, f); }

 private:
  static Done each(const auto& list, const auto& f) {
    for (const auto& item : list) {
      if (auto r = f(item); !r) return r;
    }
    return {};
  }
  const ExportData& data_;
};

// The rows of the document, list by list in the order the store needs them (sessions before
// what names them, memories before their relations), each record as it is read.
template <class Lists>
Done import_rows(store::Db& db, const Lists& lists, std::size_t max_bytes, ImportReport& report) {
  if (auto r = lists.sessions([&](const store::Session& s) -> Done {
        const std::string project = rules::normalize_project_name(s.project);
        const std::string started = time_or_now(s.started_at);
        const SqlValue values[] = {
            s.id, project, s.directory, started, store::optional_text(s.ended_at), store::optional_text(s.summary)};
        auto n = changed(db, kInsertSession, values);
        if (!n) return std::unexpected(std::move(n.error()));
        report.sessions_imported += *n;
        return {};
      });
      !r)
    return r;

  // The memories this file carries, by sync id: the targets its judged supersedes may hide.
  std::unordered_set<std::string> carried;
  if (auto r = lists.observations([&](const store::Observation& o) -> Done {
        std::string sync_id = trimmed(o.sync_id);
        if (sync_id.empty()) sync_id = rules::new_random_id("obs");
        const std::string type = rules::normalize_type(o.type);
        bool title_cut = false;
        const std::string title = stored_title(o.title, max_bytes, title_cut);
        const std::string content = rules::truncate_with_marker(rules::redact_private(o.content), max_bytes);
        std::optional<std::string> project;
        if (o.project) {
          project = rules::normalize_project_name(*o.project);
          if (project->empty()) project.reset();
        }
        const std::string scope = rules::normalize_scope(o.scope);
        std::optional<std::string> topic_key;
        if (o.topic_key) topic_key = rules::normalize_topic_key(std::string_view(*o.topic_key));
        const std::string hash = rules::compute_normalized_hash(content);
        std::optional<std::string> directory;
        if (o.directory && !project::absolute_path_or_none(*o.directory).empty()) directory = trimmed(*o.directory);
        const std::string created = time_or_now(o.created_at);
        const std::string updated = time_or_now(o.updated_at);
        const SqlValue values[] = {sync_id,
                                   o.session_id,
                                   type,
                                   title,
                                   content,
                                   store::optional_text(o.tool_name),
                                   store::optional_text(project),
                                   scope,
                                   store::optional_text(topic_key),
                                   hash,
                                   std::max<std::int64_t>(o.revision_count, 1),
                                   std::max<std::int64_t>(o.duplicate_count, 1),
                                   store::optional_text(o.last_seen_at),
                                   store::optional_text(o.review_after),
                                   std::int64_t{o.pinned ? 1 : 0},
                                   created,
                                   updated,
                                   store::optional_text(o.deleted_at),
                                   store::optional_text(o.prompt_sync_id),
                                   store::optional_text(directory)};
        auto n = changed(db, kInsertObservation, values);
        if (!n) return std::unexpected(std::move(n.error()));
        report.observations_imported += *n;
        if (*n > 0) {
          if (title_cut) ++report.titles_cut;
          carried.insert(std::move(sync_id));
          return {};
        }
        // Already in the store: the file carries it only when its copy has the stored content. A
        // record that merely names a sync id the store holds carries nothing.
        auto stored = store::query_row(db, kStoredHash, {sync_id}, [](const store::Row& r) { return r.text(0); });
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (*stored && **stored == hash) carried.insert(std::move(sync_id));
        return {};
      });
      !r)
    return r;

  if (auto r = lists.observation_versions([&](const ExportObservationVersion& v) -> Done {
        const std::string sync_id = trimmed(v.observation_sync_id);
        if (sync_id.empty() || v.revision <= 0) return {};
        // Counted before the store trims the history: a row inserted and then cut still counts.
        auto present = row_exists(db, kVersionExists, {sync_id, v.revision});
        if (!present) return std::unexpected(std::move(present.error()));
        bool title_cut = false;
        const std::string title = stored_title(v.title, max_bytes, title_cut);
        const std::string content = rules::truncate_with_marker(rules::redact_private(v.content), max_bytes);
        if (auto r = memory::record_version(db, sync_id, v.revision, title, content, time_or_now(v.replaced_at)); !r)
          return r;
        if (!*present) ++report.observation_versions_imported;
        return {};
      });
      !r)
    return r;

  if (auto r = lists.prompts([&](const store::Prompt& p) -> Done {
        std::string sync_id = trimmed(p.sync_id);
        if (sync_id.empty()) sync_id = rules::new_random_id("prompt");
        const std::string content = rules::truncate_with_marker(rules::redact_private(p.content), max_bytes);
        const std::string project = rules::normalize_project_name(p.project);
        const std::string created = time_or_now(p.created_at);
        const SqlValue values[] = {sync_id, p.session_id, content, project, created};
        auto n = changed(db, kInsertPrompt, values);
        if (!n) return std::unexpected(std::move(n.error()));
        report.prompts_imported += *n;
        return {};
      });
      !r)
    return r;

  if (auto r = lists.prompt_tombstones([&](const PromptTombstone& t) -> Done {
        const std::string sync_id = trimmed(t.sync_id);
        if (sync_id.empty()) return {};
        const std::string project = t.project ? rules::normalize_project_name(*t.project) : std::string();
        const std::string deleted = time_or_now(t.deleted_at);
        const SqlValue values[] = {sync_id, t.session_id, project, deleted};
        auto n = changed(db, kInsertTombstone, values);
        if (!n) return std::unexpected(std::move(n.error()));
        report.prompt_tombstones_imported += *n;
        return {};
      });
      !r)
    return r;

  return lists.relations([&](const store::Relation& r) -> Done {
    const std::string sync_id = trimmed(r.sync_id);
    const std::string source = trimmed(r.source_id);
    const std::string target = trimmed(r.target_id);
    if (sync_id.empty() || source.empty() || target.empty()) {
      ++report.relations_skipped;
      return {};
    }
    if (!known_vocabulary(r)) {
      ++report.relations_skipped;
      ++report.relations_unknown_vocabulary;
      return {};
    }
    const std::string created = time_or_now(r.created_at);
    const std::string updated = time_or_now(r.updated_at);
    // A verdict the file may not give comes in as the candidate the store would have written:
    // unjudged, with none of the verdict's columns, for an agent to judge.
    const bool left_pending = hides_a_memory(r) && !carried.contains(target);
    const auto verdict = [left_pending](SqlValue value) { return left_pending ? SqlValue(nullptr) : value; };
    const SqlValue values[] = {sync_id,
                               source,
                               target,
                               left_pending ? kPending : std::string_view(r.relation),
                               verdict(store::optional_text(r.reason)),
                               verdict(store::optional_text(r.evidence)),
                               verdict(r.confidence ? SqlValue(*r.confidence) : SqlValue(nullptr)),
                               left_pending ? kPending : std::string_view(r.judgment_status),
                               verdict(store::optional_text(r.marked_by_actor)),
                               verdict(store::optional_text(r.marked_by_kind)),
                               verdict(store::optional_text(r.marked_by_model)),
                               verdict(store::optional_text(r.session_id)),
                               created,
                               updated};
    auto n = changed(db, kInsertRelation, values);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n > 0) {
      report.relations_imported += *n;
      if (left_pending) ++report.supersedes_left_pending;
      return {};
    }
    auto present = row_exists(db, kRelationExists, {sync_id});
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) ++report.relations_skipped;
    return {};
  });
}

bool wrote_rows(const ImportReport& r) {
  return r.sessions_imported + r.observations_imported + r.prompts_imported + r.relations_imported +
             r.prompt_tombstones_imported + r.observation_versions_imported >
         0;
}

// The version check, then every row in one write transaction.
template <class Lists>
std::expected<ImportReport, StoreError> import_lists(store::Store& store, std::string_view version,
                                                     const Lists& lists) {
  if (std::ranges::find(kReadableExportVersions, version) == std::end(kReadableExportVersions))
    return std::unexpected(store::invalid_parameter("unsupported export format " + std::string(version) +
                                                    "; this build reads 0.1.0 or 0.2.0"));
  const std::size_t max_bytes = static_cast<std::size_t>(store.options().max_text_bytes);
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  store::Db& db = tx->db();
  // Rows go in without the per-row index triggers; the indexes are rebuilt once at the end.
  const auto dropped = drop_fulltext_triggers(db);
  ImportReport report;
  if (auto r = import_rows(db, lists, max_bytes, report); !r) return std::unexpected(std::move(r.error()));
  if (auto r = rebuild_and_recreate(db, dropped); !r) return std::unexpected(std::move(r.error()));
  if (auto r = store::commit_transaction(std::move(*tx)); !r) return std::unexpected(std::move(r.error()));
  // The imported memories stand whether or not they get their vectors now; what is missed here
  // is picked up by a later backfill.
  if (auto v = semantic::backfill_all_vectors(store); !v)
    platform::log_event(platform::LogLevel::Warn, "velto::store::diagnostics",
                        "the semantic stage could not keep vectors for what was imported",
                        {{"error", v.error().message}});
  if (wrote_rows(report)) settle_bulk_written_store(store);
  return report;
}

}  // namespace

std::expected<ImportReport, StoreError> import_export_file(store::Store& store, std::string_view content,
                                                           util::JsonReadProgress* progress) {
  // The whole document is read, and any fault in it found, before the store is touched; its
  // records are then read again one by one as they are stored, so none is held for long.
  auto lists = ExportReader::read(content, progress);
  if (!lists) return std::unexpected(std::move(lists.error()));
  return import_lists(store, lists->version(), *lists);
}

std::expected<ImportReport, StoreError> import_export_data(store::Store& store, const ExportData& data) {
  return import_lists(store, data.version, HeldLists(data));
}

nlohmann::ordered_json import_report_json(const ImportReport& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["sessions_imported"] = r.sessions_imported;
  out["observations_imported"] = r.observations_imported;
  out["prompts_imported"] = r.prompts_imported;
  out["relations_imported"] = r.relations_imported;
  out["relations_skipped"] = r.relations_skipped;
  out["prompt_tombstones_imported"] = r.prompt_tombstones_imported;
  out["observation_versions_imported"] = r.observation_versions_imported;
  return out;
}

}  // namespace velto::transfer
