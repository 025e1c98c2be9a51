#include "relations/candidates.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "relations/relation_rows.hpp"
#include "relations/relations.hpp"
#include "rules/fts_query.hpp"
#include "rules/normalize.hpp"
#include "search/posting_cache.hpp"
#include "search/rank_weights.hpp"
#include "search/ranked_query.hpp"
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

constexpr search::RankWeights kCandidateWeights = search::kCandidateRankWeights;

// Whether the project's column filter (?1) holds for a memory of the project (?2). It narrowed
// the match when ranking ran in SQL; it holds for every memory of the project unless FTS5 reads
// no word in the project's name, and then that query matched nothing at all.
constexpr std::string_view kProjectFilterHoldsSql =
    "SELECT EXISTS (SELECT 1 FROM observations_fts WHERE observations_fts MATCH ?1 AND rowid = "
    "(SELECT id FROM observations WHERE project = ?2 LIMIT 1))";

// A match of the title's words (?1) that is a candidate, with its columns and its score (?6): not
// the memory itself (?2), live, no session summary, of the project (?3) and scope (?4), and not
// related to it yet (?5, NULL when that does not matter). A memory without a sync id can be no
// relation end, so it is never a candidate. The relations are looked up by the memory's own end
// (the unary plus keeps the candidate's end out of the index): a new memory has none, where a
// candidate may be the end of dozens, and without statistics the planner took the candidate's.
#define VELTO_CANDIDATE_CONDITIONS                                   \
  "o.id != ?2 "                                                      \
  "AND o.deleted_at IS NULL "                                        \
  "AND o.type != 'session_summary' "                                 \
  "AND ifnull(o.project, '') = ?3 "                                  \
  "AND o.scope = ?4 "                                                \
  "AND ifnull(o.sync_id, '') <> '' "                                 \
  "AND (?5 IS NULL OR NOT EXISTS (SELECT 1 FROM memory_relations r " \
  "WHERE (r.source_id = ?5 AND +r.target_id = o.sync_id) OR (+r.source_id = o.sync_id AND r.target_id = ?5)))"
constexpr std::string_view kCandidateRowSql =
    "SELECT o.id, ifnull(o.sync_id, ''), o.title, o.type, o.topic_key, ?6 AS score "
    "FROM observations o WHERE o.id = ?1 AND " VELTO_CANDIDATE_CONDITIONS;

// kCandidateRowSql for the matches in the JSON array ?1 at once, in no given order; the scores
// are the caller's.
constexpr std::string_view kCandidateRowsSql =
    "SELECT o.id, ifnull(o.sync_id, ''), o.title, o.type, o.topic_key, 0.0 "
    "FROM json_each(?1) j CROSS JOIN observations o ON o.id = j.value WHERE " VELTO_CANDIDATE_CONDITIONS;
#undef VELTO_CANDIDATE_CONDITIONS
// Matches taken from the cached ranking and checked in one statement.
constexpr std::size_t kCheckedTogether = 32;

// The ranking in SQL that the ranking outside it replaces, kept as its comparison:
// bm25 scores every match of the title's words (?1, the project's filter joined) before the
// limit (?5) is taken; ?2 to ?4 and ?6 as in kCandidateRowSql.
constexpr std::string_view kRankedInSqlCandidateSql =
    "SELECT o.id, ifnull(o.sync_id, ''), o.title, o.type, o.topic_key, "
    "bm25(observations_fts, " VELTO_CANDIDATE_RANK_WEIGHTS_SQL
    ") AS score "
    "FROM observations_fts fts CROSS JOIN observations o ON o.id = fts.rowid "
    "WHERE observations_fts MATCH ?1 AND o.id != ?2 AND o.deleted_at IS NULL AND o.type != 'session_summary' "
    "AND ifnull(o.project, '') = ?3 AND o.scope = ?4 AND ifnull(o.sync_id, '') <> '' "
    "AND (?6 IS NULL OR NOT EXISTS (SELECT 1 FROM memory_relations r "
    "WHERE (r.source_id = ?6 AND r.target_id = o.sync_id) OR (r.source_id = o.sync_id AND r.target_id = ?6))) "
    "ORDER BY score LIMIT ?5";

// Whether every memory with a project has the same one.
constexpr std::string_view kOneProjectSql =
    "SELECT ifnull((SELECT min(project) FROM observations) = (SELECT max(project) FROM observations), 1)";

struct SearchedMemory {
  std::string title;
  std::string project;
  std::string scope;
  std::string sync_id;
};

struct Searched {
  SearchedMemory memory;
  std::vector<RelationCandidate> rows;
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
  return insert_relation_row(db, RelationRow{.sync_id = sync_id, .source_id = source_id, .target_id = target_id});
}

// A word of the project's name that every memory of the project holds, as a phrase: the matches
// are gathered only where it is, where the project's column filter would cost a walk of every
// memory of the project. Only a run of ASCII letters and digits between ASCII separators is
// surely one word to FTS5 as it is to this test. Nothing when the store holds one project, where
// it narrows nothing.
std::expected<std::optional<std::string>, StoreError> project_words(store::Db& db, std::string_view project) {
  const auto is_word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; };
  std::string_view best;
  for (std::size_t at = 0; at < project.size();) {
    if (!is_word(project[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < project.size() && is_word(project[end])) ++end;
    const bool bounded = (at == 0 || static_cast<unsigned char>(project[at - 1]) < 0x80) &&
                         (end == project.size() || static_cast<unsigned char>(project[end]) < 0x80);
    if (bounded && end - at > best.size()) best = project.substr(at, end - at);
    at = end;
  }
  if (best.empty()) return std::nullopt;
  bool alone = false;
  VELTO_TRY(alone, store::query_required_row(db, kOneProjectSql, {}, [](const Row& r) { return r.flag(0); }));
  if (alone) return std::nullopt;
  std::string phrase(1, '"');
  phrase.append(best).push_back('"');
  return phrase;
}

// The candidates among the cached ranking's matches, best first, up to the query's limit; nothing
// when the ranking gave up before that, and the caller ranks the query itself.
std::expected<std::optional<std::vector<RelationCandidate>>, StoreError> cached_candidates(
    store::Db& db, search::CachedMatches& matches, std::int64_t observation_id, const std::string& project,
    const std::string& scope, const SqlValue& related_to) {
  std::vector<RelationCandidate> rows;
  std::vector<search::RankedMatch> batch;
  for (;;) {
    batch.clear();
    while (batch.size() < kCheckedTogether) {
      auto next = matches.next();
      if (!next) break;
      batch.push_back(*next);
    }
    if (!batch.empty()) {
      std::vector<std::int64_t> batch_ids;
      for (const search::RankedMatch& m : batch) batch_ids.push_back(m.rowid);
      const std::string ids = store::json_id_array(batch_ids);
      auto stmt = store::prepare_bound(db, kCandidateRowsSql, {ids, observation_id, project, scope, related_to});
      if (!stmt) return std::unexpected(std::move(stmt.error()));
      std::vector<RelationCandidate> found;
      VELTO_TRY(found, store::read_rows(std::move(*stmt), candidate_from_row));
      for (const search::RankedMatch& m : batch) {
        const auto at =
            std::find_if(found.begin(), found.end(), [&](const RelationCandidate& c) { return c.id == m.rowid; });
        if (at == found.end()) continue;
        at->score = m.rank;
        rows.push_back(std::move(*at));
        if (rows.size() == static_cast<std::size_t>(kCandidateQueryLimit)) return rows;
      }
    }
    if (matches.gave_up()) return std::nullopt;
    if (batch.size() < kCheckedTogether) return rows;
  }
}

// The memory and its closest matches, best first, ties in rowid order, as the query ranked them
// in SQL: the title's words joined by OR, in the project's rows, by bm25, to the bit. Ranked
// outside SQL, a match's length is read only when its place needs it and the rows of the
// commoner words are rarely read at all, where bm25 in SQL scored every match. The project is
// checked on each row taken rather than in the match: its phrase weighs nothing, and in the
// match it cost a walk of every memory of the project, in each query.
// With `ranked` false, bm25 ranks every match in SQL, as it did before (the comparison). A `saved`
// row is searched for as it stands, in its own project and scope.
std::expected<Searched, StoreError> search_candidates(store::Store& store, std::int64_t observation_id,
                                                      const store::Observation* saved,
                                                      const RelationCandidateOptions& options, bool ranked) {
  Searched out;
  // A cached ranking reads the index's records as committed, which a caller's own open transaction
  // may not have written yet.
  bool caller_transaction = false;
  if (options.postings) caller_transaction = store.use().db().in_transaction();
  // The counts, the matches, their sizes and the rows checked are read in one snapshot, as the
  // one statement read them.
  const store::ReadSnapshot snapshot(store);
  auto use = store.use();
  std::optional<SearchedMemory> found;
  if (saved != nullptr) {
    found = SearchedMemory{saved->title, saved->project.value_or(std::string()), saved->scope, saved->sync_id};
  } else {
    VELTO_TRY(found, store::query_row(use.db(), kMemorySql, {observation_id},
                                      [](const Row& r) -> std::expected<SearchedMemory, StoreError> {
                                        SearchedMemory m;
                                        VELTO_TRY(m.title, r.text(0));
                                        VELTO_TRY(m.project, r.text(1));
                                        VELTO_TRY(m.scope, r.text(2));
                                        VELTO_TRY(m.sync_id, r.text(3));
                                        return m;
                                      }));
  }
  if (!found) return std::unexpected(StoreError::observation_not_found(observation_id));
  out.memory = std::move(*found);
  const SearchedMemory& memory = out.memory;
  // No relation can be keyed on a memory without a sync id.
  if (memory.sync_id.empty()) return out;

  const bool given = saved == nullptr;
  const std::string project = given && options.project ? options.project->str() : memory.project;
  const std::string scope = given && options.scope ? rules::normalize_scope(*options.scope) : memory.scope;
  const std::vector<std::string> terms = store::quoted_terms(memory.title);
  if (terms.empty()) return out;

  const SqlValue related_to = options.report_only ? SqlValue(nullptr) : SqlValue(memory.sync_id);
  if (!ranked) {
    std::string words;
    for (const std::string& t : terms) words += (words.empty() ? "" : " OR ") + t;
    const std::string match = rules::fts_project_match(words, project).value_or(words);
    auto stmt =
        store::prepare_bound(use.db(), kRankedInSqlCandidateSql,
                             {match, observation_id, project, scope, std::int64_t{kCandidateQueryLimit}, related_to});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    VELTO_TRY(out.rows, store::read_rows(std::move(*stmt), candidate_from_row));
    return out;
  }
  if (const auto filter = rules::fts_project_filter(project)) {
    bool holds = false;
    VELTO_TRY(holds, store::query_required_row(use.db(), kProjectFilterHoldsSql, {*filter, project},
                                               [](const Row& r) { return r.flag(0); }));
    if (!holds) return out;
  }
  std::optional<std::string> within;
  VELTO_TRY(within, project_words(use.db(), project));
  if (options.postings && !caller_transaction) {
    std::optional<search::CachedMatches> cached;
    VELTO_TRY(cached,
              search::CachedMatches::any_of(store, use.db(), *options.postings, terms, kCandidateWeights, within));
    if (cached) {
      std::optional<std::vector<RelationCandidate>> rows;
      VELTO_TRY(rows, cached_candidates(use.db(), *cached, observation_id, project, scope, related_to));
      if (rows) {
        out.rows = std::move(*rows);
        return out;
      }
    }
  }
  auto matches = search::RankedMatches::any_of(use.db(), search::FtsIndex::Porter, terms, kCandidateWeights, within);
  if (!matches) return std::unexpected(std::move(matches.error()));
  while (out.rows.size() < static_cast<std::size_t>(kCandidateQueryLimit)) {
    auto next = matches->next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    // A NaN score is NULL in SQL, which no candidate's score may be.
    const SqlValue score = (*next)->null_rank ? SqlValue(nullptr) : SqlValue((*next)->rank);
    std::optional<RelationCandidate> row;
    VELTO_TRY(
        row, store::query_row(use.db(), kCandidateRowSql,
                              {(*next)->rowid, observation_id, project, scope, related_to, score}, candidate_from_row));
    if (row) out.rows.push_back(std::move(*row));
  }
  return out;
}

}  // namespace

std::expected<bool, StoreError> read_candidate_lists_ahead(store::Store& store, search::PostingCache& postings,
                                                           std::chrono::steady_clock::time_point until) {
  if (!VELTO_RANKED_CANDIDATES || store.use().db().in_transaction()) return false;
  const store::ReadSnapshot snapshot(store);
  auto use = store.use();
  return postings.read_ahead(store, use.db(), kCandidateWeights, until);
}

namespace detail {

std::expected<std::vector<RelationCandidate>, StoreError> candidate_rows(store::Store& store,
                                                                         std::int64_t observation_id,
                                                                         const RelationCandidateOptions& options) {
  auto searched = search_candidates(store, observation_id, nullptr, options, VELTO_RANKED_CANDIDATES);
  if (!searched) return std::unexpected(std::move(searched.error()));
  return std::move(searched->rows);
}

std::expected<std::vector<RelationCandidate>, StoreError> plain_candidate_rows(
    store::Store& store, std::int64_t observation_id, const RelationCandidateOptions& options) {
  auto searched = search_candidates(store, observation_id, nullptr, options, false);
  if (!searched) return std::unexpected(std::move(searched.error()));
  return std::move(searched->rows);
}

}  // namespace detail

namespace {

std::expected<std::vector<RelationCandidate>, StoreError> find_candidates(store::Store& store,
                                                                          std::int64_t observation_id,
                                                                          const store::Observation* saved,
                                                                          const RelationCandidateOptions& options) {
  const std::uint64_t limit = std::max<std::uint64_t>(options.max_candidates.value_or(kDefaultMaxCandidates), 1);
  const double threshold = options.score_threshold.value_or(kDefaultScoreThreshold);

  auto searched = search_candidates(store, observation_id, saved, options, VELTO_RANKED_CANDIDATES);
  if (!searched) return std::unexpected(std::move(searched.error()));
  std::vector<RelationCandidate>& rows = searched->rows;
  const SearchedMemory& memory = searched->memory;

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

}  // namespace

std::expected<std::vector<RelationCandidate>, StoreError> find_relation_candidates(
    store::Store& store, std::int64_t observation_id, const RelationCandidateOptions& options) {
  return find_candidates(store, observation_id, nullptr, options);
}

std::expected<std::vector<RelationCandidate>, StoreError> find_relation_candidates(
    store::Store& store, const store::Observation& saved, const RelationCandidateOptions& options) {
  return find_candidates(store, saved.id, &saved, options);
}

std::expected<store::Relation, StoreError> insert_pending_relation(store::Db& db, std::string_view sync_id,
                                                                   std::string_view source_id,
                                                                   std::string_view target_id) {
  VELTO_CHECK(run_insert(db, sync_id, source_id, target_id));
  return read_relation_row(db, sync_id);
}

}  // namespace velto::relations
