#include "transfer/import.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <utility>

#include "memory/prompt_rows.hpp"
#include "memory/review.hpp"
#include "memory/save.hpp"
#include "memory/session_rows.hpp"
#include "platform/log.hpp"
#include "relations/relation_rows.hpp"
#include "relations/relations.hpp"
#include "rules/normalize.hpp"
#include "semantic/semantic.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "transfer/settle.hpp"
#include "transfer/triggers.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::transfer {

using store::SqlValue;
using store::StoreError;

namespace {

constexpr std::string_view kVersionExists =
    "SELECT 1 FROM observation_versions WHERE observation_sync_id = ?1 AND revision = ?2";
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
        bool inserted = false;
        VELTO_TRY(inserted, memory::insert_session_row_if_absent(db, {.id = s.id,
                                                                      .project = project,
                                                                      .directory = s.directory,
                                                                      .started_at = started,
                                                                      .ended_at = util::view_of(s.ended_at),
                                                                      .summary = util::view_of(s.summary)}));
        if (inserted) ++report.sessions_imported;
        return {};
      });
      !r)
    return r;

  // The memories this file carries, by sync id: the targets its judged supersedes may hide.
  std::unordered_set<std::string> carried;
  if (auto r = lists.observations([&](const store::Observation& o) -> Done {
        std::string sync_id = trimmed(o.sync_id);
        if (sync_id.empty()) sync_id = rules::new_random_id("obs");
        // The rules of the save and the pull, so that an imported memory is stored as they store it.
        const rules::NormalizedObservation n = rules::normalize_observation(
            o.type, o.title, o.content, util::view_of(o.project), o.scope, util::view_of(o.topic_key), max_bytes);
        const bool title_cut = n.title_redacted_bytes > max_bytes;
        const std::optional<std::string> directory = memory::absolute_directory(util::view_of(o.directory));
        const std::string created = time_or_now(o.created_at);
        const std::string updated = time_or_now(o.updated_at);
        const memory::MemoryRow row{.sync_id = sync_id,
                                    .session_id = o.session_id,
                                    .type = n.type,
                                    .title = n.title,
                                    .content = n.content,
                                    .tool_name = util::view_of(o.tool_name),
                                    .project = util::view_of(n.project),
                                    .scope = n.scope,
                                    .topic_key = util::view_of(n.topic_key),
                                    .normalized_hash = n.normalized_hash,
                                    .revision_count = std::max<std::int64_t>(o.revision_count, 1),
                                    .duplicate_count = std::max<std::int64_t>(o.duplicate_count, 1),
                                    .last_seen_at = util::view_of(o.last_seen_at),
                                    .review_after = util::view_of(o.review_after),
                                    .prompt_sync_id = util::view_of(o.prompt_sync_id),
                                    .directory = util::view_of(directory),
                                    .pinned = o.pinned,
                                    .created_at = created,
                                    .updated_at = updated,
                                    .deleted_at = util::view_of(o.deleted_at)};
        bool inserted = false;
        VELTO_TRY(inserted, memory::insert_memory_row(db, row));
        if (inserted) {
          ++report.observations_imported;
          if (title_cut) ++report.titles_cut;
          carried.insert(std::move(sync_id));
          return {};
        }
        // Already in the store: the file carries it only when its copy has the stored content. A
        // record that merely names a sync id the store holds carries nothing.
        auto stored = store::query_row(db, kStoredHash, {sync_id}, [](const store::Row& r) { return r.text(0); });
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (*stored && **stored == n.normalized_hash) carried.insert(std::move(sync_id));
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
        bool inserted = false;
        VELTO_TRY(inserted, memory::insert_prompt_row_if_absent(db, {.sync_id = sync_id,
                                                                     .session_id = p.session_id,
                                                                     .content = content,
                                                                     .project = project,
                                                                     .created_at = created}));
        if (inserted) ++report.prompts_imported;
        return {};
      });
      !r)
    return r;

  if (auto r = lists.prompt_tombstones([&](const PromptTombstone& t) -> Done {
        const std::string sync_id = trimmed(t.sync_id);
        if (sync_id.empty()) return {};
        const std::string project = t.project ? rules::normalize_project_name(*t.project) : std::string();
        const std::string deleted = time_or_now(t.deleted_at);
        bool inserted = false;
        VELTO_TRY(inserted,
                  memory::insert_prompt_deletion_if_absent(
                      db, {.sync_id = sync_id, .session_id = t.session_id, .project = project, .deleted_at = deleted}));
        if (inserted) ++report.prompt_tombstones_imported;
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
    const auto verdict = [left_pending](auto value) { return left_pending ? decltype(value)() : value; };
    bool inserted = false;
    VELTO_TRY(inserted, relations::insert_relation_row_if_absent(
                            db, {.sync_id = sync_id,
                                 .source_id = source,
                                 .target_id = target,
                                 .relation = left_pending ? kPending : std::string_view(r.relation),
                                 .reason = verdict(util::view_of(r.reason)),
                                 .evidence = verdict(util::view_of(r.evidence)),
                                 .confidence = verdict(r.confidence),
                                 .judgment_status = left_pending ? kPending : std::string_view(r.judgment_status),
                                 .marked_by_actor = verdict(util::view_of(r.marked_by_actor)),
                                 .marked_by_kind = verdict(util::view_of(r.marked_by_kind)),
                                 .marked_by_model = verdict(util::view_of(r.marked_by_model)),
                                 .session_id = verdict(util::view_of(r.session_id)),
                                 .created_at = created,
                                 .updated_at = updated}));
    if (inserted) {
      ++report.relations_imported;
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
