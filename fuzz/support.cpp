#include "support.hpp"

#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>

#include "search/store_open.hpp"
#include "store/rows.hpp"

namespace velto::fuzz {

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

namespace {

struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::random_device rd;
    for (;;) {
      path = std::filesystem::temp_directory_path() / ("velto-fuzz-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      if (std::filesystem::create_directory(path, ec)) break;
    }
    std::filesystem::create_directory(path / "home");
    std::filesystem::create_directory(path / "bin");
    ::setenv("HOME", (path / "home").c_str(), 1);
    ::setenv("PATH", (path / "bin").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path / "home").c_str(), 1);
    std::filesystem::current_path(path / "home");
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::filesystem::path& scratch_dir() {
  static Scratch scratch;
  return scratch.path;
}

store::Store& scratch_store() {
  static std::unique_ptr<store::Store> s = [] {
    store::StoreOptions o;
    o.database_path = scratch_dir() / "velto.db";
    o.model_dir = std::nullopt;
    o.busy_timeout = std::chrono::milliseconds(200);
    auto opened = search::open_store(std::move(o));
    if (!opened) fail("open the scratch store", opened.error().debug());
    return std::make_unique<store::Store>(std::move(*opened));
  }();
  return *s;
}

store::Store& seeded_search_store() {
  static store::Store* seeded = [] {
    store::Store& s = scratch_store();
    struct Memory {
      const char* title;
      const char* content;
      const char* project;
      const char* topic;
    };
    static constexpr Memory kMemories[] = {
        {"Use SQLite WAL mode", "The write-ahead log keeps readers off the writer's path.", "velto",
         "architecture/store"},
        {"Fixed the authentication bug", "Tokens expired early: the clock skew was ignored.", "velto", nullptr},
        {"Zażółć gęślą jaźń", "Polskie znaki w treści: łódź, żółw, źdźbło.", "velto", "notes/polish"},
        {"\"Quoted\" title with * and ^ and NEAR(x y)", "AND OR NOT column:filter {a b} - + ( )", "other", nullptr},
        {"Straße und Größe", "Übergröße, naïve café, résumé", "other", "notes/german"},
        {"release 2.4.1 notes", "v2 api_key_rotation done_in 3 steps", "velto", "release/2-4"},
        {"configuration loader", "configure configured configuring configurations", "velto", nullptr},
    };
    exec(s,
         "INSERT OR IGNORE INTO sessions (id, project, directory, started_at) VALUES "
         "('s-1', 'velto', '/work', '2026-01-01 09:00:00'), ('s-2', 'other', '/work', '2026-01-01 09:00:00')");
    for (const Memory& m : kMemories) {
      const std::string_view project = m.project;
      exec(s,
           "INSERT INTO observations (session_id, type, title, content, project, scope, topic_key) "
           "VALUES (?1, 'decision', ?2, ?3, ?4, 'project', ?5)",
           {project == "velto" ? "s-1" : "s-2", m.title, m.content, project,
            m.topic ? store::SqlValue(std::string_view(m.topic)) : store::SqlValue(nullptr)});
    }
    exec(s, "UPDATE observations SET sync_id = 'obs-' || id WHERE sync_id IS NULL");
    return &s;
  }();
  return *seeded;
}

namespace {

// Copies one connection's main database onto another's, page by page: what the destination's
// statements read then comes from the copy, and they prepare themselves again for its schema.
void copy_database(sqlite3* from, sqlite3* to, std::string_view step) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  if (backup == nullptr) fail(step, sqlite3_errmsg(to));
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE || finished != SQLITE_OK)
    fail(step, sqlite3_errstr(stepped != SQLITE_DONE ? stepped : finished));
}

}  // namespace

StoreImage::StoreImage(store::Store& s) : store_(&s) {
  if (sqlite3_open(":memory:", &image_) != SQLITE_OK) fail("open the store's image");
  auto use = s.use();
  copy_database(use.db().get(), image_, "take the store's image");
}

StoreImage::~StoreImage() { sqlite3_close(image_); }

void StoreImage::restore() {
  auto use = store_->use();
  copy_database(image_, use.db().get(), "put the store's image back");
}

namespace {

std::size_t fts_errors = 0;
std::string first_fts_error;

void on_sqlite_log(void*, int code, const char* message) {
  if (code == SQLITE_OK || message == nullptr) return;
  const std::string_view text = message;
  if (text.find("fts5") == std::string_view::npos) return;
  if (fts_errors++ == 0) first_fts_error = text;
}

}  // namespace

std::size_t take_fts_errors(std::string* first) {
  static const bool installed = [] {
    if (sqlite3_config(SQLITE_CONFIG_LOG, on_sqlite_log, nullptr) != SQLITE_OK) fail("install the SQLite log hook");
    return true;
  }();
  (void)installed;
  const std::size_t n = fts_errors;
  if (first != nullptr) *first = first_fts_error;
  fts_errors = 0;
  first_fts_error.clear();
  return n;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) fail("write a scratch file", path.string());
}

void exec(store::Store& s, std::string_view sql, std::initializer_list<store::SqlValue> values) {
  auto use = s.use();
  auto ok = store::execute(use.db(), sql, values);
  if (!ok) fail(sql, ok.error().debug());
}

std::int64_t count(store::Store& s, std::string_view sql) {
  auto use = s.use();
  auto v = store::query_required_row(use.db(), sql, {}, [](const store::Row& r) { return r.integer(0); });
  if (!v) fail(sql, v.error().debug());
  return *v;
}

}  // namespace velto::fuzz
