#pragma once
// The ranked full-text query every lexical stage runs: the three indexes, the visibility filter
// shared by every search query, and the state one search keeps across its stages.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "search/records.hpp"
#include "settings/language.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::search {

inline constexpr std::string_view kSearchLogTarget = "velto::store::search";
inline constexpr std::string_view kSessionSummaryType = "session_summary";

// The three full-text indexes. Their names are spliced into SQL, so they only ever come from here.
enum class FtsIndex { Porter, Exact, Stemmed };
std::string_view fts_index_name(FtsIndex index);

// One slice of an index's matches ranked as every search ranks them (bm25 with the searches'
// column weights), best first and ties by rowid: ?1 the MATCH text, ?2 the slice's size, ?3 its
// offset. A match that cannot reach the slice's end is not sized.
std::string ranked_slice_sql(FtsIndex index);

// The visibility and filter condition over `o`: live, of the given type, project and scope (each
// admitting everything when bound as NULL), and not superseded by a judged relation from a live
// memory. The arguments are the parameter numbers.
std::string observation_filter_sql(int type_param, int project_param, int scope_param);

// Runs a statement over growing slices of ranked matches, best first: `bind` binds the slice's
// size and offset (each slice twice the one before, from `first_slice`), `take` reads the row
// the statement stands on and answers whether the walk is done, and `end_slice`, when given, is
// called once a slice has been read, with the statement reset, and answers the same. The walk
// also ends when a slice comes back short: the matches ran out. The statement is reset whenever
// the walk stops, so no read snapshot stays open.
std::expected<void, store::StoreError> walk_ranked_slices(
    store::Stmt& stmt, std::int64_t first_slice,
    const std::function<std::expected<void, store::StoreError>(std::int64_t slice, std::int64_t offset)>& bind,
    const std::function<std::expected<bool, store::StoreError>()>& take,
    const std::function<std::expected<bool, store::StoreError>()>& end_slice = {});

// Lasts for one search: the stem languages are read once and reused by every stage that
// needs them, so a query of a thousand unknown words does not read them a thousand times.
// Its bm25 statements are prepared once per index and reused, since a long query runs one per
// word and language in the spelling correction.
struct SearchContext {
  explicit SearchContext(store::Db& connection) : db(connection) {}
  store::Db& db;
  // Absent until first read; an empty list once read and found empty or unreadable.
  std::optional<std::vector<settings::Language>> stem_languages;
  // The slice statements of bm25_query, one per index.
  std::optional<store::Stmt> slice_statements[3];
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
