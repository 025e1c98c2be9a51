/*
 * Turns plain query terms into ranked full-text hits, in several stages that differ in which
 * indexes they ask and how loosely a row must match. Each stage builds an FTS expression, runs it
 * through bm25_query, then merges what the indexes gave by row id, orders it and cuts it to the
 * limit; a lower rank is a better one. A failure on the Porter index goes back to the caller,
 * while one on the unstemmed index, the stemmed index or the list of stem languages is logged at
 * debug level and the search goes on without it. The stages share the SearchContext, where the
 * first stemmed search leaves the languages for the later ones.
 */
#include "search/lexical_stages.hpp"

#include <algorithm>
#include <cstdint>

#include "platform/log.hpp"
#include "rules/fts_query.hpp"
#include "search/stemming.hpp"
#include "search/total_order.hpp"
#include "store/rows.hpp"

namespace velto::search {
namespace {

using store::StoreError;

constexpr std::string_view kUnstemmedUnreadable = "the unstemmed index is unreadable; searching the stemmed one alone";
constexpr std::string_view kStemsUnreadable = "the stems are unreadable; searching without them";
constexpr std::string_view kSnowballUnreadable = "the Snowball index is unreadable; searching without it";

// Asked for whatever the caller's limit is, so a small limit does not shrink the pool the median
// is taken from. It also caps what any_terms_stage can return.
constexpr std::uint64_t kAnyTermsCandidates = 24;
// Ranks are normally below zero, so a factor above 1 puts the bar beyond the median, on the better
// side.
constexpr double kAnyTermsFactor = 1.2;
constexpr std::size_t kMinStandoutCandidates = 3;
// With a single term, leaving one out would leave nothing to search for.
constexpr std::size_t kMinSubsetTerms = 2;
// Each term costs one more round of queries, one on the Porter index and one for each stem
// language: 12 terms and 2 languages make 36.
constexpr std::size_t kMaxSubsetTerms = 12;

void log_debug(std::string_view message, const StoreError& error) {
  const std::string text = error.message();
  platform::log_event(platform::LogLevel::Debug, kSearchLogTarget, message, {{"error", text}});
}

bool keeps_summaries(const SearchOptions& options) { return options.type && *options.type == kSessionSummaryType; }

// Session summaries stay only when the search asks for that very type; with no type set they go.
void drop_summaries(std::vector<RankedHit>& hits, const SearchOptions& options) {
  if (keeps_summaries(options)) return;
  std::erase_if(hits, [](const RankedHit& h) { return h.type == kSessionSummaryType; });
}

bool rank_before(const RankedHit& a, const RankedHit& b) { return total_order_compare(a.rank, b.rank) < 0; }

// The sort is stable, so hits of equal rank keep the order they came in, and the cut takes from
// the worst end.
void sort_by_rank_and_cut(std::vector<RankedHit>& hits, std::uint64_t limit) {
  std::stable_sort(hits.begin(), hits.end(), rank_before);
  if (hits.size() > limit) hits.resize(limit);
}

// A strictly lower rank replaces the entry kept for that id.
void merge_best(std::map<std::int64_t, RankedHit>& merged, std::vector<RankedHit> hits) {
  for (auto& hit : hits) {
    // The hit is copied in, not moved, because the next line may still need it whole. On equal
    // ranks the earlier entry stays.
    auto [it, inserted] = merged.try_emplace(hit.id, hit);
    if (!inserted && total_order_compare(hit.rank, it->second.rank) < 0) it->second = std::move(hit);
  }
}

// The distinct languages of the stems, in order, each found by one seek on the language index:
// a plain DISTINCT walks the whole index, a cost that grows with the store on every search, and
// a recursive query to the same end builds a temporary table for its queue.
std::expected<std::vector<std::string>, StoreError> stem_language_codes(store::Db& db) {
  std::vector<std::string> codes;
  const auto code_of = [](const store::Row& r) { return r.optional_text(0); };
  for (;;) {
    auto next = codes.empty()
                    ? store::query_required_row(db, "SELECT min(language) FROM observation_stems", {}, code_of)
                    : store::query_required_row(db, "SELECT min(language) FROM observation_stems WHERE language > ?1",
                                                {store::SqlValue(std::string_view(codes.back()))}, code_of);
    if (!next) return std::unexpected(std::move(next.error()));
    // min() over no rows still gives one row, holding NULL, and that ends the walk. With stems in
    // "de" and "en" there are three queries: "de", "en", then NULL.
    if (!*next) return codes;
    codes.push_back(std::move(**next));
  }
}

const std::vector<settings::Language>& stem_languages(SearchContext& ctx) {
  if (ctx.stem_languages) return *ctx.stem_languages;
  // Set before the query runs, so a failure leaves an empty list in place and later stages on this
  // context neither ask nor log again.
  ctx.stem_languages.emplace();
  auto codes = stem_language_codes(ctx.db);
  if (!codes) {
    log_debug(kStemsUnreadable, codes.error());
    return *ctx.stem_languages;
  }
  for (const auto& code : *codes) {
    auto language = stemmer_for_language(code);
    if (language && has_stemmer(*language)) ctx.stem_languages->push_back(*language);
  }
  return *ctx.stem_languages;
}

}  // namespace

// Runs the terms once for each stem language, stemmed by that language's rules, and keeps a row's
// best rank over them all. It has no error to return: a language whose query fails is skipped, and
// no languages means no hits.
std::vector<RankedHit> stemmed_stage(SearchContext& ctx, const rules::PlainTerms& terms, MatchMode mode,
                                     const SearchOptions& options, std::uint64_t limit, bool partial) {
  const auto& languages = stem_languages(ctx);
  if (languages.empty()) return {};
  std::map<std::int64_t, RankedHit> merged;
  for (const settings::Language language : languages) {
    // A word the language leaves without a stem is searched as typed.
    rules::PlainTerms stemmed;
    stemmed.words.reserve(terms.words.size());
    for (const auto& word : terms.words) {
      std::string stem = stem_text(word, language);
      stemmed.words.push_back(stem.empty() ? word : std::move(stem));
    }
    const std::string expression = rules::fts_terms_match(stemmed, mode == MatchMode::Any);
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

std::expected<std::vector<RankedHit>, StoreError> lexical_stage(SearchContext& ctx, const rules::PlainTerms& terms,
                                                                MatchMode mode, const SearchOptions& options,
                                                                std::uint64_t limit) {
  const std::string expression = rules::fts_terms_match(terms, mode == MatchMode::Any);
  // Takes more from each index than the caller wants, since a row placed low in several lists can
  // overtake one placed high in a single list. A limit of 5 asks for 30, a limit of 20 for 60.
  const std::uint64_t per_index = std::max<std::uint64_t>(3 * limit, 30);
  auto porter = bm25_query(ctx, FtsIndex::Porter, expression, options, per_index, false);
  if (!porter) return std::unexpected(std::move(porter.error()));
  auto exact = bm25_query(ctx, FtsIndex::Exact, expression, options, per_index, false);
  if (!exact) {
    log_debug(kUnstemmedUnreadable, exact.error());
    // Puts an empty list where the error was, so the code below can read it like the others.
    exact.emplace();
  }
  auto snowball = stemmed_stage(ctx, terms, mode, options, per_index, false);
  // Fusing one list alone would only give back its own order.
  if (exact->empty() && snowball.empty()) {
    if (porter->size() > limit) porter->resize(limit);
    return std::move(*porter);
  }

  struct Fused {
    RankedHit hit;
    double score = 0;
  };
  std::map<std::int64_t, Fused> fused;
  // Adds up positions rather than ranks, as the indexes' bm25 figures are not on one scale. First
  // place gives 1/61, about 0.016, so a row third in all three lists (3/63, about 0.048) beats one
  // that is first in a single list. The hit kept is that of the first list to hold the row, so
  // Porter's rank wins over the others.
  for (auto* list : {&*porter, &*exact, &snowball}) {
    for (std::size_t i = 0; i < list->size(); ++i) {
      RankedHit& hit = (*list)[i];
      auto [it, inserted] = fused.try_emplace(hit.id, Fused{hit, 0.0});
      it->second.score += 1.0 / (static_cast<double>(i) + 60.0 + 1.0);
    }
  }
  std::vector<Fused> ordered;
  ordered.reserve(fused.size());
  for (auto& [id, f] : fused) ordered.push_back(std::move(f));
  // The id settles what score and rank leave equal, which std::sort, not being stable, would
  // otherwise leave open.
  std::sort(ordered.begin(), ordered.end(), [](const Fused& a, const Fused& b) {
    if (int c = total_order_compare(a.score, b.score); c != 0) return c > 0;
    if (int c = total_order_compare(a.hit.rank, b.hit.rank); c != 0) return c < 0;
    return a.hit.id < b.hit.id;
  });
  std::vector<RankedHit> out;
  const std::size_t n = std::min<std::size_t>(ordered.size(), limit);
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) out.push_back(std::move(ordered[i].hit));
  return out;
}

// Unlike lexical_stage, it compares the ranks of the Porter and stemmed hits directly and does not
// ask the unstemmed index.
std::expected<std::vector<RankedHit>, StoreError> lexical_terms_stage(SearchContext& ctx,
                                                                      const rules::PlainTerms& terms, MatchMode mode,
                                                                      const SearchOptions& options,
                                                                      std::uint64_t limit) {
  const std::string expression = rules::fts_terms_match(terms, mode == MatchMode::Any);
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
  sort_by_rank_and_cut(*hits, limit);
  return hits;
}

std::expected<std::vector<RankedHit>, StoreError> prefix_stage(SearchContext& ctx, const rules::ParsedQuery& query,
                                                               const SearchOptions& options, std::uint64_t limit) {
  if (query.terms.words.empty()) return std::vector<RankedHit>{};
  const std::string expression = rules::fts_terms_prefix(query.terms);
  auto hits = bm25_query(ctx, FtsIndex::Porter, expression, options, limit, true);
  if (!hits) return hits;
  drop_summaries(*hits, options);
  sort_by_rank_and_cut(*hits, limit);
  return hits;
}

// Finds rows that miss one term: for a, b, c it searches for b c, a c and a b, each needing all
// its words. A row found by several subsets keeps its best rank, and the first error ends the
// stage.
std::expected<std::vector<RankedHit>, StoreError> term_subset_stage(SearchContext& ctx, const rules::ParsedQuery& query,
                                                                    const SearchOptions& options, std::uint64_t limit) {
  const auto& terms = query.terms.words;
  if (terms.size() < kMinSubsetTerms || terms.size() > kMaxSubsetTerms) return std::vector<RankedHit>{};
  std::map<std::int64_t, RankedHit> merged;
  for (std::size_t skip = 0; skip < terms.size(); ++skip) {
    rules::PlainTerms subset;
    subset.words.reserve(terms.size() - 1);
    for (std::size_t i = 0; i < terms.size(); ++i) {
      if (i != skip) subset.words.push_back(terms[i]);
    }
    auto hits = lexical_terms_stage(ctx, subset, MatchMode::All, options, limit);
    if (!hits) return hits;
    merge_best(merged, std::move(*hits));
  }
  auto out = hits_in_id_order(std::move(merged));
  drop_summaries(out, options);
  sort_by_rank_and_cut(out, limit);
  return out;
}

std::vector<RankedHit> keep_standouts(std::vector<RankedHit> hits, double factor) {
  if (hits.empty()) return hits;
  std::vector<double> ranks;
  ranks.reserve(hits.size());
  for (const auto& h : hits) ranks.push_back(h.rank);
  std::sort(ranks.begin(), ranks.end(), [](double a, double b) { return total_order_compare(a, b) < 0; });
  // For ranks -6, -3, -2 the median is -3 and the bar -3.6, so only -6 stays. With an even count
  // the worse of the two middle ranks is used.
  const double threshold = ranks[ranks.size() / 2] * factor;
  // Written as a negated comparison so that a rank that is NaN is dropped too.
  std::erase_if(hits, [&](const RankedHit& h) { return !(h.rank <= threshold); });
  return hits;
}

std::expected<std::vector<RankedHit>, StoreError> any_terms_stage(SearchContext& ctx, const rules::ParsedQuery& query,
                                                                  const SearchOptions& options, std::uint64_t limit) {
  if (query.terms.words.empty()) return std::vector<RankedHit>{};
  auto hits = lexical_terms_stage(ctx, query.terms, MatchMode::Any, options, kAnyTermsCandidates);
  if (!hits) return hits;
  // Done before the count and the median, so summaries neither help reach the minimum nor shift
  // the bar.
  drop_summaries(*hits, options);
  if (hits->size() < kMinStandoutCandidates) return std::vector<RankedHit>{};
  auto kept = keep_standouts(std::move(*hits), kAnyTermsFactor);
  // The hits are still sorted by rank here, as erasing keeps their order, so this drops the worst.
  if (kept.size() > limit) kept.resize(limit);
  return kept;
}

}  // namespace velto::search
