/*
 * Runs ranked full-text searches over the Porter, exact and stemmed indexes and combines their
 * hits into one list per stage. Each stage builds a MATCH expression and hands it to bm25_query,
 * which walks an index best first and checks each row against the filters on observations. The
 * search context carries prepared statements, finished answers and the stemming languages between
 * calls; nothing here invalidates them, so they assume a store that does not change meanwhile.
 * Lower ranks are better throughout. A failing Porter query fails its stage, while a failing exact
 * or stemmed one is logged and left out.
 */
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#include "rules/fts_query.hpp"
#include "platform/log.hpp"
#include "search/stages.hpp"
#include "search/stemming.hpp"
#include "store/records.hpp"

namespace velto::search {
namespace {

using store::Db;
using store::SqlValue;
using store::StoreError;

// The any-words stage fetches this many whatever the caller's limit, so that the median it
// compares against does not depend on the limit.
constexpr std::uint64_t kAnyTermsCandidates = 24;
// Ranks are negative, so multiplying by more than 1 makes the bar stricter: a median of -5 becomes
// -6.
constexpr double kAnyTermsFactor = 1.2;
constexpr std::size_t kMinStandoutCandidates = 3;
constexpr std::size_t kMinSubsetTerms = 2;
// Each term costs one more search with that term left out, so this also caps a subset stage at 12
// searches.
constexpr std::size_t kMaxSubsetTerms = 12;

void log_debug(std::string_view message, const StoreError& error) {
  const std::string text = error.message();
  platform::log_event(platform::LogLevel::Debug, kSearchLogTarget, message, {{"error", text}});
}

// Session summaries stay only when the caller filters for exactly that type.
bool keeps_summaries(const SearchOptions& options) { return options.type && *options.type == kSessionSummaryType; }

void drop_summaries(std::vector<RankedHit>& hits, const SearchOptions& options) {
  if (keeps_summaries(options)) return;
  std::erase_if(hits, [](const RankedHit& h) { return h.type == kSessionSummaryType; });
}

// NaN gets a fixed place in this order, which keeps the comparator valid for sorting.
bool rank_before(const RankedHit& a, const RankedHit& b) { return total_order_compare(a.rank, b.rank) < 0; }

// The sort is stable, so equal ranks keep the order they came in, and the cut then drops the
// worst.
void sort_by_rank_and_cut(std::vector<RankedHit>& hits, std::uint64_t limit) {
  std::stable_sort(hits.begin(), hits.end(), rank_before);
  if (hits.size() > limit) hits.resize(limit);
}

// A strictly lower rank replaces the entry kept for that id.
void merge_best(std::map<std::int64_t, RankedHit>& merged, std::vector<RankedHit> hits) {
  for (auto& hit : hits) {
    // The map receives a copy, so the hit is still whole for the comparison and the move below.
    auto [it, inserted] = merged.try_emplace(hit.id, hit);
    if (!inserted && total_order_compare(hit.rank, it->second.rank) < 0) it->second = std::move(hit);
  }
}

// A missing option becomes SQL NULL, which the filter clauses read as "do not filter".
SqlValue optional_value(const std::optional<std::string>& v) {
  return v ? SqlValue(std::string_view(*v)) : SqlValue(nullptr);
}


// Binds and steps a cached bm25 statement, reading "id", "type" and "rank" of each row.
std::expected<std::vector<RankedHit>, StoreError> read_ranked_hits(store::Stmt& stmt, std::span<const SqlValue> values,
                                                                   bool partial) {
  if (auto bound = store::bind_values(stmt, values); !bound) return std::unexpected(std::move(bound.error()));
  std::vector<RankedHit> out;
  for (;;) {
    auto stepped = stmt.step();
    if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
    if (!*stepped) return out;
    const store::Row row(stmt);
    auto id = row.integer("id");
    if (!id) return std::unexpected(std::move(id.error()));
    auto type = row.text("type");
    if (!type) return std::unexpected(std::move(type.error()));
    auto rank = row.real("rank");
    if (!rank) return std::unexpected(std::move(rank.error()));
    out.push_back(RankedHit{std::move(*type), *id, *rank, partial, false});
  }
}

const std::vector<settings::Language>& stem_languages(SearchContext& ctx) {
  if (ctx.stem_languages) return *ctx.stem_languages;
  // The empty list is stored before the query runs, so a failed read is remembered too: later
  // calls get no languages instead of trying and logging again.
  ctx.stem_languages.emplace();
  // The distinct languages, each found by one seek on the language index: a plain DISTINCT walks
  // the whole index, a cost that grows with the store on every search.
  auto stmt = store::prepare(ctx.db,
                             "WITH RECURSIVE seen(language) AS (\n"
                             "  SELECT min(language) FROM observation_stems\n"
                             "  UNION ALL\n"
                             "  SELECT (SELECT min(language) FROM observation_stems WHERE language > seen.language)\n"
                             "  FROM seen WHERE seen.language IS NOT NULL)\n"
                             "SELECT language FROM seen WHERE language IS NOT NULL");
  // With rows for codes a and b the query finds a, then b, then a NULL that ends the recursion and
  // is filtered out.
  auto codes = stmt ? store::text_rows(std::move(*stmt)) : std::unexpected(std::move(stmt.error()));
  if (!codes) {
    log_debug(kStemsUnreadable, codes.error());
    return *ctx.stem_languages;
  }
  for (const auto& code : *codes) {
    // Codes that are unknown or have no stemmer are passed over, so every language in the list can
    // be stemmed.
    auto language = stemmer_for_language(code);
    if (language && has_stemmer(*language)) ctx.stem_languages->push_back(*language);
  }
  return *ctx.stem_languages;
}

}  // namespace

// Strips every quote at both ends, not just one pair, then turns doubled inner quotes into single
// ones: "say ""hi"" now" becomes say "hi" now. Input made only of quotes gives an empty string.
std::string unquote_term(std::string_view quoted) {
  std::size_t begin = 0, end = quoted.size();
  while (begin < end && quoted[begin] == '"') ++begin;
  while (end > begin && quoted[end - 1] == '"') --end;
  std::string out;
  const std::string_view inner = quoted.substr(begin, end - begin);
  for (std::size_t i = 0; i < inner.size(); ++i) {
    out += inner[i];
    // Steps over the second quote of a pair; the first has already been copied.
    if (inner[i] == '"' && i + 1 < inner.size() && inner[i + 1] == '"') ++i;
  }
  return out;
}

// Maps each double to an integer that sorts the same way. Positive values keep their bits; for
// negative ones the shifts build a mask that flips all bits but the sign, so a larger magnitude
// sorts lower. Thus -2 < -1 < -0.0 < +0.0, with positive NaN above infinity and negative NaN below
// minus infinity.
int total_order_compare(double a, double b) {
  auto key = [](double d) {
    const auto bits = std::bit_cast<std::int64_t>(d);
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
  };
  const auto ka = key(a), kb = key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// The same mapping on 32 bits, where the sign is shifted down by 31.
int total_order_compare(float a, float b) {
  auto key = [](float f) {
    const auto bits = std::bit_cast<std::int32_t>(f);
    return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
  };
  const auto ka = key(a), kb = key(b);
  return ka < kb ? -1 : (ka > kb ? 1 : 0);
}

// Table names cannot be bound as parameters, so they are spliced into the SQL; the result is one
// of these fixed names whatever the input.
std::string_view fts_index_name(FtsIndex index) {
  switch (index) {
    case FtsIndex::Porter: return "observations_fts";
    case FtsIndex::Exact: return "observations_exact";
    case FtsIndex::Stemmed: return "observations_stemmed";
  }
  return "observations_fts";
}

// The arguments are parameter numbers, so each caller can place the filters after its own
// parameters; the query must name observations "o". The column is lowered but the bound project is
// not, so callers pass it in lower case. A memory superseded by a judged relation is hidden only
// while the superseding memory is live, and shows again once that one is deleted.
std::string observation_filter_sql(int t, int p, int s) {
  const std::string ts = std::to_string(t), ps = std::to_string(p), ss = std::to_string(s);
  return "o.deleted_at IS NULL\n           AND (?" + ts + " IS NULL OR o.type = ?" + ts + ")\n           AND (?" + ps +
         " IS NULL OR LOWER(o.project) = ?" + ps + ")\n           AND (?" + ss + " IS NULL OR o.scope = ?" + ss +
         ")\n           AND NOT EXISTS (SELECT 1 FROM memory_relations r WHERE r.judgment_status = 'judged' AND "
         "r.relation = 'supersedes' AND r.target_id = o.sync_id AND EXISTS (SELECT 1 FROM observations src WHERE "
         "src.sync_id = r.source_id AND src.deleted_at IS NULL))";
}


namespace {

// Prepares one statement per index on first use and keeps it in the context. The pointer refers to
// that cached statement, so users must reset it when done.
std::expected<store::Stmt*, StoreError> ranked_statement(SearchContext& ctx, FtsIndex index) {
  auto& cached = ctx.bm25_statements[static_cast<int>(index)];
  if (!cached) {
    const std::string_view name = fts_index_name(index);
    std::string sql = "SELECT rowid, bm25(";
    sql.append(name).append(", 5.0, 0.5, 0.0, 0.0, 0.0, 3.0) AS rank FROM ");
    sql.append(name).append(" WHERE ").append(name);
    // FTS5 gives better matches lower bm25 values, so ascending order puts the best first. The
    // rowid settles equal ranks, without which rows could repeat or go missing between two OFFSET
    // slices.
    sql.append(" MATCH ?1 ORDER BY rank, rowid LIMIT ?2 OFFSET ?3");
    auto stmt = store::prepare(ctx.db, sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    cached = std::move(*stmt);
  }
  return &*cached;
}

}  // namespace

// Walks the index best first and calls check on each row until limit rows pass or the matches run
// out. Filtering happens outside the ranked query, so the number of rows needed is not known
// beforehand and slices grow: a limit of 10 reads 10 rows, then 20 from offset 10, then 40 from
// offset 30.
std::expected<void, StoreError> walk_ranked_slices(SearchContext& ctx, FtsIndex index, std::string_view match,
                                                   std::uint64_t limit, const RankedRowCheck& check) {
  auto ranked = ranked_statement(ctx, index);
  if (!ranked) return std::unexpected(std::move(ranked.error()));
  // A limit beyond what SQLite takes reads as no limit, as it would in a LIMIT clause.
  const bool unlimited = limit > static_cast<std::uint64_t>(INT64_MAX);
  if (limit == 0) return {};
  std::uint64_t kept = 0;
  // Small limits still read 8 rows, so a few rejected rows need not cost a second query. The cast
  // happens only after the limit is known to fit.
  std::int64_t slice = std::max<std::int64_t>(unlimited ? 64 : static_cast<std::int64_t>(limit), 8);
  std::int64_t offset = 0;
  for (;;) {
    const SqlValue values[] = {SqlValue(match), SqlValue(slice), SqlValue(offset)};
    auto bound = store::bind_values(**ranked, values);
    if (!bound) return std::unexpected(std::move(bound.error()));
    // Rows are collected before any check runs, so the ranked statement is already reset when
    // check uses the database.
    std::vector<std::pair<std::int64_t, double>> rows;
    for (;;) {
      auto stepped = (*ranked)->step();
      if (!stepped) {
        (*ranked)->reset();
        return std::unexpected(StoreError::database(std::move(stepped.error())));
      }
      if (!*stepped) break;
      rows.emplace_back((*ranked)->column_int64(0), (*ranked)->column_double(1));
    }
    // A statement left mid-way would keep its read snapshot open.
    (*ranked)->reset();
    for (const auto& [id, rank] : rows) {
      auto passed = check(id, rank);
      if (!passed) return std::unexpected(std::move(passed.error()));
      // Only rows that pass count towards the limit, and without a limit the walk ends only below.
      if (*passed && !unlimited && ++kept >= limit) return {};
    }
    // A short slice means the index has no more matches. A full one proves nothing, so matches
    // that exactly fill a slice cost one more, empty, round.
    if (static_cast<std::int64_t>(rows.size()) < slice) return {};
    // The offset must advance by the slice just read before that slice doubles; the other order
    // would skip rows.
    offset += slice;
    slice *= 2;
  }
}

// Answers one query on one index with the filters applied, best first. Successful answers, empty
// ones included, are kept in the context; errors are not, so a failed query is tried again.
std::expected<std::vector<RankedHit>, StoreError> bm25_query(SearchContext& ctx, FtsIndex index,
                                                             std::string_view expression,
                                                             const SearchOptions& options, std::uint64_t limit,
                                                             bool partial) {
  std::string match(expression);
  // When the project cannot be put into the MATCH text, the plain expression is used and the row
  // filter below still enforces the project.
  if (options.project) {
    if (auto wrapped = rules::fts_project_match(expression, *options.project)) match = std::move(*wrapped);
  }
  // Each part is length-prefixed, so no two different queries share a key.
  std::string key;
  // A missing part is written "-;" and an empty one "0:;", so an absent filter and an empty one
  // stay apart.
  auto add_part = [&key](std::optional<std::string_view> part) {
    key += part ? std::to_string(part->size()) + ":" + std::string(*part) : std::string("-");
    key += ';';
  };
  add_part(fts_index_name(index));
  add_part(match);
  for (const auto* v : {&options.type, &options.project, &options.scope}) {
    add_part(*v ? std::optional<std::string_view>(**v) : std::nullopt);
  }
  add_part(std::to_string(limit));
  // The cached hits carry the partial flag, so the same query with the other flag needs its own
  // entry.
  add_part(partial ? "partial" : "whole");
  if (auto seen = ctx.bm25_answers.find(key); seen != ctx.bm25_answers.end()) return seen->second;

  // ?1 is the row's id and ?2 to ?4 are type, project and scope, the order in which the filter
  // values are bound.
  auto filter = store::prepare(ctx.db, "SELECT o.type FROM observations o WHERE o.id = ?1 AND " +
                                           observation_filter_sql(2, 3, 4));
  if (!filter) return std::unexpected(std::move(filter.error()));
  const SqlValue filters[] = {optional_value(options.type), optional_value(options.project),
                              optional_value(options.scope)};

  std::vector<RankedHit> out;
  auto walked = walk_ranked_slices(ctx, index, match, limit,
                                   [&](std::int64_t id, double rank) -> std::expected<bool, StoreError> {
    const SqlValue checked[] = {SqlValue(id), filters[0], filters[1], filters[2]};
    if (auto b = store::bind_values(*filter, checked); !b) return std::unexpected(std::move(b.error()));
    // No row means that the memory is filtered out or gone; the hit is then left out but the walk
    // goes on.
    auto kept = filter->step();
    if (!kept) return std::unexpected(StoreError::database(std::move(kept.error())));
    if (*kept) {
      const store::Row row(*filter);
      auto type = row.text("type");
      if (!type) return std::unexpected(std::move(type.error()));
      out.push_back(RankedHit{std::move(*type), id, rank, partial, false});
    }
    // Made ready for the next id; the step's answer was saved in kept and outlives the reset.
    filter->reset();
    return *kept;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  ctx.bm25_answers.emplace(std::move(key), out);
  return out;
}

// Stems the terms once per stored language, searches the one stemmed index with each version and
// keeps the best rank per memory. It has no error to return: a language whose query fails is
// logged and left out, so an empty list can also mean an unreadable index.
std::vector<RankedHit> stemmed_stage(SearchContext& ctx, const std::vector<std::string>& terms, MatchMode mode,
                                     const SearchOptions& options, std::uint64_t limit, bool partial) {
  const auto& languages = stem_languages(ctx);
  if (languages.empty()) return {};
  std::vector<std::string> plain;
  plain.reserve(terms.size());
  // Stemmers need the bare word, so the quotes come off here and fts_quote_term puts them back
  // around the stem.
  for (const auto& term : terms) plain.push_back(unquote_term(term));
  std::map<std::int64_t, RankedHit> merged;
  for (const settings::Language language : languages) {
    std::vector<std::string> stemmed;
    stemmed.reserve(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i) {
      std::string stem = stem_text(plain[i], language);
      // A term that stems to nothing keeps its quoted form, so it still takes part in the
      // expression.
      stemmed.push_back(stem.empty() ? terms[i] : rules::fts_quote_term(stem));
    }
    const std::string expression = rules::fts_match_expression(stemmed, mode == MatchMode::Any);
    auto hits = bm25_query(ctx, FtsIndex::Stemmed, expression, options, limit, partial);
    if (!hits) {
      log_debug(kSnowballUnreadable, hits.error());
      continue;
    }
    merge_best(merged, std::move(*hits));
  }
  auto out = hits_in_id_order(std::move(merged));
  sort_by_rank_and_cut(out, limit);
  return out;
}

// Searches all three indexes and fuses them by position, since a memory found by several is a
// stronger match than one found by a single index.
std::expected<std::vector<RankedHit>, StoreError> lexical_stage(SearchContext& ctx,
                                                                const std::vector<std::string>& terms, MatchMode mode,
                                                                const SearchOptions& options, std::uint64_t limit) {
  const std::string expression = rules::fts_match_expression(terms, mode == MatchMode::Any);
  // Each index is read deeper than the limit, so a memory placed low in several lists can still
  // rise: a limit of 5 reads 30 per index, a limit of 20 reads 60.
  const std::uint64_t per_index = std::max<std::uint64_t>(3 * limit, 30);
  auto porter = bm25_query(ctx, FtsIndex::Porter, expression, options, per_index, false);
  if (!porter) return std::unexpected(std::move(porter.error()));
  auto exact = bm25_query(ctx, FtsIndex::Exact, expression, options, per_index, false);
  if (!exact) {
    log_debug(kUnstemmedUnreadable, exact.error());
    // Turns the failed result into an empty list, so the fusion goes on with the other two.
    exact.emplace();
  }
  auto snowball = stemmed_stage(ctx, terms, mode, options, per_index, false);
  // With a single list there is nothing to fuse. Porter's hits are already best first, so cutting
  // is enough.
  if (exact->empty() && snowball.empty()) {
    if (porter->size() > limit) porter->resize(limit);
    return std::move(*porter);
  }

  struct Fused {
    RankedHit hit;
    double score = 0;
  };
  std::map<std::int64_t, Fused> fused;
  for (auto* list : {&*porter, &*exact, &snowball}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      RankedHit& hit = (*list)[i];
      // The first list holding a memory supplies its hit, so a Porter rank is preferred to an
      // exact one, and that to a stemmed one.
      auto [it, inserted] = fused.try_emplace(hit.id, Fused{hit, 0.0});
      // First in one list and third in another gives 1/61 + 1/63, about 0.0323, which beats a lone
      // first place at 0.0164.
      it->second.score += 1.0 / (static_cast<double>(i) + 60.0 + 1.0);
    }
  }
  std::vector<Fused> ordered;
  ordered.reserve(fused.size());
  for (auto& [id, f] : fused) ordered.push_back(std::move(f));
  // Equal scores fall back to the bm25 rank of the kept hit, then to the id, which makes the order
  // complete.
  std::sort(ordered.begin(), ordered.end(), [](const Fused& a, const Fused& b) {
    if (int c = total_order_compare(a.score, b.score); c != 0) return c > 0;
    if (int c = total_order_compare(a.hit.rank, b.hit.rank); c != 0) return c < 0;
    return a.hit.id < b.hit.id;
  });
  // The hits keep their bm25 rank and not the fusion score, so sorting this list by rank again
  // would undo the fusion.
  std::vector<RankedHit> out;
  const std::size_t n = std::min<std::size_t>(ordered.size(), limit);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(ordered[i].hit));
  return out;
}

// The building block of the looser stages: Porter and stemmed hits, marked partial, without the
// exact index. Unlike lexical_stage it merges by comparing bm25 ranks directly, keeping the better
// one per memory.
std::expected<std::vector<RankedHit>, StoreError> lexical_terms_stage(SearchContext& ctx,
                                                                      const std::vector<std::string>& terms,
                                                                      MatchMode mode, const SearchOptions& options,
                                                                      std::uint64_t limit) {
  const std::string expression = rules::fts_match_expression(terms, mode == MatchMode::Any);
  auto hits = bm25_query(ctx, FtsIndex::Porter, expression, options, limit, true);
  if (!hits) return std::unexpected(std::move(hits.error()));
  for (auto& hit : stemmed_stage(ctx, terms, mode, options, limit, true)) {
    auto it = std::find_if(hits->begin(), hits->end(), [&](const RankedHit& h) { return h.id == hit.id; });
    if (it == hits->end()) {
      hits->push_back(std::move(hit));
    } else if (total_order_compare(hit.rank, it->rank) < 0) {
      *it = std::move(hit);
    }
  }
  // Stemmed hits were appended or swapped in place, so the list has lost its order and may hold up
  // to twice the limit.
  sort_by_rank_and_cut(*hits, limit);
  return hits;
}

std::expected<std::vector<RankedHit>, StoreError> prefix_stage(SearchContext& ctx, std::string_view query,
                                                               const SearchOptions& options, std::uint64_t limit) {
  const std::string expression = rules::fts_prefix_query(query);
  // No prefix expression could be made from the query, which is an empty answer and not an error.
  if (expression.empty()) return std::vector<RankedHit>{};
  auto hits = bm25_query(ctx, FtsIndex::Porter, expression, options, limit, true);
  if (!hits) return hits;
  // Summaries are removed after the query has applied its limit, so fewer hits than the limit may
  // come back.
  drop_summaries(*hits, options);
  sort_by_rank_and_cut(*hits, limit);
  return hits;
}

// Finds memories that lack one of the words by leaving out each term in turn: a b c is searched as
// b c, a c and a b. A memory matching several subsets keeps its best rank.
std::expected<std::vector<RankedHit>, StoreError> term_subset_stage(SearchContext& ctx, std::string_view query,
                                                                    const SearchOptions& options,
                                                                    std::uint64_t limit) {
  const auto terms = rules::query_terms(query);
  // A single term would leave an empty subset, and a long query would need too many searches.
  if (terms.size() < kMinSubsetTerms || terms.size() > kMaxSubsetTerms) return std::vector<RankedHit>{};
  std::map<std::int64_t, RankedHit> merged;
  for (std::size_t skip = 0; skip < terms.size(); ++skip) {
    std::vector<std::string> subset;
    subset.reserve(terms.size() - 1);
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i != skip) subset.push_back(terms[i]);
    }
    auto hits = lexical_terms_stage(ctx, subset, MatchMode::All, options, limit);
    // Any failing subset fails the stage; hits merged so far are dropped.
    if (!hits) return hits;
    merge_best(merged, std::move(*hits));
  }
  auto out = hits_in_id_order(std::move(merged));
  drop_summaries(out, options);
  sort_by_rank_and_cut(out, limit);
  return out;
}

// Keeps the hits clearly better than the middle one, in their given order. Ranks -9, -6, -5, -4
// have -5 at index 2, so with a factor of 1.2 the bar is -6 and the first two stay.
std::vector<RankedHit> keep_standouts(std::vector<RankedHit> hits, double factor) {
  if (hits.empty()) return hits;
  std::vector<double> ranks;
  ranks.reserve(hits.size());
  for (const auto& h : hits) ranks.push_back(h.rank);
  std::sort(ranks.begin(), ranks.end(), [](double a, double b) { return total_order_compare(a, b) < 0; });
  const double threshold = ranks[ranks.size() / 2] * factor;
  // Written as a negated comparison so that a NaN rank is erased too.
  std::erase_if(hits, [&](const RankedHit& h) { return !(h.rank <= threshold); });
  return hits;
}

// Any single word is enough to match here, so most hits may be weak; only those that stand out
// from the rest are answered.
std::expected<std::vector<RankedHit>, StoreError> any_terms_stage(SearchContext& ctx, std::string_view query,
                                                                  const SearchOptions& options, std::uint64_t limit) {
  const auto terms = rules::query_terms(query);
  if (terms.empty()) return std::vector<RankedHit>{};
  auto hits = lexical_terms_stage(ctx, terms, MatchMode::Any, options, kAnyTermsCandidates);
  if (!hits) return hits;
  drop_summaries(*hits, options);
  // Counted after the summaries are gone: with fewer than three hits left, the median says too
  // little and the stage answers nothing.
  if (hits->size() < kMinStandoutCandidates) return std::vector<RankedHit>{};
  auto kept = keep_standouts(std::move(*hits), kAnyTermsFactor);
  // The hits came sorted and keep_standouts preserves their order, so the cut drops the weakest.
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

}  // namespace velto::search
