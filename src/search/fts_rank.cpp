#include "search/fts_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

// This file is compiled with -ffp-contract=off: a fused multiply-add would round differently
// from FTS5's own bm25 and move ties.

namespace velto::search {
namespace {

// FTS5's bm25 constants.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// The least IDF bm25 gives a phrase: one in half the rows or more has this.
constexpr double kIdfFloor = 1e-6;

// What one query's ranking keeps from row to row: the figures bm25 computes on its first call,
// and the best ranks seen so far when a bound is asked for. A phrase's IDF is counted only once a
// row gives it a frequency: a phrase no ranked row holds adds exactly +0 to every sum whatever its
// IDF, and a prompt's words that the store never saw would each cost a count of their own.
struct QueryRank {
  int phrases = 0;
  sqlite3_int64 rows = 0;
  double avgdl = 0.0;
  // 0 until counted, which adds the same +0 for a frequency of 0; a counted IDF is at least
  // bm25's floor, so 0 also tells which are not counted yet.
  std::vector<double> idf;
  std::vector<sqlite3_int64> hits;
  bool all_counted = false;
  std::vector<double> freq;
  std::vector<int> reach;  // per column, the end of the row's last instance there
  std::int64_t keep = 0;
  std::vector<double> best;  // a max-heap of the `keep` lowest ranks computed so far
  bool bounded = false;
  // The phrases whose IDF is above bm25's floor and that some row holds, commonest first, and
  // the most a row holding none of them can score: a common word's matches are most of a
  // query's, and once the `keep` best outrank that, a row is known beaten by asking only whether
  // it holds one of these. Set up once a floored phrase is seen, with every phrase counted.
  std::vector<int> unfloored;
  double floored_most = 0.0;
  bool floor_check = false;
  int floor_checks = 0;
  int floor_beaten = 0;
  bool has_last = false;
  sqlite3_int64 last_rowid = 0;
  double last_rank = 0.0;
};

void free_query_rank(void* p) { delete static_cast<QueryRank*>(p); }

// A phrase's rows, counted until there are so many that its IDF is floored whatever the rest.
struct RowCount {
  sqlite3_int64 hits = 0;
  sqlite3_int64 enough = 0;
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user) {
  auto* count = static_cast<RowCount*>(user);
  return ++count->hits >= count->enough ? SQLITE_DONE : SQLITE_OK;
}

// A phrase's rows, counted up to half the table, and its IDF floored as bm25 floors it. A phrase
// in at least half the rows has (rows - hits + 0.5) <= (hits + 0.5), so its IDF is not positive
// whatever the rest: counting stops there, which spares most of the count of a common word.
int count_phrase(const Fts5ExtensionApi* api, Fts5Context* fts, QueryRank& q, int i) {
  const auto at = static_cast<std::size_t>(i);
  RowCount count{0, q.rows / 2 + q.rows % 2};
  int rc = SQLITE_OK;
  if (count.hits < count.enough) rc = api->xQueryPhrase(fts, i, &count, count_row);
  if (rc != SQLITE_OK) return rc;
  double idf = kIdfFloor;
  if (count.hits < count.enough) {
    idf = std::log((q.rows - count.hits + 0.5) / (count.hits + 0.5));
    if (idf <= 0.0) idf = kIdfFloor;
  }
  q.idf[at] = idf;
  q.hits[at] = count.hits;
  return SQLITE_OK;
}

// Once a phrase is floored the rows holding nothing else can be known beaten early: that needs
// every phrase counted, as bm25 counts them all on its first call.
int set_up_floor_check(const Fts5ExtensionApi* api, Fts5Context* fts, QueryRank& q) {
  for (int i = 0; i < q.phrases; ++i) {
    if (q.idf[static_cast<std::size_t>(i)] == 0.0) {
      if (int rc = count_phrase(api, fts, q, i); rc != SQLITE_OK) return rc;
    }
  }
  q.all_counted = true;
  // Each phrase adds less than idf * (k1 + 1) however often it occurs, as long as no weight is
  // negative; the margin covers the rounding of the sum. A phrase no row holds need never be
  // asked about; the commonest are asked first, as most likely held.
  double floored = 0.0;
  for (int i = 0; i < q.phrases; ++i) {
    if (q.idf[static_cast<std::size_t>(i)] <= kIdfFloor) {
      floored += q.idf[static_cast<std::size_t>(i)];
      q.floor_check = true;
    } else if (q.hits[static_cast<std::size_t>(i)] > 0) {
      q.unfloored.push_back(i);
    }
  }
  std::stable_sort(q.unfloored.begin(), q.unfloored.end(), [&q](int a, int b) {
    return q.hits[static_cast<std::size_t>(a)] > q.hits[static_cast<std::size_t>(b)];
  });
  q.floored_most = floored * (kK1 + 1.0) * (1.0 + 1e-9);
  return SQLITE_OK;
}

// The IDFs of the phrases this row gives a frequency and that are not counted yet.
int count_held_phrases(const Fts5ExtensionApi* api, Fts5Context* fts, QueryRank& q) {
  if (q.all_counted) return SQLITE_OK;
  bool floored_seen = false;
  for (int i = 0; i < q.phrases; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (q.freq[at] == 0.0 || q.idf[at] != 0.0) continue;
    if (int rc = count_phrase(api, fts, q, i); rc != SQLITE_OK) return rc;
    floored_seen = floored_seen || q.idf[at] <= kIdfFloor;
  }
  return floored_seen && q.bounded ? set_up_floor_check(api, fts, q) : SQLITE_OK;
}

// bm25's first-call figures: the row count and the mean row length; the IDFs come row by row.
int query_rank(const Fts5ExtensionApi* api, Fts5Context* fts, int nval, sqlite3_value** val, int columns,
               QueryRank** out) {
  *out = static_cast<QueryRank*>(api->xGetAuxdata(fts, 0));
  if (*out) return SQLITE_OK;
  QueryRank* q = new (std::nothrow) QueryRank;
  if (!q) return SQLITE_NOMEM;
  int rc = SQLITE_OK;
  try {
    q->phrases = api->xPhraseCount(fts);
    const auto phrases = static_cast<std::size_t>(q->phrases);
    q->idf.assign(phrases, 0.0);
    q->hits.assign(phrases, 0);
    q->freq.assign(phrases, 0.0);
    q->reach.assign(static_cast<std::size_t>(std::max(columns, 0)), 0);
    sqlite3_int64 tokens = 0;
    rc = api->xRowCount(fts, &q->rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK) q->avgdl = static_cast<double>(tokens) / static_cast<double>(q->rows);
    if (rc == SQLITE_OK && nval == columns + 1 && sqlite3_value_type(val[columns]) == SQLITE_INTEGER) {
      q->keep = sqlite3_value_int64(val[columns]);
      // An empty table's mean length is not a number, and no bound holds against it.
      q->bounded = q->keep > 0 && std::isfinite(q->avgdl) && q->avgdl > 0.0;
      if (q->bounded) q->best.reserve(static_cast<std::size_t>(std::min<std::int64_t>(q->keep, 4096)));
    }
  } catch (const std::bad_alloc&) {
    rc = SQLITE_NOMEM;
  }
  if (rc == SQLITE_OK)
    rc = api->xSetAuxdata(fts, q, free_query_rank);  // frees q itself on failure
  else
    delete q;
  if (rc == SQLITE_OK) *out = q;
  return rc;
}

// bm25's sum, in bm25's order of operations. Each term falls as `length` grows, and IEEE
// arithmetic keeps that order, so a smaller length never gives a smaller score.
double score(const QueryRank& q, double length) {
  double sum = 0.0;
  for (std::size_t i = 0; i < q.freq.size(); ++i) {
    sum += q.idf[i] * ((q.freq[i] * (kK1 + 1.0)) / (q.freq[i] + kK1 * (1 - kB + kB * length / q.avgdl)));
  }
  return sum;
}

void keep_best(QueryRank& q, double rank) {
  if (static_cast<std::int64_t>(q.best.size()) < q.keep) {
    q.best.push_back(rank);
    std::push_heap(q.best.begin(), q.best.end());
  } else if (rank < q.best.front()) {
    std::pop_heap(q.best.begin(), q.best.end());
    q.best.back() = rank;
    std::push_heap(q.best.begin(), q.best.end());
  }
}

bool weights_not_negative(int nval, sqlite3_value** val, int columns) {
  for (int c = 0; c < std::min(nval, columns); ++c) {
    if (!(sqlite3_value_double(val[c]) >= 0.0)) return false;
  }
  return true;
}

void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value** val) {
  const int columns = api->xColumnCount(fts);
  QueryRank* q = nullptr;
  int rc = query_rank(api, fts, nval, val, columns, &q);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);

  // A row ranked twice must not enter the best ranks twice.
  const sqlite3_int64 rowid = q->bounded ? api->xRowid(fts) : 0;
  if (q->bounded && q->has_last && q->last_rowid == rowid) return sqlite3_result_double(ctx, q->last_rank);

  if (q->floor_check && static_cast<std::int64_t>(q->best.size()) >= q->keep &&
      -1.0 * q->floored_most > q->best.front() && weights_not_negative(nval, val, columns)) {
    bool holds_unfloored = false;
    for (const int phrase : q->unfloored) {
      Fts5PhraseIter iter;
      int column = -1, offset = -1;
      rc = api->xPhraseFirst(fts, phrase, &iter, &column, &offset);
      if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
      if (column >= 0) {
        holds_unfloored = true;
        break;
      }
    }
    ++q->floor_checks;
    if (!holds_unfloored) {
      ++q->floor_beaten;
      q->has_last = true;
      q->last_rowid = rowid;
      q->last_rank = std::numeric_limits<double>::infinity();
      return sqlite3_result_double(ctx, q->last_rank);
    }
    // Where most rows hold one of them (all words required, say), asking costs more than it spares.
    if (q->floor_checks >= 32 && q->floor_beaten * 4 < q->floor_checks) q->floor_check = false;
  }

  std::fill(q->freq.begin(), q->freq.end(), 0.0);
  std::fill(q->reach.begin(), q->reach.end(), 0);
  int instances = 0;
  rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) {
      const double weight = nval > column ? sqlite3_value_double(val[column]) : 1.0;
      q->freq[static_cast<std::size_t>(phrase)] += weight;
      if (column >= 0 && column < columns && offset >= q->reach[static_cast<std::size_t>(column)]) {
        q->reach[static_cast<std::size_t>(column)] = offset + 1;
      }
    }
  }
  if (rc == SQLITE_OK) {
    try {
      rc = count_held_phrases(api, fts, *q);
    } catch (const std::bad_alloc&) {
      rc = SQLITE_NOMEM;
    }
  }
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);

  double rank = std::numeric_limits<double>::infinity();
  // Each column holds at least the tokens up to its last instance, and at that length the score
  // is the most this row could score: if even that ranks behind the `keep` best so far, the
  // row's own length need not be read.
  bool beaten = false;
  // (A term falls as the length grows only for a frequency that is not negative, which a
  // negative weight can make.)
  if (q->bounded && static_cast<std::int64_t>(q->best.size()) >= q->keep &&
      std::all_of(q->freq.begin(), q->freq.end(), [](double f) { return f >= 0.0; })) {
    std::int64_t least = 0;
    for (int end : q->reach) least += end;
    beaten = -1.0 * score(*q, static_cast<double>(least)) > q->best.front();
  }
  if (!beaten) {
    int tokens = 0;
    rc = api->xColumnSize(fts, -1, &tokens);
    if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    rank = -1.0 * score(*q, static_cast<double>(tokens));
    if (q->bounded) {
      try {
        keep_best(*q, rank);
      } catch (const std::bad_alloc&) {
        return sqlite3_result_error_nomem(ctx);
      }
    }
  }
  q->has_last = true;
  q->last_rowid = rowid;
  q->last_rank = rank;
  sqlite3_result_double(ctx, rank);
}

store::SqliteError registration_error(sqlite3* db, int rc, const std::string& what) {
  return store::SqliteError{rc, "cannot register " + std::string(kRankFunctionName) + ": " + what +
                                    (db && rc != SQLITE_MISUSE ? std::string(": ") + sqlite3_errmsg(db) : "")};
}

}  // namespace

std::expected<void, store::SqliteError> register_rank_function(sqlite3* db) {
  if (!db) return std::unexpected(registration_error(nullptr, SQLITE_MISUSE, "no connection"));
  fts5_api* fts = nullptr;
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&fts), "fts5_api_ptr", nullptr);
  if (rc == SQLITE_OK && sqlite3_step(stmt) != SQLITE_ROW) rc = sqlite3_errcode(db);
  sqlite3_finalize(stmt);
  if (rc != SQLITE_OK) return std::unexpected(registration_error(db, rc, "no FTS5"));
  if (!fts || fts->iVersion < 2) return std::unexpected(registration_error(nullptr, SQLITE_ERROR, "no FTS5"));
  rc = fts->xCreateFunction(fts, kRankFunctionName, nullptr, rank_function, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(registration_error(db, rc, "FTS5 refused it"));
  return {};
}

}  // namespace velto::search
