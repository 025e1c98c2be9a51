#pragma once
// The rows a query gives over a store file that the real binary wrote, each row one text, read
// through a connection of its own that only reads; and the first rows two such lists differ in,
// matched by their first column, for messages that show what differs rather than that it does.
// A statement written into the file, for a state a test sets up.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velto::testing {

// How a NULL reads in a row, unlike any text a test writes.
inline constexpr const char* kNullCell = "<null>";

// Each row as its columns joined by "|"; `error` (when given) receives why the query failed.
inline std::vector<std::string> store_rows(const std::filesystem::path& database, const std::string& sql,
                                           std::string* error = nullptr) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
  };
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    fail("cannot open " + database.string() + ": " + sqlite3_errmsg(db));
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    fail(sql + ": " + sqlite3_errmsg(db));
  } else {
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        if (i > 0) row += '|';
        const auto* text = sqlite3_column_text(stmt, i);
        row += text ? reinterpret_cast<const char*>(text) : kNullCell;
      }
      rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) fail(sql + ": " + sqlite3_errmsg(db));
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Runs statements on the store file, for a state the binary would reach only slowly (a lease
// another process holds); empty, or why they failed.
inline std::string store_execute(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::string error;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    error = "cannot open " + database.string() + ": " + sqlite3_errmsg(db);
  } else {
    sqlite3_busy_timeout(db, 5000);
    char* message = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK)
      error = sql + ": " + (message ? message : sqlite3_errmsg(db));
    sqlite3_free(message);
  }
  sqlite3_close(db);
  return error;
}

// store_rows and store_execute where the statement must work: a failure fails the running test.
inline std::vector<std::string> rows_or_fail(const std::filesystem::path& database, const std::string& sql) {
  std::string error;
  auto rows = store_rows(database, sql, &error);
  if (!error.empty()) ADD_FAILURE() << error;
  return rows;
}
inline void execute_or_fail(const std::filesystem::path& database, const std::string& sql) {
  if (const std::string error = store_execute(database, sql); !error.empty()) ADD_FAILURE() << error;
}

// A row's columns (a text holding a "|" splits the row's reading, not the comparison).
inline std::vector<std::string> cells_of(const std::string& row) {
  std::vector<std::string> cells;
  std::size_t from = 0;
  for (std::size_t bar; (bar = row.find('|', from)) != std::string::npos; from = bar + 1)
    cells.push_back(row.substr(from, bar - from));
  cells.push_back(row.substr(from));
  return cells;
}

// Up to `most` keys (a row's text before its first "|") whose rows differ between the two lists,
// each as "  KEY\n    NAME_A: ROW\n    NAME_B: ROW" with "(none)" for a side that lacks the key,
// and, when the columns are named, the columns that differ (when each side holds one row of the
// key) or "(missing)" (when one side holds no row of the key);
// empty when the lists hold the same rows. Rows that share a key are compared in their order.
inline std::string first_differing_rows(const std::vector<std::string>& a, const std::string& name_a,
                                        const std::vector<std::string>& b, const std::string& name_b,
                                        const std::vector<std::string>& columns = {}, std::size_t most = 3) {
  auto by_key = [](const std::vector<std::string>& rows) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& row : rows) out[row.substr(0, row.find('|'))].push_back(row);
    return out;
  };
  const auto keyed_a = by_key(a), keyed_b = by_key(b);
  std::map<std::string, bool> keys;
  for (const auto& [key, rows] : keyed_a) keys[key] = true;
  for (const auto& [key, rows] : keyed_b) keys[key] = true;
  auto side = [](const std::map<std::string, std::vector<std::string>>& keyed, const std::string& key) {
    const auto it = keyed.find(key);
    if (it == keyed.end()) return std::string("(none)");
    std::string joined;
    for (const auto& row : it->second) joined += (joined.empty() ? "" : "\n      and ") + row;
    return joined;
  };
  std::string out;
  std::size_t shown = 0, differing = 0;
  for (const auto& [key, present] : keys) {
    const std::string row_a = side(keyed_a, key), row_b = side(keyed_b, key);
    if (row_a == row_b) continue;
    ++differing;
    if (shown == most) continue;
    ++shown;
    out += "  " + key + "\n    " + name_a + ": " + row_a + "\n    " + name_b + ": " + row_b + "\n";
    const auto one_a = keyed_a.find(key), one_b = keyed_b.find(key);
    if (columns.empty()) continue;
    if (one_a == keyed_a.end() || one_b == keyed_b.end()) {
      out += "    differs in: (missing)\n";
      continue;
    }
    if (one_a->second.size() != 1 || one_b->second.size() != 1) continue;
    const auto cells_a = cells_of(one_a->second[0]), cells_b = cells_of(one_b->second[0]);
    std::string differ;
    for (std::size_t i = 0; i < columns.size() && i < cells_a.size() && i < cells_b.size(); ++i)
      if (cells_a[i] != cells_b[i]) differ += (differ.empty() ? "" : ", ") + columns[i];
    if (!differ.empty()) out += "    differs in: " + differ + "\n";
  }
  if (differing > shown) out += "  and " + std::to_string(differing - shown) + " more\n";
  return out;
}

}  // namespace velto::testing
