#pragma once
// The matches of a few phrases joined by OR over the memories' Porter index, ranked as bm25 ranks
// them, from what a long-lived connection keeps of the index between searches: the rows of each
// phrase asked for so far and the length of every row, as of one state of the index. A row that
// changed since then, and any row added since, is read from the index as it is now.
//
// A save searches its title's words this way at once after writing (relation candidates), and
// the commoner words come back on nearly every save: counting their rows for their IDF and
// reading their matches cost most of the save on a large store, while the store itself barely
// changed between two saves.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/ranked_query.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

struct fts5_api;

namespace velto::search {

// Registers the FTS5 functions the cache reads the index with (velto_posting_lists,
// velto_posting_rows); an SQLite result code.
int register_posting_functions(fts5_api* api);

// What one connection keeps of the Porter index. It stays exact under the store's watch over
// the index (store::FtsWatch): rows this connection changed are read again, and anything it cannot
// account for (a change by another process, many rows changed, a rebuilt index) makes it start
// again from the index as it is. It serves one store; given another, it starts again.
class PostingCache {
 public:
  // The postings kept at most; the lists used longest ago go first. A posting is 8 bytes.
  static constexpr std::size_t kDefaultMostPostings = std::size_t{1} << 22;

  // False in a build without it (-DVELTO_POSTING_CACHE=OFF): every search is left to the caller.
  static bool built_in();

  explicit PostingCache(std::size_t most_postings = kDefaultMostPostings);
  ~PostingCache();
  PostingCache(PostingCache&&) noexcept;
  PostingCache& operator=(PostingCache&&) noexcept;

  // False in a build that reads every list when a search first asks for it
  // (-DVELTO_READ_AHEAD=OFF), or without the cache.
  static bool reads_ahead();

  // Reads ahead, until `until`, the lists of the index's commoner words that it does not keep,
  // the commonest first, for searches with `weights`: a save's first use of a common word then
  // finds its list kept rather than reading it whole. Up to three quarters of the postings it
  // keeps; the lists of words in half the rows or more, and of few rows, are left to the searches.
  // Within the caller's read snapshot, as CachedMatches::any_of. True while more is left to read.
  std::expected<bool, store::StoreError> read_ahead(store::Store& store, store::Db& db, RankWeights weights,
                                                    std::chrono::steady_clock::time_point until);

  // What it did, for the tests.
  struct Figures {
    std::uint64_t bases = 0;             // times it read every row's length anew
    std::uint64_t lists_read = 0;        // phrase lists read from the index
    std::uint64_t lists_read_ahead = 0;  // of them, read ahead
    std::uint64_t lists_kept = 0;        // phrase lists served from memory
    std::uint64_t extended_by_text = 0;  // times kept lists took the rows added from their own text
  };
  Figures figures() const;

  struct State;  // the .cpp's

 private:
  friend class CachedMatches;
  std::unique_ptr<State> state_;
};

// The matches of `phrases` (quoted FTS5 phrases, joined by OR) over the Porter index, ranked as
// bm25 with `weights` ranks them, best first, ties by rowid: the order RankedMatches::any_of
// gives. With `within`, a phrase, only the matches that also hold it are given: the rest are left
// unranked, where a caller that wants only them would read and refuse each one. Only matches that hold a phrase in a
// column of positive weight and whose rank is above what the commonest phrases alone can give are ranked here; past
// them the search gives up and the caller ranks the query with RankedMatches (rare: a title of only the commonest
// words, say). The matches read the cache: they serve until its next search.
class CachedMatches {
 public:
  // Within the caller's read snapshot, which must be the only transaction open on the
  // connection: `db` is the store's connection, from a use of it under way. Nothing when the cache
  // cannot rank this query exactly (negative weights, ids it does not keep, too many phrases).
  static std::expected<std::optional<CachedMatches>, store::StoreError> any_of(
      store::Store& store, store::Db& db, PostingCache& cache, std::span<const std::string> phrases,
      RankWeights weights, std::optional<std::string_view> within = {});
  // The next match, or nothing once they ran out or the search gave up.
  std::optional<RankedMatch> next();
  bool gave_up() const { return gave_up_; }

  CachedMatches(CachedMatches&&) noexcept;
  CachedMatches& operator=(CachedMatches&&) noexcept;
  ~CachedMatches();

 private:
  struct Query;
  CachedMatches();
  double exact_sum(std::uint32_t rowid) const;
  std::unique_ptr<Query> query_;
  bool gave_up_ = false;
};

}  // namespace velto::search
