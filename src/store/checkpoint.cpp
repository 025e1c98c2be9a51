#include "store/checkpoint.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <system_error>

#include "store/file_names.hpp"
#include "store/rows.hpp"

namespace velto::store {
namespace {

std::expected<void, StoreError> set_wait(Db& db, std::int64_t ms) {
  const auto clamped = std::clamp<std::int64_t>(ms, 0, std::numeric_limits<std::int32_t>::max());
  if (auto set = db.set_busy_timeout_ms(static_cast<int>(clamped)); !set)
    return std::unexpected(StoreError::database(std::move(set.error())));
  return {};
}

bool is_busy_code(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

}  // namespace

std::expected<CheckpointResult, StoreError> checkpoint_log(Db& db, CheckpointMode mode,
                                                           std::chrono::milliseconds wait) {
  // SQLite's busy handler is what a truncating checkpoint waits through, for the write lock and
  // then for each reader; its timeout bounds all of those waits together.
  std::optional<std::int64_t> own_wait;
  if (mode == CheckpointMode::Truncate) {
    auto previous = read_busy_timeout(db);
    if (!previous) return std::unexpected(std::move(previous.error()));
    own_wait = *previous;
    if (auto set = set_wait(db, wait.count()); !set) return std::unexpected(std::move(set.error()));
  }
  int log = 0;
  int folded = 0;
  const int kind = mode == CheckpointMode::Passive ? SQLITE_CHECKPOINT_PASSIVE : SQLITE_CHECKPOINT_TRUNCATE;
  const int rc = sqlite3_wal_checkpoint_v2(db.get(), "main", kind, &log, &folded);
  const SqliteError failure = rc == SQLITE_OK || is_busy_code(rc) ? SqliteError{} : db.last_error();
  if (own_wait) {
    if (auto restored = set_wait(db, *own_wait); !restored) return std::unexpected(std::move(restored.error()));
  }
  if (rc != SQLITE_OK && !is_busy_code(rc)) return std::unexpected(StoreError::database(failure));
  CheckpointResult out;
  out.log_frames = log;
  out.folded_frames = folded;
  out.busy = rc != SQLITE_OK;
  return out;
}

std::uintmax_t log_file_size(const std::filesystem::path& database_path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(companion_path(database_path, kWalSuffix), ec);
  return ec ? 0 : size;
}

LogGrowth::LogGrowth(Db& db, std::int64_t fold_in_commit_above)
    : handle_(db.get()), fold_in_commit_above_(fold_in_commit_above) {
  auto own = query_required_row(db, "PRAGMA wal_autocheckpoint", {}, [](const Row& r) { return r.integer(0); });
  own_threshold_ = own ? static_cast<int>(*own) : kSqliteOwnThreshold;
  sqlite3_wal_hook(handle_, &LogGrowth::on_commit, this);
}

LogGrowth::~LogGrowth() {
  // Setting the connection's own threshold puts SQLite's hook back in place of this one.
  sqlite3_wal_autocheckpoint(handle_, own_threshold_);
}

int LogGrowth::on_commit(void* self, sqlite3* handle, const char* schema, int frames) {
  auto& growth = *static_cast<LogGrowth*>(self);
  // Fewer frames than last time: the log was started again from its head.
  const bool again = growth.folded_whole_.exchange(false) || frames < growth.last_frames_;
  const int added = again ? frames : frames - growth.last_frames_;
  growth.last_frames_ = frames;
  if (growth.untaken_.fetch_add(added) + added > growth.fold_in_commit_above_) {
    growth.untaken_.store(0);
    // What SQLite's own hook does; a failure here is the next checkpoint's to meet.
    (void)sqlite3_wal_checkpoint_v2(handle, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  return SQLITE_OK;
}

LogKeeper::LogKeeper(std::filesystem::path database_path, std::uintmax_t empty_above,
                     std::chrono::milliseconds first_wait, std::chrono::milliseconds most_wait,
                     std::uintmax_t urgent_above)
    : database_path_(std::move(database_path)),
      empty_above_(empty_above),
      urgent_above_(urgent_above),
      first_wait_(first_wait),
      most_wait_(std::max(first_wait, most_wait)),
      wait_(first_wait) {}

std::expected<LogKeeper::Tick, StoreError> LogKeeper::tick(Db& db, Clock::time_point now) {
  Tick out;
  // The file never shrinks but by a truncation, so its size says whether there is anything to do.
  const std::uintmax_t size = log_file_size(database_path_);
  if (size <= empty_above_) wait_ = first_wait_;
  if (size == 0) return out;
  if (growth_) {
    unfolded_ += growth_->take();
    const bool due = unfolded_ >= kFoldAbove || !last_fold_ || now - *last_fold_ >= kFoldEvery;
    if (size <= empty_above_ && !due) return out;
  }
  // First what needs no lock: the truncation after it then has little left to copy while it
  // keeps writers out.
  auto folded = checkpoint_log(db, CheckpointMode::Passive);
  if (!folded) return std::unexpected(std::move(folded.error()));
  out.folded = true;
  unfolded_ = 0;
  last_fold_ = now;
  const bool whole = !folded->busy && folded->folded_frames >= folded->log_frames;
  if (growth_ && whole) growth_->folded_whole();
  out.busy = !whole;
  // A reader of an old snapshot keeps the rest out of the database until it ends: left alone
  // until it does, rather than waited for.
  if (size <= empty_above_ || folded->log_frames - folded->folded_frames > kMostLeftToCopy) return out;
  if (size <= urgent_above_ && next_truncation_ && now < *next_truncation_) return out;
  next_truncation_ = now + kTruncationSpacing;
  out.waited = wait_;
  auto emptied = checkpoint_log(db, CheckpointMode::Truncate, wait_);
  if (!emptied) return std::unexpected(std::move(emptied.error()));
  out.emptied = !emptied->busy;
  out.busy = emptied->busy;
  wait_ = out.emptied ? first_wait_ : std::min(wait_ * 2, most_wait_);
  return out;
}

}  // namespace velto::store
