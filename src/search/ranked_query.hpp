#pragma once
// The ranked full-text query every lexical stage runs: the three indexes, the visibility filter
// shared by every search query, and the state one search keeps across its stages.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/fts_rank.hpp"
#include "search/rank_weights.hpp"
#include "search/records.hpp"
#include "settings/language.hpp"
#include "store/error.hpp"
#include "store/sql_filter.hpp"
#include "store/sqlite.hpp"

namespace velto::search {

inline constexpr std::string_view kSearchLogTarget = "velto::store::search";
inline constexpr std::string_view kSessionSummaryType = "session_summary";

// The three full-text indexes. Their names are spliced into SQL, so they only ever come from here.
enum class FtsIndex { Porter, Exact, Stemmed };
std::string_view fts_index_name(FtsIndex index);

// The visibility and filter condition over `o`: live, of the given type, project and scope (each
// admitting everything when bound as NULL), and not superseded by a judged relation from a live
// memory. The arguments are the parameter numbers.
std::string observation_filter_sql(int type_param, int project_param, int scope_param);

// One match of a full-text query and its rank.
struct RankedMatch {
  std::int64_t rowid = 0;
  double rank = 0.0;
  // The rank was NaN, which SQL holds as NULL and orders first; `rank` is then 0.
  bool null_rank = false;
};

// The matches of an FTS5 expression over one index ranked as every search ranks them (bm25 with
// the searches' column weights), best first and ties by rowid, one at a time, within the caller's read
// snapshot. The query runs once, and a match's length is read only when its place needs its exact
// rank: most matches of a prompt's words rank behind the few taken even at the least length
// their words allow, and reading a length costs more than ranking the match.
class RankedMatches {
 public:
  static std::expected<RankedMatches, store::StoreError> query(store::Db& db, FtsIndex index, std::string_view match,
                                                               RankWeights weights = kSearchRankWeights);
  // The matches of `phrases` joined by OR (each a quoted FTS5 phrase), ranked as that query ranks
  // them with these weights. The phrases are counted first, then their rows are gathered a few
  // phrases at a time, the rarest first: the rows holding none of the rarer phrases can score no
  // more than the commoner ones allow, and are not read at all while enough rows outrank that.
  // A common word's rows are most of the table, and the best few rarely need them. With
  // `within`, an FTS5 expression, only the matches it holds for are gathered (some of the others
  // may be given too): the caller's own test of each match must not need them. Phrases are
  // gathered together until they hold `rows_per_gathering` rows: each gathering walks the
  // commoner phrases' lists again, which costs about as much as ranking a few thousand rows.
  static std::expected<RankedMatches, store::StoreError> any_of(store::Db& db, FtsIndex index,
                                                                std::span<const std::string> phrases,
                                                                RankWeights weights,
                                                                std::optional<std::string_view> within = {},
                                                                std::int64_t rows_per_gathering = 2048);
  // The next match, or nothing once they ran out.
  std::expected<std::optional<RankedMatch>, store::StoreError> next();

 private:
  struct Ranked {
    double rank = 0.0;
    bool null_rank = false;  // a rank SQL would hold as NULL, which orders first
    std::int64_t rowid = 0;
  };
  // The queue's stand-ins for rows not gathered yet: those the gathering set aside, and, from
  // kPhrases on, the rows of any_of's phrases from that place of `order_` on.
  static constexpr std::uint32_t kSetAside = 0xffffffffu;
  static constexpr std::uint32_t kPhrases = 0x80000000u;
  static bool deferred(std::uint32_t pending) { return pending >= kPhrases; }
  std::expected<std::int64_t, store::StoreError> length_of(std::int64_t rowid);
  double least_rank_of(std::uint32_t pending) const;
  std::int64_t rowid_of(std::uint32_t pending) const;
  // Orders the queue as a heap: least rank first, ties by rowid.
  struct LaterBound {
    const RankedMatches* self;
    bool operator()(std::uint32_t a, std::uint32_t b) const;
  };
  LaterBound later_bound() const { return LaterBound{this}; }
  std::expected<void, store::StoreError> take_in_set_aside();
  std::expected<void, store::StoreError> take_in_phrases(std::size_t from);
  void take_in(const RankTerms& gathered, const std::vector<std::int64_t>* only);

  store::Db* db_ = nullptr;
  FtsIndex index_ = FtsIndex::Porter;
  RankWeights weights_ = kSearchRankWeights;
  std::string match_;
  RankTerms terms_;
  // any_of's phrases, rarest first, with their rows (counted up to half the table) and the most
  // the phrases from each place on can add to a score.
  std::vector<std::string> phrases_;
  std::string within_;
  std::int64_t rows_per_gathering_ = 0;
  std::vector<std::size_t> order_;
  std::vector<std::int64_t> hits_;
  std::vector<double> most_;
  std::optional<store::Stmt> docsize_;  // the size lookup, kept for the query's matches
  std::vector<std::uint32_t> pending_;  // a heap of matches not ranked yet, least rank first
  std::vector<Ranked> ranked_;          // a heap of those ranked and not given yet, best first
};

// Lasts for one search: the stem languages are read once and reused by every stage that
// needs them, so a query of a thousand unknown words does not read them a thousand times.
// Its bm25 statements are prepared once per index and reused, since a long query runs one per
// word and language in the spelling correction.
struct SearchContext {
  explicit SearchContext(store::Db& connection) : db(connection) {}
  store::Db& db;
  // Absent until first read; an empty list once read and found empty or unreadable.
  std::optional<std::vector<settings::Language>> stem_languages;
  // The filters' verdict on each memory a slice brought, by id: its type when it passes (or the
  // error reading it, raised only if the memory is taken), nothing when it does not. The three
  // indexes mostly match the same memories, so each is looked up once per search.
  std::unordered_map<std::int64_t, std::optional<std::expected<std::string, store::StoreError>>> verdicts;
  std::string verdict_filters;  // the filters the verdicts were given under
  std::optional<store::Stmt> verdict_statement;
  // The answers of bm25_query already run in this search, by index, expression, filters, limit
  // and partial mark: languages whose stems agree ask the same query, and it runs once.
  std::map<std::string, std::vector<RankedHit>, std::less<>> bm25_answers;
};

// The ranked memories of one full-text index for an FTS5 expression (already quoted), under the
// options' filters, wrapped in the project match when a project is given.
std::expected<std::vector<RankedHit>, store::StoreError> bm25_query(SearchContext& ctx, FtsIndex index,
                                                                    std::string_view expression,
                                                                    const SearchOptions& options, std::uint64_t limit,
                                                                    bool partial);

}  // namespace velto::search
