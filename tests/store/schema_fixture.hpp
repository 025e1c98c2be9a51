#pragma once
// Shared by the schema tests: raw connections opened the way the store opens them, stand-ins for
// the stemming SQL functions, and small query helpers.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include "store/schema.hpp"
#include "store/schema_steps.hpp"
#include "store/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace velto::store::schema::fixture {

namespace fs = std::filesystem;
using velto::testing::TempDir;

// What the stand-in functions answer; tests change them to see which trigger re-stemmed a row.
struct StandInLanguages {
  std::string memory_language = "es";
  std::string stem_language = "en";
};
inline StandInLanguages& stand_in() {
  static StandInLanguages languages;
  return languages;
}

// velto_stem: lower-cased ASCII text, "" for NULL text and for languages without a stemmer here.
inline void stand_in_stem(sqlite3_context* ctx, int, sqlite3_value** argv) {
  const unsigned char* text = sqlite3_value_text(argv[0]);
  const unsigned char* lang = sqlite3_value_text(argv[1]);
  std::string code = lang ? reinterpret_cast<const char*>(lang) : "";
  if (!text || code.empty() || code == "en" || code == "gl") {
    sqlite3_result_text(ctx, "", 0, SQLITE_STATIC);
    return;
  }
  std::string out(reinterpret_cast<const char*>(text));
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  sqlite3_result_text(ctx, out.c_str(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}
inline void stand_in_memory_language(sqlite3_context* ctx, int, sqlite3_value**) {
  const std::string& l = stand_in().memory_language;
  sqlite3_result_text(ctx, l.c_str(), static_cast<int>(l.size()), SQLITE_TRANSIENT);
}
inline void stand_in_stem_language(sqlite3_context* ctx, int, sqlite3_value**) {
  const std::string& l = stand_in().stem_language;
  sqlite3_result_text(ctx, l.c_str(), static_cast<int>(l.size()), SQLITE_TRANSIENT);
}

inline void register_stand_ins(Db& db) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  ASSERT_EQ(sqlite3_create_function_v2(db.get(), "velto_stem_language", 0, flags, nullptr, stand_in_stem_language,
                                       nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_create_function_v2(db.get(), "velto_memory_language", 2, flags, nullptr,
                                       stand_in_memory_language, nullptr, nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_create_function_v2(db.get(), "velto_stem", 2, flags, nullptr, stand_in_stem, nullptr, nullptr,
                                       nullptr),
            SQLITE_OK);
}

// A connection as the store opens one: flags, busy timeout, functions, pragmas.
inline Db open_connection(const fs::path& path, bool with_functions = true) {
  auto db = Db::open(path.string(), 0x8046);
  EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message);
  if (!db) return Db();
  (void)db->set_busy_timeout_ms(5000);
  if (with_functions) register_stand_ins(*db);
  auto r = db->exec("PRAGMA journal_mode = WAL; PRAGMA synchronous = NORMAL; PRAGMA foreign_keys = ON;");
  EXPECT_TRUE(r.has_value());
  return std::move(*db);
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
  auto out = rows(db, "SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master WHERE name NOT LIKE 'sqlite_stat%'");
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

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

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
