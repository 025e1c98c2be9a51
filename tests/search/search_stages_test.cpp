/*
 * Tests the word-based search stages one at a time, below the entry point that chains them.
 * StageStore offers the whole lexical stage as exact() and the Porter index alone as porter(), so
 * a test can compare a merged list with one of its sources. Ranks are negative and lower is
 * better, which is why a standout lies below a multiple of the median. The relaxed stages are also
 * checked for what they leave out: summaries, weak candidates and queries with too many or too few
 * words.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "rules/fts_query.hpp"
#include "search/lexical_stages.hpp"
#include "search/total_order.hpp"
#include "support/search_store.hpp"

namespace velto::search {
namespace search_stages_test {

using testing::ids;
using testing::SearchMemory;
using testing::SearchStore;

RankedHit hit(std::int64_t id, double rank) { return RankedHit{"decision", id, rank, true, false}; }

// The hits come unsorted, so the median has to be taken from sorted ranks, while the kept hits are
// compared in their given order. Beating the median is not enough: -6 is better than -5 but does
// not reach -8.
TEST(SearchStages, StandoutsAreMeasuredAgainstTheMedian) {
  // Ranks -5, -3, -2, -1: the median is -2 (index 2 of the sorted ranks), the threshold -2.4.
  EXPECT_EQ(ids(keep_standouts({hit(1, -5), hit(2, -1), hit(3, -3), hit(4, -2)}, 1.2)),
            (std::vector<std::int64_t>{1, 3}));
  // Equal ranks never reach 1.6 times the median.
  EXPECT_EQ(ids(keep_standouts({hit(1, -2), hit(2, -2), hit(3, -2)}, 1.6)), std::vector<std::int64_t>{});
  // -10, -6, -5, -4: median -5, threshold -8.
  EXPECT_EQ(ids(keep_standouts({hit(1, -10), hit(2, -6), hit(3, -5), hit(4, -4)}, 1.6)), std::vector<std::int64_t>{1});
}

TEST(SearchStages, TotalOrderOfFloats) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Plain < treats -0.0 and 0.0 as equal and cannot place NaN, which would break a sort. Here each
  // value has a fixed place, with the sign deciding the end at which a NaN goes.
  const std::vector<double> ascending = {-nan, -inf, -1.0, -0.0, 0.0, 1.0, inf, nan};
  for (std::size_t i = 0; i < ascending.size(); ++i) {
    for (std::size_t j = 0; j < ascending.size(); ++j) {
      const int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(total_order_compare(ascending[i], ascending[j]), want) << i << " " << j;
      // The values convert to float without changing their order, so one table serves both
      // overloads.
      EXPECT_EQ(total_order_compare(static_cast<float>(ascending[i]), static_cast<float>(ascending[j])), want);
    }
  }
}

struct StageStore : SearchStore {
  // Despite its name this merges the hits of several indexes; "running" finds "runs" through it.
  std::vector<RankedHit> exact(std::string_view query, SearchOptions o = {}, std::uint64_t limit = 10,
                               MatchMode mode = MatchMode::All) {
    auto use = store().use();
    SearchContext ctx(use.db());
    auto r = lexical_stage(ctx, rules::parse_query(query).terms, mode, o, limit);
    EXPECT_TRUE(r) << r.error().debug();
    return r.value_or(std::vector<RankedHit>{});
  }
  // Asks for up to 100 hits by default, so that the list shows the full Porter order.
  std::vector<RankedHit> porter(std::string_view query, std::uint64_t limit = 100) {
    auto use = store().use();
    SearchContext ctx(use.db());
    auto r = bm25_query(ctx, FtsIndex::Porter, rules::fts_match_expression(rules::query_terms(query), false), {}, limit,
                        false);
    EXPECT_TRUE(r);
    return r.value_or(std::vector<RankedHit>{});
  }
};

TEST(SearchStages, PorterOnlyHitsKeepTheirBm25Order) {
  StageStore s;
  // "running" matches these only through Porter stems: no unstemmed word, no Snowball language.
  s.add("runs", "short");
  s.add("the runs of the nightly job", "long body with more words in it than the first");
  s.add("runner runs", "runs runs");
  const auto porter = s.porter("running");
  ASSERT_EQ(porter.size(), 3u);
  // With a limit of 2 the stage must keep the two best Porter hits, not just any two of the three.
  const auto exact = s.exact("running", {}, 2);
  EXPECT_EQ(ids(exact), (std::vector<std::int64_t>{porter[0].id, porter[1].id}));
  // When a single index has hits, their bm25 ranks are passed on and not replaced by fusion
  // scores.
  EXPECT_EQ(exact[0].rank, porter[0].rank);
}

TEST(SearchStages, FusionRanksAMemoryFoundByTwoIndexesAboveOneFoundByOne) {
  StageStore s;
  // Only Porter matches "deploying" against "deploys"; both indexes match the literal word.
  const auto stemmed_only = s.add("deploys deploys deploys", "deploys");
  const auto literal = s.add("deploying", "a long body of words so that bm25 would rank this memory lower alone");
  const auto porter = s.porter("deploying");
  // Porter alone prefers the short memory with the repeated word. This is checked first, as the
  // reversal below would otherwise prove nothing.
  ASSERT_EQ(ids(porter), (std::vector<std::int64_t>{stemmed_only, literal}));
  const auto fused = s.exact("deploying");
  // The literal match is second in the Porter list but also leads the unstemmed one, and the two
  // places together outweigh one first place.
  EXPECT_EQ(ids(fused), (std::vector<std::int64_t>{literal, stemmed_only}));
  EXPECT_FALSE(fused[0].partial);
}

TEST(SearchStages, RelaxedStagesLeaveOutSummariesUnlessAskedFor) {
  StageStore s;
  SearchMemory m;
  m.type = "session_summary";
  for (int i = 0; i < 3; ++i) {
    m.title = "release checklist summary " + std::to_string(i);
    s.add(m);
  }
  // The relaxed stages take the same arguments, so one lambda can run them; it reports just the
  // number of hits.
  auto run = [&](auto stage, std::string_view query, SearchOptions o) {
    auto use = s.store().use();
    SearchContext ctx(use.db());
    auto r = stage(ctx, rules::parse_query(query), o, 10);
    EXPECT_TRUE(r);
    return r.value_or(std::vector<RankedHit>{}).size();
  };
  SearchOptions summaries;
  summaries.type = "session_summary";
  // The lexical stage does return summaries unasked. The relaxed stages would add them as noise
  // and want the type named.
  EXPECT_EQ(s.exact("release").size(), 3u);
  EXPECT_EQ(run(prefix_stage, "releas", {}), 0u);
  EXPECT_EQ(run(prefix_stage, "releas", summaries), 3u);
  // No memory has "zzqq", so the subset with "release" alone is the one that can match.
  EXPECT_EQ(run(term_subset_stage, "release zzqq", {}), 0u);
  EXPECT_EQ(run(term_subset_stage, "release zzqq", summaries), 3u);
  // Zero for another reason than the next check: without the type there are no candidates at all.
  EXPECT_EQ(run(any_terms_stage, "release zzqq", {}), 0u);
  // Three equal candidates: none stands out from the median.
  EXPECT_EQ(run(any_terms_stage, "release zzqq", summaries), 0u);
}

TEST(SearchStages, AnyModeTakesTheFirst32TermsAllModeNeedsEvery40) {
  StageStore s;
  std::string query;
  // The words are w0x to w39x. The first 32 end at w31x, so w3x is among them and w35x is not.
  for (int i = 0; i < 40; ++i) query += "w" + std::to_string(i) + "x ";
  const auto late = s.add("w35x only", "plain");
  const auto early = s.add("w3x only", "plain");
  EXPECT_EQ(ids(s.exact(query, {}, 10, MatchMode::Any)), std::vector<std::int64_t>{early});
  EXPECT_TRUE(s.exact(query).empty());
  // The query itself as the title, so this memory holds all 40 words.
  const auto every = s.add(query, "plain");
  EXPECT_EQ(ids(s.exact(query)), std::vector<std::int64_t>{every});
  (void)late;
}

TEST(SearchStages, TermSubsetsDropOneWordAtATime) {
  StageStore s;
  // Found by the subset without "charlie"; the other memory is found by the one without "alpha".
  // Neither holds all three words.
  const auto a = s.add("alpha bravo", "plain");
  const auto b = s.add("bravo charlie", "plain");
  auto use = s.store().use();
  SearchContext ctx(use.db());
  auto r = term_subset_stage(ctx, rules::parse_query("alpha bravo charlie"), {}, 10);
  ASSERT_TRUE(r);
  auto got = ids(*r);
  // Only membership is tested, so the order of the two is evened out.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::int64_t>{a, b}));
  for (const auto& h : *r) EXPECT_TRUE(h.partial);
  // 13 words, or a word repeated in another case leaving one: no subsets.
  EXPECT_TRUE(term_subset_stage(ctx, rules::parse_query("alpha b c d e f g h i j k l m"), {}, 10)->empty());
  EXPECT_TRUE(term_subset_stage(ctx, rules::parse_query("alpha ALPHA"), {}, 10)->empty());
}

}  // namespace search_stages_test
}  // namespace velto::search
