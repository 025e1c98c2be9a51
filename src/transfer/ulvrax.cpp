/*
 * Adopts the memories of an Ulvrax database into a store that holds none yet. The source is
 * inspected read-only, copied whole into a private snapshot beside the target, attached to the
 * store's connection as `ulvrax`, and copied table by table in one write transaction. Inside that
 * transaction the rows are brought to this program's project names, types and hashes, and the row
 * counts must match the source before the commit. A dry run stops after the checks and writes
 * nothing. What could not be carried over is listed in the report and does not fail the adoption.
 */
#include "transfer/ulvrax.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "memory/review.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/log.hpp"
#include "rules/normalize.hpp"
#include "search/store_open.hpp"
#include "store/file_names.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "transfer/settle.hpp"
#include "transfer/triggers.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::transfer {

namespace fs = std::filesystem;
using store::Db;
using store::SqliteError;
using store::SqlValue;
using store::Stmt;

namespace {

// One pair of names for the same kind of rows: `ulvrax` in the source, `store` in this program's
// schema. The table below is walked from top to bottom by the copy, so its order is also the order
// in which the tables are filled.
struct TableMapping {
  std::string_view ulvrax;
  std::string_view store;
};

// The only table names that ever reach SQL text: the source file's own names are compared
// with these and reported, never spliced.
constexpr std::array<TableMapping, 11> kTableMap = {{
    {"sessions", "sessions"},
    {"observations", "observations"},
    {"user_prompts", "prompts"},
    {"memory_relations", "memory_relations"},
    {"sync_chunks", "sync_chunks"},
    {"sync_state", "sync_state"},
    {"sync_mutations", "sync_mutations"},
    {"sync_enrolled_projects", "sync_enrolled_projects"},
    {"prompt_tombstones", "prompt_deletions"},
    {"sync_apply_deferred", "sync_deferred_mutations"},
    {"cloud_upgrade_state", "sync_upgrade_state"},
}};

// sync_state rows never make a store count as holding anything.
constexpr std::array<std::string_view, 10> kKnownTables = {
    "sessions",       "observations",           "prompts",          "memory_relations",        "sync_chunks",
    "sync_mutations", "sync_enrolled_projects", "prompt_deletions", "sync_deferred_mutations", "sync_upgrade_state"};

// The IS NULL arm is needed because NULL NOT IN (...) yields NULL in SQL, which WHERE treats as no
// match: without it a row with no disposition would be left behind. The filter names a column, so
// it may only be used on a source table that has it.
constexpr std::string_view kDispositionFilter =
    " WHERE disposition IS NULL OR disposition NOT IN ('quarantined', 'superseded')";

AdoptionError error(std::string message, std::string cause) {
  return AdoptionError{std::move(message), {std::move(cause)}};
}
AdoptionError error(std::string message) { return AdoptionError{std::move(message), {}}; }
// Keeps the message alone: the error's kind is lost here, so a caller that decides by kind must
// look at it before converting.
AdoptionError from_store(const store::StoreError& e) {
  AdoptionError out{e.message(), {}};
  return out;
}

std::string text_of(const fs::path& p) { return platform::path_text(p); }

// Quotes a name for SQL text, doubling each quote inside it: a"b becomes "a""b".
std::string sql_identifier(std::string_view name) {
  return std::string("\"").append(util::replace_all(name, "\"", "\"\"")).append("\"");
}

// Looks at the file type alone, after following symbolic links; the content is not read. A path
// that is missing or cannot be examined counts as no file.
bool is_database_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(fs::status(p, ec)) && !ec;
}

// An outside file's schema must not run anything of its own on our connection: views and
// triggers it carries may not call the program's functions, and its schema stays read-only.
void harden(Db& db) {
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
  sqlite3_db_config(db.get(), SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
}

// Read-only, without URI parsing, so "file:x?mode=rwc" is only a file name.
std::expected<Db, SqliteError> open_read_only(const fs::path& path) {
  std::string name = path.string();
  // SQLite can read a name as a URI only when it begins with "file:", so the relative name
  // "file:x" is passed as "./file:x", which still means the same file. An absolute path begins
  // otherwise and needs no change.
  if (!path.is_absolute() && name.starts_with("file:")) name = "./" + name;
  auto db = Db::open(name, SQLITE_OPEN_READONLY);
  if (db) harden(*db);
  return db;
}

// Gives the type the schema records for a name, or an empty optional when nothing has that name.
// The schema name is spliced into the SQL unquoted, so it must be a fixed word of this program, as
// "main" and "ulvrax" are here; only the object's name is bound.
std::expected<std::optional<std::string>, SqliteError> object_type(Db& db, std::string_view schema,
                                                                   std::string_view name) {
  auto stmt = Stmt::prepare(db, "SELECT type FROM " + std::string(schema) + ".sqlite_master WHERE name = ?1");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(std::move(b.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(std::string(stmt->column_bytes(0)));
}

std::expected<bool, SqliteError> is_table(Db& db, std::string_view schema, std::string_view name) {
  auto type = object_type(db, schema, name);
  if (!type) return std::unexpected(std::move(type.error()));
  return *type && **type == "table";
}

// The columns of a table in its declared order; none when the name is not a table.
std::expected<std::vector<std::string>, SqliteError> table_columns(Db& db, std::string_view schema,
                                                                   std::string_view name) {
  auto table = is_table(db, schema, name);
  if (!table) return std::unexpected(std::move(table.error()));
  std::vector<std::string> out;
  // SQLite lists columns for views too, so the type is checked first. An empty list therefore
  // tells the callers "no such table", and they skip the table or report it.
  if (!*table) return out;
  auto stmt = Stmt::prepare(db, "SELECT name FROM pragma_table_info(?1, ?2)");
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  if (auto b = stmt->bind(1, name); !b) return std::unexpected(std::move(b.error()));
  if (auto b = stmt->bind(2, schema); !b) return std::unexpected(std::move(b.error()));
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.emplace_back(stmt->column_bytes(0));
  }
}

std::expected<std::int64_t, SqliteError> count_rows(Db& db, std::string_view schema, std::string_view table) {
  auto stmt = Stmt::prepare(db, "SELECT COUNT(*) FROM " + std::string(schema) + "." + sql_identifier(table));
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto row = stmt->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row ? stmt->column_int64(0) : 0;
}

// A source count: 0 for a missing table, a view, or a file that is no database.
std::int64_t source_count(Db& db, std::string_view schema, std::string_view table) {
  // Each failure becomes 0, so a caller cannot tell an unreadable source from an empty one; the
  // adoption refuses both as holding no memories.
  auto table_there = is_table(db, schema, table);
  if (!table_there || !*table_there) return 0;
  return count_rows(db, schema, table).value_or(0);
}

// The first regular file with the right name wins; whether it may be executed is not checked. With
// PATH "/usr/bin::/opt", /usr/bin is tried, the empty entry between the colons is skipped instead
// of being taken as the current directory, and /opt comes last.
std::optional<fs::path> binary_on_path() {
  auto path = platform::env_var("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      fs::path candidate = fs::path(std::string(dir)) / std::string(kUlvraxBinaryName);
      std::error_code ec;
      if (fs::is_regular_file(fs::status(candidate, ec)) && !ec) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The two arrays are paired by index, so a table added to one needs its field at the same place in
// the other, and the loop bound raised. Unlike source_count, a failed count is an error here,
// since the result is used to prove the copy.
std::expected<store::Counts, SqliteError> main_counts(Db& db) {
  store::Counts c;
  std::int64_t* fields[] = {&c.sessions, &c.observations, &c.prompts, &c.relations};
  const std::string_view tables[] = {"sessions", "observations", "prompts", "memory_relations"};
  for (std::size_t i = 0; i < 4; ++i) {
    auto n = count_rows(db, "main", tables[i]);
    if (!n) return std::unexpected(std::move(n.error()));
    *fields[i] = *n;
  }
  return c;
}

// Recomputes what this program derives from a memory: the type word, the content hash and the
// review date. The statement has no WHERE clause because the store held no memories before the
// copy, so every row it finds is an adopted one.
std::expected<void, AdoptionError> retype_adopted_observations(Db& db) {
  auto stmt = store::prepare(db, "SELECT id, type, content, created_at FROM main.observations");
  if (!stmt) return std::unexpected(from_store(stmt.error()));
  auto rows = store::adopted_observation_rows(std::move(*stmt));
  if (!rows) return std::unexpected(from_store(rows.error()));
  for (const auto& row : *rows) {
    const std::string type = rules::normalize_type(row.type);
    const std::string hash = rules::compute_normalized_hash(row.content);
    std::optional<std::chrono::sys_seconds> created;
    if (row.created_at) created = memory::parse_store_time(util::trim(*row.created_at));
    // A creation time that is absent or cannot be parsed is replaced by the present, so the review
    // date is then counted from the adoption. The row's own created_at stays as it was copied.
    if (!created) created = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    const std::optional<std::string> review = memory::review_after(*created, type);
    auto done = store::execute(db,
                               "UPDATE main.observations\nSET type = ?1, normalized_hash = ?2, review_after = ?3\n"
                               "WHERE id = ?4",
                               {type, hash, review ? SqlValue(*review) : SqlValue(nullptr), row.id});
    if (!done) return std::unexpected(from_store(done.error()));
  }
  return {};
}

// Project names as this program compares them; a name that collides after the change
// replaces the row that already held it.
std::expected<void, AdoptionError> canonicalise_projects(Db& db, std::string_view table) {
  // Works on the distinct names, so one UPDATE moves all rows of a project together and the number
  // of statements follows the projects, not the rows.
  auto stmt =
      store::prepare(db, "SELECT DISTINCT project FROM main." + sql_identifier(table) + " WHERE project IS NOT NULL");
  if (!stmt) return std::unexpected(from_store(stmt.error()));
  auto values = store::read_rows(std::move(*stmt), [](const store::Row& r) { return r.lenient_text(0); });
  if (!values) return std::unexpected(from_store(values.error()));
  for (const auto& v : *values) {
    if (!v) continue;
    const std::string canonical = rules::normalize_project_name(*v);
    // A name already in its canonical form needs no write.
    if (canonical == *v) continue;
    auto done =
        store::execute(db, "UPDATE OR REPLACE main." + sql_identifier(table) + " SET project = ?1 WHERE project = ?2",
                       {canonical, *v});
    if (!done)
      return std::unexpected(error("normalise " + std::string(table) + ".project: " +
                                   (done.error().sqlite() ? done.error().sqlite()->message : done.error().message())));
  }
  return {};
}

// Compares the attached source's schema with the store's to list what was left behind. An entry
// with column names means the table was copied without them; an entry with none means nothing of
// the table was copied. It reads the `ulvrax` schema, so it must run before the detach.
std::expected<std::vector<DroppedColumns>, AdoptionError> list_dropped(Db& db) {
  auto stmt = Stmt::prepare(db,
                            "SELECT name, type FROM ulvrax.sqlite_master\n"
                            "WHERE type IN ('table', 'view') AND name NOT LIKE 'sqlite_%'");
  if (!stmt) return std::unexpected(error(stmt.error().message));
  std::vector<std::pair<std::string, std::string>> names;
  for (;;) {
    auto row = stmt->step();
    if (!row) return std::unexpected(error(row.error().message));
    if (!*row) break;
    names.emplace_back(std::string(stmt->column_bytes(0)), std::string(stmt->column_bytes(1)));
  }
  // Sorted by name, so the report's order does not depend on the order of the source's schema.
  std::ranges::sort(names);
  std::vector<DroppedColumns> out;
  for (const auto& [name, type] : names) {
    const auto mapping = std::ranges::find(kTableMap, std::string_view(name), &TableMapping::ulvrax);
    if (type != "table") {
      // A view under a mapped name poses as that table: it was not copied. Other views are not data.
      if (mapping != kTableMap.end()) out.push_back({name, {}});
      continue;
    }
    // A table with no counterpart in the store is reported whole.
    if (mapping == kTableMap.end()) {
      out.push_back({name, {}});
      continue;
    }
    auto source = table_columns(db, "ulvrax", mapping->ulvrax);
    auto target = table_columns(db, "main", mapping->store);
    if (!source) return std::unexpected(error(source.error().message));
    if (!target) return std::unexpected(error(target.error().message));
    if (source->empty() || target->empty()) {
      out.push_back({name, {}});
      continue;
    }
    std::vector<std::string> missing;
    // If the source's table has id, title and mood and the store's has id and title, the entry
    // names only mood. Columns the store has and the source lacks are not reported.
    for (const auto& c : *source)
      if (std::ranges::find(*target, c) == target->end()) missing.push_back(c);
    if (!missing.empty()) out.push_back({name, std::move(missing)});
  }
  return out;
}

// Expects the snapshot attached as `ulvrax` and an open write transaction on this connection. It
// never commits: the caller does so only on success, so any error returned from here leaves none
// of the copied rows behind.
std::expected<AdoptionCopy, AdoptionError> copy_in_transaction(Db& db, const fs::path& target) {
  // Asked inside the transaction that does the copying, so no other writer can fill the store
  // between this check and the first insert.
  auto held = count_known_tables(db);
  if (!held) return std::unexpected(std::move(held.error()));
  if (auto refusal = describe_table_counts(target, *held)) return std::unexpected(std::move(*refusal));

  // Dropping a trigger is part of the transaction in SQLite, so an adoption that fails later
  // leaves the store with its triggers in place.
  const auto dropped_triggers = drop_fulltext_triggers(db);
  std::vector<std::string_view> with_project;
  for (const auto& m : kTableMap) {
    auto source = table_columns(db, "ulvrax", m.ulvrax);
    if (!source) return std::unexpected(error(source.error().message));
    auto target_columns = table_columns(db, "main", m.store);
    if (!target_columns) return std::unexpected(error(target_columns.error().message));
    if (source->empty() || target_columns->empty()) continue;
    // Names come from the store's own table; the source list only says which of them it has.
    std::string columns;
    // The list holds the columns both tables have, in the store's order, and the same text serves
    // the INSERT and the SELECT, so values pair by name and not by position. With the store's id,
    // title, project and the source's project, id, mood, it becomes "id", "project"; title takes
    // its default.
    bool has_project = false;
    bool has_disposition = std::ranges::find(*source, std::string("disposition")) != source->end();
    for (const auto& c : *target_columns) {
      if (std::ranges::find(*source, c) == source->end()) continue;
      if (!columns.empty()) columns += ", ";
      columns += sql_identifier(c);
      has_project = has_project || c == "project";
    }
    if (columns.empty()) continue;
    // Only tables whose project values came from the source need their names normalised
    // afterwards.
    if (has_project) with_project.push_back(m.store);
    const std::string_view filter = (m.ulvrax == "sync_mutations" && has_disposition) ? kDispositionFilter : "";
    // OR IGNORE passes over a row that breaks a uniqueness, NOT NULL or CHECK rule instead of
    // stopping the copy. For the four counted tables such a row is noticed by the comparison of
    // counts below; the sync tables have no such comparison.
    const std::string sql = "INSERT OR IGNORE INTO main." + sql_identifier(m.store) + " (" + columns + ") SELECT " +
                            columns + " FROM ulvrax." + sql_identifier(m.ulvrax) + std::string(filter) + ";";
    if (auto r = db.exec(sql); !r)
      return std::unexpected(
          error("copy " + std::string(m.ulvrax) + " into " + std::string(m.store) + ": " + r.error().message));
  }
  auto dropped = list_dropped(db);
  if (!dropped) return std::unexpected(std::move(dropped.error()));
  for (std::string_view table : with_project)
    if (auto r = canonicalise_projects(db, table); !r) return std::unexpected(std::move(r.error()));
  if (auto r = retype_adopted_observations(db); !r) return std::unexpected(std::move(r.error()));

  // Counted in the attached snapshot, not in the live source, so the numbers belong to the very
  // rows that were copied. A table the source lacks counts 0, as does its empty counterpart in the
  // store.
  store::Counts found;
  found.sessions = source_count(db, "ulvrax", "sessions");
  found.observations = source_count(db, "ulvrax", "observations");
  found.prompts = source_count(db, "ulvrax", "user_prompts");
  found.relations = source_count(db, "ulvrax", "memory_relations");
  auto adopted = main_counts(db);
  if (!adopted) return std::unexpected(error(adopted.error().message));
  // Runs after the project names are changed, so a row lost to OR IGNORE or to a replaced name
  // shows as well. One missing row is enough: 10 observations found and 9 adopted end the whole
  // adoption.
  if (!(found == *adopted))
    return std::unexpected(error("the adoption does not match the source: found " + store::counts_text(found) +
                                 ", adopted " + store::counts_text(*adopted)));
  // Comes last so that the indexes are built once from the final rows; triggers restored earlier
  // would have fired for each update above.
  if (auto r = rebuild_and_recreate(db, dropped_triggers); !r) return std::unexpected(from_store(r.error()));
  return AdoptionCopy{std::move(*dropped), *adopted};
}

}  // namespace

std::optional<fs::path> find_ulvrax_database() {
  auto home = platform::home_dir();
  if (!home) return std::nullopt;
  fs::path p = *home / ".ulvrax" / "ulvrax.db";
  if (!is_database_file(p)) return std::nullopt;
  return p;
}

// Opening alone does not prove the file is a database, since SQLite reads the header only when a
// statement needs it. Such a file therefore passes the open and comes out with four zero counts.
std::expected<UlvraxSummary, AdoptionError> inspect_ulvrax_database(const fs::path& path) {
  if (!is_database_file(path)) return std::unexpected(error("no Ulvrax database at " + text_of(path)));
  auto db = open_read_only(path);
  if (!db) return std::unexpected(error("open " + text_of(path), db.error().message));
  UlvraxSummary s;
  s.database = path;
  s.binary = binary_on_path();
  s.sessions = source_count(*db, "main", "sessions");
  s.observations = source_count(*db, "main", "observations");
  s.prompts = source_count(*db, "main", "user_prompts");
  s.relations = source_count(*db, "main", "memory_relations");
  return s;
}

// Lists only tables that exist and hold at least one row, so an empty list means the store is free
// to adopt into. It looks in `main`, which makes it fit both a store that is open for writing and
// a file opened read-only for a dry run.
std::expected<std::vector<std::pair<std::string, std::int64_t>>, AdoptionError> count_known_tables(Db& db) {
  std::vector<std::pair<std::string, std::int64_t>> out;
  for (std::string_view table : kKnownTables) {
    auto there = is_table(db, "main", table);
    if (!there) return std::unexpected(error(there.error().message));
    if (!*there) continue;
    auto n = count_rows(db, "main", table);
    if (!n) return std::unexpected(error(n.error().message));
    if (*n > 0) out.emplace_back(std::string(table), *n);
  }
  return out;
}

// No value means there is nothing to refuse. Otherwise the counts are joined in the order given: 2
// sessions and 5 prompts read "2 sessions, 5 prompts".
std::optional<AdoptionError> describe_table_counts(const fs::path& target,
                                                   const std::vector<std::pair<std::string, std::int64_t>>& counts) {
  if (counts.empty()) return std::nullopt;
  std::string items;
  for (const auto& [name, n] : counts) {
    if (!items.empty()) items += ", ";
    items += std::to_string(n) + " " + name;
  }
  return error(text_of(target) + " already holds " + items +
               "; move it aside first, because adopting into a store that already holds memories is refused rather "
               "than merged");
}

std::expected<AdoptionCopy, AdoptionError> copy_ulvrax_snapshot(store::Store& store, const fs::path& snapshot,
                                                                const fs::path& target) {
  {
    // The inner block ends this use of the store before begin_write asks for one of its own. The
    // connection is hardened before the attach, so the outside schema is never read under looser
    // settings.
    auto use = store.use();
    harden(use.db());
    auto attached = store::execute(use.db(), "ATTACH DATABASE ?1 AS ulvrax", {text_of(snapshot)});
    if (!attached) {
      const auto* sqlite = attached.error().sqlite();
      return std::unexpected(
          error("attach the Ulvrax snapshot", sqlite ? sqlite->message : attached.error().message()));
    }
  }
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(from_store(tx.error()));
  auto copied = copy_in_transaction(tx->db(), target);
  // Returning here ends the transaction without a commit.
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (auto r = store::commit_transaction(std::move(*tx)); !r) return std::unexpected(from_store(r.error()));
  // The rows are committed by now: a snapshot left attached only lives until the store closes.
  auto use = store.use();
  // SQLite will not detach a database that an open transaction is still reading, so this has to
  // follow the commit.
  if (auto r = use.db().exec("DETACH DATABASE ulvrax"); !r)
    platform::log_event(platform::LogLevel::Warn, "velto::transfer::ulvrax",
                        "the Ulvrax snapshot could not be detached after the adoption was committed",
                        {{"error", r.error().message}});
  return copied;
}

namespace {

// Removes the adoption snapshot and SQLite's files beside it when it goes out of scope; a leftover
// of an interrupted run is removed first.
class SnapshotFile {
 public:
  explicit SnapshotFile(fs::path path) : path_(std::move(path)) { remove(); }
  ~SnapshotFile() { remove(); }
  // A copy would delete the snapshot when it went out of scope, while the first object still
  // needed the file.
  SnapshotFile(const SnapshotFile&) = delete;
  SnapshotFile& operator=(const SnapshotFile&) = delete;

 private:
  void remove() const {
    // The error is ignored because a missing file is the usual case. If something cannot be
    // removed, such as a directory that is not empty, creating the snapshot afterwards fails and
    // the adoption is refused there.
    std::error_code ec;
    fs::remove(path_, ec);
    for (std::string_view side : store::kSideFileSuffixes) fs::remove(store::companion_path(path_, side), ec);
  }
  fs::path path_;
};

}  // namespace

// Each step that can refuse comes before the one that writes more: source, target directory,
// store, snapshot, then the copy. The target is opened before the snapshot is made, so a store
// that cannot be used costs no copy of the source.
std::expected<AdoptionReport, AdoptionError> adopt_ulvrax_store(const fs::path& source, const fs::path& target,
                                                                bool dry_run) {
  auto found = inspect_ulvrax_database(source);
  if (!found) return std::unexpected(std::move(found.error()));
  // Relations are left out of this test because they only link memories: a source with nothing but
  // relations has nothing to adopt.
  if (found->sessions == 0 && found->observations == 0 && found->prompts == 0)
    return std::unexpected(error("the Ulvrax database at " + text_of(source) + " holds no memories; nothing to adopt"));
  AdoptionReport report;
  report.source = source;
  report.target = target;
  report.found = std::move(*found);
  report.dry_run = dry_run;

  // Uses the same refusal as the real run but makes no directory, store or snapshot. A target that
  // does not exist yet passes, and the report goes back without adopted counts.
  if (dry_run) {
    if (is_database_file(target)) {
      auto db = open_read_only(target);
      if (!db) return std::unexpected(error("open " + text_of(target), db.error().message));
      auto counts = count_known_tables(*db);
      if (!counts) return std::unexpected(error("read " + text_of(target), counts.error().message));
      if (auto refusal = describe_table_counts(target, *counts)) return std::unexpected(std::move(*refusal));
    }
    return report;
  }

  // Asked before the store is opened, so it tells whether the file was there beforehand; the
  // message for a failed open depends on it.
  const bool target_existed = is_database_file(target);
  // A bare file name has an empty parent path, and then there is no directory to make.
  if (const fs::path parent = target.parent_path(); !parent.empty()) {
    // A data directory made here is as private as one the store makes.
    if (auto made = platform::create_private_directory(parent); !made)
      return std::unexpected(error("create " + text_of(parent), made.error().message));
  }
  store::StoreOptions options;
  options.database_path = target;
  auto store = search::open_store(options);
  if (!store) {
    // A place that is not the user's alone is refused for what it is, not as a damaged store.
    if (store.error().kind() == store::StoreError::Kind::UnsafePlace) return std::unexpected(from_store(store.error()));
    if (target_existed)
      return std::unexpected(error(text_of(target) +
                                   " exists but cannot be read as a Velto database \u2014 it may be open in another "
                                   "process, or damaged. Move it aside first, or point --database somewhere else. (" +
                                   store.error().message() + ")"));
    return std::unexpected(from_store(store.error()));
  }
  const fs::path snapshot = store::companion_path(target, store::kAdoptionSnapshotSuffix);
  // The snapshot is a whole copy of the source's memories: it is made owner-only before a byte goes
  // in (SQLite accepts an empty file as the target), and it goes, with what SQLite kept beside it,
  // however the adoption ends.
  const SnapshotFile held(snapshot);
  // Two failures meet here: the creation itself failed, or it gave false because the place was
  // still taken after the clean-up.
  if (auto created = platform::create_private_file(snapshot); !created || !*created)
    return std::unexpected(error(
        "snapshot " + text_of(source),
        created ? std::string("something that is not a file is in the snapshot's place") : created.error().message));
  {
    // The block closes the source before the copy begins. VACUUM INTO writes one consistent file
    // that includes changes still in the source's write-ahead log, so the copy is not disturbed if
    // the other program goes on writing.
    auto db = open_read_only(source);
    if (!db) return std::unexpected(error("open " + text_of(source), db.error().message));
    auto stmt = Stmt::prepare(*db, "VACUUM INTO ?1");
    // `ran` carries the first failure of prepare, bind and run, so one check reports whichever
    // step it was. The path is bound as a value and needs no quoting.
    std::expected<void, SqliteError> ran = stmt ? stmt->bind(1, text_of(snapshot)) : std::unexpected(stmt.error());
    if (ran) ran = stmt->run();
    if (!ran) return std::unexpected(error("snapshot " + text_of(source), ran.error().message));
  }
  auto copied = copy_ulvrax_snapshot(*store, snapshot, target);
  if (!copied) return std::unexpected(std::move(copied.error()));
  settle_bulk_written_store(*store);
  report.adopted = copied->adopted;
  report.dropped = std::move(copied->dropped);
  return report;
}

// Keys appear in the order they are set, since ordered_json keeps it. "binary", "adopted" and
// "dropped" are left out when there is nothing to tell, so a reader must not expect them.
std::expected<nlohmann::ordered_json, AdoptionError> serialize_adoption_report(const AdoptionReport& r) {
  using nlohmann::ordered_json;
  const auto path = [](const fs::path& p) -> std::expected<ordered_json, AdoptionError> {
    const std::string s = p.string();
    // The JSON library throws when it writes out text that is not UTF-8, and a path may hold any
    // bytes, so such a path is turned into an error here; the message shows it with the bad bytes
    // replaced.
    if (!util::is_valid_utf8(s)) return std::unexpected(error("path is not valid UTF-8: " + util::lossy_utf8(s)));
    return ordered_json(s);
  };
  ordered_json out = ordered_json::object();
  auto source = path(r.source);
  auto target = path(r.target);
  auto database = path(r.found.database);
  if (!source) return std::unexpected(std::move(source.error()));
  if (!target) return std::unexpected(std::move(target.error()));
  if (!database) return std::unexpected(std::move(database.error()));
  out["source"] = *source;
  out["target"] = *target;
  out["dry_run"] = r.dry_run;
  ordered_json found = ordered_json::object();
  found["database"] = *database;
  if (r.found.binary) {
    auto binary = path(*r.found.binary);
    if (!binary) return std::unexpected(std::move(binary.error()));
    found["binary"] = *binary;
  }
  found["sessions"] = r.found.sessions;
  found["observations"] = r.found.observations;
  found["prompts"] = r.found.prompts;
  found["relations"] = r.found.relations;
  out["found"] = std::move(found);
  // Set only by a finished adoption, so a dry run has no such key.
  if (r.adopted) {
    ordered_json adopted = ordered_json::object();
    adopted["sessions"] = r.adopted->sessions;
    adopted["observations"] = r.adopted->observations;
    adopted["prompts"] = r.adopted->prompts;
    adopted["relations"] = r.adopted->relations;
    out["adopted"] = std::move(adopted);
  }
  if (!r.dropped.empty()) {
    ordered_json dropped = ordered_json::array();
    for (const auto& d : r.dropped) {
      ordered_json item = ordered_json::object();
      item["table"] = util::json_string_value(d.table);
      // An empty array is written too: it says that the whole table was left out.
      ordered_json columns = ordered_json::array();
      for (const auto& c : d.columns) columns.push_back(util::json_string_value(c));
      item["columns"] = std::move(columns);
      dropped.push_back(std::move(item));
    }
    out["dropped"] = std::move(dropped);
  }
  return out;
}

}  // namespace velto::transfer
