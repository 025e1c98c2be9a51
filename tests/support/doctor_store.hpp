#pragma once
// A real store in its own temporary directory for the doctor, repair and count tests: memories,
// sessions, prompts and versions written by plain SQL (hashes taken the way the writers take
// them), and a second connection to hold the write lock.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rules/normalize.hpp"
#include "search/store_open.hpp"
#include "settings/language.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "support/new_memory.hpp"
#include "support/temp_dir.hpp"

namespace velto::testing {

namespace fs = std::filesystem;
using store::Db;
using store::Row;
using store::SqlValue;
using store::Store;
using store::StoreOptions;

// Enough Spanish function words for the language vote.
inline constexpr const char* kSpanishTitle = "la base de datos del sistema";
inline constexpr const char* kSpanishBody =
    "la configuración de la base de datos que se usa en las pruebas y los resultados del sistema para el equipo";

// One memory row to write; each setter returns the memory, so a test names only what it needs.
struct Memory {
  struct Fields {
    std::string title = "a memory";
    std::string content = "the body of a memory";
    std::string type = "decision";
    std::optional<std::string> project = "alpha";
    std::string scope = "project";
    std::optional<std::string> topic_key;
    std::optional<std::string> created_at;
    std::optional<std::string> deleted_at;
    std::optional<std::string> sync_id;
    // The hash the writers take of the content, unless a test stores another one.
    bool correct_hash = true;
  } f;

  Memory& title(std::string v) {
    f.title = std::move(v);
    return *this;
  }
  Memory& content(std::string v) {
    f.content = std::move(v);
    return *this;
  }
  Memory& type(std::string v) {
    f.type = std::move(v);
    return *this;
  }
  Memory& project(std::optional<std::string> v) {
    f.project = std::move(v);
    return *this;
  }
  Memory& scope(std::string v) {
    f.scope = std::move(v);
    return *this;
  }
  Memory& topic_key(std::optional<std::string> v) {
    f.topic_key = std::move(v);
    return *this;
  }
  Memory& created_at(std::optional<std::string> v) {
    f.created_at = std::move(v);
    return *this;
  }
  Memory& deleted_at(std::optional<std::string> v) {
    f.deleted_at = std::move(v);
    return *this;
  }
  Memory& sync_id(std::optional<std::string> v) {
    f.sync_id = std::move(v);
    return *this;
  }
  Memory& correct_hash(bool v) {
    f.correct_hash = std::move(v);
    return *this;
  }
};

struct Options {
  struct Fields {
    std::chrono::milliseconds busy_timeout{5000};
    std::optional<settings::Language> language;
    // Written before the store opens, so that it decides the stem language.
    std::optional<std::string> settings_json;
  } f;

  Options& busy_timeout(std::chrono::milliseconds v) {
    f.busy_timeout = v;
    return *this;
  }
  Options& language(settings::Language v) {
    f.language = v;
    return *this;
  }
  Options& settings_json(std::string v) {
    f.settings_json = std::move(v);
    return *this;
  }
};

class DoctorStore {
 public:
  explicit DoctorStore(Options options = Options()) : store_(open(options.f)) {}

  Store& store() { return store_; }
  const fs::path& dir() const { return dir_.path(); }
  fs::path database_path() const { return dir_.path() / "velto.db"; }

  void exec(std::string_view sql, std::initializer_list<SqlValue> values = {}) {
    auto use = store_.use();
    auto ok = execute(use.db(), sql, values);
    ASSERT_TRUE(ok) << sql << ": " << ok.error().debug();
  }

  std::int64_t integer(std::string_view sql, std::initializer_list<SqlValue> values = {}) {
    auto use = store_.use();
    auto v = query_required_row(use.db(), sql, values, [](const Row& r) { return r.integer(0); });
    EXPECT_TRUE(v) << sql << ": " << v.error().debug();
    return v.value_or(-999);
  }

  // Column 0 of the first row; "<null>" for NULL, "<none>" without a row.
  std::string text(std::string_view sql, std::initializer_list<SqlValue> values = {}) {
    auto use = store_.use();
    auto v = query_row(use.db(), sql, values, [](const Row& r) { return r.optional_text(0); });
    EXPECT_TRUE(v) << sql << ": " << v.error().debug();
    if (!v || !*v) return "<none>";
    return (*v)->value_or("<null>");
  }

  void add_session(std::string_view id, std::string_view project, std::string_view directory = "/work") {
    exec("INSERT OR IGNORE INTO sessions (id, project, directory) VALUES (?1, ?2, ?3)", {id, project, directory});
  }

  std::int64_t add_memory(const Memory& memory) {
    const Memory::Fields& m = memory.f;
    add_session("s-1", "alpha");
    const std::string hash = m.correct_hash ? rules::compute_normalized_hash(m.content) : std::string("stale");
    NewMemory row;
    row.sync_id(m.sync_id.value_or("obs-" + std::to_string(++memories_)))
        .session("s-1")
        .type(m.type)
        .title(m.title)
        .content(m.content)
        .project(m.project)
        .scope(m.scope)
        .topic_key(m.topic_key)
        .normalized_hash(hash)
        .deleted_at(m.deleted_at);
    if (m.created_at) row.created_at(*m.created_at);
    return row.insert(store_);
  }

  void add_version(std::string_view observation_sync_id, std::int64_t revision = 1) {
    exec(
        "INSERT INTO observation_versions (observation_sync_id, revision, title, content) "
        "VALUES (?1, ?2, 'old title', 'old body')",
        {observation_sync_id, revision});
  }

  void write_settings(std::string_view json) { write_file(dir() / "settings.json", json); }

  static void write_file(const fs::path& path, std::string_view content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
  }

  // Another connection to the same file, as a second process would hold it.
  Db other_connection() {
    auto db = Db::open(database_path().string(), 0x8046);
    EXPECT_TRUE(db) << (db ? "" : db.error().message);
    return db ? std::move(*db) : Db();
  }

 private:
  Store open(const Options::Fields& options) {
    if (options.settings_json) write_file(dir_.path() / "settings.json", *options.settings_json);
    StoreOptions o;
    o.database_path = dir_.path() / "velto.db";
    o.busy_timeout = options.busy_timeout;
    o.language = options.language;
    o.model_dir = std::nullopt;
    auto s = search::open_store(std::move(o));
    // Thrown so that the test stops here rather than touching a store that is not there.
    if (!s) throw std::runtime_error("open_store failed: " + s.error().debug());
    return std::move(*s);
  }

  TempDir dir_;
  Store store_;
  int memories_ = 0;
};

// Holds the write lock on the file until it goes out of scope.
class HeldWriteLock {
 public:
  explicit HeldWriteLock(DoctorStore& s) : db_(s.other_connection()) {
    auto begun = db_.exec("BEGIN IMMEDIATE");
    EXPECT_TRUE(begun) << (begun ? "" : begun.error().message);
  }
  ~HeldWriteLock() { (void)db_.exec("ROLLBACK"); }

 private:
  Db db_;
};

}  // namespace velto::testing
