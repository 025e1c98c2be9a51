#include "store/fts_upkeep.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "store/fts_format.hpp"
#include "store/rows.hpp"
#include "store/title_grams.hpp"

namespace velto::store {
namespace {

using schema::FtsIndex;

// Later SQLite versions mark the record's second form with these bytes after the cookie.
constexpr unsigned char kStructureV2[4] = {0xFF, 0x00, 0x00, 0x01};
// FTS5 refuses a record listing more than this many segments, or levels.
constexpr std::int64_t kMostSegments = 2000;

// The first form is read whole, so a record that does not add up is not trusted; of the second
// only the counts at its head are read.
std::optional<std::int64_t> segments_of(std::string_view record) {
  if (record.size() < 4) return std::nullopt;
  std::size_t at = 4;
  const bool second_form = record.size() >= 8 && std::memcmp(record.data() + 4, kStructureV2, 4) == 0;
  if (second_form) at += 4;
  std::uint64_t levels = 0, segments = 0, writes = 0;
  if (!read_sqlite_varint(record, at, levels) || !read_sqlite_varint(record, at, segments)) return std::nullopt;
  if (levels > kMostSegments || segments > kMostSegments) return std::nullopt;
  if (second_form) return static_cast<std::int64_t>(segments);
  if (!read_sqlite_varint(record, at, writes)) return std::nullopt;
  std::uint64_t listed = 0;
  for (std::uint64_t level = 0; level < levels; ++level) {
    std::uint64_t merging = 0, on_level = 0;
    if (!read_sqlite_varint(record, at, merging) || !read_sqlite_varint(record, at, on_level)) return std::nullopt;
    if (merging > on_level || on_level > kMostSegments) return std::nullopt;
    listed += on_level;
    for (std::uint64_t s = 0; s < on_level * 3; ++s) {
      std::uint64_t field = 0;
      if (!read_sqlite_varint(record, at, field)) return std::nullopt;
    }
  }
  if (listed != segments || at != record.size()) return std::nullopt;
  return static_cast<std::int64_t>(segments);
}

std::string structure_sql(std::string_view index) {
  return "SELECT block FROM " + std::string(index) + "_data WHERE id = " + std::to_string(kFtsStructureRowid);
}

std::string merge_sql(FtsIndex index) {
  const std::string name(schema::fts_index_name(index));
  return "INSERT INTO " + name + "(" + name + ", rank) VALUES('merge', ?1)";
}

std::expected<void, StoreError> set_lock_wait(Db& db, std::int64_t ms) {
  if (auto set = db.set_busy_timeout_ms(static_cast<int>(std::clamp<std::int64_t>(ms, 0, INT32_MAX))); !set)
    return std::unexpected(StoreError::database(std::move(set.error())));
  return {};
}

struct IndexMerge {
  bool finished = false;
  std::int64_t steps = 0;
};

// The count from the record of an index known to exist.
std::expected<std::optional<std::int64_t>, StoreError> recorded_segments(Db& db, std::string_view index) {
  auto stmt = prepare(db, structure_sql(index));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(StoreError::database(std::move(row.error())));
  if (!*row || stmt->column_type(0) != ColumnType::Blob) return std::optional<std::int64_t>();
  return segments_of(stmt->column_bytes(0));
}

// Steps until the index (which exists) is one segment, a step merges nothing, `steps_left`
// runs out or `keep_going` says stop.
std::expected<IndexMerge, StoreError> merge_index(Db& db, FtsIndex index,
                                                  std::optional<std::chrono::milliseconds> lock_wait,
                                                  std::int64_t& steps_left, const std::function<bool()>& keep_going) {
  IndexMerge out;
  for (;;) {
    auto count = recorded_segments(db, schema::fts_index_name(index));
    if (!count) return std::unexpected(std::move(count.error()));
    if (!*count || **count <= 1) {
      out.finished = true;
      return out;
    }
    if (steps_left <= 0 || (keep_going && !keep_going())) return out;
    --steps_left;
    ++out.steps;
    auto merged = merge_fts_step(db, index, lock_wait);
    if (!merged) return std::unexpected(std::move(merged.error()));
    // Nothing left that FTS5 will merge: as done as it gets.
    if (!*merged) {
      out.finished = true;
      return out;
    }
  }
}

std::expected<std::int64_t, StoreError> data_pages(Db& db, FtsIndex index) {
  return query_required_row(db, "SELECT count(*) FROM " + std::string(schema::fts_index_name(index)) + "_data", {},
                            [](const Row& row) { return row.integer(0); });
}

// Changes whenever another connection commits, and never for this one's own writes.
std::expected<std::int64_t, StoreError> data_version(Db& db) {
  return query_required_row(db, "PRAGMA data_version", {}, [](const Row& row) { return row.integer(0); });
}

}  // namespace

std::expected<std::optional<std::int64_t>, StoreError> fts_segment_count(Db& db, FtsIndex index) {
  return fts_segment_count(db, schema::fts_index_name(index));
}

std::expected<std::optional<std::int64_t>, StoreError> fts_segment_count(Db& db, std::string_view index) {
  auto exists = schema::table_exists(db, index);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return std::optional<std::int64_t>();
  return recorded_segments(db, index);
}

std::expected<bool, StoreError> merge_fts_step(Db& db, FtsIndex index,
                                               std::optional<std::chrono::milliseconds> lock_wait, int pages) {
  std::optional<std::int64_t> own_wait;
  if (lock_wait) {
    auto previous = read_busy_timeout(db);
    if (!previous) return std::unexpected(std::move(previous.error()));
    own_wait = *previous;
    if (auto set = set_lock_wait(db, lock_wait->count()); !set) return std::unexpected(std::move(set.error()));
  }
  auto run = [&]() -> std::expected<bool, StoreError> {
    if (auto begun = db.exec("BEGIN IMMEDIATE"); !begun) return std::unexpected(StoreError::database(begun.error()));
    const sqlite3_int64 before = sqlite3_total_changes64(db.get());
    // A negative count merges across levels, down to one segment, as far as the pages allow.
    if (auto r = execute(db, merge_sql(index), {SqlValue(-static_cast<std::int64_t>(std::max(pages, 1)))}); !r)
      return std::unexpected(std::move(r.error()));
    const bool merged = sqlite3_total_changes64(db.get()) - before >= 2;
    if (auto done = db.exec("COMMIT"); !done) return std::unexpected(StoreError::database(done.error()));
    return merged;
  };
  auto outcome = run();
  if (!outcome && db.in_transaction()) (void)db.exec("ROLLBACK");
  if (own_wait) {
    if (auto restored = set_lock_wait(db, *own_wait); !restored) return std::unexpected(std::move(restored.error()));
  }
  return outcome;
}

std::expected<FtsCompaction, StoreError> compact_full_text_indexes(Db& db, const std::function<bool()>& keep_going) {
  FtsCompaction out;
  for (FtsIndex index : schema::kFullTextIndexes) {
    auto exists = schema::table_exists(db, schema::fts_index_name(index));
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) continue;
    // A merge writes each page once, and a step writes up to its count of them: four times as
    // many steps is ample, and a bound keeps a merge that never ends from running forever.
    auto pages = data_pages(db, index);
    if (!pages) return std::unexpected(std::move(pages.error()));
    std::int64_t steps_left = 4 * (*pages / kFtsMergeStepPages) + 64;
    auto merged = merge_index(db, index, std::nullopt, steps_left, keep_going);
    if (!merged) return std::unexpected(std::move(merged.error()));
    out.steps += merged->steps;
    if (merged->steps > 0 && merged->finished) ++out.merged;
    if (!merged->finished) {
      out.finished = false;
      break;
    }
  }
  return out;
}

std::expected<void, StoreError> optimize_full_text_indexes(Db& db) {
  for (FtsIndex index : schema::kFullTextIndexes) {
    auto exists = schema::table_exists(db, schema::fts_index_name(index));
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) continue;
    const std::string name(schema::fts_index_name(index));
    if (auto r = db.exec("INSERT INTO " + name + "(" + name + ") VALUES('optimize')"); !r)
      return std::unexpected(StoreError::database(std::move(r.error())));
  }
  return title_grams::optimize(db);
}

std::expected<FtsCompaction, StoreError> FtsUpkeep::tick(Db& db, Clock::time_point now,
                                                         const std::function<bool()>& keep_going) {
  FtsCompaction out;
  auto version = data_version(db);
  if (!version) return std::unexpected(std::move(version.error()));
  const bool quiet = data_version_ && *data_version_ == *version;
  data_version_ = *version;
  if (!quiet) {
    out.finished = false;
    return out;
  }
  std::int64_t steps_left = kStepsPerTick;
  for (std::size_t i = 0; i < schema::kFullTextIndexes.size(); ++i) {
    const FtsIndex index = schema::kFullTextIndexes[i];
    if (!merging_[i] && rest_until_[i] && now < *rest_until_[i]) continue;
    auto exists = schema::table_exists(db, schema::fts_index_name(index));
    if (!exists) return std::unexpected(std::move(exists.error()));
    if (!*exists) continue;
    auto merged = merge_index(db, index, kLockWait, steps_left, keep_going);
    if (!merged) {
      // A writer holds the store: it is not quiet after all. FTS5 itself remembers a merge
      // under way, and the next tick goes on with it.
      if (!is_store_busy(merged.error())) return std::unexpected(std::move(merged.error()));
      out.finished = false;
      return out;
    }
    out.steps += merged->steps;
    if (!merged->finished) {
      merging_[i] = true;
      out.finished = false;
      return out;
    }
    if (merged->steps == 0) continue;
    ++out.merged;
    merging_[i] = false;
    auto pages = data_pages(db, index);
    if (!pages) return std::unexpected(std::move(pages.error()));
    rest_until_[i] = now + std::max<Clock::duration>(kLeastRest, kRestPerPage * *pages);
  }
  return out;
}

}  // namespace velto::store
