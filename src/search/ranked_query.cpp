#include "search/ranked_query.hpp"

#include <algorithm>
#include <cstdint>

#include "rules/fts_query.hpp"
#include "store/optional_text.hpp"
#include "store/rows.hpp"
#include "store/sql_filter.hpp"

namespace velto::search {
namespace {

using store::SqlValue;
using store::StoreError;

// The statement kept in `cached`, prepared from `sql()` on first use.
template <class Sql>
std::expected<store::Stmt*, StoreError> cached_statement(SearchContext& ctx, std::optional<store::Stmt>& cached,
                                                         const Sql& sql) {
  if (!cached) {
    auto stmt = store::prepare(ctx.db, sql());
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    cached = std::move(*stmt);
  }
  return &*cached;
}

// The memories of the given ids (a JSON array) that pass the filters, with their types, in one
// statement. The join order makes each id one seek by rowid: left to itself, the planner walks
// the deletion index to each id and then the table.
const std::string& verdict_sql() {
  static const std::string sql =
      "SELECT o.id, o.type FROM json_each(?1) j CROSS JOIN observations o ON o.id = j.value WHERE " +
      observation_filter_sql(2, 3, 4);
  return sql;
}

// Each part is length-prefixed, so no two different lists of parts share a key.
void add_key_part(std::string& key, std::optional<std::string_view> part) {
  key += part ? std::to_string(part->size()) + ":" + std::string(*part) : std::string("-");
  key += ';';
}

std::string filters_key(const SearchOptions& options) {
  std::string key;
  add_key_part(key, options.type);
  add_key_part(key, options.project ? std::optional<std::string_view>(options.project->view()) : std::nullopt);
  add_key_part(key, options.scope);
  return key;
}

// Gives every id of `ids` the context's verdict under the options' filters, looking up those
// not yet judged in this search.
std::expected<void, StoreError> judge(SearchContext& ctx, const std::vector<std::int64_t>& ids,
                                      const SearchOptions& options) {
  if (std::string key = filters_key(options); key != ctx.verdict_filters) {
    ctx.verdicts.clear();
    ctx.verdict_filters = std::move(key);
  }
  std::string list = "[";
  for (const std::int64_t id : ids) {
    if (!ctx.verdicts.try_emplace(id).second) continue;
    if (list.size() > 1) list += ',';
    list += std::to_string(id);
  }
  if (list.size() == 1) return {};
  list += ']';
  auto stmt = cached_statement(ctx, ctx.verdict_statement, [] { return verdict_sql(); });
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const SqlValue values[] = {SqlValue(std::string_view(list)), store::optional_text(options.type),
                             store::optional_text(options.project), store::optional_text(options.scope)};
  if (auto bound = store::bind_values(**stmt, values); !bound) {
    (*stmt)->reset();
    return bound;
  }
  for (;;) {
    auto stepped = (*stmt)->step();
    if (!stepped) {
      (*stmt)->reset();
      return std::unexpected(StoreError::database(std::move(stepped.error())));
    }
    if (!*stepped) break;
    // A memory without a type is no hit, as if the filters had turned it away.
    if ((*stmt)->column_type(1) == store::ColumnType::Null) continue;
    ctx.verdicts[(*stmt)->column_int64(0)].emplace(store::Row(**stmt).text(1));
  }
  (*stmt)->reset();
  return {};
}

// Every match of ?1 in scan order, ranked as ranked_slice_sql ranks them, ?2 the rows a match
// must beat to be sized.
std::string ranked_matches_sql(FtsIndex index) {
  const std::string_view name = fts_index_name(index);
  std::string sql = "SELECT rowid, velto_rank(";
  sql.append(name).append(", " VELTO_RANK_WEIGHTS_SQL ", ?2) FROM ").append(name);
  sql.append(" WHERE ").append(name).append(" MATCH ?1");
  return sql;
}

// One index match and its rank; a rank SQLite holds as NULL (a NaN) orders first, as in SQL.
struct RankedRow {
  std::int64_t rowid = 0;
  double rank = 0.0;
  bool null_rank = false;
};

// ORDER BY rank, rowid, as SQLite orders them: NULL first, then the numbers, ties by rowid.
bool ranked_before(const RankedRow& a, const RankedRow& b) {
  if (a.null_rank != b.null_rank) return a.null_rank;
  if (!a.null_rank && a.rank != b.rank) return a.rank < b.rank;
  return a.rowid < b.rowid;
}

// Rows [offset, offset + slice) of the index's matches in rank order. The statement ranks every
// match in scan order, as a sorted statement would, and the slice is cut here: sorted in SQL
// under a LIMIT, each match went through a temporary b-tree, which cost more than ranking it.
std::expected<void, StoreError> ranked_slice(store::Stmt& stmt, std::string_view match, std::int64_t slice,
                                             std::int64_t offset, std::vector<RankedRow>& rows,
                                             std::vector<RankedRow>& out) {
  rows.clear();
  out.clear();
  const SqlValue values[] = {SqlValue(match), SqlValue(slice + offset)};
  if (auto bound = store::bind_values(stmt, values); !bound) {
    stmt.reset();
    return bound;
  }
  for (;;) {
    auto stepped = stmt.step();
    if (!stepped) {
      stmt.reset();
      return std::unexpected(StoreError::database(std::move(stepped.error())));
    }
    if (!*stepped) break;
    rows.push_back(RankedRow{stmt.column_int64(0), stmt.column_double(1),
                             stmt.column_type(1) == store::ColumnType::Null});
  }
  stmt.reset();
  const auto size = static_cast<std::int64_t>(rows.size());
  if (offset >= size) return {};
  const std::int64_t end = std::min(size, offset + slice);
  const auto first = rows.begin(), last = rows.begin() + end;
  if (end < size) std::nth_element(first, last, rows.end(), ranked_before);
  std::sort(first, last, ranked_before);
  out.assign(first + offset, last);
  return {};
}

// The matches that pass the filters, best rank first, until `limit` of them passed or the
// matches ran out. Each slice is read whole, its memories judged in one lookup, and then taken
// in rank order; each slice twice the one before, as the rows a match must beat to be sized.
std::expected<void, StoreError> walk_filtered_slices(SearchContext& ctx, store::Stmt& stmt, std::string_view match,
                                                     const SearchOptions& options, std::uint64_t limit, bool partial,
                                                     std::vector<RankedHit>& out) {
  // A limit beyond what SQLite takes reads as no limit, as it would in a LIMIT clause.
  const bool unlimited = limit > static_cast<std::uint64_t>(INT64_MAX);
  if (limit == 0) return {};
  std::vector<RankedRow> rows, taken;
  std::vector<std::int64_t> ids;
  std::int64_t slice = std::max<std::int64_t>(unlimited ? 64 : static_cast<std::int64_t>(limit), 8);
  std::int64_t offset = 0;
  for (;;) {
    if (auto read = ranked_slice(stmt, match, slice, offset, rows, taken); !read) return read;
    ids.clear();
    for (const auto& row : taken) ids.push_back(row.rowid);
    if (auto judged = judge(ctx, ids, options); !judged) return std::unexpected(std::move(judged.error()));
    for (const auto& row : taken) {
      const auto& verdict = ctx.verdicts.find(row.rowid)->second;
      if (!verdict) continue;
      if (!*verdict) return std::unexpected(verdict->error());
      out.push_back(RankedHit{**verdict, row.rowid, row.rank, partial, false});
      if (!unlimited && out.size() >= limit) return {};
    }
    if (static_cast<std::int64_t>(taken.size()) < slice) return {};
    offset += slice;
    // Past what SQLite's LIMIT and OFFSET can hold, the matches have run out long before.
    if (slice > INT64_MAX / 4) return {};
    slice *= 2;
  }
}

}  // namespace

std::expected<void, StoreError> walk_ranked_slices(
    store::Stmt& stmt, std::int64_t first_slice,
    const std::function<std::expected<void, StoreError>(std::int64_t slice, std::int64_t offset)>& bind,
    const std::function<std::expected<bool, StoreError>()>& take,
    const std::function<std::expected<bool, StoreError>()>& end_slice) {
  std::int64_t slice = first_slice;
  std::int64_t offset = 0;
  for (;;) {
    if (auto bound = bind(slice, offset); !bound) {
      stmt.reset();
      return bound;
    }
    std::int64_t rows = 0;
    for (;;) {
      auto stepped = stmt.step();
      if (!stepped) {
        stmt.reset();
        return std::unexpected(StoreError::database(std::move(stepped.error())));
      }
      if (!*stepped) break;
      ++rows;
      auto done = take();
      if (!done || *done) {
        stmt.reset();
        if (!done) return std::unexpected(std::move(done.error()));
        return {};
      }
    }
    stmt.reset();
    if (end_slice) {
      auto done = end_slice();
      if (!done) return std::unexpected(std::move(done.error()));
      if (*done) return {};
    }
    if (rows < slice) return {};
    offset += slice;
    slice *= 2;
  }
}

std::string ranked_slice_sql(FtsIndex index) {
  const std::string_view name = fts_index_name(index);
  std::string sql = "SELECT rowid, velto_rank(";
  sql.append(name).append(", " VELTO_RANK_WEIGHTS_SQL ", ?2 + ?3) AS rank FROM ").append(name);
  sql.append(" WHERE ").append(name).append(" MATCH ?1 ORDER BY rank, rowid LIMIT ?2 OFFSET ?3");
  return sql;
}

std::string_view fts_index_name(FtsIndex index) {
  switch (index) {
    case FtsIndex::Porter:
      return "observations_fts";
    case FtsIndex::Exact:
      return "observations_exact";
    case FtsIndex::Stemmed:
      return "observations_stemmed";
  }
  return "observations_fts";
}

std::string observation_filter_sql(int t, int p, int s) {
  const std::string ts = std::to_string(t), ps = std::to_string(p), ss = std::to_string(s);
  return "o.deleted_at IS NULL\n           AND (?" + ts + " IS NULL OR o.type = ?" + ts + ")\n           AND (?" + ps +
         " IS NULL OR LOWER(o.project) = ?" + ps + ")\n           AND (?" + ss + " IS NULL OR o.scope = ?" + ss +
         ")\n           AND " + std::string(store::NOT_SUPERSEDED_SQL);
}

std::expected<std::vector<RankedHit>, StoreError> bm25_query(SearchContext& ctx, FtsIndex index,
                                                             std::string_view expression, const SearchOptions& options,
                                                             std::uint64_t limit, bool partial) {
  std::string match(expression);
  if (options.project) {
    if (auto wrapped = rules::fts_project_match(expression, *options.project)) match = std::move(*wrapped);
  }
  // Each part is length-prefixed, so no two different queries share a key.
  std::string key;
  for (const std::string_view part : {fts_index_name(index), std::string_view(match)}) {
    add_key_part(key, part);
  }
  key += filters_key(options);
  add_key_part(key, std::to_string(limit));
  add_key_part(key, partial ? "partial" : "whole");
  if (auto seen = ctx.bm25_answers.find(key); seen != ctx.bm25_answers.end()) return seen->second;

  auto stmt = cached_statement(ctx, ctx.slice_statements[static_cast<int>(index)],
                               [index] { return ranked_matches_sql(index); });
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<RankedHit> out;
  auto walked = walk_filtered_slices(ctx, **stmt, match, options, limit, partial, out);
  if (!walked) return std::unexpected(std::move(walked.error()));
  ctx.bm25_answers.emplace(std::move(key), out);
  return out;
}

}  // namespace velto::search
