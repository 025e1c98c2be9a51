#pragma once
// A write-ahead log made long by a connection of another process's kind that never folds it in
// itself, and the wait for a long-lived server to empty it.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "store/checkpoint.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"

namespace velto::testing {

// Past the 8 MiB from which a server empties the log.
inline constexpr int kLongLogRows = 320;  // of 64 KiB: some 21 MB of log

// Writes kLongLogRows rows of ballast into a table of its own, in one transaction.
inline void lengthen_log(const std::filesystem::path& database) {
  auto db = store::Db::open(database.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->set_busy_timeout_ms(60000));
  auto wrote = db->exec(
      "PRAGMA wal_autocheckpoint = 0; CREATE TABLE IF NOT EXISTS ballast(b BLOB); "
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
      std::to_string(kLongLogRows) + ") INSERT INTO ballast SELECT randomblob(65536) FROM n");
  ASSERT_TRUE(wrote) << wrote.error().message;
}

// The size of the log once it is empty, or when `limit` has passed.
inline std::uintmax_t wait_for_empty_log(const std::filesystem::path& database,
                                         std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::uintmax_t size = store::log_file_size(database);
  while (size > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    size = store::log_file_size(database);
  }
  return size;
}

// The ballast rows a fresh connection reads.
inline std::int64_t ballast_rows(const std::filesystem::path& database) {
  auto db = store::Db::open(database.string(), SQLITE_OPEN_READWRITE);
  EXPECT_TRUE(db) << db.error().message;
  if (!db) return -1;
  auto count = store::query_required_row(*db, "SELECT count(*) FROM ballast", {},
                                         [](const store::Row& r) { return r.integer(0); });
  EXPECT_TRUE(count) << count.error().debug();
  return count.value_or(-1);
}

}  // namespace velto::testing
