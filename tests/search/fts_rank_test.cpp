// velto_rank against FTS5's own bm25 on a real store: the same value to the bit for every match,
// and the same first rows, ranks and order when it is told how many rows the query reads.
#include "search/fts_rank.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "store/rows.hpp"
#include "support/search_store.hpp"

namespace velto::search {
namespace {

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

TEST(VeltoRank, IsBm25ToTheBitForEveryMatchAndWeighting) {
  RankStore s;
  // No weights, every column weighted, fewer weights than columns, and a weight that is an integer.
  const char* const kWeights[] = {"", ", 5.0, 0.5, 0.0, 0.0, 0.0, 3.0", ", 1.0, 1.0, 1.0, 1.0, 0.0, 1.0", ", 2.5",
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

TEST(VeltoRank, AKeptCountGivesBm25sSlicesAndSparesTheRest) {
  RankStore s;
  const std::string weights = "observations_fts, 5.0, 0.5, 0.0, 0.0, 0.0, 3.0";
  const auto slice_sql = [&](const std::string& rank, int limit, int offset) {
    return "SELECT rowid, " + rank +
           " AS rank FROM observations_fts WHERE observations_fts MATCH ?1 ORDER BY rank, "
           "rowid LIMIT " +
           std::to_string(limit) + " OFFSET " + std::to_string(offset);
  };
  // One statement for every slice of a match, as the searches keep theirs: each run starts afresh.
  std::mt19937 rng(5);
  for (const char* match : kRankMatches) {
    auto use = s.store().use();
    auto kept = store::Stmt::prepare(use.db(), "SELECT rowid, velto_rank(" + weights +
                                                   ", ?2 + ?3) AS rank FROM observations_fts WHERE observations_fts "
                                                   "MATCH ?1 ORDER BY rank, rowid LIMIT ?2 OFFSET ?3");
    ASSERT_TRUE(kept) << kept.error().message;
    for (int round = 0; round < 6; ++round) {
      const int limit = round == 0 ? 1 : 1 + static_cast<int>(rng() % 40);
      const int offset = round < 2 ? 0 : static_cast<int>(rng() % 60);
      ASSERT_TRUE(kept->bind(1, std::string_view(match)));
      ASSERT_TRUE(kept->bind(2, std::int64_t{limit}));
      ASSERT_TRUE(kept->bind(3, std::int64_t{offset}));
      std::vector<RankedRow> got;
      for (;;) {
        auto row = kept->step();
        ASSERT_TRUE(row);
        if (!*row) break;
        got.push_back({kept->column_int64(0), kept->column_double(1)});
      }
      kept->reset();
      auto want = ranked_rows(use.db(), slice_sql("bm25(" + weights + ")", limit, offset), match);
      expect_same_ranks(got, want,
                        std::string(match) + " limit " + std::to_string(limit) + " offset " + std::to_string(offset));
    }
  }

  // Many of a common word's matches are not sized once three better ones were: they rank +infinity. The
  // value of a match ranked twice in one row is the same both times.
  const auto spared = ranked_rows(s,
                                  "SELECT rowid, velto_rank(" + weights +
                                      ", 3) AS rank FROM observations_fts WHERE "
                                      "observations_fts MATCH ?1 ORDER BY rowid",
                                  "cache");
  std::size_t infinite = 0;
  for (const auto& r : spared) infinite += std::isinf(r.rank) ? 1 : 0;
  EXPECT_GT(spared.size(), 50u);
  EXPECT_GT(infinite, spared.size() / 3);
  const auto twice =
      s.integer("SELECT count(*) FROM (SELECT velto_rank(" + weights + ", 3) AS a, velto_rank(" + weights +
                ", 3) AS b FROM observations_fts WHERE observations_fts MATCH 'cache') WHERE a IS NOT b");
  EXPECT_EQ(twice, 0);

  // No count, or one that is not a positive integer: every match ranks as bm25 ranks it.
  for (const char* keep : {"NULL", "0", "-4", "2.5", "'3'"}) {
    auto want = ranked_rows(s, slice_sql("bm25(" + weights + ")", 500, 0), "cache");
    auto got = ranked_rows(s, slice_sql("velto_rank(" + weights + ", " + keep + ")", 500, 0), "cache");
    expect_same_ranks(got, want, std::string("keep ") + keep);
  }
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
    const std::string args = "observations_fts, 5.0, 0.5, 0.0, 0.0, 0.0, 3.0";
    const std::string from = " FROM observations_fts WHERE observations_fts MATCH ?1 ";
    for (const auto& match : matches) {
      // Every match, and the best two of a slice whose ranking keeps only two.
      const auto want = ranked_rows(s, "SELECT rowid, bm25(" + args + ")" + from + "ORDER BY rowid", match);
      const auto got = ranked_rows(s, "SELECT rowid, velto_rank(" + args + ")" + from + "ORDER BY rowid", match);
      EXPECT_FALSE(want.empty()) << match;
      expect_same_ranks(got, want, std::to_string(rows) + " rows: " + match);
      const auto want_best =
          ranked_rows(s, "SELECT rowid, bm25(" + args + ") AS rank" + from + "ORDER BY rank, rowid LIMIT 2", match);
      const auto got_best = ranked_rows(
          s, "SELECT rowid, velto_rank(" + args + ", 2) AS rank" + from + "ORDER BY rank, rowid LIMIT 2", match);
      expect_same_ranks(got_best, want_best, std::to_string(rows) + " rows, best two: " + match);
    }
  }
}

// A word in every row beside rarer ones, as a prompt's common words sit beside its rare ones:
// once the best rows hold a rare word, rows holding only the common one are known beaten without
// their instances being read, and every slice is still bm25's, whatever the weights.
TEST(VeltoRank, RowsHoldingOnlyCommonWordsGiveBm25sSlices) {
  SearchStore s;
  std::mt19937 rng(3);
  for (int j = 0; j < 160; ++j) {
    SearchMemory m;
    m.title = j % 9 == 0 ? "rare common" : "common note";
    m.content = "common " + rank_words(rng, 1 + static_cast<int>(rng() % 12));
    if (j % 7 == 0) m.content += " rare";
    if (j % 13 == 0) m.content += " scarce scarce";
    // One word in one late row only: by then the best rows are in, and that row must be asked.
    if (j == 150) m.content += " single";
    s.add(m);
  }
  // Without the common word, a phrase first held by a late row, or by none, is counted only then.
  const char* const kMatches[] = {"rare OR common",     "common OR scarce OR rare", "\"common\" OR absent OR \"rare\"",
                                  "common OR cache",    "rare common",              "common OR single",
                                  "single OR rare OR common", "absent OR scarce OR single", "single OR velto OR rare"};
  // A count is read only after a weight for each of the six columns.
  const char* const kWeights[] = {", 5.0, 0.5, 0.0, 0.0, 0.0, 3.0", ", 1, 1, 1, 1, 1, 1", ", 1.0, -0.5, 1, 1, 0, 1",
                                  ", 0, 0, 0, 0, 0, 0"};
  const std::string from = " AS rank FROM observations_fts WHERE observations_fts MATCH ?1 ORDER BY rank, rowid ";
  for (const char* match : kMatches) {
    for (const char* weights : kWeights) {
      const std::string args = std::string("observations_fts") + weights;
      for (const int keep : {1, 3, 10, 40, 200}) {
        for (const int offset : {0, keep / 2}) {
          const std::string slice = "LIMIT " + std::to_string(keep - offset) + " OFFSET " + std::to_string(offset);
          const auto want = ranked_rows(s, "SELECT rowid, bm25(" + args + ")" + from + slice, match);
          const auto got = ranked_rows(
              s, "SELECT rowid, velto_rank(" + args + ", " + std::to_string(keep) + ")" + from + slice, match);
          expect_same_ranks(got, want, std::string(match) + " weights" + weights + " " + slice);
        }
      }
    }
  }
}

TEST(VeltoRank, RegistrationNeedsAConnection) { EXPECT_FALSE(register_rank_function(nullptr)); }

}  // namespace
}  // namespace velto::search
