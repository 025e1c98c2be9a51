#pragma once
// The rank the searches order full-text matches by: FTS5's bm25, to the bit, as an SQL function
// and as the figures a caller ranks the matches with itself, reading only the lengths it needs.
//
// The rankings outside SQL (RankedMatches, CachedMatches) prune as MaxScore does (Turtle and
// Flood): every phrase's share of a match's score has a most, rank_terms_phrase_most of its IDF,
// so a match's score is bounded before its length is read; matches are scored exactly in the
// order of their bounds, and one is given out once its exact score is above every bound still
// open (the threshold test of Fagin's threshold algorithm). The rows that hold only phrases whose
// IDF is floored (in half the rows or more, most of a common word's rows) are never scored one by
// one while the best bound of the others is above what those phrases can add. It is safe because
// with no weight negative a share is never negative and never falls as the match gets shorter,
// so the least length that holds a match's instances gives its highest score; every bound carries
// a margin for the rounding of the sum, ties still go by rowid, and a negative weight turns the
// pruning off: the matches come out as bm25's ORDER BY gives them.

#include <cstdint>
#include <expected>
#include <utility>
#include <vector>

#include "store/sqlite.hpp"

struct sqlite3;

namespace velto::search {

// The FTS5 auxiliary function's name.
inline constexpr const char* kRankFunctionName = "velto_rank";

// Registers velto_rank(table, w0, ..., wN-1) on the connection's FTS5: with up to one weight per
// column it returns what bm25(table, w0, ...) returns, bit for bit. Registers velto_rank_terms
// too: see RankTerms.
std::expected<void, store::SqliteError> register_rank_function(sqlite3* db);

inline constexpr const char* kRankTermsFunctionName = "velto_rank_terms";
// The pointer type velto_rank_terms reads its last argument as (sqlite3_bind_pointer).
inline constexpr const char* kRankTermsPointerType = "velto_rank_terms";

// What velto_rank_terms(table, w0, ..., wN-1, ?) gathers into the RankTerms bound to its last
// argument (one weight for every column first), for a caller that ranks the matches itself and
// reads the lengths of only those it needs: for each match in scan order, its rowid, its weighted
// frequency of each phrase it holds, and the least rank its instances allow (its bm25 at the
// least length that holds them, which its true length can only raise); and the query's IDFs and
// mean length. Its own value is NULL.
//
// Only the first `ranked` phrases of the query are ranked (every phrase when it is negative): any
// later one only picks out some of the rows (a copy of a ranked phrase, say), adds +0 to every
// rank and is never counted. With `given_idf` (one for each ranked phrase, counted beforehand in
// the same snapshot) nothing is counted at all. With `count_only` the first row counts every ranked
// phrase, as bm25 does on its first call, into `idf` and `hits`, tells the table's figures, and
// nothing is gathered: a caller that asks for one row learns what ranking the rest will take.
//
// With `set_aside_floored` (and no weight negative), once a phrase in half the rows or more is
// seen, a row that holds no other phrase is only listed in `floored_only`: none of them ranks
// below -floored_most, and a common word's rows are most of a query's. A caller that needs them
// gathers again without setting them aside.
struct RankTerms {
  struct Match {
    std::int64_t rowid = 0;
    double least_rank = 0.0;
    std::uint32_t first = 0;  // its frequencies: freqs[first, first + count)
    std::uint32_t count = 0;
  };
  bool set_aside_floored = true;
  int ranked = -1;
  std::vector<double> given_idf;
  bool count_only = false;
  std::vector<Match> matches;
  std::vector<std::pair<int, double>> freqs;  // (phrase, weighted frequency), those not 0
  std::vector<double> idf;
  // With count_only: the rows of each ranked phrase, counted only up to rank_terms_floored_hits.
  std::vector<std::int64_t> hits;
  std::int64_t rows = 0;
  double avgdl = 0.0;
  int columns = 0;  // the table's, whose sizes make up a match's length
  // Whether a least rank bounds its match's rank: no weight is negative and the mean length is usable.
  bool bounded = false;
  std::vector<std::int64_t> floored_only;
  double floored_most = 0.0;
};

// A gathered match's rank at its length in tokens: bm25's, to the bit, as velto_rank gives it.
double rank_terms_rank(const RankTerms& terms, const RankTerms::Match& match, double length);

// One phrase's share of bm25's sum for a match of this length, as bm25 computes it (the rank is
// -1 times the sum of the shares, added in phrase order).
double rank_terms_term(double idf, double freq, double length, double avgdl);

// bm25's IDF of a phrase held by `hits` of the table's `rows`. From floored_hits(rows) on (half the
// rows) it is floored whatever the rest, so a count may stop there.
double rank_terms_idf(std::int64_t rows, std::int64_t hits);
std::int64_t rank_terms_floored_hits(std::int64_t rows);

// The most a phrase of this IDF can add to a match's score (-rank), whatever its frequency and
// the match's length, while no weight is negative.
double rank_terms_phrase_most(double idf);

}  // namespace velto::search
