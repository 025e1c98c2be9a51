#pragma once
// Candidate discovery: the live memories of one project and scope whose text shares words with a
// memory's title, closest first, written as pending relations for an agent to judge. The conflict
// scan and the judge planning use the same search without writing anything.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace velto::search {
class PostingCache;
}

namespace velto::relations {

inline constexpr std::uint64_t kDefaultMaxCandidates = 3;
inline constexpr double kDefaultScoreThreshold = -2.0;
// Rows the full-text query reads; only a full list is cut at its median.
inline constexpr std::int64_t kCandidateQueryLimit = 24;
inline constexpr double kMedianCutFactor = 1.25;

struct RelationCandidateOptions {
  // Most candidates kept (3 when absent; 0 counts as 1).
  std::optional<std::uint64_t> max_candidates = std::nullopt;
  // Highest bm25 score kept (-2.0 when absent); smaller is closer.
  std::optional<double> score_threshold = std::nullopt;
  // The memory's stored project when absent.
  std::optional<rules::ProjectName> project = std::nullopt;
  // Normalised here; the memory's stored scope when absent.
  std::optional<std::string> scope = std::nullopt;
  // Keep memories already related to this one, and write nothing.
  bool report_only = false;
  // What a caller that searches again and again keeps of the index between searches (a server,
  // a scan of every memory); without it every search reads the index afresh. The answer is the
  // same either way.
  search::PostingCache* postings = nullptr;
};

struct RelationCandidate {
  std::int64_t id = 0;
  std::string sync_id;
  std::string title;
  std::string type;
  std::optional<std::string> topic_key;
  double score = 0.0;
  // The pending relation written for it; empty in report-only mode.
  std::string judgment_id;

  bool operator==(const RelationCandidate&) const = default;
};

// The memory's closest neighbours in ascending score order, at most the count limit, never the
// memory itself. Outside report-only mode each returned candidate has a committed pending
// relation from the memory to it. Opens its own write transaction: the caller must hold none.
std::expected<std::vector<RelationCandidate>, store::StoreError> find_relation_candidates(
    store::Store& store, std::int64_t observation_id, const RelationCandidateOptions& options);
// The same for the row a save just wrote, searched in its own project and scope as it holds them:
// the row is not read again, and `options.project` and `options.scope` are not read.
std::expected<std::vector<RelationCandidate>, store::StoreError> find_relation_candidates(
    store::Store& store, const store::Observation& saved, const RelationCandidateOptions& options);

// Reads ahead into `postings`, until `until`, what later candidate searches would read of the
// index's commoner words, for a server to call while it has nothing else to do. True while more
// is left to read. The caller must hold no transaction.
std::expected<bool, store::StoreError> read_candidate_lists_ahead(store::Store& store, search::PostingCache& postings,
                                                                  std::chrono::steady_clock::time_point until);

namespace detail {
// The rows of the search before the median cut, the threshold and the count limit: at most
// kCandidateQueryLimit, best first. Writes nothing.
std::expected<std::vector<RelationCandidate>, store::StoreError> candidate_rows(
    store::Store& store, std::int64_t observation_id, const RelationCandidateOptions& options);
// The same rows as bm25 ranks them in SQL over every match: what the ranking outside SQL must
// give, and what -DVELTO_RANKED_CANDIDATES=OFF builds.
std::expected<std::vector<RelationCandidate>, store::StoreError> plain_candidate_rows(
    store::Store& store, std::int64_t observation_id, const RelationCandidateOptions& options);
}  // namespace detail

// Caller's transaction (or none). Writes one pending relation and reads it back.
std::expected<store::Relation, store::StoreError> insert_pending_relation(store::Db& db, std::string_view sync_id,
                                                                          std::string_view source_id,
                                                                          std::string_view target_id);

}  // namespace velto::relations
