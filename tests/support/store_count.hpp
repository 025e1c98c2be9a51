#pragma once
// The one number a query over a store file gives, or its rows as text, read through a connection
// of its own that only reads, so a test can look at what the real binary wrote.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "store/sqlite.hpp"

namespace velto::testing {

// -1 when the file cannot be opened or the query gives no row.
inline std::int64_t count_in(const std::filesystem::path& db, const std::string& sql) {
  auto conn = store::Db::open(db.string(), SQLITE_OPEN_READONLY);
  if (!conn) return -1;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn->get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return -1;
  std::int64_t n = -1;
  if (sqlite3_step(stmt) == SQLITE_ROW) n = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return n;
}

// Each row of the query, its columns joined by "|" (NULL read as "-"); empty when the file cannot
// be opened or the query fails.
inline std::vector<std::string> texts_in(const std::filesystem::path& db, const std::string& sql) {
  std::vector<std::string> rows;
  auto conn = store::Db::open(db.string(), SQLITE_OPEN_READONLY);
  if (!conn) return rows;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn->get(), sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) return rows;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      if (i > 0) row += '|';
      const auto* text = sqlite3_column_text(stmt, i);
      row += text ? reinterpret_cast<const char*>(text) : "-";
    }
    rows.push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  return rows;
}

}  // namespace velto::testing
