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

// The matches that pass the filters, best rank first, until `limit` of them passed or the
// matches ran out. Each slice is read whole, its memories judged in one lookup, and then taken
// in rank order.
std::expected<void, StoreError> walk_filtered_slices(SearchContext& ctx, store::Stmt& stmt, std::string_view match,
                                                     const SearchOptions& options, std::uint64_t limit, bool partial,
                                                     std::vector<RankedHit>& out) {
  // A limit beyond what SQLite takes reads as no limit, as it would in a LIMIT clause.
  const bool unlimited = limit > static_cast<std::uint64_t>(INT64_MAX);
  if (limit == 0) return {};
  std::vector<std::int64_t> ids;
  std::vector<double> ranks;
  const auto bind = [&](std::int64_t slice, std::int64_t offset) {
    ids.clear();
    ranks.clear();
    const SqlValue values[] = {SqlValue(match), SqlValue(slice), SqlValue(offset)};
    return store::bind_values(stmt, values);
  };
  const auto take = [&]() -> std::expected<bool, StoreError> {
    ids.push_back(stmt.column_int64(0));
    ranks.push_back(stmt.column_double(1));
    return false;
  };
  const auto end_slice = [&]() -> std::expected<bool, StoreError> {
    if (auto judged = judge(ctx, ids, options); !judged) return std::unexpected(std::move(judged.error()));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto& verdict = ctx.verdicts.find(ids[i])->second;
      if (!verdict) continue;
      if (!*verdict) return std::unexpected(verdict->error());
      out.push_back(RankedHit{**verdict, ids[i], ranks[i], partial, false});
      if (!unlimited && out.size() >= limit) return true;
    }
    return false;
  };
  return walk_ranked_slices(stmt, std::max<std::int64_t>(unlimited ? 64 : static_cast<std::int64_t>(limit), 8), bind,
                            take, end_slice);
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

  auto stmt =
      cached_statement(ctx, ctx.slice_statements[static_cast<int>(index)], [index] { return ranked_slice_sql(index); });
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  std::vector<RankedHit> out;
  auto walked = walk_filtered_slices(ctx, **stmt, match, options, limit, partial, out);
  if (!walked) return std::unexpected(std::move(walked.error()));
  ctx.bm25_answers.emplace(std::move(key), out);
  return out;
}

}  // namespace velto::search
