#include "relations/relations.hpp"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "rules/normalize.hpp"
#include "store/optional_text.hpp"
#include "sync/relation_journal.hpp"
#include "util/expected.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::relations {

using nlohmann::ordered_json;
using store::Row;
using store::SqlValue;

namespace {

// ---- Statements ----

constexpr std::string_view kRelationBySyncIdSql =
    "SELECT id, sync_id, ifnull(source_id, '') AS source_id, ifnull(target_id, '') AS target_id, relation, reason, "
    "evidence, confidence, judgment_status, marked_by_actor, marked_by_kind, marked_by_model, session_id, "
    "created_at, updated_at FROM memory_relations WHERE sync_id = ?1";

// Each memory is joined only while it is alive, so a deleted side lists an empty title and
// never makes the relation match a project.
#define VELTO_LIVE_JOINS                                                                \
  " FROM memory_relations r"                                                            \
  " LEFT JOIN observations src ON src.sync_id = r.source_id AND src.deleted_at IS NULL" \
  " LEFT JOIN observations tgt ON tgt.sync_id = r.target_id AND tgt.deleted_at IS NULL"
#define VELTO_PROJECT_MATCH " (?1 = '' OR ifnull(src.project, '') = ?1 OR ifnull(tgt.project, '') = ?1)"
#define VELTO_SHARED_FILTER                                   \
  VELTO_LIVE_JOINS " WHERE" VELTO_PROJECT_MATCH               \
                   " AND (?2 = '' OR r.judgment_status = ?2)" \
                   " AND (?3 IS NULL OR datetime(r.created_at) >= datetime(?3))"
#define VELTO_LIST_COLUMNS                                                                                  \
  "SELECT r.id, r.sync_id, r.relation, r.judgment_status, ifnull(r.source_id, ''), ifnull(src.title, ''), " \
  "ifnull(r.target_id, ''), ifnull(tgt.title, ''), r.created_at, r.updated_at"
// Judgeable: pending, both memories have a row (deleted or not), and not in two projects.
#define VELTO_JUDGEABLE                                                     \
  VELTO_SHARED_FILTER                                                       \
  " AND EXISTS(SELECT 1 FROM observations o WHERE o.sync_id = r.source_id)" \
  " AND EXISTS(SELECT 1 FROM observations o WHERE o.sync_id = r.target_id)" \
  " AND NOT EXISTS(SELECT 1 FROM observations a, observations b"            \
  " WHERE a.sync_id = r.source_id AND b.sync_id = r.target_id"              \
  " AND ifnull(a.project, '') <> '' AND ifnull(b.project, '') <> '' AND a.project <> b.project)"

constexpr std::string_view kListSql =
    VELTO_LIST_COLUMNS VELTO_SHARED_FILTER " ORDER BY datetime(r.created_at) DESC, r.id DESC LIMIT ?4 OFFSET ?5";
constexpr std::string_view kCountSql = "SELECT COUNT(*)" VELTO_SHARED_FILTER;
constexpr std::string_view kDetailSql = VELTO_LIST_COLUMNS VELTO_LIVE_JOINS " WHERE r.id = ?1";
constexpr std::string_view kStatsSql = "SELECT r.relation, r.judgment_status, COUNT(*)" VELTO_LIVE_JOINS
                                       " WHERE" VELTO_PROJECT_MATCH " GROUP BY r.relation, r.judgment_status";
constexpr std::string_view kDeferredCountSql =
    "SELECT COUNT(*) FROM sync_deferred_mutations WHERE apply_status = 'deferred'";
constexpr std::string_view kDeadCountSql = "SELECT COUNT(*) FROM sync_deferred_mutations WHERE apply_status = 'dead'";
constexpr std::string_view kJudgeableSql =
    "SELECT r.sync_id, r.created_at, src.id, src.type, src.title, src.topic_key, tgt.id, tgt.type, tgt.title, "
    "tgt.topic_key" VELTO_JUDGEABLE " ORDER BY datetime(r.created_at) ASC, r.id ASC LIMIT ?4";
constexpr std::string_view kJudgeableCountSql = "SELECT COUNT(*)" VELTO_JUDGEABLE;
constexpr std::string_view kPairJudgedSql =
    "SELECT EXISTS(SELECT 1 FROM memory_relations WHERE judgment_status = 'judged' AND "
    "((source_id = ?1 AND target_id = ?2) OR (source_id = ?2 AND target_id = ?1)))";

#undef VELTO_JUDGEABLE
#undef VELTO_LIST_COLUMNS
#undef VELTO_SHARED_FILTER
#undef VELTO_PROJECT_MATCH
#undef VELTO_LIVE_JOINS

constexpr std::string_view kMemoryExistsSql = "SELECT EXISTS(SELECT 1 FROM observations WHERE sync_id = ?1)";
constexpr std::string_view kMemoryProjectSql =
    "SELECT coalesce(nullif(o.project, ''), s.project, '') FROM observations o "
    "LEFT JOIN sessions s ON s.id = o.session_id WHERE o.sync_id = ?1";
constexpr std::string_view kMemoryIdSql = "SELECT id FROM observations WHERE sync_id = ?1";

constexpr std::string_view kRecordJudgmentSql =
    "UPDATE memory_relations SET relation = ?1, reason = ?2, evidence = ?3, confidence = ?4, "
    "judgment_status = 'judged', marked_by_actor = ?5, marked_by_kind = ?6, marked_by_model = ?7, "
    "session_id = ?8, source_id = ?10, target_id = ?11, updated_at = datetime('now') WHERE sync_id = ?9";
constexpr std::string_view kPairRowSql =
    "SELECT sync_id FROM memory_relations WHERE (source_id = ?1 AND target_id = ?2) "
    "OR (source_id = ?2 AND target_id = ?1) ORDER BY id LIMIT 1";
constexpr std::string_view kInsertJudgedSql =
    "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status, confidence, reason, "
    "marked_by_actor, marked_by_kind, marked_by_model, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, 'judged', ?5, ?6, 'velto', 'system', ?7, datetime('now'), datetime('now'))";
constexpr std::string_view kUpdateJudgedSql =
    "UPDATE memory_relations SET relation = ?1, judgment_status = 'judged', confidence = ?2, "
    "reason = ?3, marked_by_actor = 'velto', marked_by_kind = 'system', "
    "marked_by_model = ?4, updated_at = datetime('now'), "
    "source_id = iif(?6 <> '', ?6, source_id), target_id = iif(?7 <> '', ?7, target_id) WHERE sync_id = ?5";

constexpr std::string_view kOrphanRelationsSql =
    "UPDATE memory_relations SET judgment_status = 'orphaned', updated_at = datetime('now') "
    "WHERE source_id = ?1 OR target_id = ?1";
constexpr std::string_view kOrphanCrossProjectSql =
    "UPDATE memory_relations SET judgment_status = 'orphaned', updated_at = datetime('now') "
    "WHERE judgment_status = 'pending' AND (source_id = ?1 OR target_id = ?1) AND ?2 <> '' "
    "AND EXISTS(SELECT 1 FROM observations o WHERE o.sync_id = "
    "CASE WHEN memory_relations.source_id = ?1 THEN memory_relations.target_id "
    "ELSE memory_relations.source_id END "
    "AND ifnull(o.project, '') <> '' AND o.project <> ?2)";

constexpr std::string_view kConfidenceMessage = "confidence must be between 0.0 and 1.0";

// ---- Helpers ----

SqlValue optional_value(const std::optional<std::string>& v) { return store::optional_text(v); }
SqlValue optional_value(std::optional<double> v) { return v ? SqlValue(*v) : SqlValue(nullptr); }

// Counts above the signed 64-bit range are cut to its largest value.
std::int64_t sql_count(std::uint64_t n) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(n > kMax ? kMax : n);
}

std::expected<std::int64_t, StoreError> count_of(Db& db, std::string_view sql, std::span<const SqlValue> values) {
  auto row = query_row(db, sql, values, [](const Row& r) { return r.integer(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(store::no_row_error(sql));
  return **row;
}

std::expected<RelationListItem, StoreError> list_item_from_row(const Row& r) {
  RelationListItem v;
  VELTO_TRY(v.id, r.integer(0));
  VELTO_TRY(v.sync_id, r.text(1));
  VELTO_TRY(v.relation, r.text(2));
  VELTO_TRY(v.judgment_status, r.text(3));
  VELTO_TRY(v.source_id, r.text(4));
  VELTO_TRY(v.source_title, r.text(5));
  VELTO_TRY(v.target_id, r.text(6));
  VELTO_TRY(v.target_title, r.text(7));
  VELTO_TRY(v.created_at, r.text(8));
  VELTO_TRY(v.updated_at, r.text(9));
  return v;
}

// One side of a judgeable pair from its four columns; a NULL row id means the memory is soft-deleted.
std::expected<std::optional<PairMemory>, StoreError> pair_side(const Row& r, int first) {
  std::optional<std::int64_t> id;
  VELTO_TRY(id, r.optional_integer(first));
  if (!id) return std::optional<PairMemory>();
  PairMemory m;
  m.id = *id;
  VELTO_TRY(m.type, r.text(first + 1));
  VELTO_TRY(m.title, r.text(first + 2));
  VELTO_TRY(m.topic_key, r.optional_text(first + 3));
  return std::optional<PairMemory>(std::move(m));
}

// The three filter values every shared-filter statement binds first. Texts stay alive in the struct.
struct FilterValues {
  std::string project;
  std::string status;
  std::optional<std::string> since;

  explicit FilterValues(const RelationFilter& f)
      : project(f.project ? f.project->str() : std::string()), status(f.status.value_or("")), since(f.since) {}
  FilterValues(const rules::ProjectName& project_name, std::string_view status_text)
      : project(project_name.str()), status(status_text) {}

  std::vector<SqlValue> values() const { return {SqlValue(project), SqlValue(status), optional_value(since)}; }
};

std::expected<void, StoreError> check_confidence(std::optional<double> confidence) {
  // Written as a negated range test so that NaN fails too.
  if (confidence && !(*confidence >= 0.0 && *confidence <= 1.0)) {
    return std::unexpected(store::invalid_parameter(std::string(kConfidenceMessage)));
  }
  return {};
}

StoreError self_pair_error(std::string_view sync_id) {
  return store::invalid_parameter("a relation joins two different memories, and source_id and target_id are both " +
                                  std::string(sync_id));
}

std::expected<void, StoreError> check_relation_word(std::string_view word) {
  if (!rules::parse_relation_kind(word)) return std::unexpected(StoreError::invalid_relation_verb(std::string(word)));
  return {};
}

// A reason or evidence as stored: redacted, cut to the store's limit, blank as NULL, and
// otherwise as the judge wrote it, its white space included.
std::optional<std::string> stored_text(const std::optional<std::string>& text, std::uint64_t max_bytes) {
  if (!text) return std::nullopt;
  std::string out =
      rules::truncate_with_marker(rules::redact_private_sections(*text), static_cast<std::size_t>(max_bytes));
  if (util::is_blank(out)) return std::nullopt;
  return out;
}

}  // namespace

// ---- Rows and listings ----

std::expected<std::optional<Relation>, StoreError> find_relation_by_sync_id(Db& db, std::string_view sync_id) {
  return query_row(db, kRelationBySyncIdSql, {sync_id}, store::relation_from_row);
}

std::expected<Relation, StoreError> read_relation_row(Db& db, std::string_view sync_id) {
  auto found = find_relation_by_sync_id(db, sync_id);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::unexpected(StoreError::relation_not_found(std::string(sync_id)));
  return std::move(**found);
}

std::expected<std::vector<RelationListItem>, StoreError> list_relations(Db& db, const RelationFilter& filter) {
  FilterValues f(filter);
  std::vector<SqlValue> values = f.values();
  values.emplace_back(sql_count(filter.limit.value_or(std::numeric_limits<std::uint64_t>::max())));
  values.emplace_back(sql_count(filter.offset));
  auto stmt = store::prepare_bound(db, kListSql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), list_item_from_row);
}

std::expected<std::int64_t, StoreError> count_relations(Db& db, const RelationFilter& filter) {
  FilterValues f(filter);
  return count_of(db, kCountSql, f.values());
}

std::expected<RelationListItem, StoreError> read_relation_detail(Db& db, std::int64_t id) {
  auto row = query_row(db, kDetailSql, {id}, list_item_from_row);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::unexpected(StoreError::relation_not_found(std::to_string(id)));
  return std::move(**row);
}

std::expected<RelationStats, StoreError> relation_stats(Db& db, const std::optional<rules::ProjectName>& project) {
  RelationStats stats;
  if (project) stats.project = project->str();
  auto stmt = store::prepare_bound(db, kStatsSql, {stats.project});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  struct Group {
    std::string relation, status;
    std::int64_t count = 0;
  };
  auto groups = store::read_rows(std::move(*stmt), [](const Row& r) -> std::expected<Group, StoreError> {
    Group g;
    VELTO_TRY(g.relation, r.text(0));
    VELTO_TRY(g.status, r.text(1));
    VELTO_TRY(g.count, r.integer(2));
    return g;
  });
  if (!groups) return std::unexpected(std::move(groups.error()));
  for (const Group& g : *groups) {
    stats.by_relation[g.relation] += g.count;
    stats.by_judgment_status[g.status] += g.count;
  }
  VELTO_TRY(stats.deferred, count_of(db, kDeferredCountSql, {}));
  VELTO_TRY(stats.dead, count_of(db, kDeadCountSql, {}));
  return stats;
}

std::expected<std::vector<JudgeablePair>, StoreError> list_judgeable_pairs(Db& db, const rules::ProjectName& project,
                                                                           std::uint64_t limit) {
  FilterValues f(project, kStatusPending);
  std::vector<SqlValue> values = f.values();
  values.emplace_back(sql_count(limit));
  auto stmt = store::prepare_bound(db, kJudgeableSql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), [](const Row& r) -> std::expected<JudgeablePair, StoreError> {
    JudgeablePair p;
    VELTO_TRY(p.sync_id, r.text(0));
    VELTO_TRY(p.created_at, r.text(1));
    VELTO_TRY(p.source, pair_side(r, 2));
    VELTO_TRY(p.target, pair_side(r, 6));
    return p;
  });
}

std::expected<std::int64_t, StoreError> count_judgeable_pairs(Db& db, const rules::ProjectName& project) {
  FilterValues f(project, kStatusPending);
  return count_of(db, kJudgeableCountSql, f.values());
}

std::expected<bool, StoreError> pair_already_judged(Db& db, std::string_view first_sync_id,
                                                    std::string_view second_sync_id) {
  const SqlValue values[] = {first_sync_id, second_sync_id};
  auto n = count_of(db, kPairJudgedSql, values);
  if (!n) return std::unexpected(std::move(n.error()));
  return *n != 0;
}

ordered_json relation_list_json(std::span<const RelationListItem> items) {
  ordered_json out = ordered_json::array();
  for (const RelationListItem& i : items) {
    ordered_json o = ordered_json::object();
    o["id"] = i.id;
    o["sync_id"] = util::json_string_value(i.sync_id);
    o["relation"] = util::json_string_value(i.relation);
    o["judgment_status"] = util::json_string_value(i.judgment_status);
    o["source_id"] = util::json_string_value(i.source_id);
    o["source_title"] = util::json_string_value(i.source_title);
    o["target_id"] = util::json_string_value(i.target_id);
    o["target_title"] = util::json_string_value(i.target_title);
    o["created_at"] = util::json_string_value(i.created_at);
    o["updated_at"] = util::json_string_value(i.updated_at);
    out.push_back(std::move(o));
  }
  return out;
}

// ---- Judgments ----

std::expected<std::optional<std::int64_t>, StoreError> observation_id_by_sync_id(Db& db, std::string_view sync_id) {
  return query_row(db, kMemoryIdSql, {sync_id}, [](const Row& r) { return r.integer(0); });
}

std::expected<std::string, StoreError> observation_project_by_sync_id(Db& db, std::string_view sync_id) {
  auto row = query_row(db, kMemoryProjectSql, {sync_id}, [](const Row& r) { return r.text(0); });
  if (!row) return std::unexpected(std::move(row.error()));
  return row->value_or(std::string());
}

std::expected<EndpointProjects, StoreError> check_relation_endpoints(Db& db, std::string_view source_id,
                                                                     std::string_view target_id) {
  // A memory without a sync id cannot be a relation end: the row would join every other such memory.
  if (source_id.empty()) return std::unexpected(store::invalid_parameter("source_id is required"));
  if (target_id.empty()) return std::unexpected(store::invalid_parameter("target_id is required"));
  // A memory superseding itself would vanish from search and recall.
  if (source_id == target_id) return std::unexpected(self_pair_error(source_id));
  const std::pair<std::string_view, std::string_view> ends[] = {{"source_id", source_id}, {"target_id", target_id}};
  for (const auto& [name, sync_id] : ends) {
    const SqlValue values[] = {sync_id};
    std::int64_t exists = 0;
    VELTO_TRY(exists, count_of(db, kMemoryExistsSql, values));
    if (exists == 0) {
      return std::unexpected(store::invalid_parameter(std::string(name) + " " + std::string(sync_id) +
                                                      " is not a memory this store holds"));
    }
  }
  EndpointProjects projects;
  VELTO_TRY(projects.source, observation_project_by_sync_id(db, source_id));
  VELTO_TRY(projects.target, observation_project_by_sync_id(db, target_id));
  if (!projects.source.empty() && !projects.target.empty() && projects.source != projects.target) {
    return std::unexpected(StoreError::cross_project_relation(projects.source, projects.target));
  }
  return projects;
}

std::expected<Orientation, StoreError> check_supersedes_verdict(Db& db, const Relation& relation,
                                                                std::optional<std::int64_t> superseding_id) {
  std::optional<std::int64_t> a, b;
  VELTO_TRY(a, observation_id_by_sync_id(db, relation.source_id));
  VELTO_TRY(b, observation_id_by_sync_id(db, relation.target_id));
  if (!a || !b) {
    // The endpoint check ran first, so this only happens when a row vanished in between.
    const bool source_missing = !a;
    return std::unexpected(store::invalid_parameter(std::string(source_missing ? "source_id " : "target_id ") +
                                                    (source_missing ? relation.source_id : relation.target_id) +
                                                    " is not a memory this store holds"));
  }
  const std::string as = std::to_string(*a), bs = std::to_string(*b);
  if (!superseding_id) {
    return std::unexpected(store::invalid_parameter(
        "a supersedes verdict must say which memory supersedes: send superseding_id=" + as + " if memory " + as +
        " supersedes memory " + bs + ", or superseding_id=" + bs + " if memory " + bs + " supersedes memory " + as));
  }
  if (*superseding_id == *a) return Orientation{relation.source_id, relation.target_id};
  if (*superseding_id == *b) return Orientation{relation.target_id, relation.source_id};
  return std::unexpected(store::invalid_parameter(
      "superseding_id " + std::to_string(*superseding_id) + " is neither memory of this pair; send superseding_id=" +
      as + " or superseding_id=" + bs + ", the id of the memory that supersedes the other"));
}

std::expected<Relation, StoreError> record_judgment(store::Store& store, const JudgmentInput& input) {
  VELTO_CHECK(check_relation_word(input.relation));
  VELTO_CHECK(check_confidence(input.confidence));
  const std::uint64_t max_bytes = store.options().max_text_bytes;
  const std::optional<std::string> reason = stored_text(input.reason, max_bytes);
  const std::optional<std::string> evidence = stored_text(input.evidence, max_bytes);

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  Db& db = tx->db();

  std::optional<Relation> found;
  VELTO_TRY(found, find_relation_by_sync_id(db, input.judgment_id));
  if (!found) return std::unexpected(StoreError::relation_not_found(input.judgment_id));
  EndpointProjects projects;
  VELTO_TRY(projects, check_relation_endpoints(db, found->source_id, found->target_id));
  Orientation ends{found->source_id, found->target_id};
  if (input.relation == kRelationSupersedes)
    VELTO_TRY(ends, check_supersedes_verdict(db, *found, input.superseding_id));

  const SqlValue values[] = {input.relation,
                             optional_value(reason),
                             optional_value(evidence),
                             optional_value(input.confidence),
                             input.marked_by_actor,
                             input.marked_by_kind,
                             optional_value(input.marked_by_model),
                             optional_value(input.session_id),
                             input.judgment_id,
                             ends.source_id,
                             ends.target_id};
  auto stmt = store::prepare_bound(db, kRecordJudgmentSql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto ran = stmt->run(); !ran) return std::unexpected(StoreError::database(std::move(ran.error())));

  Relation stored;
  VELTO_TRY(stored, relation_by_sync_id(db, input.judgment_id));
  // A swap moved the source to the other memory, so its project follows it.
  if (stored.source_id != found->source_id) std::swap(projects.source, projects.target);
  VELTO_CHECK(sync::enqueue_relation_upsert(db, stored, projects.source, projects.target));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return stored;
}

std::expected<std::string, StoreError> record_semantic_verdict(store::Store& store, const SemanticVerdictInput& input) {
  if (util::is_blank(input.source_id)) return std::unexpected(store::invalid_parameter("source_id is required"));
  if (util::is_blank(input.target_id)) return std::unexpected(store::invalid_parameter("target_id is required"));
  // Refused before the not_conflict shortcut too, so a self pair is never answered as success.
  if (input.source_id == input.target_id) return std::unexpected(self_pair_error(input.source_id));
  VELTO_CHECK(check_relation_word(input.relation));
  VELTO_CHECK(check_confidence(input.confidence));
  const std::optional<std::string> reason = stored_text(input.reason, store.options().max_text_bytes);

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (input.relation == kRelationNotConflict) {
    // "No conflict" settles a relation the pair already has (a pending candidate would stay open
    // for ever, an earlier conflicts_with would keep its caveat); without one nothing is written.
    std::optional<std::optional<std::string>> pair_row;
    VELTO_TRY(pair_row, query_row(tx->db(), kPairRowSql, {input.source_id, input.target_id},
                                  [](const Row& r) { return r.optional_text(0); }));
    if (!pair_row || !*pair_row) return std::string();
  }
  Relation stored;
  VELTO_TRY(stored, upsert_judged_relation(tx->db(), input.source_id, input.target_id, input.relation, input.confidence,
                                           reason, util::unless_blank(input.model)));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return stored.sync_id;
}

std::expected<Relation, StoreError> upsert_judged_relation(Db& db, std::string_view source_id,
                                                           std::string_view target_id, std::string_view relation,
                                                           std::optional<double> confidence,
                                                           const std::optional<std::string>& reason,
                                                           const std::optional<std::string>& model) {
  // Consolidation calls in here directly, so the word and the confidence are checked here too.
  VELTO_CHECK(check_relation_word(relation));
  VELTO_CHECK(check_confidence(confidence));
  EndpointProjects projects;
  VELTO_TRY(projects, check_relation_endpoints(db, source_id, target_id));

  std::optional<std::optional<std::string>> pair_row;
  VELTO_TRY(pair_row,
            query_row(db, kPairRowSql, {source_id, target_id}, [](const Row& r) { return r.optional_text(0); }));
  std::string sync_id;
  if (pair_row && *pair_row) sync_id = **pair_row;
  if (sync_id.empty()) sync_id = rules::new_random_id(kRelationIdPrefix);

  std::optional<Relation> existing;
  VELTO_TRY(existing, find_relation_by_sync_id(db, sync_id));
  if (!existing) {
    const SqlValue values[] = {sync_id,
                               source_id,
                               target_id,
                               relation,
                               optional_value(confidence),
                               optional_value(reason),
                               optional_value(model)};
    auto stmt = store::prepare_bound(db, kInsertJudgedSql, values);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ran = stmt->run(); !ran) return std::unexpected(StoreError::database(std::move(ran.error())));
  } else {
    const bool reorient = relation == kRelationSupersedes;
    const std::string_view new_source = reorient ? source_id : std::string_view();
    const std::string_view new_target = reorient ? target_id : std::string_view();
    const SqlValue values[] = {
        relation,  optional_value(confidence), optional_value(reason), optional_value(model), sync_id, new_source,
        new_target};
    auto stmt = store::prepare_bound(db, kUpdateJudgedSql, values);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    if (auto ran = stmt->run(); !ran) return std::unexpected(StoreError::database(std::move(ran.error())));
  }

  Relation stored;
  VELTO_TRY(stored, relation_by_sync_id(db, sync_id));
  // A row kept in the other direction journals its own source's project first.
  if (stored.source_id != source_id) std::swap(projects.source, projects.target);
  VELTO_CHECK(sync::enqueue_relation_upsert(db, stored, projects.source, projects.target));
  return stored;
}

// ---- Upkeep ----

std::expected<void, StoreError> orphan_relations_of(Db& db, std::string_view sync_id) {
  if (sync_id.empty()) return {};
  return store::execute(db, kOrphanRelationsSql, {sync_id});
}

std::expected<void, StoreError> orphan_cross_project_pending(Db& db, std::string_view sync_id,
                                                             std::string_view project) {
  if (sync_id.empty()) return {};
  return store::execute(db, kOrphanCrossProjectSql, {sync_id, project});
}

}  // namespace velto::relations
