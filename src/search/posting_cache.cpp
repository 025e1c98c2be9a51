#include "search/posting_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <tuple>
#include <unordered_map>

#include "search/posting_cache_internal.hpp"
#include "store/fts_format.hpp"
#include "store/fts_watch.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"

// The kept lists and their upkeep: the FTS5 functions that read them from the index, the base of
// every row's length, and what follows the watch's record of changed rows. This file is compiled
// with -ffp-contract=off, as fts_rank.cpp is: the frequencies it sums must round as bm25's do.

namespace velto::search {

using store::Db;
using store::Row;
using store::SqlValue;
using store::StoreError;
using namespace detail;

namespace {

constexpr const char* kListsFunction = "velto_posting_lists";
constexpr const char* kRowsFunction = "velto_posting_rows";
constexpr const char* kListsPointer = "velto_posting_lists";
constexpr const char* kRowsPointer = "velto_posting_rows";

// Rows changed since the base that are read as they are now on every search, before the base is
// taken anew.
constexpr std::size_t kMostStaleRows = 256;
// Rows deleted since the base that each list lets go when next used, before every list lets them
// go at once.
constexpr std::size_t kMostGone = 4096;

// Ids the cache keeps dense arrays for: up to these, and not far more than the rows.
constexpr std::int64_t kMostRowid = std::int64_t{1} << 31;
std::int64_t most_rowid_for(std::int64_t rows) { return 8 * rows + (std::int64_t{1} << 20); }

constexpr std::string_view kSizesAfterSql = "SELECT id, sz FROM observations_fts_docsize WHERE id > ?1 ORDER BY id";
constexpr std::string_view kSizesOfSql =
    "SELECT id, sz FROM observations_fts_docsize WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kColumnsSql = "SELECT count(*) FROM pragma_table_info('observations_fts')";
constexpr std::string_view kAveragesSql = "SELECT block FROM observations_fts_data WHERE id = ?1";

// Phrases whose key is remembered, before the memo starts again.
constexpr std::size_t kMostKeys = 1 << 16;

// What velto_posting_lists gathers: every row up to `floor` of each of the query's phrases.
struct ListsRequest {
  std::int64_t floor = 0;
  std::size_t phrases = 0;
  std::vector<std::vector<Posting>> lists;
  bool refused = false;  // another phrase count, a negative weight, a frequency a float does not hold
};

struct PhraseSums {
  const Fts5ExtensionApi* api;
  int weights;
  sqlite3_value** values;
  ListsRequest* request;
  std::size_t phrase;
};

double weight_of(int column, int weights, sqlite3_value** values) {
  return weights > column ? sqlite3_value_double(values[column]) : 1.0;
}

bool weights_usable(int weights, sqlite3_value** values) {
  for (int c = 0; c < weights; ++c) {
    const double w = sqlite3_value_double(values[c]);
    if (!(w >= 0.0) || !std::isfinite(w)) return false;
  }
  return true;
}

// A phrase's weighted frequency in the row `fts` is on, summed as bm25 sums it: instance by
// instance in their order. `held` tells whether the row holds it at all, in any column.
int phrase_frequency(const Fts5ExtensionApi* api, Fts5Context* fts, int phrase, int weights, sqlite3_value** values,
                     double& freq, bool& held) {
  freq = 0.0;
  held = false;
  Fts5PhraseIter iter;
  int column = -1, offset = -1;
  if (int rc = api->xPhraseFirst(fts, phrase, &iter, &column, &offset); rc != SQLITE_OK) return rc;
  for (; column >= 0; api->xPhraseNext(fts, &iter, &column, &offset)) {
    held = true;
    freq += weight_of(column, weights, values);
  }
  return SQLITE_OK;
}

int collect_posting(const Fts5ExtensionApi* api, Fts5Context* fts, void* user) {
  auto& sums = *static_cast<PhraseSums*>(user);
  const sqlite3_int64 rowid = api->xRowid(fts);
  if (rowid < 1 || rowid > sums.request->floor) return SQLITE_OK;
  double freq = 0.0;
  bool held = false;
  if (int rc = phrase_frequency(api, fts, 0, sums.weights, sums.values, freq, held); rc != SQLITE_OK) return rc;
  const auto kept = static_cast<float>(freq);
  if (static_cast<double>(kept) != freq) {
    sums.request->refused = true;
    return SQLITE_DONE;
  }
  try {
    sums.request->lists[sums.phrase].push_back(Posting{static_cast<std::uint32_t>(rowid), kept});
  } catch (const std::bad_alloc&) {
    return SQLITE_NOMEM;
  }
  return SQLITE_OK;
}

// The request a gathering function is given after its weights, or null (and the function's error)
// without one; refused when the match or the weights are not what the cache can read.
template <class Request>
Request* request_of(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value** val,
                    const char* type) {
  const int columns = api->xColumnCount(fts);
  auto* request = nval == columns + 1 ? static_cast<Request*>(sqlite3_value_pointer(val[columns], type)) : nullptr;
  if (!request) {
    sqlite3_result_error(ctx, "a posting function takes a weight for every column and a request", -1);
    return nullptr;
  }
  sqlite3_result_null(ctx);
  const int phrases = api->xPhraseCount(fts);
  if (phrases < 0 || static_cast<std::size_t>(phrases) != request->phrases || !weights_usable(columns, val)) {
    request->refused = true;
  }
  return request;
}

// velto_posting_lists(table, w0, ..., wN-1, ?): on the query's first row, every row of each of its
// phrases, in rowid order, through FTS5's own phrase queries; its own value is NULL.
void lists_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
                    sqlite3_value** val) {
  auto* request = request_of<ListsRequest>(api, fts, ctx, nval, val, kListsPointer);
  if (!request || request->refused || !request->lists.empty()) return;
  const int columns = api->xColumnCount(fts);
  const int phrases = static_cast<int>(request->phrases);
  try {
    request->lists.resize(request->phrases);
  } catch (const std::bad_alloc&) {
    return sqlite3_result_error_nomem(ctx);
  }
  for (int i = 0; i < phrases && !request->refused; ++i) {
    PhraseSums sums{api, columns, val, request, static_cast<std::size_t>(i)};
    const int rc = api->xQueryPhrase(fts, i, &sums, collect_posting);
    if (rc != SQLITE_OK && rc != SQLITE_DONE) return sqlite3_result_error_code(ctx, rc);
  }
}

// velto_posting_rows(table, w0, ..., wN-1, ?): each matching row's length and its weighted
// frequency of every phrase; its own value is NULL.
void rows_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval, sqlite3_value** val) {
  auto* request = request_of<RowsRequest>(api, fts, ctx, nval, val, kRowsPointer);
  if (!request || request->refused) return;
  const int columns = api->xColumnCount(fts);
  const int phrases = static_cast<int>(request->phrases);
  try {
    LiveRow row;
    row.rowid = api->xRowid(fts);
    if (int rc = api->xColumnSize(fts, -1, &row.length); rc != SQLITE_OK) return sqlite3_result_error_code(ctx, rc);
    row.freq.assign(request->phrases, 0.0);
    row.held.assign(request->phrases, false);
    for (int i = 0; i < phrases; ++i) {
      bool held = false;
      if (int rc = phrase_frequency(api, fts, i, columns, val, row.freq[static_cast<std::size_t>(i)], held);
          rc != SQLITE_OK) {
        return sqlite3_result_error_code(ctx, rc);
      }
      row.held[static_cast<std::size_t>(i)] = held;
    }
    request->rows.push_back(std::move(row));
  } catch (const std::bad_alloc&) {
    return sqlite3_result_error_nomem(ctx);
  }
}

// The statement that runs `function` over the matches of ?1 that `tail` leaves, its parameters up
// to ?`values`; the request is the one after them.
std::string function_sql(const char* function, RankWeights weights, std::string_view tail, int values) {
  std::string sql = "SELECT ";
  sql.append(function).append("(observations_fts, ").append(weights.sql()).append(", ?");
  sql.append(std::to_string(values + 1)).append(") FROM observations_fts ");
  sql.append("WHERE observations_fts MATCH ?1");
  sql.append(tail);
  return sql;
}

std::string or_of(std::span<const std::string* const> phrases) {
  std::string match = "(";
  for (const std::string* p : phrases) {
    if (match.size() > 1) match += " OR ";
    match += *p;
  }
  match += ')';
  return match;
}

// Runs one of the two gathering statements to its end, `values` bound from ?1 on and the request
// after them.
template <class Request>
std::expected<void, StoreError> gather(Db& db, const std::string& sql, std::initializer_list<SqlValue> values,
                                       Request& request, const char* pointer_type) {
  auto stmt = store::prepare(db, sql);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  const std::span<const SqlValue> bound_values(values.begin(), values.size());
  if (auto bound = store::bind_values(*stmt, bound_values, 1); !bound) return std::unexpected(std::move(bound.error()));
  if (auto bound = stmt->bind_pointer(static_cast<int>(values.size()) + 1, &request, pointer_type); !bound) {
    return std::unexpected(StoreError::database(std::move(bound.error())));
  }
  auto ran = stmt->run();
  // The request is the caller's: no later run of a kept statement may still point at it.
  stmt->reset();
  if (!ran) return std::unexpected(StoreError::database(std::move(ran.error())));
  return {};
}

std::expected<std::int64_t, StoreError> integer_of(Db& db, std::string_view sql,
                                                   std::initializer_list<SqlValue> values) {
  return store::query_required_row(db, sql, values, [](const Row& r) { return r.integer(0); });
}

// The index's rows and tokens, from its averages record.
std::expected<std::optional<store::FtsAverages>, StoreError> read_averages(Db& db, int columns) {
  auto stmt = store::prepare_bound(db, kAveragesSql, {store::kFtsAveragesRowid});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto stepped = stmt->step();
  if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
  if (!*stepped || stmt->column_type(0) != store::ColumnType::Blob) return std::optional<store::FtsAverages>();
  return store::fts_averages(stmt->column_bytes(0), columns);
}

}  // namespace

int register_posting_functions(fts5_api* api) {
  int rc = api->xCreateFunction(api, kListsFunction, nullptr, lists_function, nullptr);
  if (rc == SQLITE_OK) rc = api->xCreateFunction(api, kRowsFunction, nullptr, rows_function, nullptr);
  return rc;
}

bool PostingCache::built_in() { return VELTO_POSTING_CACHE != 0; }

PostingCache::PostingCache(std::size_t most_postings) : state_(std::make_unique<State>()) {
  state_->most_postings = most_postings;
}
PostingCache::~PostingCache() = default;
PostingCache::PostingCache(PostingCache&&) noexcept = default;
PostingCache& PostingCache::operator=(PostingCache&&) noexcept = default;

PostingCache::Figures PostingCache::figures() const { return state_->figures; }

namespace {

// The lengths of the rows `sql` gives (id, sz) as they are now, the floor raised to the highest;
// false at a row the cache does not keep.
std::expected<bool, StoreError> read_lengths(State& st, Db& db, std::string_view sql,
                                             std::initializer_list<SqlValue> values) {
  auto stmt = store::prepare_bound(db, sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  for (;;) {
    auto stepped = stmt->step();
    if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
    if (!*stepped) break;
    const std::int64_t id = stmt->column_int64(0);
    const auto length = store::fts_document_length(stmt->column_bytes(1), st.columns);
    if (id < 1 || id >= kMostRowid || !length || *length < 0) return false;
    st.make_room_for(id);
    std::uint32_t& slot = st.lengths[static_cast<std::size_t>(id)];
    if (slot == kAbsent) ++st.present;
    slot = static_cast<std::uint32_t>(*length);
    st.floor = std::max(st.floor, id);
  }
  return st.floor <= most_rowid_for(st.present);
}

// Every row's length as of now, which becomes the base: the rows up to its highest id are read
// from memory from now on, for as long as the watch accounts for every change to them.
std::expected<bool, StoreError> take_base(State& st, Db& db, store::FtsWatch& watch) {
  st.forget();
  std::int64_t columns = 0;
  VELTO_TRY(columns, integer_of(db, kColumnsSql, {}));
  if (columns < 1 || columns > 64) return false;
  st.columns = static_cast<int>(columns);
  bool read = false;
  VELTO_TRY(read, read_lengths(st, db, kSizesAfterSql, {std::int64_t{0}}));
  if (!read) {
    st.forget();
    return false;
  }
  st.generation = watch.generation();
  st.mark = watch.mark();
  st.built = true;
  st.ever_built = true;
  st.waited_for.reset();
  ++st.figures.bases;
  return true;
}

// The rows deleted since the list was last used leave it, in one pass over it.
void purge_gone(State& st, State::List& list) {
  if (list.purged == st.gone.size()) return;
  std::vector<std::uint32_t> leaving(st.gone.begin() + static_cast<std::ptrdiff_t>(list.purged), st.gone.end());
  list.purged = st.gone.size();
  std::sort(leaving.begin(), leaving.end());
  const std::size_t before = list.postings.size();
  auto next = leaving.begin();
  std::erase_if(list.postings, [&](const Posting& p) {
    while (next != leaving.end() && *next < p.rowid) ++next;
    return next != leaving.end() && *next == p.rowid;
  });
  st.postings -= before - list.postings.size();
}

// Brings the lengths up to now from what the watch saw since the last search: the rows it changed
// turn stale and their lengths are read again, and the rows added since are read. A row deleted
// since leaves the lists instead, and is known again. False when the base has to be taken anew.
std::expected<bool, StoreError> catch_up(State& st, Db& db, store::FtsWatch& watch) {
  const auto changed = watch.changed_since(st.mark);
  if (!changed) return false;
  // The rows above the floor are read below as added, whatever happened to them since.
  std::vector<std::int64_t> within;
  for (const std::int64_t id : *changed) {
    if (id < 1 || id > st.floor) continue;
    const auto at = static_cast<std::size_t>(id);
    if (!st.stale[at]) {
      st.stale[at] = 1;
      st.stale_rows.push_back(id);
    }
    if (st.lengths[at] != kAbsent) {
      st.lengths[at] = kAbsent;
      --st.present;
    }
    within.push_back(id);
  }
  bool read = true;
  if (!within.empty()) VELTO_TRY(read, read_lengths(st, db, kSizesOfSql, {store::json_id_array(within)}));
  if (read) VELTO_TRY(read, read_lengths(st, db, kSizesAfterSql, {st.floor}));
  if (!read) return false;
  std::erase_if(st.stale_rows, [&st](std::int64_t id) {
    const auto at = static_cast<std::size_t>(id);
    if (st.lengths[at] != kAbsent) return false;
    if (VELTO_LAZY_PURGE) {
      st.gone.push_back(static_cast<std::uint32_t>(id));
    } else {
      for (auto& [phrase, list] : st.lists) {
        const auto rowid = static_cast<std::uint32_t>(id);
        const auto hit = std::lower_bound(list.postings.begin(), list.postings.end(), rowid,
                                          [](const Posting& p, std::uint32_t r) { return p.rowid < r; });
        if (hit != list.postings.end() && hit->rowid == rowid) {
          list.postings.erase(hit);
          --st.postings;
        }
      }
    }
    st.stale[at] = 0;
    return true;
  });
  if (st.stale_rows.size() > kMostStaleRows) return false;
  if (st.gone.size() > kMostGone) {
    for (auto& [phrase, list] : st.lists) {
      purge_gone(st, list);
      list.purged = 0;
    }
    st.gone.clear();
  }
  st.mark = watch.mark();
  return true;
}

// The cache follows one watch, and holds nothing read with other weights: another of either
// starts it again.
void follow(State& st, const store::FtsWatch& watch, RankWeights weights) {
  if (st.watch == watch.serial() && st.weights == weights.sql()) return;
  st.forget();
  st.ever_built = false;
  st.waited_for.reset();
  st.column_weights.clear();
  if (st.watch != watch.serial()) {
    st.tokenizer.reset();
    st.tokenizer_tried = false;
    st.keys.clear();
    st.counting.clear();
    st.titles_after = 0;
    st.terms.clear();
    st.terms_listed = false;
  }
  st.next_term = 0;
  st.watch = watch.serial();
  st.weights = std::string(weights.sql());
}

// Adds to kept lists the rows added since each was read, up to the floor, from `from` on. False
// when the index cannot be read this way.
std::expected<bool, StoreError> extend_lists(State& st, Db& db, RankWeights weights,
                                             std::span<const std::string* const> phrases,
                                             std::span<State::List* const> lists, std::int64_t from) {
  RowsRequest added;
  added.phrases = phrases.size();
  VELTO_CHECK(gather(db, function_sql(kRowsFunction, weights, " AND rowid > ?2 AND rowid <= ?3 ORDER BY rowid", 3),
                     {or_of(phrases), from, st.floor}, added, kRowsPointer));
  if (added.refused) return false;
  for (std::size_t m = 0; m < phrases.size(); ++m) {
    State::List& list = *lists[m];
    for (const LiveRow& row : added.rows) {
      if (row.rowid <= list.upto || !row.held[m]) continue;
      const auto kept = static_cast<float>(row.freq[m]);
      if (static_cast<double>(kept) != row.freq[m]) return false;
      list.postings.push_back(Posting{static_cast<std::uint32_t>(row.rowid), kept});
      ++st.postings;
    }
    list.upto = st.floor;
  }
  return true;
}

}  // namespace

namespace detail {

std::expected<store::FtsWatch*, StoreError> watch_as_now(State& st, store::Store& store, Db& db, RankWeights weights,
                                                         ForgetOnFailure& on_failure) {
  store::FtsWatch* watch = nullptr;
  VELTO_TRY(watch, store.start_fts_watch(db));
  follow(st, *watch, weights);
  on_failure.st = &st;
  VELTO_CHECK(watch->look(db));
  return watch;
}

std::expected<std::optional<IndexFigures>, StoreError> bring_up_to_date(State& st, Db& db, store::FtsWatch& watch,
                                                                        bool at_once) {
  const std::optional<IndexFigures> declined;
  std::optional<store::FtsAverages> averages;
  for (int attempt = 0;; ++attempt) {
    bool current = st.built && st.generation == watch.generation();
    if (current) VELTO_TRY(current, catch_up(st, db, watch));
    if (!current && !at_once && attempt == 0 && st.ever_built &&
        !(st.waited_for && *st.waited_for == watch.generation())) {
      // A change it cannot account for (another process wrote the index, or this connection wrote
      // much of it): ranking this search in SQL costs less than reading the whole index again, and
      // the index is read again at the first search that follows without another such change.
      st.forget();
      st.waited_for = watch.generation();
      return declined;
    }
    if (!current) {
      bool taken = false;
      VELTO_TRY(taken, take_base(st, db, watch));
      if (!taken) return declined;
    }
    VELTO_TRY(averages, read_averages(db, st.columns));
    if (!averages || averages->rows <= 0) return declined;
    // The index's own count of its rows: a guard against a change the watch missed.
    if (averages->rows == st.present) break;
    if (attempt > 0) return declined;
    st.built = false;
  }
  const double avgdl = static_cast<double>(averages->tokens) / static_cast<double>(averages->rows);
  if (!std::isfinite(avgdl) || !(avgdl > 0.0)) return declined;
  return IndexFigures{averages->rows, avgdl};
}

const std::string& key_of(State& st, Db& db, const std::string& phrase) {
  if (const auto found = st.keys.find(phrase); found != st.keys.end()) return found->second;
  if (!st.tokenizer_tried) {
    st.tokenizer_tried = true;
    st.tokenizer = IndexTokenizer::open(db);
  }
  std::optional<std::string> word;
  const bool quoted =
      phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"' && phrase.find('"', 1) == phrase.size() - 1;
  if (VELTO_READ_AHEAD && st.tokenizer && quoted)
    word = st.tokenizer->one_word(std::string_view(phrase).substr(1, phrase.size() - 2));
  if (st.keys.size() >= kMostKeys) st.keys.clear();
  return st.keys.emplace(phrase, word ? std::move(*word) : phrase).first->second;
}

DistinctPhrases distinct_phrases(State& st, Db& db, std::span<const std::string> phrases) {
  DistinctPhrases out;
  out.of.resize(phrases.size());
  for (std::size_t i = 0; i < phrases.size(); ++i) {
    const std::string& key = key_of(st, db, phrases[i]);
    const auto at = std::find(out.keys.begin(), out.keys.end(), key);
    out.of[i] = static_cast<std::size_t>(at - out.keys.begin());
    if (at == out.keys.end()) {
      out.phrases.push_back(&phrases[i]);
      out.keys.push_back(key);
    }
  }
  return out;
}

std::expected<bool, StoreError> read_new_lists(State& st, Db& db, RankWeights weights,
                                               std::span<const std::string* const> phrases,
                                               std::span<const std::string* const> keys) {
  ListsRequest request;
  request.floor = st.floor;
  request.phrases = phrases.size();
  VELTO_CHECK(
      gather(db, function_sql(kListsFunction, weights, " LIMIT 1", 1), {or_of(phrases)}, request, kListsPointer));
  if (request.refused) return false;
  request.lists.resize(phrases.size());
  for (std::size_t m = 0; m < phrases.size(); ++m) {
    st.postings += request.lists[m].size();
    // Read as the index is now, without the rows gone before.
    State::List list{std::move(request.lists[m]), st.floor, st.clock, st.gone.size()};
    st.lists[*keys[m]] = std::move(list);
    ++st.figures.lists_read;
  }
  return true;
}

std::expected<std::optional<std::vector<const State::List*>>, StoreError> lists_of(State& st, Db& db,
                                                                                   RankWeights weights,
                                                                                   const DistinctPhrases& distinct) {
  const std::optional<std::vector<const State::List*>> declined;
  std::vector<const std::string*> missing;
  std::vector<const std::string*> missing_keys;
  std::vector<const std::string*> behind;
  std::vector<const std::string*> behind_keys;
  std::vector<State::List*> behind_lists;
  std::int64_t behind_from = st.floor;
  for (std::size_t k = 0; k < distinct.phrases.size(); ++k) {
    const std::string* d = distinct.phrases[k];
    auto found = st.lists.find(distinct.keys[k]);
    if (found == st.lists.end()) {
      missing.push_back(d);
      missing_keys.push_back(&distinct.keys[k]);
      continue;
    }
    found->second.used = st.clock;
    ++st.figures.lists_kept;
    purge_gone(st, found->second);
    if (found->second.upto < st.floor) {
      behind.push_back(d);
      behind_keys.push_back(&distinct.keys[k]);
      behind_lists.push_back(&found->second);
      behind_from = std::min(behind_from, found->second.upto);
    }
  }
  bool read = true;
  if (!behind.empty()) {
    VELTO_TRY(read, extend_lists_by_text(st, db, weights, behind_keys, behind_lists, behind_from));
    if (!read) VELTO_TRY(read, extend_lists(st, db, weights, behind, behind_lists, behind_from));
  }
  if (!read) return declined;
  if (!missing.empty()) VELTO_TRY(read, read_new_lists(st, db, weights, missing, missing_keys));
  if (!read) return declined;
  std::vector<const State::List*> lists(distinct.keys.size());
  for (std::size_t k = 0; k < distinct.keys.size(); ++k) lists[k] = &st.lists.find(distinct.keys[k])->second;
  return lists;
}

std::expected<std::optional<RowsRequest>, StoreError> read_stale_rows(State& st, Db& db, RankWeights weights,
                                                                      std::span<const std::string* const> distinct) {
  RowsRequest live;
  live.phrases = distinct.size();
  if (!st.stale_rows.empty()) {
    VELTO_CHECK(gather(db, function_sql(kRowsFunction, weights, " AND rowid IN (SELECT value FROM json_each(?2))", 2),
                       {or_of(distinct), store::json_id_array(st.stale_rows)}, live, kRowsPointer));
    if (live.refused) return std::optional<RowsRequest>();
  }
  return std::optional<RowsRequest>(std::move(live));
}

void drop_idle_lists(State& st) {
  if (st.postings <= st.most_postings) return;
  // Erasing one entry of the map leaves the others' iterators valid.
  std::vector<decltype(st.lists)::iterator> idle;
  for (auto it = st.lists.begin(); it != st.lists.end(); ++it) {
    if (it->second.used != st.clock) idle.push_back(it);
  }
  // Ties of use go by phrase, so that which list goes does not follow the map's order.
  std::sort(idle.begin(), idle.end(), [](const auto& a, const auto& b) {
    return std::tie(a->second.used, a->first) < std::tie(b->second.used, b->first);
  });
  for (const auto& it : idle) {
    if (st.postings <= st.most_postings) break;
    st.postings -= it->second.postings.size();
    st.lists.erase(it);
  }
}

}  // namespace detail

}  // namespace velto::search
