// The matches of a query of phrases, gathered a few phrases at a time by RankedMatches::any_of,
// against FTS5's own bm25 of the same OR on a real store with words from common to absent: the
// same rows in the same order with the same ranks to the bit, however many are taken, however
// the gatherings are cut, and within a narrowing expression.
#include "search/ranked_query.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "search/rank_weights.hpp"
#include "store/rows.hpp"
#include "support/search_store.hpp"

namespace velto::search {
namespace ranked_query_test {

using store::SqlValue;
using testing::SearchMemory;
using testing::SearchStore;

// From a word in nearly every memory to words in a handful, with "scope" and "lease" only ever
// beside each other, so that many ranks tie.
const char* const kAnyOfWords[] = {"the",    "cache", "index",  "merge", "token", "query", "slice",
                                   "vacuum", "wal",   "pragma", "fts5",  "stem",  "scope", "lease"};

std::string any_of_words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    // The lower a word's place, the likelier it is drawn.
    const auto at = std::min<std::size_t>(std::size(kAnyOfWords) - 1, (rng() % 6) * (rng() % 4));
    out += (i ? " " : "") + std::string(kAnyOfWords[at]);
  }
  return out;
}

struct AnyOfStore : SearchStore {
  AnyOfStore() {
    std::mt19937 rng(17);
    for (int i = 0; i < 420; ++i) {
      SearchMemory m;
      m.title = i % 13 == 0 ? "scope lease" : any_of_words(rng, 1 + static_cast<int>(rng() % 5));
      m.content = "the " + any_of_words(rng, static_cast<int>(rng() % 30));
      m.project = i % 3 ? "alpha" : "beta";
      add(m);
    }
  }
};

struct AnyOfRow {
  std::int64_t rowid;
  double rank;
};

// bm25's own order of the OR of the phrases, ties by rowid.
std::vector<AnyOfRow> bm25_rows(SearchStore& s, RankWeights weights, const std::vector<std::string>& phrases) {
  std::string any;
  for (const auto& p : phrases) any += (any.empty() ? "" : " OR ") + p;
  auto use = s.store().use();
  auto stmt = store::prepare_bound(use.db(),
                                   "SELECT rowid, bm25(observations_fts, " + std::string(weights.sql()) +
                                       ") AS rank FROM observations_fts WHERE observations_fts MATCH ?1 "
                                       "ORDER BY rank, rowid",
                                   {SqlValue(std::string_view(any))});
  EXPECT_TRUE(stmt) << any << ": " << stmt.error().debug();
  std::vector<AnyOfRow> out;
  while (stmt) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << any;
    if (!row || !*row) break;
    out.push_back({stmt->column_int64(0), stmt->column_double(1)});
  }
  return out;
}

std::vector<std::int64_t> rowids_within(SearchStore& s, const std::string& within) {
  auto use = s.store().use();
  auto stmt = store::prepare_bound(use.db(), "SELECT rowid FROM observations_fts WHERE observations_fts MATCH ?1",
                                   {SqlValue(std::string_view(within))});
  EXPECT_TRUE(stmt);
  auto ids =
      stmt ? store::integer_rows(std::move(*stmt)) : std::expected<std::vector<std::int64_t>, store::StoreError>{};
  return ids.value_or(std::vector<std::int64_t>{});
}

void expect_any_of_gives_bm25(SearchStore& s, RankWeights weights, const std::vector<std::string>& phrases,
                              const std::optional<std::string>& within, std::int64_t per_gathering, std::size_t taken) {
  const std::string what = "phrases " + std::to_string(phrases.size()) +
                           (phrases.empty() ? "" : " from " + phrases[0]) + (within ? " within " + *within : "") +
                           " gathering " + std::to_string(per_gathering) + " taking " + std::to_string(taken);
  const std::vector<std::int64_t> allowed = within ? rowids_within(s, *within) : std::vector<std::int64_t>{};
  auto want = bm25_rows(s, weights, phrases);
  if (within) {
    std::erase_if(
        want, [&](const AnyOfRow& r) { return std::find(allowed.begin(), allowed.end(), r.rowid) == allowed.end(); });
  }
  if (want.size() > taken) want.resize(taken);
  auto use = s.store().use();
  auto matches = RankedMatches::any_of(use.db(), FtsIndex::Porter, phrases, weights,
                                       within ? std::optional<std::string_view>(*within) : std::nullopt, per_gathering);
  ASSERT_TRUE(matches) << what << ": " << matches.error().debug();
  std::vector<AnyOfRow> got;
  while (got.size() < want.size() + 1) {
    auto next = matches->next();
    ASSERT_TRUE(next) << what << ": " << next.error().debug();
    if (!*next) break;
    // Rows the narrowing does not hold may come too; the caller's own test drops them.
    if (within && std::find(allowed.begin(), allowed.end(), (*next)->rowid) == allowed.end()) continue;
    got.push_back({(*next)->rowid, (*next)->rank});
    if (got.size() == taken) break;
  }
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].rowid, want[i].rowid) << what << " row " << i;
    EXPECT_EQ(std::memcmp(&got[i].rank, &want[i].rank, sizeof(double)), 0)
        << what << " row " << i << ": " << got[i].rank << " against " << want[i].rank;
  }
}

TEST(RankedMatchesAnyOf, GiveBm25sOrderAndRanksHoweverTheyAreGathered) {
  AnyOfStore s;
  // Common and rare words, a word twice, a word no memory holds, a phrase of two words, a phrase
  // of no word at all, and the phrase of two words as the rarest, gathered before the commoner
  // words its rows hold: FTS5 drops the instances of phrases under an AND that is not the top
  // node when a phrase of several words fails to match below it, and a gathering shaped so
  // loses words of its rows.
  const std::vector<std::vector<std::string>> queries = {
      {"\"the\""},
      {"\"lease\"", "\"the\""},
      {"\"scope\"", "\"lease\"", "\"cache\""},
      {"\"cache\"", "\"index\"", "\"merge\"", "\"token\"", "\"query\"", "\"the\""},
      {"\"wal\"", "\"pragma\"", "\"wal\"", "\"nowhere\"", "\"stem\""},
      {"\"scope lease\"", "\"fts5\"", "\"...\"", "\"slice\""},
      {"\"vacuum\"", "\"the\"", "\"cache\"", "\"scope\""},
      {"\"scope lease\"", "\"fts5\"", "\"slice\""},
  };
  for (const auto& phrases : queries) {
    for (const std::int64_t per_gathering : {std::int64_t{1}, std::int64_t{40}, std::int64_t{2048}}) {
      for (const std::size_t taken : {std::size_t{1}, std::size_t{7}, std::size_t{24}, std::size_t{1000}}) {
        expect_any_of_gives_bm25(s, kCandidateRankWeights, phrases, std::nullopt, per_gathering, taken);
        expect_any_of_gives_bm25(s, kSearchRankWeights, phrases, "\"alpha\"", per_gathering, taken);
      }
    }
    // A negative weight bounds nothing: every row is gathered at once, and still ranked as bm25.
    expect_any_of_gives_bm25(s, "1.0, -0.5, 1.0, 1.0, 0.0, 1.0", phrases, std::nullopt, 1, 1000);
  }
}

TEST(RankedMatchesAnyOf, NoPhraseOrNoMatchGivesNothing) {
  AnyOfStore s;
  auto use = s.store().use();
  for (const std::vector<std::string>& phrases :
       {std::vector<std::string>{}, std::vector<std::string>{"\"nowhere\"", "\"...\""}}) {
    auto matches = RankedMatches::any_of(use.db(), FtsIndex::Porter, phrases, kSearchRankWeights);
    ASSERT_TRUE(matches) << matches.error().debug();
    auto next = matches->next();
    ASSERT_TRUE(next);
    EXPECT_FALSE(*next);
  }
}

}  // namespace ranked_query_test
}  // namespace velto::search
