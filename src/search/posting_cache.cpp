#include "search/posting_cache.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <tuple>
#include <unordered_map>

#include "search/fts_rank.hpp"
#include "store/fts_format.hpp"
#include "store/fts_watch.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"

// This file is compiled with -ffp-contract=off, as fts_rank.cpp is: the sums it adds up must round
// as bm25's do.

namespace velto::search {

using store::Db;
using store::Row;
using store::SqlValue;
using store::StoreError;

namespace {

constexpr const char* kListsFunction = "velto_posting_lists";
constexpr const char* kRowsFunction = "velto_posting_rows";
constexpr const char* kListsPointer = "velto_posting_lists";
constexpr const char* kRowsPointer = "velto_posting_rows";

constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();
// More phrases than a title has words: beyond them the caller's ranking serves.
constexpr std::size_t kMostPhrases = 64;
// Rows changed since the base that are read as they are now on every search, before the base is
// taken anew.
constexpr std::size_t kMostStaleRows = 256;
// Rows deleted since the base that each list lets go when next used, before every list lets them
// go at once.
constexpr std::size_t kMostGone = 4096;
// Matches whose rank is bounded and that are sorted at a time, best first; the rest wait unsorted.
constexpr std::size_t kSortedAtOnce = 64;
// The margin a sum's rounding needs, as the ranking outside SQL allows it.
constexpr double kRoundingMargin = 1e-9;

// Ids the cache keeps dense arrays for: up to these, and not far more than the rows.
constexpr std::int64_t kMostRowid = std::int64_t{1} << 31;
std::int64_t most_rowid_for(std::int64_t rows) { return 8 * rows + (std::int64_t{1} << 20); }

constexpr std::string_view kSizesAfterSql = "SELECT id, sz FROM observations_fts_docsize WHERE id > ?1 ORDER BY id";
constexpr std::string_view kSizesOfSql =
    "SELECT id, sz FROM observations_fts_docsize WHERE id IN (SELECT value FROM json_each(?1))";
constexpr std::string_view kColumnsSql = "SELECT count(*) FROM pragma_table_info('observations_fts')";
constexpr std::string_view kAveragesSql = "SELECT block FROM observations_fts_data WHERE id = ?1";

// The memories' titles, a batch at a time, for the words later titles will use most.
constexpr std::string_view kTitlesAfterSql = "SELECT id, title FROM observations WHERE id > ?1 ORDER BY id LIMIT 256";
constexpr std::int64_t kTitlesAtOnce = 256;
// A word of fewer titles is read when a search first asks for it.
constexpr std::int64_t kLeastTitles = 2;
// What one gathering reads at most, in titles that hold its words (each a row of its lists): the
// commonest words are read one at a time, the rarer a few together.
constexpr std::int64_t kTitlesPerGathering = 2000;
// Lists read ahead in one gathering.
constexpr std::size_t kReadAheadAtOnce = 8;
// Phrases whose key is remembered, before the memo starts again.
constexpr std::size_t kMostKeys = 1 << 16;

// The Porter index's own tokenizer ('porter unicode61'), so that every phrase of one word is kept
// under the word the index holds for it: "Cache" and "caching" read the one list of "cach".
class IndexTokenizer {
 public:
  // Null when the connection has no FTS5 or no such tokenizer.
  static std::unique_ptr<IndexTokenizer> open(Db& db) {
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db.get(), "SELECT fts5(?1)", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(stmt) == SQLITE_ROW ? SQLITE_OK : SQLITE_ERROR;
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK || api == nullptr || api->iVersion < 2) return nullptr;
    auto out = std::unique_ptr<IndexTokenizer>(new IndexTokenizer());
    void* context = nullptr;
    if (api->xFindTokenizer(api, "porter", &context, &out->module_) != SQLITE_OK) return nullptr;
    const char* args[] = {"unicode61"};
    if (out->module_.xCreate(context, args, 1, &out->tokenizer_) != SQLITE_OK) {
      out->tokenizer_ = nullptr;
      return nullptr;
    }
    return out;
  }
  IndexTokenizer(const IndexTokenizer&) = delete;
  IndexTokenizer& operator=(const IndexTokenizer&) = delete;
  ~IndexTokenizer() {
    if (tokenizer_ != nullptr) module_.xDelete(tokenizer_);
  }

  // The words the index makes of `text` as a document, into `out`.
  void words(std::string_view text, std::vector<std::string>& out) {
    const auto each = [](void* ctx, int, const char* token, int bytes, int, int) -> int {
      static_cast<std::vector<std::string>*>(ctx)->emplace_back(token, static_cast<std::size_t>(bytes));
      return SQLITE_OK;
    };
    module_.xTokenize(tokenizer_, &out, FTS5_TOKENIZE_DOCUMENT, text.data(), static_cast<int>(text.size()), each);
  }

  // The one word the index makes of `text` as a query; nothing when it makes none or several.
  std::optional<std::string> one_word(std::string_view text) {
    struct Words {
      std::string first;
      int count = 0;
    } words;
    const auto each = [](void* ctx, int flags, const char* token, int bytes, int, int) -> int {
      auto& w = *static_cast<Words*>(ctx);
      // A colocated token is another word at the same place: the phrase is not one word.
      if (w.count++ == 0 && (flags & FTS5_TOKEN_COLOCATED) == 0) w.first.assign(token, static_cast<std::size_t>(bytes));
      return SQLITE_OK;
    };
    const int rc =
        module_.xTokenize(tokenizer_, &words, FTS5_TOKENIZE_QUERY, text.data(), static_cast<int>(text.size()), each);
    if (rc != SQLITE_OK || words.count != 1 || words.first.empty()) return std::nullopt;
    return std::move(words.first);
  }

 private:
  IndexTokenizer() = default;
  fts5_tokenizer module_{};
  Fts5Tokenizer* tokenizer_ = nullptr;
};

// A word of the memories' titles, and how many titles hold it.
struct TitleWord {
  std::string word;
  std::int64_t titles = 0;
};

// A match whose rank is only bounded so far.
struct Pending {
  double bound = 0.0;
  std::uint32_t rowid = 0;
};

struct Posting {
  std::uint32_t rowid = 0;
  // The phrase's weighted frequency in the row; 0 when it is only in columns of no weight, where
  // the row still counts towards the phrase's IDF.
  float freq = 0;
};

// What velto_posting_lists gathers: every row up to `floor` of each of the query's phrases.
struct ListsRequest {
  std::int64_t floor = 0;
  std::size_t phrases = 0;
  std::vector<std::vector<Posting>> lists;
  bool refused = false;  // another phrase count, a negative weight, a frequency a float does not hold
};

struct LiveRow {
  std::int64_t rowid = 0;
  int length = 0;
  std::vector<double> freq;  // by phrase of the query
  std::vector<bool> held;
};

// What velto_posting_rows gathers: each matching row whole.
struct RowsRequest {
  std::size_t phrases = 0;
  std::vector<LiveRow> rows;
  bool refused = false;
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

struct PostingCache::State {
  std::size_t most_postings = kDefaultMostPostings;
  std::uint64_t watch = 0;  // the serial of the watch it follows: one store's connection
  std::string weights;
  bool built = false;
  bool ever_built = false;
  // The watch's generation at a search declined to wait for the index to settle.
  std::optional<std::uint64_t> waited_for;
  std::uint64_t generation = 0;
  store::FtsWatch::Mark mark = 0;  // where its reading of the watch's record of rows stands
  int columns = 0;
  // Every row's length up to `floor`, the highest id the index had at the last search, as it is
  // now; kAbsent where there is no row.
  std::int64_t floor = 0;
  std::int64_t present = 0;
  std::vector<std::uint32_t> lengths;
  // The rows changed since the base: what the lists say of them may be out of date, and they are
  // read as they are now.
  std::vector<std::uint8_t> stale;
  std::vector<std::int64_t> stale_rows;
  struct List {
    std::vector<Posting> postings;  // the phrase's rows up to `upto`, in rowid order
    std::int64_t upto = 0;
    std::uint64_t used = 0;
    std::size_t purged = 0;  // how much of `gone` has left the list
  };
  std::unordered_map<std::string, List> lists;
  std::size_t postings = 0;
  std::uint64_t clock = 0;
  // The rows deleted since the base, in the order seen: a list lets them go when it is next used,
  // rather than every list at each deletion.
  std::vector<std::uint32_t> gone;
  // Scratch by rowid, left zero after every search.
  std::vector<double> sums;
  // Scratch kept for its room: a search's bounded matches, which its matches use until the next.
  std::vector<std::uint32_t> touched;
  std::vector<Pending> pending;
  Figures figures;
  // The connection's tokenizer, once asked for, and the key of each phrase's list: the word the
  // index holds for a phrase of one word, the phrase itself otherwise.
  std::unique_ptr<IndexTokenizer> tokenizer;
  bool tokenizer_tried = false;
  std::unordered_map<std::string, std::string> keys;
  // Reading ahead: the titles' words counted as far as they were read (up to the memory
  // `titles_after`), then the words of several titles, the commonest first; the next one to read,
  // for the base read at `ahead_base`. The words and their counts outlive a base: they only order
  // what is read.
  // The weights as numbers, for the rows read from their own text.
  std::vector<double> column_weights;
  std::unordered_map<std::string, std::int64_t> counting;
  std::int64_t titles_after = 0;
  std::vector<TitleWord> terms;
  bool terms_listed = false;
  std::size_t next_term = 0;
  std::uint64_t ahead_base = 0;

  void forget() {
    built = false;
    floor = 0;
    present = 0;
    lengths.clear();
    stale.clear();
    stale_rows.clear();
    lists.clear();
    postings = 0;
    gone.clear();
    sums.clear();
    next_term = 0;
  }
  void make_room_for(std::int64_t rowid) {
    const auto need = static_cast<std::size_t>(rowid) + 1;
    if (need <= lengths.size()) return;
    const std::size_t size = std::max(need, lengths.size() + lengths.size() / 2);
    lengths.resize(size, kAbsent);
    stale.resize(size, 0);
    sums.resize(size, 0.0);
  }
};

bool PostingCache::built_in() { return VELTO_POSTING_CACHE != 0; }
bool PostingCache::reads_ahead() { return VELTO_POSTING_CACHE != 0 && VELTO_READ_AHEAD != 0; }

PostingCache::PostingCache(std::size_t most_postings) : state_(std::make_unique<State>()) {
  state_->most_postings = most_postings;
}
PostingCache::~PostingCache() = default;
PostingCache::PostingCache(PostingCache&&) noexcept = default;
PostingCache& PostingCache::operator=(PostingCache&&) noexcept = default;

PostingCache::Figures PostingCache::figures() const { return state_->figures; }

namespace {

using State = PostingCache::State;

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

// Empties the cache when a search or a step ends before it is told otherwise: what failed may have
// left it half changed.
struct ForgetOnFailure {
  State* st = nullptr;
  ~ForgetOnFailure() {
    if (st) st->forget();
  }
};

// The store's watch, followed by the cache (`on_failure` set for it) and looked at as the index
// is now.
std::expected<store::FtsWatch*, StoreError> watch_as_now(State& st, store::Store& store, Db& db, RankWeights weights,
                                                         ForgetOnFailure& on_failure) {
  store::FtsWatch* watch = nullptr;
  VELTO_TRY(watch, store.start_fts_watch(db));
  follow(st, *watch, weights);
  on_failure.st = &st;
  VELTO_CHECK(watch->look(db));
  return watch;
}

// The index's rows and their mean length.
struct IndexFigures {
  std::int64_t rows = 0;
  double avgdl = 0.0;
};

// Brings the lengths up to the index as it is now, from what the watch saw or from the index
// whole, and checks them against the index's own count of its rows. Nothing when this search is
// better ranked by the caller. `at_once` (reading ahead, with time to spare) reads the index whole
// at once after a change it cannot account for.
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

// The key of a phrase's list: the one word the index makes of a quoted phrase of one word, else
// the phrase (a word never holds a quote, so the two never meet).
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

// The query's phrases once each by the list they read, in the order first seen, and each
// phrase's place among them. Two phrases of one word read one list and rank alike.
struct DistinctPhrases {
  std::vector<const std::string*> phrases;
  std::vector<std::string> keys;
  std::vector<std::size_t> of;  // by place in the query
};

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

// Rows added since that are read from their own text, tokenized as the index tokenized them, at
// most: the index's phrase queries seek every word in every segment, which costs a save more than
// the row or two it added.
constexpr std::size_t kMostRowsByText = 32;
constexpr std::int64_t kMostIdsByText = 4096;
constexpr std::string_view kRowsTextSql =
    "SELECT id, title, content, tool_name, type, project, topic_key FROM observations WHERE id > ?1 AND id <= ?2 "
    "ORDER BY id";
constexpr int kTextColumns = 6;

// The weights of the SQL list as numbers, one a column, 1.0 past the list as bm25 takes them; false
// when one is not a plain non-negative number.
bool parse_weights(RankWeights weights, int columns, std::vector<double>& out) {
  out.assign(static_cast<std::size_t>(columns), 1.0);
  std::string_view rest = weights.sql();
  for (int c = 0; !rest.empty(); ++c) {
    const std::size_t comma = rest.find(',');
    std::string_view one = rest.substr(0, comma);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    double w = 0.0;
    const auto [end, ec] = std::from_chars(one.data(), one.data() + one.size(), w);
    if (ec != std::errc() || end != one.data() + one.size() || !(w >= 0.0) || !std::isfinite(w)) return false;
    if (c < columns) out[static_cast<std::size_t>(c)] = w;
  }
  return true;
}

// Brings kept lists of words up to the floor from the text of the rows added since `from`, summed
// instance by instance in the index's order (column, then place), as the phrase queries sum them.
// False, with nothing changed, when it cannot be done exactly this way: a phrase of several words,
// too many rows, a row whose length or presence is not the index's.
std::expected<bool, StoreError> extend_lists_by_text(State& st, Db& db, RankWeights weights,
                                                     std::span<const std::string* const> keys,
                                                     std::span<State::List* const> lists, std::int64_t from) {
  if (!VELTO_ROWS_BY_TEXT || !st.tokenizer || st.columns != kTextColumns || st.floor - from > kMostIdsByText) {
    return false;
  }
  for (const std::string* k : keys) {
    if (k->empty() || k->front() == '"') return false;
  }
  std::size_t expected = 0;
  for (std::int64_t id = from + 1; id <= st.floor; ++id) {
    if (st.lengths[static_cast<std::size_t>(id)] != kAbsent) ++expected;
  }
  if (expected > kMostRowsByText) return false;
  if (st.column_weights.empty() && !parse_weights(weights, st.columns, st.column_weights)) return false;
  struct Row {
    std::uint32_t rowid;
    std::vector<double> freq;
    std::vector<bool> held;
  };
  std::vector<Row> rows;
  if (expected > 0) {
    auto stmt = store::prepare_bound(db, kRowsTextSql, {from, st.floor});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::vector<std::string> words;
    for (;;) {
      auto stepped = stmt->step();
      if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
      if (!*stepped) break;
      const std::int64_t id = stmt->column_int64(0);
      const std::uint32_t length = st.lengths[static_cast<std::size_t>(id)];
      // Not in the index: no list holds it.
      if (length == kAbsent) continue;
      Row row{static_cast<std::uint32_t>(id), std::vector<double>(keys.size(), 0.0),
              std::vector<bool>(keys.size(), false)};
      std::size_t tokens = 0;
      for (int c = 0; c < kTextColumns; ++c) {
        // NULL holds no word, as the index takes it.
        if (stmt->column_type(c + 1) == store::ColumnType::Null) continue;
        words.clear();
        st.tokenizer->words(stmt->column_bytes(c + 1), words);
        tokens += words.size();
        for (std::size_t m = 0; m < keys.size(); ++m) {
          for (const std::string& w : words) {
            if (w != *keys[m]) continue;
            row.held[m] = true;
            row.freq[m] += st.column_weights[static_cast<std::size_t>(c)];
          }
        }
      }
      if (tokens != length) return false;
      rows.push_back(std::move(row));
    }
    if (rows.size() != expected) return false;
  }
  for (const Row& row : rows) {
    for (const double f : row.freq) {
      if (static_cast<double>(static_cast<float>(f)) != f) return false;
    }
  }
  for (std::size_t m = 0; m < keys.size(); ++m) {
    State::List& list = *lists[m];
    for (const Row& row : rows) {
      if (row.rowid <= list.upto || !row.held[m]) continue;
      list.postings.push_back(Posting{row.rowid, static_cast<float>(row.freq[m])});
      ++st.postings;
    }
    list.upto = st.floor;
  }
  ++st.figures.extended_by_text;
  return true;
}

// Reads the lists of phrases the cache does not keep, up to the floor, and keeps them. False when
// the index cannot be read this way.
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

// Each distinct phrase's list, read once and kept, and brought up to the floor from the rows
// added since it was last used. Nothing when the index cannot be read this way.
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

// The stale rows that hold a phrase, read as they are now. Nothing when the index cannot be read
// this way.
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
// floored phrases' most of it (`floor_margin`). Leaves the cache's sums zero.
Bounded bound_listed_rows(State& st, const PhraseRanks& ranks, double avgdl, double floor_margin) {
  Bounded out;
  std::vector<std::uint32_t>& touched = st.touched;
  touched.clear();
  for (std::size_t i = 0; i < ranks.lists.size(); ++i) {
    if (ranks.idf[i] == ranks.floored_idf) continue;
    const double idf = ranks.idf[i];
    for (const Posting& p : *ranks.lists[i]) {
      if (st.stale[p.rowid]) continue;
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

// The stale rows ranked exactly, as they are now; `weightless` tells whether one scored nothing.
std::vector<Ranked> rank_stale_rows(const RowsRequest& live, std::span<const std::size_t> distinct_of,
                                    std::span<const double> idf, double avgdl, bool& weightless) {
  std::vector<Ranked> ranked;
  for (const LiveRow& row : live.rows) {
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

// The lists used longest ago go while more are kept than allowed; this search's stay.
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
                                                                              RankWeights weights) {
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
  const DistinctPhrases distinct = distinct_phrases(st, db, phrases);
  std::optional<std::vector<const State::List*>> lists;
  VELTO_TRY(lists, lists_of(st, db, weights, distinct));
  if (!lists) return declined();
  std::optional<RowsRequest> live;
  VELTO_TRY(live, read_stale_rows(st, db, weights, distinct.phrases));
  if (!live) return declined();

  PhraseRanks ranks = rank_phrases(distinct.of, *lists, phrase_hits(st, *lists, *live), index->rows);
  const double floor_margin = ranks.floored ? ranks.floored_most * (1.0 + kRoundingMargin) : 0.0;
  CachedMatches out;
  Query& q = *out.query_;
  q.st = &st;
  q.lengths = &st.lengths;
  q.avgdl = index->avgdl;
  q.pending = &st.pending;
  q.floor_margin = floor_margin;
  q.floored = ranks.floored;
  const Bounded bounded = bound_listed_rows(st, ranks, index->avgdl, floor_margin);
  if (bounded.damaged) return declined();
  q.weightless = bounded.weightless;
  q.ranked = rank_stale_rows(*live, distinct.of, ranks.idf, index->avgdl, q.weightless);
  q.lists = std::move(ranks.lists);
  q.idf = std::move(ranks.idf);
  q.set_unranked_most();

  drop_idle_lists(st);
  on_failure.st = nullptr;
  return std::optional<CachedMatches>(std::move(out));
}

namespace {

// Counts the words of the titles after the last counted, until `until`; true once every title is
// counted, the words of several titles then listed, the commonest first.
std::expected<bool, StoreError> list_terms(State& st, Db& db, std::chrono::steady_clock::time_point until) {
  if (!st.tokenizer_tried) {
    st.tokenizer_tried = true;
    st.tokenizer = IndexTokenizer::open(db);
  }
  if (!st.tokenizer) {
    st.terms_listed = true;
    return true;
  }
  std::vector<std::string> words;
  for (;;) {
    auto stmt = store::prepare_bound(db, kTitlesAfterSql, {st.titles_after});
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    std::int64_t read = 0;
    for (;; ++read) {
      auto stepped = stmt->step();
      if (!stepped) return std::unexpected(StoreError::database(std::move(stepped.error())));
      if (!*stepped) break;
      st.titles_after = stmt->column_int64(0);
      if (stmt->column_type(1) != store::ColumnType::Text) continue;
      words.clear();
      st.tokenizer->words(stmt->column_bytes(1), words);
      // A title counts once for each word it holds.
      std::sort(words.begin(), words.end());
      words.erase(std::unique(words.begin(), words.end()), words.end());
      for (std::string& w : words) ++st.counting[std::move(w)];
    }
    if (read < kTitlesAtOnce) break;
    if (std::chrono::steady_clock::now() >= until) return false;
  }
  for (auto& [word, titles] : st.counting) {
    if (titles >= kLeastTitles) st.terms.push_back(TitleWord{word, titles});
  }
  st.counting.clear();
  std::sort(st.terms.begin(), st.terms.end(), [](const TitleWord& a, const TitleWord& b) {
    return a.titles != b.titles ? a.titles > b.titles : a.word < b.word;
  });
  st.terms_listed = true;
  return true;
}

}  // namespace

std::expected<bool, StoreError> PostingCache::read_ahead(store::Store& store, Db& db, RankWeights weights,
                                                         std::chrono::steady_clock::time_point until) {
  if (!VELTO_POSTING_CACHE || !VELTO_READ_AHEAD) return false;
  State& st = *state_;
  ForgetOnFailure on_failure;
  store::FtsWatch* watch = nullptr;
  VELTO_TRY(watch, watch_as_now(st, store, db, weights, on_failure));
  std::optional<IndexFigures> index;
  VELTO_TRY(index, bring_up_to_date(st, db, *watch, true));
  if (!index) return false;
  if (st.ahead_base != st.figures.bases) {
    st.ahead_base = st.figures.bases;
    st.next_term = 0;
  }
  if (!st.terms_listed) {
    VELTO_CHECK(list_terms(st, db, until));
    on_failure.st = nullptr;
    return true;
  }
  const std::size_t budget = st.most_postings / 4 * 3;
  // One gathering at least, however late: a step always gets somewhere.
  for (bool first = true; st.next_term < st.terms.size() && (first || std::chrono::steady_clock::now() < until);
       first = false) {
    std::vector<std::string> phrases;
    std::vector<const std::string*> words;
    std::int64_t titles = 0;
    while (phrases.size() < kReadAheadAtOnce && st.next_term < st.terms.size() &&
           (phrases.empty() || titles + st.terms[st.next_term].titles <= kTitlesPerGathering)) {
      const TitleWord& term = st.terms[st.next_term++];
      if (st.lists.contains(term.word)) continue;
      // Only a word the index reads back as itself: its list is then the one its phrases key.
      std::string phrase = '"' + term.word + '"';
      if (key_of(st, db, phrase) != term.word) continue;
      titles += term.titles;
      phrases.push_back(std::move(phrase));
      words.push_back(&term.word);
    }
    if (phrases.empty()) continue;
    std::vector<const std::string*> quoted;
    for (const std::string& p : phrases) quoted.push_back(&p);
    bool read = false;
    VELTO_TRY(read, read_new_lists(st, db, weights, quoted, words));
    if (!read) return false;
    st.figures.lists_read_ahead += phrases.size();
    if (st.postings >= budget) st.next_term = st.terms.size();
  }
  on_failure.st = nullptr;
  return st.next_term < st.terms.size();
}

}  // namespace velto::search
