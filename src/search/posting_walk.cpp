#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "search/fts_rank.hpp"
#include "search/posting_cache.hpp"
#include "search/posting_cache_internal.hpp"
#include "util/expected.hpp"

// The ranked walk over the kept lists: every listed row's rank bounded, then the rows taken best
// first, each ranked exactly once nothing unranked can pass it. This file is compiled with
// -ffp-contract=off, as fts_rank.cpp is: the sums it adds up must round as bm25's do.

namespace velto::search {

using store::Db;
using store::StoreError;
using namespace detail;

namespace {

// More phrases than a title has words: beyond them the caller's ranking serves.
constexpr std::size_t kMostPhrases = 64;
// Matches whose rank is bounded and that are sorted at a time, best first; the rest wait unsorted.
constexpr std::size_t kSortedAtOnce = 64;
// The margin a sum's rounding needs, as the ranking outside SQL allows it.
constexpr double kRoundingMargin = 1e-9;

bool contains(const std::vector<Posting>& list, std::uint32_t rowid) {
  const auto at =
      std::lower_bound(list.begin(), list.end(), rowid, [](const Posting& p, std::uint32_t r) { return p.rowid < r; });
  return at != list.end() && at->rowid == rowid;
}

float frequency_in(const std::vector<Posting>& list, std::uint32_t rowid) {
  const auto at =
      std::lower_bound(list.begin(), list.end(), rowid, [](const Posting& p, std::uint32_t r) { return p.rowid < r; });
  return at != list.end() && at->rowid == rowid ? at->freq : 0.0f;
}

// A match whose rank is exact.
struct Ranked {
  double sum = 0.0;
  std::int64_t rowid = 0;
};

// The heap's order: the highest sum first, ties by the lower rowid.
bool ranked_later(const Ranked& a, const Ranked& b) { return a.sum != b.sum ? a.sum < b.sum : a.rowid > b.rowid; }

// Each distinct phrase's rows now: those of its list that are not stale, and the stale ones that
// hold it.
std::vector<std::int64_t> phrase_hits(const State& st, std::span<const State::List* const> lists,
                                      const RowsRequest& live) {
  std::vector<std::int64_t> hits(lists.size(), 0);
  for (std::size_t k = 0; k < lists.size(); ++k) {
    hits[k] = static_cast<std::int64_t>(lists[k]->postings.size());
    for (const std::int64_t id : st.stale_rows) {
      if (contains(lists[k]->postings, static_cast<std::uint32_t>(id))) --hits[k];
    }
    for (const LiveRow& row : live.rows) hits[k] += row.held[k] ? 1 : 0;
  }
  return hits;
}

// The query's phrases in its order, each with its list and IDF, and the most the phrases whose IDF
// is floored (in half the rows or more) add to any row's sum.
struct PhraseRanks {
  std::vector<const std::vector<Posting>*> lists;
  std::vector<double> idf;
  double floored_idf = 0.0;
  bool floored = false;
  double floored_most = 0.0;
};

PhraseRanks rank_phrases(std::span<const std::size_t> distinct_of, std::span<const State::List* const> lists,
                         std::span<const std::int64_t> hits, std::int64_t rows) {
  PhraseRanks out;
  out.floored_idf = rank_terms_idf(rows, rows);
  for (const std::size_t k : distinct_of) {
    const State::List& list = *lists[k];
    out.lists.push_back(&list.postings);
    out.idf.push_back(rank_terms_idf(rows, hits[k]));
    if (out.idf.back() == out.floored_idf) {
      out.floored = true;
      out.floored_most += rank_terms_phrase_most(out.floored_idf);
    }
  }
  return out;
}

// What the search makes of the kept lists' rows: their bounds are in the cache's pending, and
// whether a row was only in columns of no weight, or had no length (the index changed in a way
// the watch missed).
struct Bounded {
  bool weightless = false;
  bool damaged = false;
};

// Bounds the rank of every row in a kept list that is not stale: its sum over the phrases above
// the floor, the phrases in the query's order, within which its exact sum lies but for the
// floored phrases' most of it (`floor_margin`). With `members`, only the rows it marks. Leaves the
// cache's sums zero.
Bounded bound_listed_rows(State& st, const PhraseRanks& ranks, double avgdl, double floor_margin,
                          const std::vector<std::uint8_t>* members) {
  Bounded out;
  std::vector<std::uint32_t>& touched = st.touched;
  touched.clear();
  for (std::size_t i = 0; i < ranks.lists.size(); ++i) {
    if (ranks.idf[i] == ranks.floored_idf) continue;
    const double idf = ranks.idf[i];
    for (const Posting& p : *ranks.lists[i]) {
      if (st.stale[p.rowid] || (members && !(*members)[p.rowid])) continue;
      if (p.freq == 0.0f) {
        out.weightless = true;
        continue;
      }
      const std::uint32_t length = st.lengths[p.rowid];
      if (length == kAbsent) {
        out.damaged = true;
        continue;
      }
      double& sum = st.sums[p.rowid];
      if (sum == 0.0) touched.push_back(p.rowid);
      sum += rank_terms_term(idf, static_cast<double>(p.freq), static_cast<double>(length), avgdl);
    }
  }
  st.pending.clear();
  for (const std::uint32_t r : touched) {
    st.pending.push_back(Pending{st.sums[r] * (1.0 + kRoundingMargin) + floor_margin, r});
    st.sums[r] = 0.0;
  }
  return out;
}

// The stale rows ranked exactly, as they are now, with `within` those that hold that phrase;
// `weightless` tells whether one scored nothing.
std::vector<Ranked> rank_stale_rows(const RowsRequest& live, std::span<const std::size_t> distinct_of,
                                    std::span<const double> idf, double avgdl, std::optional<std::size_t> within,
                                    bool& weightless) {
  std::vector<Ranked> ranked;
  for (const LiveRow& row : live.rows) {
    if (within && !row.held[*within]) continue;
    // A row read only for the phrase it must hold is no match.
    if (std::none_of(distinct_of.begin(), distinct_of.end(), [&row](std::size_t k) { return row.held[k]; })) continue;
    double sum = 0.0;
    for (std::size_t i = 0; i < distinct_of.size(); ++i) {
      const double f = row.freq[distinct_of[i]];
      if (f != 0.0) sum += rank_terms_term(idf[i], f, static_cast<double>(row.length), avgdl);
    }
    if (sum > 0.0) {
      ranked.push_back(Ranked{sum, row.rowid});
    } else {
      weightless = true;
    }
  }
  std::make_heap(ranked.begin(), ranked.end(), ranked_later);
  return ranked;
}

}  // namespace

struct CachedMatches::Query {
  // By place in the query: its phrase's list and IDF.
  std::vector<const std::vector<Posting>*> lists;
  std::vector<double> idf;
  State* st = nullptr;
  const std::vector<std::uint32_t>* lengths = nullptr;
  double avgdl = 0.0;
  double floor_margin = 0.0;
  bool floored = false;
  bool weightless = false;  // a list held a row only in columns of no weight
  // The matches whose rank is only bounded: [next_pending, sorted_end) sorted, the highest bound
  // first, and the rest after it unsorted, none above the last sorted. The cache's scratch.
  std::vector<Pending>* pending = nullptr;
  std::size_t next_pending = 0;
  std::size_t sorted_end = 0;
  std::vector<Ranked> ranked;  // a heap in ranked_later's order
  // The most any row neither pending nor ranked can score (only the commonest phrases, or only
  // columns of no weight); negative infinity when there is no such row.
  double unranked_most = -std::numeric_limits<double>::infinity();

  static bool pending_before(const Pending& a, const Pending& b) {
    return a.bound != b.bound ? a.bound > b.bound : a.rowid < b.rowid;
  }

  // The highest pending bound, sorting the next of them when the sorted ones ran out.
  const Pending* pending_top() {
    std::vector<Pending>& all = *pending;
    if (next_pending == sorted_end) {
      if (sorted_end == all.size()) return nullptr;
      const std::size_t count = std::min(std::max(kSortedAtOnce, sorted_end), all.size() - sorted_end);
      const auto first = all.begin() + static_cast<std::ptrdiff_t>(sorted_end);
      const auto last_sorted = first + static_cast<std::ptrdiff_t>(count - 1);
      std::nth_element(first, last_sorted, all.end(), pending_before);
      std::sort(first, last_sorted, pending_before);
      sorted_end += count;
    }
    return &all[next_pending];
  }

  // The most any row neither pending nor ranked can score.
  void set_unranked_most() {
    unranked_most = -std::numeric_limits<double>::infinity();
    if (floored) {
      unranked_most = floor_margin;
    } else if (weightless) {
      unranked_most = 0.0;
    }
  }
};

CachedMatches::CachedMatches() : query_(std::make_unique<Query>()) {}
CachedMatches::CachedMatches(CachedMatches&&) noexcept = default;
CachedMatches& CachedMatches::operator=(CachedMatches&&) noexcept = default;
CachedMatches::~CachedMatches() = default;

double CachedMatches::exact_sum(std::uint32_t rowid) const {
  const Query& q = *query_;
  const double length = static_cast<double>((*q.lengths)[rowid]);
  double sum = 0.0;
  for (std::size_t i = 0; i < q.lists.size(); ++i) {
    const float f = frequency_in(*q.lists[i], rowid);
    if (f != 0.0f) sum += rank_terms_term(q.idf[i], static_cast<double>(f), length, q.avgdl);
  }
  return sum;
}

std::optional<RankedMatch> CachedMatches::next() {
  Query& q = *query_;
  if (gave_up_) return std::nullopt;
  for (;;) {
    const Pending* top = q.pending_top();
    const double pending_most = top ? top->bound : -std::numeric_limits<double>::infinity();
    // The best ranked match goes once nothing unranked can reach its sum.
    if (!q.ranked.empty() && q.ranked.front().sum > std::max(pending_most, q.unranked_most)) {
      std::pop_heap(q.ranked.begin(), q.ranked.end(), ranked_later);
      const Ranked best = q.ranked.back();
      q.ranked.pop_back();
      return RankedMatch{best.rowid, -1.0 * best.sum, false};
    }
    if (top && pending_most >= q.unranked_most) {
      const std::uint32_t rowid = top->rowid;
      ++q.next_pending;
      q.ranked.push_back(Ranked{exact_sum(rowid), rowid});
      std::push_heap(q.ranked.begin(), q.ranked.end(), ranked_later);
      continue;
    }
    if (q.ranked.empty() && !top && q.unranked_most == -std::numeric_limits<double>::infinity()) {
      return std::nullopt;
    }
    gave_up_ = true;
    return std::nullopt;
  }
}

std::expected<std::optional<CachedMatches>, StoreError> CachedMatches::any_of(store::Store& store, Db& db,
                                                                              PostingCache& cache,
                                                                              std::span<const std::string> phrases,
                                                                              RankWeights weights,
                                                                              std::optional<std::string_view> within) {
  State& st = *cache.state_;
  const auto declined = []() -> std::expected<std::optional<CachedMatches>, StoreError> {
    return std::optional<CachedMatches>();
  };
  // The weights are checked where the index is read with them, and the cache holds nothing read
  // with others.
  if (!VELTO_POSTING_CACHE || phrases.empty() || phrases.size() > kMostPhrases) return declined();
  // Whatever fails below leaves the cache to start again.
  ForgetOnFailure on_failure;
  store::FtsWatch* watch = nullptr;
  VELTO_TRY(watch, watch_as_now(st, store, db, weights, on_failure));

  std::optional<IndexFigures> index;
  VELTO_TRY(index, bring_up_to_date(st, db, *watch, false));
  if (!index) return declined();
  ++st.clock;
  // The phrase a match must hold is read and kept as the others are, after them, and ranks nothing.
  std::vector<std::string> asked(phrases.begin(), phrases.end());
  if (within) asked.emplace_back(*within);
  const DistinctPhrases distinct = distinct_phrases(st, db, asked);
  const std::span<const std::size_t> query_of(distinct.of.data(), phrases.size());
  const std::optional<std::size_t> within_of =
      within ? std::optional<std::size_t>(distinct.of.back()) : std::optional<std::size_t>();
  std::optional<std::vector<const State::List*>> lists;
  VELTO_TRY(lists, lists_of(st, db, weights, distinct));
  if (!lists) return declined();
  std::optional<RowsRequest> live;
  VELTO_TRY(live, read_stale_rows(st, db, weights, distinct.phrases));
  if (!live) return declined();

  PhraseRanks ranks = rank_phrases(query_of, *lists, phrase_hits(st, *lists, *live), index->rows);
  const double floor_margin = ranks.floored ? ranks.floored_most * (1.0 + kRoundingMargin) : 0.0;
  CachedMatches out;
  Query& q = *out.query_;
  q.st = &st;
  q.lengths = &st.lengths;
  q.avgdl = index->avgdl;
  q.pending = &st.pending;
  q.floor_margin = floor_margin;
  q.floored = ranks.floored;
  // The rows that hold the phrase a match must hold, marked while the listed rows are bounded.
  std::vector<std::uint8_t>* members = nullptr;
  if (within_of) {
    members = &st.members;
    members->resize(st.lengths.size(), 0);
    for (const Posting& p : (*lists)[*within_of]->postings) (*members)[p.rowid] = 1;
  }
  const Bounded bounded = bound_listed_rows(st, ranks, index->avgdl, floor_margin, members);
  if (within_of) {
    for (const Posting& p : (*lists)[*within_of]->postings) (*members)[p.rowid] = 0;
  }
  if (bounded.damaged) return declined();
  q.weightless = bounded.weightless;
  q.ranked = rank_stale_rows(*live, query_of, ranks.idf, index->avgdl, within_of, q.weightless);
  q.lists = std::move(ranks.lists);
  q.idf = std::move(ranks.idf);
  q.set_unranked_most();

  drop_idle_lists(st);
  on_failure.st = nullptr;
  return std::optional<CachedMatches>(std::move(out));
}

}  // namespace velto::search
