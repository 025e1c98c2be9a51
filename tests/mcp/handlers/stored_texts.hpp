#pragma once
// Reading back what a `velto` child stored: column 0 of every row of one query on the sandbox's
// database, opened read-only after the child has exited.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include "store/rows.hpp"
#include "store/sqlite.hpp"
#include "support/cli_sandbox.hpp"

namespace velto::testing {

// NULL reads as "<null>"; cast numbers to TEXT in the query.
inline std::vector<std::string> stored_texts(const CliSandbox& box, const std::string& sql) {
  auto db = store::Db::open(box.database().string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db);
  if (!db) return {};
  auto stmt = store::prepare_bound(*db, sql, {});
  EXPECT_TRUE(stmt) << sql;
  if (!stmt) return {};
  auto rows =
      store::read_rows(std::move(*stmt), [](const store::Row& r) -> std::expected<std::string, store::StoreError> {
        auto t = r.optional_text(0);
        if (!t) return std::unexpected(std::move(t.error()));
        return t->value_or("<null>");
      });
  EXPECT_TRUE(rows) << sql;
  return rows.value_or(std::vector<std::string>{});
}

}  // namespace velto::testing
