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

// One slice of the ranked matches with each match's filter verdict, in one statement: the type
// of a match that passes the filters, NULL for one that does not. A lookup statement per match
// would open a read of its own on every step, a cost that dwarfs the lookup itself.
std::string filtered_slice_sql(FtsIndex index) {
  std::string sql = "SELECT (SELECT o.type FROM observations o WHERE o.id = s.rowid AND ";
  sql.append(observation_filter_sql(4, 5, 6));
  sql.append(") AS type, s.rowid, s.rank FROM (").append(ranked_slice_sql(index));
  sql.append(") s ORDER BY s.rank, s.rowid");
  return sql;
}

std::expected<store::Stmt*, StoreError> filtered_slice_statement(SearchContext& ctx, FtsIndex index) {
  auto& cached = ctx.filtered_slice_statements[static_cast<int>(index)];
  if (!cached) {
    auto stmt = store::prepare(ctx.db, filtered_slice_sql(index));
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    cached = std::move(*stmt);
  }
  return &*cached;
}

// The matches that pass the filters, best rank first, until `limit` of them passed or the
// matches ran out.
std::expected<void, StoreError> walk_filtered_slices(store::Stmt& stmt, std::string_view match,
                                                     const SearchOptions& options, std::uint64_t limit, bool partial,
                                                     std::vector<RankedHit>& out) {
  // A limit beyond what SQLite takes reads as no limit, as it would in a LIMIT clause.
  const bool unlimited = limit > static_cast<std::uint64_t>(INT64_MAX);
  if (limit == 0) return {};
  const auto bind = [&](std::int64_t slice, std::int64_t offset) {
    const SqlValue values[] = {SqlValue(match),
                               SqlValue(slice),
                               SqlValue(offset),
                               store::optional_text(options.type),
                               store::optional_text(options.project),
                               store::optional_text(options.scope)};
    return store::bind_values(stmt, values);
  };
  const auto take = [&]() -> std::expected<bool, StoreError> {
    if (stmt.column_type(0) == store::ColumnType::Null) return false;
    auto type = store::Row(stmt).text("type");
    if (!type) return std::unexpected(std::move(type.error()));
    out.push_back(RankedHit{std::move(*type), stmt.column_int64(1), stmt.column_double(2), partial, false});
    return !unlimited && out.size() >= limit;
  };
  return walk_ranked_slices(stmt, std::max<std::int64_t>(unlimited ? 64 : static_cast<std::int64_t>(limit), 8), bind,
                            take);
}

}  // namespace

std::expected<void, StoreError> walk_ranked_slices(
    store::Stmt& stmt, std::int64_t first_slice,
    const std::function<std::expected<void, StoreError>(std::int64_t slice, std::int64_t offset)>& bind,
    const std::function<std::expected<bool, StoreError>()>& take) {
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
  auto add_part = [&key](std::optional<std::string_view> part) {
    key += part ? std::to_string(part->size()) + ":" + std::string(*part) : std::string("-");
    key += ';';
  };
  add_part(fts_index_name(index));
  add_part(match);
  add_part(options.type);
  add_part(options.project ? std::optional<std::string_view>(*options.project) : std::nullopt);
  add_part(options.scope);
  add_part(std::to_string(limit));
  add_part(partial ? "partial" : "whole");
  if (auto seen = ctx.bm25_answers.find(key); seen != ctx.bm25_answers.end()) return seen->second;

  auto stmt = filtered_slice_statement(ctx, index);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<RankedHit> out;
  auto walked = walk_filtered_slices(**stmt, match, options, limit, partial, out);
  if (!walked) return std::unexpected(std::move(walked.error()));
  ctx.bm25_answers.emplace(std::move(key), out);
  return out;
}

}  // namespace velto::search
