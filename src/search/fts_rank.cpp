#include "search/fts_rank.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "search/posting_cache.hpp"

// This file is compiled with -ffp-contract=off: a fused multiply-add would round differently
// from FTS5's own bm25 and move ties.

namespace velto::search {
namespace {

// FTS5's bm25 constants.
constexpr double kK1 = 1.2;
constexpr double kB = 0.75;
// The least IDF bm25 gives a phrase: one in half the rows or more has this.
constexpr double kIdfFloor = 1e-6;

// What one query's ranking keeps from row to row: the figures bm25 computes on its first call.
// A phrase's IDF is counted only once a row gives it a frequency: a phrase no ranked row holds
// adds exactly +0 to every sum whatever its IDF, and a prompt's words that the store never saw
// would each cost a count of their own.
struct QueryRank {
  int phrases = 0;
  // The phrases [0, ranked) are ranked; the others only pick out rows, and their frequencies stay 0.
  int ranked = 0;
  sqlite3_int64 rows = 0;
  double avgdl = 0.0;
  // 0 until counted, which adds the same +0 for a frequency of 0; a counted IDF is at least
  // bm25's floor, so 0 also tells which are not counted yet.
  std::vector<double> idf;
  std::vector<sqlite3_int64> hits;
  bool all_counted = false;
  std::vector<double> freq;
  std::vector<int> reach;  // per column, the end of the row's last instance there
  // For velto_rank_terms: whether rows holding only floored phrases may be set aside (no weight
  // is negative, and the caller asked for it), decided on the first row.
  bool configured = false;
  bool floor_allowed = false;
  // The phrases whose IDF is above bm25's floor and that some row holds, commonest first, and the
  // most a row holding none of them can score: a common word's matches are most of a query's,
  // and such a row is known by asking only whether it holds one of these. Set up once a floored
  // phrase is seen, with every phrase counted.
  std::vector<int> unfloored;
  double floored_most = 0.0;
  bool floor_check = false;
  int floor_checks = 0;
  int floor_beaten = 0;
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
  RowCount count{0, rank_terms_floored_hits(q.rows)};
  int rc = SQLITE_OK;
  if (count.hits < count.enough) rc = api->xQueryPhrase(fts, i, &count, count_row);
  if (rc != SQLITE_OK) return rc;
  q.idf[at] = rank_terms_idf(q.rows, count.hits);
  q.hits[at] = count.hits;
  return SQLITE_OK;
}

// Once a phrase is floored the rows holding nothing else can be told apart early: that needs
// every phrase counted, as bm25 counts them all on its first call.
int set_up_floor_check(const Fts5ExtensionApi* api, Fts5Context* fts, QueryRank& q) {
  for (int i = 0; i < q.ranked; ++i) {
    if (q.idf[static_cast<std::size_t>(i)] == 0.0) {
      if (int rc = count_phrase(api, fts, q, i); rc != SQLITE_OK) return rc;
    }
  }
  q.all_counted = true;
  // Each phrase adds less than idf * (k1 + 1) however often it occurs, as long as no weight is
  // negative; the margin covers the rounding of the sum. A phrase no row holds need never be
  // asked about; the commonest are asked first, as most likely held.
  double floored = 0.0;
  bool floored_held = false;
  for (int i = 0; i < q.ranked; ++i) {
    if (q.idf[static_cast<std::size_t>(i)] <= kIdfFloor) {
      floored += q.idf[static_cast<std::size_t>(i)];
      floored_held = true;
    } else if (q.hits[static_cast<std::size_t>(i)] > 0) {
      q.unfloored.push_back(i);
    }
  }
  // With no rarer phrase held anywhere, every row would be set aside, and all be needed.
  q.floor_check = floored_held && !q.unfloored.empty();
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
  for (int i = 0; i < q.ranked; ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (q.freq[at] == 0.0 || q.idf[at] != 0.0) continue;
    if (int rc = count_phrase(api, fts, q, i); rc != SQLITE_OK) return rc;
    floored_seen = floored_seen || q.idf[at] <= kIdfFloor;
  }
  return floored_seen && q.floor_allowed ? set_up_floor_check(api, fts, q) : SQLITE_OK;
}

// bm25's first-call figures: the row count and the mean row length; the IDFs come row by row.
int query_rank(const Fts5ExtensionApi* api, Fts5Context* fts, int columns, QueryRank** out) {
  *out = static_cast<QueryRank*>(api->xGetAuxdata(fts, 0));
  if (*out) return SQLITE_OK;
  QueryRank* q = new (std::nothrow) QueryRank;
  if (!q) return SQLITE_NOMEM;
  int rc = SQLITE_OK;
  try {
    q->phrases = api->xPhraseCount(fts);
    q->ranked = q->phrases;
    const auto phrases = static_cast<std::size_t>(q->phrases);
    q->idf.assign(phrases, 0.0);
    q->hits.assign(phrases, 0);
    q->freq.assign(phrases, 0.0);
    q->reach.assign(static_cast<std::size_t>(std::max(columns, 0)), 0);
    sqlite3_int64 tokens = 0;
    rc = api->xRowCount(fts, &q->rows);
    if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
    if (rc == SQLITE_OK) q->avgdl = static_cast<double>(tokens) / static_cast<double>(q->rows);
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
  for (std::size_t i = 0; i < q.freq.size(); ++i) sum += rank_terms_term(q.idf[i], q.freq[i], length, q.avgdl);
  return sum;
}

// The row's weighted frequency of each phrase and the end of its last instance in each column,
// added up as bm25 adds them; the IDFs of the phrases it holds that were not counted yet.
int row_frequencies(const Fts5ExtensionApi* api, Fts5Context* fts, int nval, sqlite3_value** val, int columns,
                    QueryRank& q) {
  std::fill(q.freq.begin(), q.freq.end(), 0.0);
  std::fill(q.reach.begin(), q.reach.end(), 0);
  int instances = 0;
  int rc = api->xInstCount(fts, &instances);
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0, column = 0, offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) {
      const double weight = nval > column ? sqlite3_value_double(val[column]) : 1.0;
      if (phrase < q.ranked) q.freq[static_cast<std::size_t>(phrase)] += weight;
      if (column >= 0 && column < columns && offset >= q.reach[static_cast<std::size_t>(column)]) {
        q.reach[static_cast<std::size_t>(column)] = offset + 1;
      }
    }
  }
  if (rc == SQLITE_OK) rc = count_held_phrases(api, fts, q);
  return rc;
}

// row_frequencies read phrase by phrase: the same sums, since a phrase's instances come in the
// same order either way, without the instance list of every phrase in position order, which
// costs more to build than velto_rank_terms spends on the rest of a row.
int ranked_frequencies(const Fts5ExtensionApi* api, Fts5Context* fts, int nval, sqlite3_value** val, int columns,
                       QueryRank& q) {
  std::fill(q.freq.begin(), q.freq.end(), 0.0);
  std::fill(q.reach.begin(), q.reach.end(), 0);
  for (int phrase = 0; phrase < q.ranked; ++phrase) {
    Fts5PhraseIter iter;
    int column = -1, offset = -1;
    if (int rc = api->xPhraseFirst(fts, phrase, &iter, &column, &offset); rc != SQLITE_OK) return rc;
    for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
      const double weight = nval > column ? sqlite3_value_double(val[column]) : 1.0;
      q.freq[static_cast<std::size_t>(phrase)] += weight;
      if (column < columns && offset >= q.reach[static_cast<std::size_t>(column)]) {
        q.reach[static_cast<std::size_t>(column)] = offset + 1;
      }
    }
  }
  return count_held_phrases(api, fts, q);
}

// The least length that holds the row's instances: each column holds at least the tokens up to
// its last instance there.
std::int64_t least_length(const QueryRank& q) {
  std::int64_t least = 0;
  for (int end : q.reach) least += end;
  return least;
}

// (A term falls as the length grows only for a frequency that is not negative, which a negative
// weight can make.)
bool frequencies_not_negative(const QueryRank& q) {
  return std::all_of(q.freq.begin(), q.freq.end(), [](double f) { return f >= 0.0; });
}

void rank_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value** val) {
  const int columns = api->xColumnCount(fts);
  QueryRank* q = nullptr;
  int rc = query_rank(api, fts, columns, &q);
  if (rc == SQLITE_OK) rc = row_frequencies(api, fts, nval, val, columns, *q);
  int tokens = 0;
  if (rc == SQLITE_OK) rc = api->xColumnSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  sqlite3_result_double(ctx, -1.0 * score(*q, static_cast<double>(tokens)));
}

bool weights_not_negative(int nval, sqlite3_value** val, int columns) {
  for (int c = 0; c < std::min(nval, columns); ++c) {
    if (!(sqlite3_value_double(val[c]) >= 0.0)) return false;
  }
  return true;
}

// Whether the row holds a phrase above the floor, asked phrase by phrase, commonest first.
int holds_unfloored(const Fts5ExtensionApi* api, Fts5Context* fts, const QueryRank& q, bool& holds) {
  holds = false;
  for (const int phrase : q.unfloored) {
    Fts5PhraseIter iter;
    int column = -1, offset = -1;
    if (int rc = api->xPhraseFirst(fts, phrase, &iter, &column, &offset); rc != SQLITE_OK) return rc;
    if (column >= 0) {
      holds = true;
      return SQLITE_OK;
    }
  }
  return SQLITE_OK;
}

void terms_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
                    sqlite3_value** val) {
  const int columns = api->xColumnCount(fts);
  auto* out = nval == columns + 1 ? static_cast<RankTerms*>(sqlite3_value_pointer(val[columns], kRankTermsPointerType))
                                  : nullptr;
  if (!out) {
    return sqlite3_result_error(ctx, "velto_rank_terms takes a weight for every column and then where to gather", -1);
  }
  QueryRank* q = nullptr;
  int rc = query_rank(api, fts, columns, &q);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  if (!q->configured) {
    q->configured = true;
    if (out->ranked >= 0) q->ranked = std::min(q->phrases, out->ranked);
    const bool given = !out->given_idf.empty();
    if (given) {
      if (out->given_idf.size() != static_cast<std::size_t>(q->ranked)) {
        return sqlite3_result_error(ctx, "velto_rank_terms was given IDFs for another number of phrases", -1);
      }
      std::copy(out->given_idf.begin(), out->given_idf.end(), q->idf.begin());
      q->all_counted = true;
    }
    const bool weights_ok = weights_not_negative(nval, val, columns);
    q->floor_allowed = out->set_aside_floored && !given && weights_ok;
    out->rows = q->rows;
    out->avgdl = q->avgdl;
    out->columns = columns;
    out->bounded = weights_ok && std::isfinite(q->avgdl) && q->avgdl > 0.0;
  }
  if (out->count_only) {
    for (int i = 0; i < q->ranked; ++i) {
      if (q->idf[static_cast<std::size_t>(i)] != 0.0) continue;
      if (rc = count_phrase(api, fts, *q, i); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    }
    q->all_counted = true;
    try {
      out->idf.assign(q->idf.begin(), q->idf.begin() + q->ranked);
      out->hits.assign(q->hits.begin(), q->hits.begin() + q->ranked);
    } catch (const std::bad_alloc&) {
      return sqlite3_result_error_nomem(ctx);
    }
    return sqlite3_result_null(ctx);
  }
  if (q->floor_check) {
    bool holds = false;
    if (rc = holds_unfloored(api, fts, *q, holds); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    ++q->floor_checks;
    if (!holds) {
      ++q->floor_beaten;
      try {
        out->floored_only.push_back(api->xRowid(fts));
      } catch (const std::bad_alloc&) {
        return sqlite3_result_error_nomem(ctx);
      }
      out->floored_most = q->floored_most;
      out->idf.assign(q->idf.begin(), q->idf.begin() + q->ranked);
      return sqlite3_result_null(ctx);
    }
    // Where most rows hold one of them (all words required, say), asking costs more than it spares.
    if (q->floor_checks >= 32 && q->floor_beaten * 4 < q->floor_checks) q->floor_check = false;
  }
  rc = ranked_frequencies(api, fts, nval, val, columns, *q);
  if (rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
  try {
    RankTerms::Match match;
    match.rowid = api->xRowid(fts);
    // Without a mean length to weigh it by, or with a negative frequency, no bound holds: the
    // match is ranked in full before any other.
    match.least_rank = std::isfinite(q->avgdl) && q->avgdl > 0.0 && frequencies_not_negative(*q)
                           ? -1.0 * score(*q, static_cast<double>(least_length(*q)))
                           : -std::numeric_limits<double>::infinity();
    match.first = static_cast<std::uint32_t>(out->freqs.size());
    for (int i = 0; i < q->ranked; ++i) {
      const double f = q->freq[static_cast<std::size_t>(i)];
      if (f != 0.0) out->freqs.emplace_back(i, f);
    }
    match.count = static_cast<std::uint32_t>(out->freqs.size() - match.first);
    out->matches.push_back(match);
    out->idf.assign(q->idf.begin(), q->idf.begin() + q->ranked);
  } catch (const std::bad_alloc&) {
    return sqlite3_result_error_nomem(ctx);
  }
  sqlite3_result_null(ctx);
}

store::SqliteError registration_error(sqlite3* db, int rc, const std::string& what) {
  return store::SqliteError{rc, "cannot register " + std::string(kRankFunctionName) + ": " + what +
                                    (db && rc != SQLITE_MISUSE ? std::string(": ") + sqlite3_errmsg(db) : "")};
}

}  // namespace

double rank_terms_rank(const RankTerms& terms, const RankTerms::Match& match, double length) {
  // score()'s sum over the match's phrases alone: each phrase it does not hold adds exactly +0.
  double sum = 0.0;
  for (std::uint32_t k = match.first; k < match.first + match.count; ++k) {
    const auto [phrase, f] = terms.freqs[k];
    sum += rank_terms_term(terms.idf[static_cast<std::size_t>(phrase)], f, length, terms.avgdl);
  }
  return -1.0 * sum;
}

double rank_terms_term(double idf, double freq, double length, double avgdl) {
  return idf * ((freq * (kK1 + 1.0)) / (freq + kK1 * (1 - kB + kB * length / avgdl)));
}

double rank_terms_idf(std::int64_t rows, std::int64_t hits) {
  if (hits >= rank_terms_floored_hits(rows)) return kIdfFloor;
  const double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
  return idf <= 0.0 ? kIdfFloor : idf;
}

std::int64_t rank_terms_floored_hits(std::int64_t rows) { return rows / 2 + rows % 2; }

double rank_terms_phrase_most(double idf) { return idf * (kK1 + 1.0); }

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
  if (rc == SQLITE_OK) rc = fts->xCreateFunction(fts, kRankTermsFunctionName, nullptr, terms_function, nullptr);
  if (rc == SQLITE_OK) rc = register_posting_functions(fts);
  if (rc != SQLITE_OK) return std::unexpected(registration_error(db, rc, "FTS5 refused it"));
  return {};
}

}  // namespace velto::search
