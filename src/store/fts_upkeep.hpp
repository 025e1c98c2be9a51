#pragma once
// Keeps the full-text indexes in few segments. FTS5 writes each transaction's words as a
// segment of its own and merges segments only lazily, so an index that grows one memory at a
// time carries a dozen or more of them, and every term of every search is sought in each one.
// A merge rewrites the whole index, so it runs while the store is quiet, a bounded step per
// write transaction, and no more often than its own size allows.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>

#include "store/error.hpp"
#include "store/schema.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace velto::store {

// How many segments the index's structure record lists; nothing when the index or its record
// does not exist, or the record is in a form this code does not read.
std::expected<std::optional<std::int64_t>, StoreError> fts_segment_count(Db& db, schema::FtsIndex index);
// The same of any FTS5 table, by its name (the kept index of the titles' pieces).
std::expected<std::optional<std::int64_t>, StoreError> fts_segment_count(Db& db, std::string_view index);

// Leaf pages one merge step writes at most: a step holds the write lock for some milliseconds.
inline constexpr int kFtsMergeStepPages = 64;

// One merge step towards a single segment, in a write transaction of its own that waits at most
// `lock_wait` for the write lock, or the connection's own busy timeout when none is given (a
// store still busy then is the store's busy error). True when the step merged something.
std::expected<bool, StoreError> merge_fts_step(Db& db, schema::FtsIndex index,
                                               std::optional<std::chrono::milliseconds> lock_wait = std::nullopt,
                                               int pages = kFtsMergeStepPages);

struct FtsCompaction {
  bool finished = true;     // every index that exists is down to one segment
  std::int64_t merged = 0;  // indexes brought down to one segment
  std::int64_t steps = 0;
};

// Merges each full-text index of more than one segment into one, step by step, while
// `keep_going` says so (asked before each step; none asks nothing). The connection's own busy
// timeout applies. An index whose record cannot be read is left as it is.
std::expected<FtsCompaction, StoreError> compact_full_text_indexes(Db& db,
                                                                   const std::function<bool()>& keep_going = {});

// Rewrites each full-text index that exists, and the kept index of the titles' pieces, into one
// segment at once (FTS5's 'optimize'), in the caller's write transaction: for a writer that holds the write lock
// through its own bulk write anyway, which the step-by-step merge above would spend many commits on (at 50,000 memories
// 0.5 against 1.3 s). Changes no answer.
std::expected<void, StoreError> optimize_full_text_indexes(Db& db);

// When a long-running process merges: only once the store has been quiet (no other connection
// wrote) through a whole pause between two calls of `tick`, and for each index only after a
// rest as long as its last merge was large (half a second a page, at least five minutes), so
// that merging never writes much more than the memories themselves.
class FtsUpkeep {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::minutes kLeastRest{5};
  static constexpr std::chrono::milliseconds kRestPerPage{500};
  // A writer waits for at most one step, and a step for a writer at most this long.
  static constexpr std::chrono::milliseconds kLockWait{50};
  static constexpr int kStepsPerTick = 32;

  // Called by the process when it has nothing else to do: up to kStepsPerTick merge steps, while
  // `keep_going` says so. A merge cut short goes on at the next quiet tick, rest or not. A busy
  // store ends the tick without an error; other failures are the caller's to log.
  std::expected<FtsCompaction, StoreError> tick(Db& db, Clock::time_point now,
                                                const std::function<bool()>& keep_going = {});

 private:
  std::optional<std::int64_t> data_version_;
  std::array<std::optional<Clock::time_point>, schema::kFullTextIndexes.size()> rest_until_{};
  std::array<bool, schema::kFullTextIndexes.size()> merging_{};
};

}  // namespace velto::store
