#include "search/ranked_query.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "rules/fts_query.hpp"
#include "store/fts_format.hpp"
#include "store/optional_text.hpp"
#include "store/rows.hpp"
#include "store/schema.hpp"
#include "store/sql_filter.hpp"

namespace velto::search {
namespace {

using store::SqlValue;
using store::StoreError;

// Past this many phrases, any_of gathers every row at once: each gathering names the rarer
// phrases again.
constexpr std::size_t kMostPhrasesInTurn = 32;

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
// matches ran out. The matches come in slices, each twice the one before, and each slice's
// memories are judged in one lookup before they are taken in rank order.
std::expected<void, StoreError> walk_filtered_slices(SearchContext& ctx, FtsIndex index, std::string_view match,
                                                     const SearchOptions& options, std::uint64_t limit, bool partial,
                                                     std::vector<RankedHit>& out) {
  // A limit beyond what SQLite takes reads as no limit, as it would in a LIMIT clause.
  const bool unlimited = limit > static_cast<std::uint64_t>(INT64_MAX);
  if (limit == 0) return {};
  auto matches = RankedMatches::query(ctx.db, index, match);
  if (!matches) return std::unexpected(std::move(matches.error()));
  std::vector<RankedMatch> taken;
  std::vector<std::int64_t> ids;
  std::size_t slice = unlimited ? 64 : static_cast<std::size_t>(std::max<std::uint64_t>(limit, 8));
  for (;;) {
    taken.clear();
    ids.clear();
    while (taken.size() < slice) {
      auto next = matches->next();
      if (!next) return std::unexpected(std::move(next.error()));
      if (!*next) break;
      taken.push_back(**next);
      ids.push_back(taken.back().rowid);
    }
    if (auto judged = judge(ctx, ids, options); !judged) return std::unexpected(std::move(judged.error()));
    for (const auto& match_row : taken) {
      const auto& verdict = ctx.verdicts.find(match_row.rowid)->second;
      if (!verdict) continue;
      if (!*verdict) return std::unexpected(verdict->error());
      out.push_back(RankedHit{**verdict, match_row.rowid, match_row.rank, partial, false});
      if (!unlimited && out.size() >= limit) return {};
    }
    if (taken.size() < slice) return {};
    slice = std::min<std::size_t>(slice * 2, std::size_t{1} << 20);
  }
}

std::string rank_terms_sql(FtsIndex index, RankWeights weights) {
  const std::string_view name = fts_index_name(index);
  std::string sql = "SELECT ";
  sql.append(kRankTermsFunctionName).append("(").append(name).append(", ").append(weights.sql()).append(", ?2) FROM ");
  sql.append(name).append(" WHERE ").append(name).append(" MATCH ?1");
  return sql;
}

std::string docsize_sql(FtsIndex index) {
  return "SELECT sz FROM " + std::string(fts_index_name(index)) + "_docsize WHERE id = ?1";
}

StoreError damaged_sizes(std::int64_t rowid) {
  return StoreError::database(store::SqliteError{
      SQLITE_CORRUPT_VTAB, "the full-text index holds no readable size for memory " + std::to_string(rowid)});
}

bool ranked_first(const auto& a, const auto& b) {
  if (a.null_rank != b.null_rank) return a.null_rank;
  if (!a.null_rank && a.rank != b.rank) return a.rank < b.rank;
  return a.rowid < b.rowid;
}

// One pass of velto_rank_terms over the matches, into `terms`; its first row only, to count.
std::expected<void, StoreError> gather_terms(store::Db& db, FtsIndex index, RankWeights weights, std::string_view match,
                                             RankTerms& terms) {
  auto stmt = store::prepare(db, rank_terms_sql(index, weights) + (terms.count_only ? " LIMIT 1" : ""));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto bound = stmt->bind(1, match); !bound) return std::unexpected(StoreError::database(std::move(bound.error())));
  if (auto bound = stmt->bind_pointer(2, &terms, kRankTermsPointerType); !bound) {
    return std::unexpected(StoreError::database(std::move(bound.error())));
  }
  auto ran = stmt->run();
  stmt->reset();
  if (!ran) return std::unexpected(StoreError::database(std::move(ran.error())));
  return {};
}

}  // namespace

std::expected<RankedMatches, StoreError> RankedMatches::query(store::Db& db, FtsIndex index, std::string_view match,
                                                              RankWeights weights) {
  RankedMatches out;
  out.db_ = &db;
  out.index_ = index;
  out.weights_ = weights;
  out.match_ = std::string(match);
  if (auto gathered = gather_terms(db, index, weights, match, out.terms_); !gathered) {
    return std::unexpected(gathered.error());
  }
  out.pending_.resize(out.terms_.matches.size());
  for (std::uint32_t i = 0; i < out.pending_.size(); ++i) out.pending_[i] = i;
  // The rows set aside stand in the queue as one, at the least rank any of them can have.
  if (!out.terms_.floored_only.empty()) out.pending_.push_back(kSetAside);
  std::make_heap(out.pending_.begin(), out.pending_.end(), out.later_bound());
  return out;
}

std::expected<RankedMatches, StoreError> RankedMatches::any_of(store::Db& db, FtsIndex index,
                                                               std::span<const std::string> phrases,
                                                               RankWeights weights,
                                                               std::optional<std::string_view> within,
                                                               std::int64_t rows_per_gathering) {
  RankedMatches out;
  out.db_ = &db;
  out.index_ = index;
  out.weights_ = weights;
  for (const std::string& phrase : phrases) out.match_ += (out.match_.empty() ? "" : " OR ") + phrase;
  if (out.match_.empty()) return out;
  out.match_ = "(" + out.match_ + ")";
  RankTerms figures;
  figures.count_only = true;
  if (auto read = gather_terms(db, index, weights, out.match_, figures); !read) return std::unexpected(read.error());
  // No row matches, so none counted.
  if (figures.columns == 0) return out;
  const std::size_t n = phrases.size();
  if (figures.hits.size() != n) {
    return std::unexpected(
        StoreError::database("the full-text query holds another number of phrases than it was given"));
  }
  out.phrases_.assign(phrases.begin(), phrases.end());
  if (within) out.within_ = std::string(*within);
  out.rows_per_gathering_ = rows_per_gathering;
  out.hits_ = std::move(figures.hits);
  out.terms_.idf = std::move(figures.idf);
  out.terms_.avgdl = figures.avgdl;
  out.terms_.columns = figures.columns;

  out.order_.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.order_[i] = i;
  std::stable_sort(out.order_.begin(), out.order_.end(),
                   [&](std::size_t a, std::size_t b) { return out.hits_[a] < out.hits_[b]; });
  // Without a bound (a negative weight, an unusable mean length, an IDF that is not a number), or
  // with too many phrases, every row is gathered at once.
  const bool in_turn =
      figures.bounded && n <= kMostPhrasesInTurn &&
      std::all_of(out.terms_.idf.begin(), out.terms_.idf.end(), [](double v) { return std::isfinite(v); });
  out.most_.assign(n + 1, in_turn ? 0.0 : std::numeric_limits<double>::infinity());
  if (in_turn) {
    for (std::size_t k = n; k-- > 0;)
      out.most_[k] = out.most_[k + 1] + rank_terms_phrase_most(out.terms_.idf[out.order_[k]]);
  }
  out.pending_.push_back(kPhrases);
  return out;
}

double RankedMatches::least_rank_of(std::uint32_t pending) const {
  if (pending == kSetAside) return -terms_.floored_most;
  // The margin covers the rounding of a match's sum, as for the rows set aside.
  if (deferred(pending)) return -most_[pending - kPhrases] * (1.0 + 1e-9);
  return terms_.matches[pending].least_rank;
}

// Rows not gathered yet come before a match of the same least rank: gathering them early only costs.
std::int64_t RankedMatches::rowid_of(std::uint32_t pending) const {
  if (pending == kSetAside) return terms_.floored_only.front();
  if (deferred(pending)) return std::numeric_limits<std::int64_t>::min();
  return terms_.matches[pending].rowid;
}

bool RankedMatches::LaterBound::operator()(std::uint32_t a, std::uint32_t b) const {
  const double x = self->least_rank_of(a), y = self->least_rank_of(b);
  return x != y ? x > y : self->rowid_of(a) > self->rowid_of(b);
}

// The gathered matches join the queue; with `only` (sorted), just those of its rowids. The queue
// is ordered again once: most of a gathering never comes out of it.
void RankedMatches::take_in(const RankTerms& gathered, const std::vector<std::int64_t>* only) {
  for (const auto& m : gathered.matches) {
    if (only && !std::binary_search(only->begin(), only->end(), m.rowid)) continue;
    RankTerms::Match copy = m;
    copy.first = static_cast<std::uint32_t>(terms_.freqs.size());
    terms_.freqs.insert(terms_.freqs.end(), gathered.freqs.begin() + m.first,
                        gathered.freqs.begin() + m.first + m.count);
    terms_.matches.push_back(copy);
    pending_.push_back(static_cast<std::uint32_t>(terms_.matches.size() - 1));
  }
  std::make_heap(pending_.begin(), pending_.end(), later_bound());
}

// The rows set aside are needed after all: gathered again in full, they join the queue.
std::expected<void, StoreError> RankedMatches::take_in_set_aside() {
  RankTerms all;
  all.set_aside_floored = false;
  if (auto gathered = gather_terms(*db_, index_, weights_, match_, all); !gathered) return gathered;
  std::vector<std::int64_t> wanted = std::move(terms_.floored_only);
  terms_.floored_only.clear();
  std::sort(wanted.begin(), wanted.end());
  // Each phrase's IDF is counted the same way in both passes; the full one counted every phrase
  // some row holds.
  terms_.idf = all.idf;
  terms_.avgdl = all.avgdl;
  terms_.columns = all.columns;
  take_in(all, &wanted);
  return {};
}

// The rows whose rarest phrase is one of the next few in order_, from place `from` on, ranked
// with the IDFs counted once; the rest stand in the queue after them.
std::expected<void, StoreError> RankedMatches::take_in_phrases(std::size_t from) {
  const std::size_t n = order_.size();
  const bool in_turn = std::isfinite(most_[from]);
  std::size_t to = from;
  std::int64_t rows = 0;
  do {
    rows += hits_[order_[to++]];
  } while (to < n && (!in_turn || rows < rows_per_gathering_));
  // The query's own phrases come first, so that they are the ones ranked; the others only pick
  // out the rows.
  std::string match = match_;
  if (from > 0 || to < n) {
    std::string these;
    for (std::size_t k = from; k < to; ++k) these += (these.empty() ? "" : " OR ") + phrases_[order_[k]];
    match += " AND (" + these + ")";
  }
  if (!within_.empty()) match += " AND (" + within_ + ")";
  if (from > 0) {
    std::string rarer;
    for (std::size_t k = 0; k < from; ++k) rarer += (rarer.empty() ? "" : " OR ") + phrases_[order_[k]];
    match = "(" + match + ") NOT (" + rarer + ")";
  }
  RankTerms gathered;
  gathered.set_aside_floored = false;
  gathered.ranked = static_cast<int>(n);
  gathered.given_idf = terms_.idf;
  if (auto read = gather_terms(*db_, index_, weights_, match, gathered); !read) return read;
  if (to < n) pending_.push_back(kPhrases + static_cast<std::uint32_t>(to));
  take_in(gathered, nullptr);
  return {};
}

std::expected<std::int64_t, StoreError> RankedMatches::length_of(std::int64_t rowid) {
  if (!docsize_) {
    auto prepared = store::prepare(*db_, docsize_sql(index_));
    if (!prepared) return std::unexpected(std::move(prepared.error()));
    docsize_ = std::move(*prepared);
  }
  store::Stmt& stmt = *docsize_;
  stmt.reset();
  if (auto bound = stmt.bind(1, rowid); !bound) return std::unexpected(StoreError::database(std::move(bound.error())));
  auto stepped = stmt.step();
  std::optional<int> length;
  if (stepped && *stepped) length = store::fts_document_length(stmt.column_bytes(0), terms_.columns);
  // Reset on every way out, so that no run of it stays open past the lookup.
  stmt.reset();
  if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
  if (!length) return std::unexpected(damaged_sizes(rowid));
  return *length;
}

std::expected<std::optional<RankedMatch>, StoreError> RankedMatches::next() {
  const auto later_rank = [](const Ranked& a, const Ranked& b) { return ranked_first(b, a); };
  for (;;) {
    // The best ranked match goes first once no match left unranked can come before it: none can
    // rank below its least rank.
    if (!pending_.empty()) {
      const std::uint32_t top = pending_.front();
      const double least = least_rank_of(top);
      const Ranked* best = ranked_.empty() ? nullptr : &ranked_.front();
      // A row not gathered yet may rank at its least rank itself, whatever its rowid.
      const bool placed = best && (best->null_rank || best->rank < least ||
                                   (!deferred(top) && best->rank == least && best->rowid < rowid_of(top)));
      if (!placed) {
        std::pop_heap(pending_.begin(), pending_.end(), later_bound());
        pending_.pop_back();
        if (deferred(top)) {
          auto taken = top == kSetAside ? take_in_set_aside() : take_in_phrases(top - kPhrases);
          if (!taken) return std::unexpected(std::move(taken.error()));
          continue;
        }
        const auto& u = terms_.matches[top];
        auto length = length_of(u.rowid);
        if (!length) return std::unexpected(std::move(length.error()));
        const double rank = rank_terms_rank(terms_, u, static_cast<double>(*length));
        ranked_.push_back(Ranked{std::isnan(rank) ? 0.0 : rank, std::isnan(rank), u.rowid});
        std::push_heap(ranked_.begin(), ranked_.end(), later_rank);
        continue;
      }
    }
    if (ranked_.empty()) return std::nullopt;
    std::pop_heap(ranked_.begin(), ranked_.end(), later_rank);
    const Ranked best = ranked_.back();
    ranked_.pop_back();
    return RankedMatch{best.rowid, best.rank, best.null_rank};
  }
}

std::string_view fts_index_name(FtsIndex index) {
  namespace schema = store::schema;
  switch (index) {
    case FtsIndex::Porter:
      return schema::fts_index_name(schema::FtsIndex::ObservationsFts);
    case FtsIndex::Exact:
      return schema::fts_index_name(schema::FtsIndex::ObservationsExact);
    case FtsIndex::Stemmed:
      return schema::fts_index_name(schema::FtsIndex::ObservationsStemmed);
  }
  return schema::fts_index_name(schema::FtsIndex::ObservationsFts);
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

  std::vector<RankedHit> out;
  auto walked = walk_filtered_slices(ctx, index, match, options, limit, partial, out);
  if (!walked) return std::unexpected(std::move(walked.error()));
  ctx.bm25_answers.emplace(std::move(key), out);
  return out;
}

}  // namespace velto::search
