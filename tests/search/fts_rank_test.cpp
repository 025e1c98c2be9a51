// velto_rank and the matches ranked from velto_rank_terms against FTS5's own bm25 on a real
// store: the same value to the bit for every match, and the same rows in the same order however
// few are taken.
#include "search/fts_rank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "search/rank_weights.hpp"
#include "search/ranked_query.hpp"
#include "store/rows.hpp"
#include "support/search_store.hpp"

namespace velto::search {
namespace fts_rank_test {

using store::SqlValue;
using testing::SearchMemory;
using testing::SearchStore;

const char* const kRankWords[] = {"cache", "caches", "sqlite", "index", "merge",
                                  "token", "rank",   "query",  "slice", "limit"};

std::string rank_words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + std::string(kRankWords[rng() % std::size(kRankWords)]);
  return out;
}

// Memories of one to forty words, some repeated exactly (equal ranks), some with empty fields.
struct RankStore : SearchStore {
  RankStore() {
    std::mt19937 rng(41);
    for (int i = 0; i < 300; ++i) {
      SearchMemory m;
      m.title = i % 11 == 0 ? "cache slice" : rank_words(rng, 1 + static_cast<int>(rng() % 4));
      m.content = i % 11 == 0 ? "rank query" : rank_words(rng, 1 + static_cast<int>(rng() % 40));
      if (i % 17 == 3) m.content = "";
      m.project = i % 3 ? "velto" : "cache index";
      add(m);
    }
  }
};

// What the match expressions exercise: single and several words, OR, phrases, prefixes, a column
// filter, a word in the project column only (which weighs nothing below), and stemmed forms.
const char* const kRankMatches[] = {"cache",
                                    "\"cache\" OR \"rank\"",
                                    "sqlite merge",
                                    "\"merge token\"",
                                    "ca*",
                                    "title : cache",
                                    "index OR velto",
                                    "\"caches\" OR \"limit\" OR \"query\"",
                                    "slice NOT rank",
                                    "{title content} : t*",
                                    "\"cache\" \"index\"*",
                                    "nothingmatchesthis"};

struct RankedRow {
  std::int64_t rowid;
  double rank;
};

std::vector<RankedRow> ranked_rows(store::Db& db, const std::string& sql, const std::string& match) {
  auto stmt = store::prepare_bound(db, sql, {SqlValue(std::string_view(match))});
  EXPECT_TRUE(stmt) << sql << ": " << stmt.error().debug();
  std::vector<RankedRow> out;
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row) << sql;
    if (!row || !*row) break;
    out.push_back({stmt->column_int64(0), stmt->column_double(1)});
  }
  return out;
}

std::vector<RankedRow> ranked_rows(SearchStore& s, const std::string& sql, const std::string& match) {
  auto use = s.store().use();
  return ranked_rows(use.db(), sql, match);
}

bool same_rank_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expect_same_ranks(const std::vector<RankedRow>& got, const std::vector<RankedRow>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].rowid, want[i].rowid) << what << " row " << i;
    EXPECT_TRUE(same_rank_bits(got[i].rank, want[i].rank))
        << what << " row " << i << ": " << got[i].rank << " against " << want[i].rank;
  }
}

// The first `taken` matches RankedMatches gives, with their ranks.
std::vector<RankedRow> ranked_matches(SearchStore& s, FtsIndex index, const std::string& match, std::size_t taken) {
  auto use = s.store().use();
  auto matches = RankedMatches::query(use.db(), index, match);
  EXPECT_TRUE(matches) << match << ": " << matches.error().debug();
  std::vector<RankedRow> out;
  while (matches && out.size() < taken) {
    auto next = matches->next();
    EXPECT_TRUE(next) << match << ": " << next.error().debug();
    if (!next || !*next) break;
    out.push_back({(*next)->rowid, (*next)->rank});
  }
  return out;
}

TEST(VeltoRank, IsBm25ToTheBitForEveryMatchAndWeighting) {
  RankStore s;
  // No weights, every column weighted, fewer weights than columns, and a weight that is an integer.
  const char* const kWeights[] = {"", ", " VELTO_RANK_WEIGHTS_SQL, ", " VELTO_CANDIDATE_RANK_WEIGHTS_SQL, ", 2.5",
                                  ", 5.0, 2"};
  std::size_t matched = 0;
  for (const char* match : kRankMatches) {
    for (const char* weights : kWeights) {
      const std::string args = std::string("observations_fts") + weights;
      auto want = ranked_rows(
          s, "SELECT rowid, bm25(" + args + ") FROM observations_fts WHERE observations_fts MATCH ?1 ORDER BY rowid",
          match);
      auto got = ranked_rows(
          s,
          "SELECT rowid, velto_rank(" + args + ") FROM observations_fts WHERE observations_fts MATCH ?1 ORDER BY rowid",
          match);
      expect_same_ranks(got, want, std::string(match) + " weights" + weights);
      matched += want.size();
    }
  }
  EXPECT_GT(matched, 1000u);
}

// A phrase in at least half the rows has its IDF floored, so its rows are counted only that far:
// the ranks stay bm25's for counts on both sides of half, in tables of odd and even size.
TEST(VeltoRank, APhraseInHalfTheRowsOrMoreRanksAsBm25) {
  for (const int rows : {7, 8}) {
    SearchStore s;
    // Memory j holds the word "wk" for every k above j: "wk" is in exactly k of the rows.
    for (int j = 0; j < rows; ++j) {
      SearchMemory m;
      m.title = "note " + std::to_string(j);
      m.content.clear();
      for (int k = j + 1; k <= rows; ++k) m.content += "w" + std::to_string(k) + " ";
      m.content += "filler";
      s.add(m);
    }
    std::vector<std::string> matches;
    for (int k = 1; k <= rows; ++k) matches.push_back("w" + std::to_string(k));
    const std::string half_below = "w" + std::to_string(rows / 2 - 1), half = "w" + std::to_string(rows / 2),
                      half_above = "w" + std::to_string(rows / 2 + 1);
    matches.push_back(half_below + " OR " + half + " OR " + half_above + " OR absent");
    matches.push_back(half + " " + half_above);
    matches.push_back("filler OR w1");
    const std::string args = "observations_fts, " VELTO_RANK_WEIGHTS_SQL;
    const std::string from = " FROM observations_fts WHERE observations_fts MATCH ?1 ";
    for (const auto& match : matches) {
      // Every match, and the best two as the searches take them.
      const auto want = ranked_rows(s, "SELECT rowid, bm25(" + args + ")" + from + "ORDER BY rowid", match);
      const auto got = ranked_rows(s, "SELECT rowid, velto_rank(" + args + ")" + from + "ORDER BY rowid", match);
      EXPECT_FALSE(want.empty()) << match;
      expect_same_ranks(got, want, std::to_string(rows) + " rows: " + match);
      const auto want_best =
          ranked_rows(s, "SELECT rowid, bm25(" + args + ") AS rank" + from + "ORDER BY rank, rowid LIMIT 2", match);
      expect_same_ranks(ranked_matches(s, FtsIndex::Porter, match, 2), want_best,
                        std::to_string(rows) + " rows, best two: " + match);
    }
  }
}

// A word in every row beside rarer ones, as a prompt's common words sit beside its rare ones:
// its IDF is floored, the rarer words' rows rank first, and however many are taken they are
// bm25's.
TEST(RankedMatches, RowsHoldingOnlyCommonWordsRankAsBm25) {
  SearchStore s;
  std::mt19937 rng(3);
  for (int j = 0; j < 160; ++j) {
    SearchMemory m;
    m.title = j % 9 == 0 ? "rare common" : "common note";
    m.content = "common " + rank_words(rng, 1 + static_cast<int>(rng() % 12));
    if (j % 7 == 0) m.content += " rare";
    if (j % 13 == 0) m.content += " scarce scarce";
    // One word in one late row only: its IDF is counted only when that row comes.
    if (j == 150) m.content += " single";
    s.add(m);
  }
  // Without the common word, a phrase first held by a late row, or by none, is counted only then.
  const char* const kMatches[] = {"rare OR common",
                                  "common OR scarce OR rare",
                                  "\"common\" OR absent OR \"rare\"",
                                  "common OR cache",
                                  "rare common",
                                  "common OR single",
                                  "single OR rare OR common",
                                  "absent OR scarce OR single",
                                  "single OR velto OR rare"};
  for (const char* match : kMatches) {
    for (const std::size_t taken : {1, 3, 10, 40, 200}) {
      const auto want = ranked_rows(s,
                                    "SELECT rowid, bm25(observations_fts, " VELTO_RANK_WEIGHTS_SQL
                                    ") AS rank FROM "
                                    "observations_fts WHERE observations_fts MATCH ?1 ORDER BY rank, rowid LIMIT " +
                                        std::to_string(taken),
                                    match);
      expect_same_ranks(ranked_matches(s, FtsIndex::Porter, match, taken), want,
                        std::string(match) + " taking " + std::to_string(taken));
    }
  }
}

// Ranked outside SQL from what velto_rank_terms gathers, the matches come one at a time in bm25's
// order, ties by rowid, with bm25's ranks to the bit, in every index; however few are taken.
TEST(RankedMatches, GiveBm25sOrderAndRanksOneAtATime) {
  RankStore s;
  std::size_t given = 0;
  for (const FtsIndex index : {FtsIndex::Porter, FtsIndex::Exact}) {
    const std::string name(fts_index_name(index));
    for (const char* match : kRankMatches) {
      auto want = ranked_rows(s,
                              "SELECT rowid, bm25(" + name + ", " VELTO_RANK_WEIGHTS_SQL ") AS rank FROM " + name +
                                  " WHERE " + name + " MATCH ?1 ORDER BY rank, rowid",
                              match);
      for (const std::size_t taken : {std::size_t{1}, std::size_t{5}, want.size() + 1}) {
        const std::vector<RankedRow> first(want.begin(), want.begin() + std::min(taken, want.size()));
        expect_same_ranks(ranked_matches(s, index, match, taken), first,
                          name + " " + match + " taking " + std::to_string(taken));
      }
      given += want.size();
    }
  }
  EXPECT_GT(given, 1000u);

  // Equal ranks from a match whose least rank is its rank (a word of the query ends each of its
  // columns) and one that had room to fall (a column ends in another word): the lower rowid
  // still goes first.
  SearchStore ties;
  ties.add("zzz cache", "");
  ties.add("cache", "zzz");
  ties.add("cache", "zzz");
  ties.add("yyy cache", "");
  auto want = ranked_rows(ties,
                          "SELECT rowid, bm25(observations_fts, " VELTO_RANK_WEIGHTS_SQL
                          ") AS rank FROM "
                          "observations_fts WHERE observations_fts MATCH ?1 ORDER BY rank, rowid",
                          "cache OR decision OR velto");
  const auto got = ranked_matches(ties, FtsIndex::Porter, "cache OR decision OR velto", 10);
  ASSERT_EQ(want.size(), 4u);
  EXPECT_TRUE(same_rank_bits(want[0].rank, want[3].rank));
  expect_same_ranks(got, want, "equal ranks");
}

// A match whose size record is gone or damaged is an error when its rank is needed, as it is
// to FTS5's own bm25, never a rank made up from what could be read.
TEST(RankedMatches, ADamagedSizeRecordIsAnError) {
  const char* const kDamage[] = {
      "DELETE FROM observations_fts_docsize WHERE id = ?1",
      "UPDATE observations_fts_docsize SET sz = X'03' WHERE id = ?1",        // one column of six
      "UPDATE observations_fts_docsize SET sz = sz || X'00' WHERE id = ?1",  // a seventh
      "UPDATE observations_fts_docsize SET sz = NULL WHERE id = ?1",
  };
  for (const char* damage : kDamage) {
    SearchStore s;
    const std::int64_t damaged = s.add("cache merge", "cache");
    s.add("cache", "cache cache");
    s.exec(damage, {damaged});
    auto use = s.store().use();
    auto bm25 = store::prepare(use.db(),
                               "SELECT rowid, bm25(observations_fts) FROM observations_fts WHERE observations_fts "
                               "MATCH 'cache'");
    ASSERT_TRUE(bm25);
    bool bm25_failed = false;
    for (;;) {
      auto row = bm25->step();
      if (!row) bm25_failed = true;
      if (!row || !*row) break;
    }
    EXPECT_TRUE(bm25_failed) << damage;

    auto matches = RankedMatches::query(use.db(), FtsIndex::Porter, "cache");
    ASSERT_TRUE(matches) << matches.error().debug();
    bool failed = false;
    for (int i = 0; i < 3 && !failed; ++i) {
      auto next = matches->next();
      failed = !next;
      if (next && !*next) break;
    }
    EXPECT_TRUE(failed) << damage;
  }
}

TEST(VeltoRank, RegistrationNeedsAConnection) { EXPECT_FALSE(register_rank_function(nullptr)); }

}  // namespace fts_rank_test
}  // namespace velto::search
