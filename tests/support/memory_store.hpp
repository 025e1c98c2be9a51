#pragma once
// A real store on a temporary file, with sessions, memories and relations written by plain
// SQL, for tests of operations that read or change those rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "store/rows.hpp"
#include "store/store.hpp"
#include "support/new_memory.hpp"
#include "support/temp_store.hpp"

namespace velto::testing {

class MemoryStore : public TempStore {
 public:
  // Column 0 of the first row as optional text; no row gives absent.
  std::optional<std::string> text(std::string_view sql, std::initializer_list<store::SqlValue> values = {}) {
    auto use = store().use();
    auto v = store::query_row(use.db(), sql, values, [](const store::Row& r) { return r.optional_text(0); });
    EXPECT_TRUE(v) << v.error().debug() << "\n" << sql;
    if (!v || !*v) return std::nullopt;
    return **v;
  }

  void add_session(std::string_view id, std::string_view project) {
    exec("INSERT OR IGNORE INTO sessions (id, project, directory) VALUES (?1, ?2, '/work')", {id, project});
  }

  // A memory in session `session` (created with `project` when missing). Returns its row id.
  // A null sync id or project is written as NULL.
  std::int64_t add_memory(std::optional<std::string_view> sync_id, std::optional<std::string_view> project,
                          std::string_view title = "a memory", std::string_view session = "s-1") {
    auto text = [](std::optional<std::string_view> v) { return v ? std::optional<std::string>(*v) : std::nullopt; };
    return NewMemory()
        .sync_id(text(sync_id))
        .session(std::string(session))
        .type("decision")
        .title(std::string(title))
        .content("body")
        .project(text(project))
        .insert(store());
  }

  void soft_delete(std::string_view sync_id) {
    exec("UPDATE observations SET deleted_at = datetime('now') WHERE sync_id = ?1", {sync_id});
  }

  // A relation row as candidate discovery or a pull would leave it. Returns its row id.
  std::int64_t add_relation(std::string_view sync_id, std::string_view source, std::string_view target,
                            std::string_view relation = "pending", std::string_view status = "pending",
                            std::string_view created_at = "2026-01-01 10:00:00") {
    exec(
        "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status, created_at, "
        "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?6)",
        {sync_id, source, target, relation, status, created_at});
    return integer("SELECT id FROM memory_relations WHERE sync_id = ?1", {sync_id});
  }

  std::string status_of(std::string_view relation_sync_id) {
    return text("SELECT judgment_status FROM memory_relations WHERE sync_id = ?1", {relation_sync_id})
        .value_or("<none>");
  }

  // Every row of the tables a relation write can touch, as one text, to show a failed call changed nothing.
  std::string snapshot() {
    return text(
               "SELECT group_concat(line, char(10)) FROM ("
               "SELECT 'rel|' || id || '|' || sync_id || '|' || ifnull(source_id, '') || '|' || "
               "ifnull(target_id, '') || '|' || relation || '|' || judgment_status || '|' || "
               "ifnull(reason, '') || '|' || ifnull(confidence, '') || '|' || ifnull(marked_by_actor, '') || '|' || "
               "updated_at AS line FROM memory_relations "
               "UNION ALL SELECT 'mut|' || seq || '|' || entity_key FROM sync_mutations "
               "UNION ALL SELECT 'state|' || target_key || '|' || lifecycle FROM sync_state)")
        .value_or("");
  }
};

}  // namespace velto::testing
