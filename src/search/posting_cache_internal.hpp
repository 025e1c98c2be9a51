#pragma once
// Shared by the files of the posting cache only: what it keeps (PostingCache::State), the rows it
// reads, and the steps that more than one of its files takes.

#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "search/posting_cache.hpp"
#include "search/ranked_query.hpp"
#include "store/error.hpp"
#include "store/fts_watch.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace velto::search::detail {

// A length the cache does not know: no such row.
constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

// The Porter index's own tokenizer ('porter unicode61'), so that every phrase of one word is kept
// under the word the index holds for it: "Cache" and "caching" read the one list of "cach".
class IndexTokenizer {
 public:
  // Null when the connection has no FTS5 or no such tokenizer.
  static std::unique_ptr<IndexTokenizer> open(store::Db& db) {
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

}  // namespace velto::search::detail

namespace velto::search {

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
    std::vector<detail::Posting> postings;  // the phrase's rows up to `upto`, in rowid order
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
  std::vector<detail::Pending> pending;
  // Scratch by rowid: the rows that hold the phrase a search's matches must hold, left zero.
  std::vector<std::uint8_t> members;
  Figures figures;
  // The connection's tokenizer, once asked for, and the key of each phrase's list: the word the
  // index holds for a phrase of one word, the phrase itself otherwise.
  std::unique_ptr<detail::IndexTokenizer> tokenizer;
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
  std::vector<detail::TitleWord> terms;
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
    lengths.resize(size, detail::kAbsent);
    stale.resize(size, 0);
    sums.resize(size, 0.0);
  }
};

}  // namespace velto::search

namespace velto::search::detail {

using State = PostingCache::State;

// Empties the cache when a search or a step ends before it is told otherwise: what failed may have
// left it half changed.
struct ForgetOnFailure {
  State* st = nullptr;
  ~ForgetOnFailure() {
    if (st) st->forget();
  }
};

// The index's rows and their mean length.
struct IndexFigures {
  std::int64_t rows = 0;
  double avgdl = 0.0;
};

// The query's phrases once each by the list they read, in the order first seen, and each
// phrase's place among them. Two phrases of one word read one list and rank alike.
struct DistinctPhrases {
  std::vector<const std::string*> phrases;
  std::vector<std::string> keys;
  std::vector<std::size_t> of;  // by place in the query
};

// The store's watch, followed by the cache (`on_failure` set for it) and looked at as the index
// is now.
std::expected<store::FtsWatch*, store::StoreError> watch_as_now(State& st, store::Store& store, store::Db& db,
                                                                RankWeights weights, ForgetOnFailure& on_failure);

// Brings the lengths up to the index as it is now, from what the watch saw or from the index
// whole, and checks them against the index's own count of its rows. Nothing when this search is
// better ranked by the caller. `at_once` (reading ahead, with time to spare) reads the index whole
// at once after a change it cannot account for.
std::expected<std::optional<IndexFigures>, store::StoreError> bring_up_to_date(State& st, store::Db& db,
                                                                               store::FtsWatch& watch, bool at_once);

// The key of a phrase's list: the one word the index makes of a quoted phrase of one word, else
// the phrase (a word never holds a quote, so the two never meet).
const std::string& key_of(State& st, store::Db& db, const std::string& phrase);

DistinctPhrases distinct_phrases(State& st, store::Db& db, std::span<const std::string> phrases);

// Each distinct phrase's list, read once and kept, and brought up to the floor from the rows
// added since it was last used. Nothing when the index cannot be read this way.
std::expected<std::optional<std::vector<const State::List*>>, store::StoreError> lists_of(
    State& st, store::Db& db, RankWeights weights, const DistinctPhrases& distinct);

// Reads the lists of phrases the cache does not keep, up to the floor, and keeps them. False when
// the index cannot be read this way.
std::expected<bool, store::StoreError> read_new_lists(State& st, store::Db& db, RankWeights weights,
                                                      std::span<const std::string* const> phrases,
                                                      std::span<const std::string* const> keys);

// Brings kept lists of words up to the floor from the text of the rows added since `from`, summed
// instance by instance in the index's order (column, then place), as the phrase queries sum them.
// False, with nothing changed, when it cannot be done exactly this way: a phrase of several words,
// too many rows, a row whose length or presence is not the index's.
std::expected<bool, store::StoreError> extend_lists_by_text(State& st, store::Db& db, RankWeights weights,
                                                            std::span<const std::string* const> keys,
                                                            std::span<State::List* const> lists, std::int64_t from);

// The stale rows that hold a phrase, read as they are now. Nothing when the index cannot be read
// this way.
std::expected<std::optional<RowsRequest>, store::StoreError> read_stale_rows(
    State& st, store::Db& db, RankWeights weights, std::span<const std::string* const> distinct);

// The lists used longest ago go while more are kept than allowed; this search's stay.
void drop_idle_lists(State& st);

}  // namespace velto::search::detail
