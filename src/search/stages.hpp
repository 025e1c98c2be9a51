#pragma once
// The stages of a memory search, in the order the entry tries them: the exact stage over the
// three full-text indexes, the relaxed full-text stages, the title fallback, the spelling
// correction and the semantic stage, with the shared filter and bm25 query they all run.
// Each stage reads on the connection it is given and never writes to the main schema.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/records.hpp"
#include "settings/language.hpp"
#include "store/error.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"

namespace velto::search {

inline constexpr std::string_view kSearchLogTarget = "velto::store::search";
inline constexpr std::string_view kSessionSummaryType = "session_summary";

inline constexpr std::string_view kUnstemmedUnreadable =
    "the unstemmed index is unreadable; searching the stemmed one alone";
inline constexpr std::string_view kStemsUnreadable = "the stems are unreadable; searching without them";
inline constexpr std::string_view kSnowballUnreadable = "the Snowball index is unreadable; searching without it";
inline constexpr std::string_view kVocabularyUnreadable =
    "the unstemmed vocabulary is unreadable; searching without correction";
inline constexpr std::string_view kSemanticOff = "the semantic stage is off";
inline constexpr std::string_view kSemanticFailed = "the semantic stage could not run; answering without it";

// The three full-text indexes. Their names are spliced into SQL, so they only ever come from here.
enum class FtsIndex { Porter, Exact, Stemmed };
std::string_view fts_index_name(FtsIndex index);

// The visibility and filter condition over `o`: live, of the given type, project and scope (each
// admitting everything when bound as NULL), and not superseded by a judged relation from a live
// memory. The arguments are the parameter numbers.
std::string observation_filter_sql(int type_param, int project_param, int scope_param);

// Lasts for one search: the stem languages are read once and reused by every stage that
// needs them, so a query of a thousand unknown words does not read them a thousand times.
// Its bm25 statements are prepared once per index and reused, since a long query runs one per
// word and language in the spelling correction.
struct SearchContext {
  explicit SearchContext(store::Db& connection) : db(connection) {}
  store::Db& db;
  // Absent until first read; an empty list once read and found empty or unreadable.
  std::optional<std::vector<settings::Language>> stem_languages;
  std::optional<store::Stmt> bm25_statements[3];
  // The answers of bm25_query already run in this search, by index, expression, filters, limit
  // and partial mark: languages whose stems agree ask the same query, and it runs once.
  std::map<std::string, std::vector<RankedHit>, std::less<>> bm25_answers;
};

// Decides whether one ranked match is kept (a row id and its bm25 rank).
using RankedRowCheck = std::function<std::expected<bool, store::StoreError>(std::int64_t, double)>;

// The matches of an FTS5 expression over one index, best bm25 rank first (ties by row id, the
// order a join over the index gives), taken from the index alone in growing slices and handed to
// `check` one by one until it has kept `limit` of them or the matches run out: a caller that
// filters every match before its limit pays a row lookup per match.
std::expected<void, store::StoreError> walk_ranked_slices(SearchContext& ctx, FtsIndex index, std::string_view match,
                                                          std::uint64_t limit, const RankedRowCheck& check);

// The ranked memories of one full-text index for an FTS5 expression (already quoted), under the
// options' filters, wrapped in the project match when a project is given.
std::expected<std::vector<RankedHit>, store::StoreError> bm25_query(SearchContext& ctx, FtsIndex index,
                                                                    std::string_view expression,
                                                                    const SearchOptions& options, std::uint64_t limit,
                                                                    bool partial);

// The exact stage: Porter, unstemmed and Snowball lists fused by reciprocal rank.
std::expected<std::vector<RankedHit>, store::StoreError> lexical_stage(SearchContext& ctx,
                                                                       const std::vector<std::string>& terms,
                                                                       MatchMode mode, const SearchOptions& options,
                                                                       std::uint64_t limit);

// The Snowball index, once per stemmed language present in the store. Never fails.
std::vector<RankedHit> stemmed_stage(SearchContext& ctx, const std::vector<std::string>& terms, MatchMode mode,
                                     const SearchOptions& options, std::uint64_t limit, bool partial);

// Porter and Snowball lists merged by best rank; the base of the relaxed stages.
std::expected<std::vector<RankedHit>, store::StoreError> lexical_terms_stage(SearchContext& ctx,
                                                                             const std::vector<std::string>& terms,
                                                                             MatchMode mode,
                                                                             const SearchOptions& options,
                                                                             std::uint64_t limit);

std::expected<std::vector<RankedHit>, store::StoreError> prefix_stage(SearchContext& ctx, std::string_view query,
                                                                      const SearchOptions& options,
                                                                      std::uint64_t limit);
std::expected<std::vector<RankedHit>, store::StoreError> term_subset_stage(SearchContext& ctx,
                                                                           std::string_view query,
                                                                           const SearchOptions& options,
                                                                           std::uint64_t limit);
std::expected<std::vector<RankedHit>, store::StoreError> any_terms_stage(SearchContext& ctx, std::string_view query,
                                                                         const SearchOptions& options,
                                                                         std::uint64_t limit);

// The hits, in order, whose rank is at most `factor` times the median rank (the rank at
// position n / 2 of the ranks sorted ascending). Ranks are negative, so a kept hit scores at
// least `factor` times as strongly as the median.
std::vector<RankedHit> keep_standouts(std::vector<RankedHit> hits, double factor);

// Memories whose title holds every query word (ASCII-lowered title), newest first.
std::expected<std::vector<RankedHit>, store::StoreError> title_substring_stage(SearchContext& ctx,
                                                                               std::string_view query,
                                                                               const SearchOptions& options,
                                                                               std::uint64_t limit);

struct SpellingCorrection {
  // Every query term, quoted, the unknown ones replaced by their corrections.
  std::vector<std::string> terms;
  std::vector<Correction> corrections;
};

// Replaces every term no live memory holds by its closest vocabulary term, or answers nothing
// when some unknown term has no candidate. Only the existence check can fail the search.
std::expected<std::optional<SpellingCorrection>, store::StoreError> correct_query_spelling(SearchContext& ctx,
                                                                                           std::string_view query);

// The edit distance over code points (insertion, deletion, substitution), or `bound` + 1 as
// soon as it is known to exceed `bound`.
std::size_t bounded_levenshtein(std::u32string_view a, std::u32string_view b, std::size_t bound);

// ---- The semantic stage ----

struct SemanticCandidate {
  std::int64_t id = 0;
  float similarity = 0;
  std::string type;
};

inline constexpr float kSemanticThreshold = 0.3f;
inline constexpr std::size_t kSemanticFusionDepth = 5;

// Candidates at or above the threshold, in order; NaN never passes.
std::vector<SemanticCandidate> retain_above_threshold(std::vector<SemanticCandidate> candidates, float threshold);
// Stable sort by similarity descending (IEEE total order), equal ones by ascending id, then the
// first candidate of each id only.
std::vector<SemanticCandidate> dedup_hits(std::vector<SemanticCandidate> candidates);
std::vector<RankedHit> semantic_candidates_to_hits(const std::vector<SemanticCandidate>& candidates);
// Reciprocal-rank fusion of the lexical list with the first min(5, limit) semantic hits.
std::vector<RankedHit> fuse_semantic_hits(std::vector<RankedHit> lexical, std::vector<RankedHit> semantic,
                                          std::uint64_t limit);

struct SemanticSource {
  // The directory holding the database; "." when the path has none.
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> model_dir;
};

// Memories found by meaning: alone when the words found nothing (`lexical_found` false), else
// fused into the lexical list. Any failure logs and answers the lexical list unchanged.
std::vector<RankedHit> semantic_stage(SearchContext& ctx, const SemanticSource& source, std::string_view query,
                                      const SearchOptions& options, std::uint64_t limit,
                                      std::vector<RankedHit> lexical, bool lexical_found);

// ---- Orderings ----

// IEEE 754 total order: -NaN < -inf < ... < -0 < +0 < ... < +inf < +NaN.
int total_order_compare(double a, double b);
int total_order_compare(float a, float b);

// A term as the user typed it: its quotes taken off and doubled quotes made single again.
std::string unquote_term(std::string_view quoted);

}  // namespace velto::search
