#include "relations/candidates.hpp"

#include <algorithm>
#include <cmath>

#include "relations/relations.hpp"
#include "rules/fts_query.hpp"
#include "rules/normalize.hpp"
#include "search/total_order.hpp"
#include "store/collectors.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"

namespace velto::relations {

using store::Row;
using store::SqlValue;
using store::StoreError;

namespace {

constexpr std::string_view kMemorySql =
    "SELECT title, ifnull(project, ''), scope, ifnull(sync_id, '') FROM observations WHERE id = ?1";

// The full-text index drives the join, so the match runs first. A memory without a sync id can
// be no relation end, so it is never a candidate.
constexpr std::string_view kCandidateSql =
    "SELECT o.id, ifnull(o.sync_id, ''), o.title, o.type, o.topic_key, "
    "bm25(observations_fts, 1.0, 1.0, 1.0, 1.0, 0.0, 1.0) AS score "
    "FROM observations_fts fts CROSS JOIN observations o ON o.id = fts.rowid "
    "WHERE observations_fts MATCH ?1 "
    "AND o.id != ?2 "
    "AND o.deleted_at IS NULL "
    "AND o.type != 'session_summary' "
    "AND ifnull(o.project, '') = ?3 "
    "AND o.scope = ?4 "
    "AND ifnull(o.sync_id, '') <> '' "
    "AND (?6 IS NULL OR NOT EXISTS (SELECT 1 FROM memory_relations r "
    "WHERE (r.source_id = ?6 AND r.target_id = o.sync_id) OR (r.source_id = o.sync_id AND r.target_id = ?6))) "
    "ORDER BY score LIMIT ?5";

constexpr std::string_view kInsertPendingSql =
    "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status, created_at, updated_at) "
    "VALUES (?1, ?2, ?3, 'pending', 'pending', datetime('now'), datetime('now'))";

struct SearchedMemory {
  std::string title;
  std::string project;
  std::string scope;
  std::string sync_id;
};

std::expected<RelationCandidate, StoreError> candidate_from_row(const Row& r) {
  RelationCandidate c;
  VELTO_TRY(c.id, r.integer(0));
  VELTO_TRY(c.sync_id, r.text(1));
  VELTO_TRY(c.title, r.text(2));
  VELTO_TRY(c.type, r.text(3));
  VELTO_TRY(c.topic_key, r.optional_text(4));
  VELTO_TRY(c.score, r.real(5));
  return c;
}

std::vector<double> candidate_scores(const std::vector<RelationCandidate>& rows) {
  std::vector<double> scores;
  scores.reserve(rows.size());
  for (const RelationCandidate& c : rows) scores.push_back(c.score);
  return scores;
}

// A full list keeps only the rows at least a quarter stronger than its middle (scores are
// negative). NaN fails every comparison, so it is dropped.
void cut_at_median(std::vector<RelationCandidate>& rows) {
  if (rows.size() < static_cast<std::size_t>(kCandidateQueryLimit)) return;
  std::vector<double> sorted = candidate_scores(rows);
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) { return search::total_order_compare(a, b) < 0; });
  const double cut = sorted[sorted.size() / 2] * kMedianCutFactor;
  std::erase_if(rows, [cut](const RelationCandidate& c) { return !(c.score <= cut); });
}

std::expected<void, StoreError> run_insert(store::Db& db, std::string_view sync_id, std::string_view source_id,
                                           std::string_view target_id) {
  return store::execute(db, kInsertPendingSql, {sync_id, source_id, target_id});
}

}  // namespace

std::expected<std::vector<RelationCandidate>, StoreError> find_relation_candidates(
    store::Store& store, std::int64_t observation_id, const RelationCandidateOptions& options) {
  const std::uint64_t limit = std::max<std::uint64_t>(options.max_candidates.value_or(kDefaultMaxCandidates), 1);
  const double threshold = options.score_threshold.value_or(kDefaultScoreThreshold);

  std::vector<RelationCandidate> rows;
  SearchedMemory memory;
  {
    auto use = store.use();
    std::optional<SearchedMemory> found;
    VELTO_TRY(found, store::query_row(use.db(), kMemorySql, {observation_id},
                                      [](const Row& r) -> std::expected<SearchedMemory, StoreError> {
                                        SearchedMemory m;
                                        VELTO_TRY(m.title, r.text(0));
                                        VELTO_TRY(m.project, r.text(1));
                                        VELTO_TRY(m.scope, r.text(2));
                                        VELTO_TRY(m.sync_id, r.text(3));
                                        return m;
                                      }));
    if (!found) return std::unexpected(StoreError::observation_not_found(observation_id));
    memory = std::move(*found);
    // No relation can be keyed on a memory without a sync id.
    if (memory.sync_id.empty()) return rows;

    const std::string project = options.project ? options.project->str() : memory.project;
    const std::string scope = options.scope ? rules::normalize_scope(*options.scope) : memory.scope;

    const std::vector<std::string> terms = store::quoted_terms(memory.title);
    if (terms.empty()) return rows;
    std::string words;
    for (const std::string& t : terms) {
      if (!words.empty()) words += " OR ";
      words += t;
    }
    const std::string match = rules::fts_project_match(words, project).value_or(words);

    const SqlValue related_to = options.report_only ? SqlValue(nullptr) : SqlValue(memory.sync_id);
    const SqlValue values[] = {match, observation_id, project, scope, kCandidateQueryLimit, related_to};
    auto stmt = store::prepare_bound(use.db(), kCandidateSql, values);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    VELTO_TRY(rows, store::read_rows(std::move(*stmt), candidate_from_row));
  }

  cut_at_median(rows);
  std::vector<RelationCandidate> kept;
  for (RelationCandidate& c : rows) {
    if (kept.size() >= limit) break;
    if (!(c.score <= threshold)) continue;
    kept.push_back(std::move(c));
  }
  if (options.report_only || kept.empty()) return kept;

  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  std::vector<RelationCandidate> inserted;
  for (RelationCandidate& c : kept) {
    std::string id = rules::new_random_id(kRelationIdPrefix);
    auto ran = run_insert(tx->db(), id, memory.sync_id, c.sync_id);
    if (!ran) {
      // Some failures (a full disk, an I/O error) make SQLite roll the whole transaction back
      // itself; going on would autocommit the rest one by one behind a failing COMMIT.
      if (!tx->db().in_transaction()) return std::unexpected(std::move(ran.error()));
      continue;
    }
    c.judgment_id = std::move(id);
    inserted.push_back(std::move(c));
  }
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return inserted;
}

std::expected<store::Relation, StoreError> insert_pending_relation(store::Db& db, std::string_view sync_id,
                                                                   std::string_view source_id,
                                                                   std::string_view target_id) {
  VELTO_CHECK(run_insert(db, sync_id, source_id, target_id));
  return read_relation_row(db, sync_id);
}

}  // namespace velto::relations
