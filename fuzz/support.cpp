/*
 * Builds one SQLite store per process in a temporary directory, fills it with fixed memories and
 * puts it back to a known state between inputs. Opening the store asks for its path first, which
 * creates the directory and redirects the environment before any database exists. Helpers that
 * meet an unexpected error end in fail, so callers get no status to check. A StoreImage keeps two
 * copies of the database: whole pages in a second connection, and the rows of its non-empty tables
 * in a schema attached to the store's own connection. The log hook has to be installed before the
 * store is opened, so a target that wants it calls take_fts_errors first.
 */
#include "support.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>

#include "search/store_open.hpp"
#include "store/rows.hpp"

namespace velto::fuzz {

// Both views are printed with an explicit length because a string_view need not end in a NUL.
// Abort runs no static destructors, so after a failure the scratch directory and its database stay
// on disk.
void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  std::abort();
}

namespace {

// Construction changes state of the whole process, its environment and its working directory, so
// it has to come before code that reads HOME or PATH.
struct Scratch {
  std::filesystem::path path;
  Scratch() {
    std::random_device rd;
    for (;;) {
      path = std::filesystem::temp_directory_path() / ("velto-fuzz-" + std::to_string(rd()) + std::to_string(rd()));
      std::error_code ec;
      // create_directory returns false when the directory already exists, so a name another
      // process holds is passed over and a new one drawn. The loop ends with a directory this
      // process made itself, which the destructor may then delete.
      if (std::filesystem::create_directory(path, ec)) break;
    }
    std::filesystem::create_directory(path / "home");
    std::filesystem::create_directory(path / "bin");
    ::setenv("HOME", (path / "home").c_str(), 1);
    ::setenv("PATH", (path / "bin").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (path / "home").c_str(), 1);
    // Relative paths written by a target now land inside the directory that is removed at exit.
    std::filesystem::current_path(path / "home");
  }
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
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
    // Calling scratch_dir here completes the Scratch static before the store's own. Statics are
    // destroyed in reverse order, so at exit the store goes first and its directory after it.
    o.database_path = scratch_dir() / "velto.db";
    o.model_dir = std::nullopt;
    o.busy_timeout = std::chrono::milliseconds(200);
    auto opened = search::open_store(std::move(o));
    if (!opened) fail("open the scratch store", opened.error().debug());
    return std::make_unique<store::Store>(std::move(*opened));
  }();
  return *s;
}

namespace {

// Topic may be null and becomes SQL NULL. The project decides the session: "velto" belongs to s-1,
// and any other value is put in s-2.
struct Memory {
  const char* title;
  const char* content;
  const char* project;
  const char* topic;
};

// The memories in two projects, "velto" and "other", each with a session of its own.
store::Store& seeded_with(std::span<const Memory> memories) {
  store::Store& s = scratch_store();
  // OR IGNORE lets a second seeding reuse the two sessions. The observations below are plain
  // inserts, so each call adds its memories again; the callers' function statics keep that to one
  // call each.
  exec(s,
       "INSERT OR IGNORE INTO sessions (id, project, directory, started_at) VALUES "
       "('s-1', 'velto', '/work', '2026-01-01 09:00:00'), ('s-2', 'other', '/work', '2026-01-01 09:00:00')");
  for (const Memory& m : memories) {
    const std::string_view project = m.project;
    exec(s,
         "INSERT INTO observations (session_id, type, title, content, project, scope, topic_key) "
         "VALUES (?1, 'decision', ?2, ?3, ?4, 'project', ?5)",
         {project == "velto" ? "s-1" : "s-2", m.title, m.content, project,
          m.topic ? store::SqlValue(std::string_view(m.topic)) : store::SqlValue(nullptr)});
  }
  // The id is known only after the insert, so sync_id is filled afterwards: the row with id 3 gets
  // 'obs-3'. Rows that already have one are left alone.
  exec(s, "UPDATE observations SET sync_id = 'obs-' || id WHERE sync_id IS NULL");
  return s;
}

}  // namespace

store::Store& seeded_search_store() {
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
  // The static runs the seeding once. The result is the shared scratch store, so a process that
  // also calls small_vocabulary_store has both sets of memories in it.
  static store::Store& seeded = seeded_with(kMemories);
  return seeded;
}

store::Store& small_vocabulary_store() {
  static constexpr Memory kMemories[] = {
      {"WAL mode", "readers writer", "velto", "architecture/store"},
      {"authentication", "configuration configure configured", "velto", nullptr},
      {"Zażółć łódź", "Straße Größe café", "other", "notes/german"},
      {"release 2.4.1", "api_key_rotation v2", "velto", "release/2-4"},
  };
  static store::Store& seeded = seeded_with(kMemories);
  return seeded;
}

namespace {

constexpr std::string_view kImageSchema = "velto_fuzz_image";

// Copies one connection's main database onto another's, page by page: what the destination's
// statements read then comes from the copy, and they prepare themselves again for its schema.
void copy_database(sqlite3* from, sqlite3* to, std::string_view step) {
  sqlite3_backup* backup = sqlite3_backup_init(to, "main", from, "main");
  // A null backup leaves its error on the destination connection, which is why the message is read
  // from there.
  if (backup == nullptr) fail(step, sqlite3_errmsg(to));
  // With -1 all pages are copied in one step, and success is then SQLITE_DONE, not SQLITE_OK. The
  // finish call below is needed even after a failed step, since it releases the backup.
  const int stepped = sqlite3_backup_step(backup, -1);
  const int finished = sqlite3_backup_finish(backup);
  if (stepped != SQLITE_DONE || finished != SQLITE_OK)
    fail(step, sqlite3_errstr(stepped != SQLITE_DONE ? stepped : finished));
}

// The caller owns the statement and must finalize it. The persistent flag tells SQLite that it may
// be kept and reused for long, as those in reset_ are.
sqlite3_stmt* prepare(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr) != SQLITE_OK)
    fail(sql, sqlite3_errmsg(db));
  return stmt;
}

// Runs the statement to its end: the value of the first column of its last row, or nothing.
std::optional<std::int64_t> try_run(sqlite3_stmt* stmt) {
  // A statement that returns no rows, such as a DELETE, yields 0; nothing is returned only on an
  // error.
  std::int64_t value = 0;
  int rc = SQLITE_ROW;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) value = sqlite3_column_int64(stmt, 0);
  // The reset comes before the result is judged, so the statement can run again after a failure
  // too.
  sqlite3_reset(stmt);
  if (rc != SQLITE_DONE) return std::nullopt;
  return value;
}

std::int64_t run(sqlite3* db, sqlite3_stmt* stmt) {
  auto value = try_run(stmt);
  if (!value) fail(sqlite3_sql(stmt), sqlite3_errmsg(db));
  return *value;
}

void run(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = prepare(db, sql);
  run(db, stmt);
  sqlite3_finalize(stmt);
}

std::vector<std::string> names(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* stmt = prepare(db, sql);
  std::vector<std::string> out;
  while (sqlite3_step(stmt) == SQLITE_ROW)
    out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
  sqlite3_finalize(stmt);
  return out;
}

// The text between two `quote`s, each of its own doubled: a string literal with ', a name with ".
std::string sql_quoted(std::string_view text, char quote) {
  // With a double quote as the delimiter, a"b becomes "a""b".
  std::string out(1, quote);
  for (char c : text) {
    if (c == quote) out += quote;
    out += c;
  }
  return out + quote;
}

std::string sql_name(std::string_view name) { return sql_quoted(name, '"'); }

// SQLite changes this number whenever the schema changes. Naming main keeps the attached image's
// schema out of it.
std::int64_t schema_version(sqlite3* db) {
  sqlite3_stmt* stmt = prepare(db, "PRAGMA main.schema_version");
  const std::int64_t version = run(db, stmt);
  sqlite3_finalize(stmt);
  return version;
}

}  // namespace

StoreImage::StoreImage(store::Store& s) : store_(&s) {
  if (sqlite3_open(":memory:", &pages_) != SQLITE_OK) fail("open the store's image");
  // Held to the end of the constructor, so the page copy, the row copies and the counts describe
  // the same state.
  auto use = s.use();
  sqlite3* db = use.db().get();
  copy_database(db, pages_, "take the store's image");

  // Every table but the full-text indexes' own, which follow their content tables' triggers.
  const auto indexes =
      names(db, "SELECT name FROM main.sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL%'");
  auto an_index_own = [&](const std::string& table) {
    for (const auto& index : indexes) {
      // These are the suffixes of the tables FTS5 creates for itself: an index x owns x_data,
      // x_idx and so on. Emptying them directly would damage the index, so they are left out of
      // the reset.
      for (const char* suffix : {"_data", "_idx", "_content", "_docsize", "_config"}) {
        if (table == index + suffix) return true;
      }
    }
    return false;
  };
  std::vector<std::string> tables;
  // sqlite_sequence is the one internal table kept in the list. It holds the AUTOINCREMENT
  // counters, and resetting it makes new rows get the same ids on every run.
  for (auto& table : names(db,
                           "SELECT name FROM main.sqlite_master WHERE type = 'table' AND sql NOT LIKE "
                           "'CREATE VIRTUAL%' AND (name NOT LIKE 'sqlite%' OR name = 'sqlite_sequence')")) {
    if (!an_index_own(table)) tables.push_back(std::move(table));
  }
  // A table goes before those its foreign keys name, which may only be emptied after it.
  std::map<std::string, std::set<std::string>> names_of;
  for (const auto& table : tables) {
    for (auto& parent : names(db, "SELECT \"table\" FROM pragma_foreign_key_list(" + sql_quoted(table, '\'') + ")")) {
      // A table that refers to itself would otherwise wait for its own removal and could not be
      // picked below.
      if (parent != table) names_of[table].insert(std::move(parent));
    }
  }
  std::vector<std::string> ordered;
  while (!tables.empty()) {
    // Picks a table that no remaining table refers to. If a refers to b, b is blocked while a is
    // in the list, so a is ordered first.
    auto next = std::find_if(tables.begin(), tables.end(), [&](const std::string& table) {
      return std::none_of(tables.begin(), tables.end(),
                          [&](const std::string& other) { return names_of[other].contains(table); });
    });
    if (next == tables.end()) next = tables.begin();  // a cycle: the passes below sort it out or fail
    ordered.push_back(std::move(*next));
    tables.erase(next);
  }
  std::vector<std::string> emptied, kept;
  for (const auto& table : ordered) {
    sqlite3_stmt* any = prepare(db, "SELECT EXISTS(SELECT 1 FROM main." + sql_name(table) + ")");
    const bool has_rows = run(db, any) != 0;
    sqlite3_finalize(any);
    (has_rows ? kept : emptied).push_back(table);
  }
  // The schema stays attached under this fixed name, even after the destructor, so a connection
  // can take one StoreImage. Being on the same connection, the copies can be read by a plain
  // INSERT ... SELECT.
  run(db, "ATTACH DATABASE ':memory:' AS " + std::string(kImageSchema));
  const std::string image = std::string(kImageSchema) + ".";
  // Starting from 0 lets each table append its own OR term, and the query stays valid with no
  // tables at all.
  std::string differs = "SELECT 0";
  for (const auto& table : emptied) {
    reset_.push_back(prepare(db, "DELETE FROM main." + sql_name(table)));
    differs += " OR EXISTS(SELECT 1 FROM main." + sql_name(table) + ")";
  }
  for (const auto& table : kept) {
    // CREATE TABLE AS copies columns and rows but no triggers or constraints, so filling the image
    // sets nothing else off.
    run(db, "CREATE TABLE " + image + sql_name(table) + " AS SELECT * FROM main." + sql_name(table));
    reset_.push_back(prepare(db, "DELETE FROM main." + sql_name(table)));
    reset_.push_back(prepare(db, "INSERT INTO main." + sql_name(table) + " SELECT * FROM " + image + sql_name(table)));
    // EXCEPT is taken in both directions: the first finds rows that were added or changed, the
    // second rows that are gone.
    differs += " OR EXISTS(SELECT * FROM main." + sql_name(table) + " EXCEPT SELECT * FROM " + image + sql_name(table) +
               ") OR EXISTS(SELECT * FROM " + image + sql_name(table) + " EXCEPT SELECT * FROM main." +
               sql_name(table) + ")";
  }
  differs_ = prepare(db, differs);
  take_counts(db);
}

// The statements belong to the store's connection, so the image must be destroyed while the store
// is still open.
StoreImage::~StoreImage() {
  for (sqlite3_stmt* stmt : reset_) sqlite3_finalize(stmt);
  sqlite3_finalize(differs_);
  sqlite3_close(pages_);
}

void StoreImage::take_counts(sqlite3* db) {
  changes_ = sqlite3_total_changes64(db);
  schema_ = schema_version(db);
}

void StoreImage::restore() {
  auto use = store_->use();
  sqlite3* db = use.db().get();
  // An input that changed no row, in a trigger or not, left the tables as they were.
  const bool same_schema = schema_version(db) == schema_;
  if (same_schema && sqlite3_total_changes64(db) == changes_) return;
  if (!same_schema) {
    copy_database(pages_, db, "put the store's image back");
    take_counts(db);
    return;
  }
  // The triggers of one table's reset may write another's: again until none differs. (No
  // foreign key pragma here: setting one makes the connection prepare every statement anew.)
  run(db, "BEGIN IMMEDIATE");
  bool done = false;
  for (int pass = 0; pass < 4 && !done; ++pass) {
    bool ran = true;
    // try_run stands on the left of && so that each statement runs even after an earlier one
    // failed. A delete refused by a foreign key may succeed in the next pass, once the referring
    // rows are gone.
    for (sqlite3_stmt* stmt : reset_) ran = try_run(stmt).has_value() && ran;
    done = ran && run(db, differs_) == 0;
  }
  // The transaction has to end before the page copy, because a backup cannot write to a
  // destination with a transaction open.
  run(db, done ? "COMMIT" : "ROLLBACK");
  if (!done) copy_database(pages_, db, "put the store's image back");
  // The reset itself changes rows, so the counts are taken again; otherwise the next call would
  // see a difference with no input behind it.
  take_counts(db);
}

namespace {

std::size_t fts_errors = 0;
std::string first_fts_error;

// SQLite calls this from inside its own work, so it must not call back into SQLite.
void on_sqlite_log(void*, int code, const char* message) {
  if (code == SQLITE_OK || message == nullptr) return;
  const std::string_view text = message;
  if (text.find("fts5") == std::string_view::npos) return;
  // The old count is compared, so the text of the first error since the last take is kept and
  // later ones are just counted.
  if (fts_errors++ == 0) first_fts_error = text;
}

}  // namespace

std::size_t take_fts_errors(std::string* first) {
  // sqlite3_config is refused once SQLite is initialized, which opening a database does, so a
  // first call made too late ends in fail.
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

// Truncation leaves no tail of a longer earlier file. A failed open is caught by the check as
// well, since the stream stays failed through the write.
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
