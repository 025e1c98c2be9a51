/*
 * Turns a fresh store into a database of another layout and fills it with rows chosen for their
 * differences. The store is opened once to create the schema and closed, then the file is edited
 * with raw SQL through a plain connection. The steps depend on their order: triggers and full-text
 * tables go first, then the tables not on the kept list, then come the renames, the rows and last
 * the variations the shape asks for. A step that fails throws with its message, so a test does not
 * go on with a half-built file.
 */
#pragma once
// A hand-built Ulvrax database: a fresh store's own tables renamed the way Ulvrax names them,
// without this program's full-text tables and triggers, with columns and tables of its own,
// and a few rows of each kind.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "search/store_open.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace velto::testing {

// The flags are independent of each other; with none set the result is the plain layout with all
// its rows.
struct UlvraxShape {
  bool hostile_columns = false;     // extra session columns named to break spliced SQL
  bool observations_view = false;   // observations replaced by a view of that name
  bool duplicate_relation = false;  // a second relation row with a repeated sync_id
  bool only_relations = false;      // no sessions, memories or prompts
};

// Takes several statements in one string; the SQL is put in the message to tell which step broke.
inline void ulvrax_exec(store::Db& db, const std::string& sql) {
  auto r = db.exec(sql);
  if (!r) throw std::runtime_error(sql + ": " + r.error().message);
}

// Gives column 0 of every row. The names are all collected and the statement is gone before the
// caller starts dropping, since SQLite refuses to drop a table while a SELECT is still open on the
// connection.
inline std::vector<std::string> ulvrax_names(store::Db& db, const std::string& sql) {
  auto stmt = store::Stmt::prepare(db, sql);
  if (!stmt) throw std::runtime_error(stmt.error().message);
  std::vector<std::string> out;
  while (*stmt->step()) out.emplace_back(stmt->column_bytes(0));
  return out;
}

inline void build_ulvrax_database(const std::filesystem::path& file, const UlvraxShape& shape = {}) {
  {
    // The scope closes the store before its file is touched from outside.
    store::StoreOptions o;
    o.database_path = file;
    auto s = search::open_store(std::move(o));
    if (!s) throw std::runtime_error("open_store: " + s.error().message());
  }
  // Removing a side file that is not there is no error.
  std::filesystem::remove(file.string() + "-wal");
  std::filesystem::remove(file.string() + "-shm");
  auto opened = store::Db::open(file.string(), SQLITE_OPEN_READWRITE);
  if (!opened) throw std::runtime_error(opened.error().message);
  store::Db& db = *opened;
  // Leaving WAL mode keeps the database in one file. With foreign keys off, tables can be dropped
  // in any order and rows may point at rows that do not exist.
  ulvrax_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA foreign_keys=OFF");
  // Triggers go first, because one that still names a dropped table can make the renames below
  // fail.
  for (const auto& t : ulvrax_names(db, "SELECT name FROM sqlite_master WHERE type = 'trigger'"))
    ulvrax_exec(db, "DROP TRIGGER \"" + t + "\"");
  // Dropping a virtual table also removes the shadow tables behind it, so this runs before the
  // sweep below, which lists the tables afresh and no longer meets them.
  for (const auto& t :
       ulvrax_names(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND sql LIKE 'CREATE VIRTUAL%'"))
    ulvrax_exec(db, "DROP TABLE \"" + t + "\"");
  // These are the names before the renames below. sqlite_sequence is listed because SQLite does
  // not allow it to be dropped.
  const std::vector<std::string> kept = {"sessions",
                                         "observations",
                                         "prompts",
                                         "memory_relations",
                                         "sync_chunks",
                                         "sync_state",
                                         "sync_mutations",
                                         "sync_enrolled_projects",
                                         "prompt_deletions",
                                         "sync_deferred_mutations",
                                         "sync_upgrade_state",
                                         "sqlite_sequence"};
  for (const auto& t : ulvrax_names(db, "SELECT name FROM sqlite_master WHERE type = 'table'")) {
    if (std::find(kept.begin(), kept.end(), t) == kept.end()) ulvrax_exec(db, "DROP TABLE \"" + t + "\"");
  }
  // Runs after the sweep, which would otherwise drop the added tables as not kept. user_version
  // goes back to 0, so the file no longer carries the version the store gave it.
  ulvrax_exec(db, R"(
    ALTER TABLE prompts RENAME TO user_prompts;
    ALTER TABLE prompt_deletions RENAME TO prompt_tombstones;
    ALTER TABLE sync_deferred_mutations RENAME TO sync_apply_deferred;
    ALTER TABLE sync_upgrade_state RENAME TO cloud_upgrade_state;
    ALTER TABLE observations ADD COLUMN ulvrax_score REAL;
    ALTER TABLE observations DROP COLUMN directory;
    ALTER TABLE sync_mutations ADD COLUMN disposition TEXT;
    CREATE TABLE z_extra (y TEXT);
    CREATE TABLE a_notes (x TEXT);
    CREATE VIRTUAL TABLE ulvrax_search USING fts5(body);
    PRAGMA user_version = 0;
  )");
  // In a quoted name a doubled quote stands for one, so the first column is called a"b. The second
  // name closes a parenthesis and starts a statement of its own, so SQL built from column names
  // works only if they are quoted and their quotes doubled.
  if (shape.hostile_columns)
    ulvrax_exec(db, R"(ALTER TABLE sessions ADD COLUMN "a""b" TEXT;
                      ALTER TABLE sessions ADD COLUMN "id); DROP TABLE sessions; --" TEXT;)");
  if (!shape.only_relations) {
    // The rows differ on purpose: the project is spelled Acme and acme; obs-4 was created at
    // 08:00+02:00, the same moment as its update at 06:00 if that is read as UTC; obs-6 goes in
    // ahead of obs-5, so insert order is not sync_id order; obs-5 has no project and an unknown
    // type. The four mutations each have a different disposition, one of them NULL. OR IGNORE
    // allows for a cloud row that is already there.
    ulvrax_exec(db, R"(
      INSERT INTO sessions (id, project, directory, started_at) VALUES ('s1', 'Acme', '/work/acme', '2024-01-01 09:00:00');
      INSERT INTO sessions (id, project, directory, started_at) VALUES ('s2', 'acme', '/work/acme', '2024-01-02 09:00:00');
      INSERT INTO observations (sync_id, session_id, type, title, content, project, scope, created_at, updated_at, ulvrax_score)
        VALUES ('obs-1', 's1', 'decision', 'Use JWT', 'Tokens rotate daily', 'Acme', 'project', '2024-01-31 10:00:00', '2024-01-31 10:00:00', 0.5),
               ('obs-2', 's1', 'feedback', 'Short replies', 'The user likes short replies', 'Acme', 'personal', '2024-01-31 10:00:00', '2024-01-31 10:00:00', NULL),
               ('obs-3', 's2', 'policy', 'Review PRs', 'Every change is reviewed', 'acme', 'project', '2024-01-31 10:00:00', '2024-01-31 10:00:00', NULL),
               ('obs-4', 's2', 'decision', 'Fixed crash', 'Null check in parser', 'acme', 'project', '2024-03-05T08:00:00+02:00', '2024-03-05 06:00:00', NULL),
               ('obs-6', 's2', 'bugfix', 'Parser fix', 'Off by one', 'acme', 'project', '2024-01-31 10:00:00', '2024-01-31 10:00:00', NULL),
               ('obs-5', 's2', 'mystery', 'Odd note', 'A type nobody knows', NULL, 'project', '2024-03-05 06:00:00', '2024-03-05 06:00:00', NULL);
      INSERT INTO user_prompts (sync_id, session_id, content, project, created_at) VALUES ('prompt-1', 's1', 'how do tokens rotate', 'Acme', '2024-01-31 09:59:00');
      INSERT INTO sync_enrolled_projects (project) VALUES ('Acme'), ('acme');
      INSERT OR IGNORE INTO sync_state (target_key) VALUES ('cloud');
      INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload, disposition)
        VALUES ('cloud', 'observation', 'obs-1', 'upsert', '{}', NULL),
               ('cloud', 'observation', 'obs-2', 'upsert', '{}', 'quarantined'),
               ('cloud', 'observation', 'obs-3', 'upsert', '{}', 'superseded'),
               ('cloud', 'observation', 'obs-4', 'upsert', '{}', 'applied');
    )");
  }
  // Inserted for every shape; with only_relations it names two memories that the database does not
  // hold.
  ulvrax_exec(db, R"(INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status)
                     VALUES ('rel-1', 'obs-1', 'obs-3', 'related', 'judged'))");
  // CREATE TABLE AS copies columns and rows but no keys, constraints or defaults, so the second
  // row has to spell out its id and both timestamps.
  if (shape.duplicate_relation) {
    // A source without the unique constraint can hold the same sync_id twice.
    ulvrax_exec(db, R"(CREATE TABLE rel_copy AS SELECT * FROM memory_relations;
                      DROP TABLE memory_relations;
                      ALTER TABLE rel_copy RENAME TO memory_relations;
                      INSERT INTO memory_relations (id, sync_id, source_id, target_id, relation, judgment_status, created_at, updated_at)
                        VALUES (2, 'rel-1', 'obs-2', 'obs-3', 'related', 'pending', '2024-01-01', '2024-01-01'))");
  }
  // Comes last because a plain view takes no INSERT: the rows must be in the table before its name
  // passes to the view.
  if (shape.observations_view) {
    ulvrax_exec(db, R"(ALTER TABLE observations RENAME TO observations_real;
                      CREATE VIEW observations AS SELECT * FROM observations_real;)");
  }
}

}  // namespace velto::testing
