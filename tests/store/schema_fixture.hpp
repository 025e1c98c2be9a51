#pragma once
// Shared by the schema tests: raw connections opened the way the store opens them, and small
// query helpers.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "search/stemming.hpp"
#include "settings/language.hpp"
#include "store/schema.hpp"
#include "store/schema_steps.hpp"
#include "store/sqlite.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace velto::store::schema::fixture {

namespace fs = std::filesystem;
using velto::testing::TempDir;

// A connection as the store opens one: flags, busy timeout, the stemming functions, pragmas.
// `language` is the configured stem language; none leaves English stem rows and detected
// memory languages, as on a store without one.
inline Db open_connection(const fs::path& path, std::optional<velto::settings::Language> language,
                          bool with_functions) {
  auto db = Db::open(path.string(), 0x8046);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  if (!db) return Db();
  (void)db->set_busy_timeout_ms(5000);
  if (with_functions) {
    auto registered = velto::search::register_sql_functions(db->get(), language);
    EXPECT_TRUE(registered.has_value()) << (registered ? "" : registered.error().message);
  }
  auto r = db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  EXPECT_TRUE(r.has_value());
  return std::move(*db);
}
inline Db open_connection(const fs::path& path, bool with_functions = true) {
  return open_connection(path, std::nullopt, with_functions);
}
inline Db open_connection(const fs::path& path, velto::settings::Language language) {
  return open_connection(path, language, true);
}

// A connection that sets nothing: for building legacy files by hand.
inline Db open_plain(const fs::path& path) {
  auto db = Db::open(path.string(), 0x8046);
  EXPECT_TRUE(db.has_value());
  return db ? std::move(*db) : Db();
}

inline void exec(Db& db, std::string_view sql) {
  auto r = db.exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message << "\nin: " << sql;
}

inline std::int64_t scalar_int(Db& db, std::string_view sql) {
  auto stmt = Stmt::prepare(db, sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message) << "\nin: " << sql;
  if (!stmt) return -999;
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  if (!row || !*row) return -999;
  return stmt->column_int64(0);
}

inline std::string scalar_text(Db& db, std::string_view sql) {
  auto stmt = Stmt::prepare(db, sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message) << "\nin: " << sql;
  if (!stmt) return "<error>";
  auto row = stmt->step();
  EXPECT_TRUE(row.has_value() && *row) << sql;
  if (!row || !*row) return "<no row>";
  if (stmt->column_type(0) == ColumnType::Null) return "<null>";
  return std::string(stmt->column_bytes(0));
}

// Every row of a query, each column as text ("<null>" for NULL), joined by '|'.
inline std::vector<std::string> rows(Db& db, std::string_view sql) {
  std::vector<std::string> out;
  auto stmt = Stmt::prepare(db, sql);
  EXPECT_TRUE(stmt.has_value()) << (stmt ? "" : stmt.error().message) << "\nin: " << sql;
  if (!stmt) return out;
  for (;;) {
    auto row = stmt->step();
    EXPECT_TRUE(row.has_value()) << (row ? "" : row.error().message);
    if (!row || !*row) break;
    std::string line;
    for (int i = 0; i < stmt->column_count(); ++i) {
      if (i) line += '|';
      line += stmt->column_type(i) == ColumnType::Null ? std::string("<null>") : std::string(stmt->column_bytes(i));
    }
    out.push_back(std::move(line));
  }
  return out;
}

inline std::vector<std::string> column_names(Db& db, std::string_view table) {
  return rows(db, "SELECT name FROM pragma_table_info('" + std::string(table) + "') ORDER BY cid");
}

// The schema objects as (type, name, table, sql), sorted: equal for two files of the same schema.
// The planner statistics table comes and goes with the data, so it is left out.
inline std::vector<std::string> schema_objects(Db& db) {
  auto out =
      rows(db, "SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master WHERE name NOT LIKE 'sqlite_stat%'");
  std::sort(out.begin(), out.end());
  return out;
}

// The entries only one of two sorted lists holds, each marked "-" (first only) or "+" (second only).
inline std::vector<std::string> difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> only_a, only_b, out;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
  for (auto& s : only_a) out.push_back("- " + s);
  for (auto& s : only_b) out.push_back("+ " + s);
  return out;
}

// The steps whose version is at most `version`.
inline std::span<const MigrationStep> steps_up_to(std::int32_t version) {
  auto all = migration_steps();
  std::size_t n = 0;
  while (n < all.size() && all[n].version <= version) ++n;
  return all.first(n);
}

inline std::expected<void, StoreError> gate(Db& db, const fs::path& path) { return run_gate_pass(db, path); }

// A new file brought to `version` through the real history (the baseline and the steps up to it).
inline void build_at_version(const fs::path& path, std::int32_t version) {
  Db db = open_connection(path);
  auto r = run_gate_pass(db, path, steps_up_to(version));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(scalar_int(db, "PRAGMA user_version"), version);
}

inline void write_file(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

using testing::read_file;

inline std::vector<std::string> file_names(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Collects what the schema module logs, at every level, while it lives.
class CapturedLog {
 public:
  CapturedLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(32)) {
    logger_ = spdlog::get("velto::store::schema");
    if (!logger_) {
      logger_ = std::make_shared<spdlog::logger>("velto::store::schema");
      spdlog::register_logger(logger_);
    }
    sink_->set_pattern("%l %v");
    logger_->sinks().push_back(sink_);
    level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
  }
  ~CapturedLog() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  std::vector<std::string> lines() {
    auto lines = sink_->last_formatted();
    for (auto& l : lines) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    }
    return lines;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> logger_;
  spdlog::level::level_enum level_;
};

}  // namespace velto::store::schema::fixture
