#pragma once
// A store on a fresh database file in its own temporary directory, plus one-line SQL
// helpers for tests that set rows up and read them back.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "search/store_open.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "support/temp_dir.hpp"

namespace velto::testing {

class TempStore {
 public:
  TempStore() : store_(open()) {}

  store::Store& store() { return store_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  // Closes the store and opens it again, through the gate.
  void reopen() { store_ = open(); }

  // Runs one statement outside any transaction of the test.
  void exec(std::string_view sql, std::initializer_list<store::SqlValue> values = {}) {
    auto use = store_.use();
    auto ok = store::execute(use.db(), sql, values);
    ASSERT_TRUE(ok) << sql << ": " << ok.error().debug();
  }

  std::int64_t integer(std::string_view sql, std::initializer_list<store::SqlValue> values = {}) {
    auto use = store_.use();
    auto v = store::query_required_row(use.db(), sql, values, [](const store::Row& r) { return r.integer(0); });
    EXPECT_TRUE(v) << sql << ": " << v.error().debug();
    return v.value_or(-1);
  }

  // Runs `write` (a callable taking the connection and giving a std::expected) in a write
  // transaction of its own, committed when it succeeds and rolled back otherwise; gives its result.
  template <class Write>
  auto in_write(Write&& write) {
    auto tx = store::begin_write(store_);
    if (!tx) throw std::runtime_error("begin_write failed: " + tx.error().debug());
    auto out = write(tx->db());
    if (out) {
      auto done = store::commit_transaction(std::move(*tx));
      EXPECT_TRUE(done) << done.error().debug();
    }
    return out;
  }

  // Column 0 of every row, as text; NULL gives "<null>".
  std::vector<std::string> texts(std::string_view sql, std::initializer_list<store::SqlValue> values = {}) {
    auto use = store_.use();
    auto stmt = store::prepare_bound(use.db(), sql, values);
    EXPECT_TRUE(stmt) << sql << ": " << stmt.error().debug();
    if (!stmt) return {};
    auto rows =
        store::read_rows(std::move(*stmt), [](const store::Row& r) -> std::expected<std::string, store::StoreError> {
          auto t = r.optional_text(0);
          if (!t) return std::unexpected(std::move(t.error()));
          return t->value_or("<null>");
        });
    EXPECT_TRUE(rows) << sql << ": " << rows.error().debug();
    return rows.value_or(std::vector<std::string>{});
  }

 private:
  store::Store open() {
    store::StoreOptions o;
    o.database_path = dir_.path() / "velto.db";
    auto s = search::open_store(std::move(o));
    // Thrown so that the test fails here rather than touching a store that is not there.
    if (!s) throw std::runtime_error("open_store failed: " + s.error().debug());
    return std::move(*s);
  }

  TempDir dir_;
  store::Store store_;
};

}  // namespace velto::testing
