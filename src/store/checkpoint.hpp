#pragma once
// Keeps the write-ahead log short while other processes read and write the store. SQLite folds
// the log into the database after a commit that finds it long, but only as far as the oldest
// snapshot a reader still holds, and it writes the log from its head again only once all of it
// is folded in and no reader reads from it. With agents' servers, hooks and commands reading at
// all times, that moment seldom comes, and the log grows as long as the load lasts. A long-lived
// process folds the log in the background and, once it is long, empties it, waiting briefly for
// the readers of older snapshots.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::store {

enum class CheckpointMode {
  // Folds in what no reader still needs; waits for nothing and blocks nobody.
  Passive,
  // Folds in the whole log and empties it. It takes the write lock, and while it waits for the
  // readers of older snapshots no writer can begin, so its wait is kept short.
  Truncate,
};

struct CheckpointResult {
  std::int64_t log_frames = 0;     // frames in the log when the checkpoint ended
  std::int64_t folded_frames = 0;  // of them, the ones now in the database
  // Another connection (a writer, a reader of an older snapshot, a checkpoint) kept it from
  // doing all it was asked.
  bool busy = false;
};

// One checkpoint of the main database. Truncate waits at most `wait` in all for the write lock and
// the readers, then gives up with `busy`; the connection's busy timeout is put back afterwards.
// A database not in WAL mode gives log_frames -1.
std::expected<CheckpointResult, StoreError> checkpoint_log(Db& db, CheckpointMode mode,
                                                           std::chrono::milliseconds wait = {});

// The size of the database's write-ahead log file; 0 when there is none.
std::uintmax_t log_file_size(const std::filesystem::path& database_path);

// The frames a long-lived server's own connection commits to the log, counted for its keeper by a
// hook that also takes the connection's checkpoints over. SQLite otherwise folds the log into the
// database from inside the commit that finds it past 1,000 frames, with two disk syncs in the
// middle of a save, and the keeper folding on its own thread every few hundred milliseconds synced
// the disk under every call of a busy server. Past `fold_in_commit_above` frames that the keeper
// has not taken, a commit folds the log in itself as SQLite would, so that a keeper that stopped
// never leaves the log growing. Ends by giving the connection its own checkpoints back; the
// connection must outlive it and is used by one thread at a time.
class LogGrowth {
 public:
  static constexpr std::int64_t kFoldInCommitAbove = 8192;

  explicit LogGrowth(Db& db, std::int64_t fold_in_commit_above = kFoldInCommitAbove);
  ~LogGrowth();
  LogGrowth(const LogGrowth&) = delete;
  LogGrowth& operator=(const LogGrowth&) = delete;

  // The frames committed since the last call, from any thread.
  std::int64_t take() { return untaken_.exchange(0); }
  // The whole log is in the database: the next commit starts it again from its head, and all of
  // its frames are new. (One that cannot, behind a reader, counts the old ones again: a fold that
  // comes sooner.)
  void folded_whole() { folded_whole_.store(true); }

 private:
  static int on_commit(void* self, sqlite3* handle, const char* schema, int frames);
  static constexpr int kSqliteOwnThreshold = 1000;
  sqlite3* handle_;
  int own_threshold_ = kSqliteOwnThreshold;
  std::int64_t fold_in_commit_above_;
  int last_frames_ = 0;
  std::atomic<std::int64_t> untaken_{0};
  std::atomic<bool> folded_whole_{false};
};

// What a long-lived process runs every little while on a connection of its own: a passive
// checkpoint while the log holds anything, then, when the log file has passed `empty_above`
// bytes, a truncating one, but only when the passive one left little to copy: the truncation
// copies the rest while it keeps writers out. Each truncation that readers keep from finishing
// lets the next one wait twice as long, up to `most_wait`: the longer the log, the more a brief
// pause of the writers is worth. Truncations are a second apart at least, so that writers are
// never held out for long in all, even by several servers' keepers at once, until the log passes
// `urgent_above`: from then on every tick tries.
class LogKeeper {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::uintmax_t kEmptyAbove = 8 * 1024 * 1024;
  // How long a truncating checkpoint keeps writers out at most while it waits for readers: first,
  // and after truncations readers kept from finishing.
  static constexpr std::chrono::milliseconds kFirstWait{20};
  static constexpr std::chrono::milliseconds kMostWait{160};
  // Frames the passive checkpoint may leave for the truncating one: 16 MiB of pages at most.
  static constexpr std::int64_t kMostLeftToCopy = 4096;
  static constexpr std::chrono::seconds kTruncationSpacing{1};
  static constexpr std::uintmax_t kUrgentAbove = 32 * 1024 * 1024;

  struct Tick {
    bool folded = false;                  // a passive checkpoint ran
    bool emptied = false;                 // the log was emptied
    bool busy = false;                    // a checkpoint gave way to another connection
    std::chrono::milliseconds waited{0};  // what the truncating checkpoint was allowed to wait
  };

  explicit LogKeeper(std::filesystem::path database_path, std::uintmax_t empty_above = kEmptyAbove,
                     std::chrono::milliseconds first_wait = kFirstWait, std::chrono::milliseconds most_wait = kMostWait,
                     std::uintmax_t urgent_above = kUrgentAbove);

  // With a count of its server's commits, a short log is folded once that server has committed
  // kFoldAbove frames since the last fold, or kFoldEvery after it for what other processes wrote;
  // a long one at every tick, as without it.
  static constexpr std::int64_t kFoldAbove = 1000;
  static constexpr std::chrono::seconds kFoldEvery{1};
  void count_with(std::shared_ptr<LogGrowth> growth) { growth_ = std::move(growth); }

  std::expected<Tick, StoreError> tick(Db& db, Clock::time_point now);

 private:
  std::filesystem::path database_path_;
  std::uintmax_t empty_above_;
  std::uintmax_t urgent_above_;
  std::chrono::milliseconds first_wait_;
  std::chrono::milliseconds most_wait_;
  std::chrono::milliseconds wait_;
  std::optional<Clock::time_point> next_truncation_;
  std::shared_ptr<LogGrowth> growth_;
  std::int64_t unfolded_ = 0;
  std::optional<Clock::time_point> last_fold_;
};

}  // namespace velto::store
