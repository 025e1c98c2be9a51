#pragma once
// A real store on a temporary file with sessions, memories, versions and prompts written by
// plain SQL in any shape a test needs, plus short readers of the journal.

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/rows.hpp"
#include "support/memory_store.hpp"
#include "support/new_memory.hpp"

namespace velto::testing {

// The value of a store call that must succeed; a failure fails the test and gives a default value.
template <class T>
T ok(std::expected<T, store::StoreError> v) {
  EXPECT_TRUE(v) << v.error().debug();
  return v ? std::move(*v) : T{};
}

struct MemoryRow {
  std::optional<std::string> sync_id;  // absent: NULL
  std::string session = "s-1";
  std::optional<std::string> project = "app";
  std::string type = "decision";
  std::string title = "a memory";
  std::string content = "body";
  std::string scope = "project";
  std::optional<std::string> topic_key;
  bool pinned = false;
  std::string created_at = "2026-01-01 10:00:00";
  std::optional<std::string> deleted_at;
};

struct SessionRow {
  std::string id = "s-1";
  std::string project = "app";
  std::string directory = "/work";
  std::string started_at = "2026-01-01 09:00:00";
  std::optional<std::string> ended_at;
  bool declared = false;
};

struct PromptRow {
  std::optional<std::string> sync_id;  // absent: NULL
  std::string session = "s-1";
  std::string content = "a prompt";
  std::optional<std::string> project = "app";
  std::string created_at = "2026-01-01 10:00:00";
};

class RecordStore : public MemoryStore {
 public:
  void session(const SessionRow& s) {
    exec(
        "INSERT INTO sessions (id, project, directory, started_at, ended_at, declared) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        {s.id, s.project, s.directory, s.started_at, opt(s.ended_at), s.declared ? 1 : 0});
  }

  // The memory's session is created under the memory's project when it is missing.
  std::int64_t memory(const MemoryRow& m) {
    return NewMemory()
        .sync_id(m.sync_id)
        .session(m.session)
        .project(m.project)
        .type(m.type)
        .title(m.title)
        .content(m.content)
        .scope(m.scope)
        .topic_key(m.topic_key)
        .pinned(m.pinned)
        .created_at(m.created_at)
        .deleted_at(m.deleted_at)
        .insert(store());
  }

  std::int64_t prompt(const PromptRow& p) {
    exec("INSERT OR IGNORE INTO sessions (id, project, directory) VALUES (?1, ?2, '/work')",
         {p.session, p.project.value_or("")});
    exec("INSERT INTO prompts (sync_id, session_id, content, project, created_at) VALUES (?1, ?2, ?3, ?4, ?5)",
         {opt(p.sync_id), p.session, p.content, opt(p.project), p.created_at});
    return integer("SELECT max(id) FROM prompts");
  }

  void version(std::string_view sync_id, std::int64_t revision, std::string_view title = "old") {
    exec("INSERT INTO observation_versions (observation_sync_id, revision, title, content) VALUES (?1, ?2, ?3, 'old')",
         {sync_id, revision, title});
  }

  void enrol(std::string_view project) {
    exec("INSERT OR IGNORE INTO sync_enrolled_projects (project) VALUES (?1)", {project});
  }

  // A pending journal row written directly, as an earlier write would have left it.
  std::int64_t pending(std::string_view entity, std::string_view key, std::string_view op, std::string_view payload,
                       std::string_view project) {
    exec("INSERT OR IGNORE INTO sync_state (target_key) VALUES ('cloud')");
    exec(
        "INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload, project) "
        "VALUES ('cloud', ?1, ?2, ?3, ?4, ?5)",
        {entity, key, op, payload, project});
    return integer("SELECT max(seq) FROM sync_mutations");
  }

  // "entity op key project" per journal row, oldest first.
  std::vector<std::string> journal() {
    return texts("SELECT entity || ' ' || op || ' ' || entity_key || ' ' || project FROM sync_mutations ORDER BY seq");
  }

  std::vector<std::string> payloads() { return texts("SELECT payload FROM sync_mutations ORDER BY seq"); }

  // Every row of the tables the record writers touch, as one text.
  std::string everything() {
    return text(
               "SELECT group_concat(line, char(10)) FROM ("
               "SELECT 'obs|' || id || '|' || ifnull(sync_id, '') || '|' || session_id || '|' || "
               "ifnull(project, '<null>') || '|' || ifnull(deleted_at, '') || '|' || updated_at AS line "
               "FROM observations "
               "UNION ALL SELECT 'ses|' || id || '|' || project FROM sessions "
               "UNION ALL SELECT 'pr|' || id || '|' || ifnull(project, '<null>') FROM prompts "
               "UNION ALL SELECT 'ver|' || observation_sync_id || '|' || revision FROM observation_versions "
               "UNION ALL SELECT 'tomb|' || sync_id FROM observation_deletions "
               "UNION ALL SELECT 'ptomb|' || sync_id || '|' || deleted_at FROM prompt_deletions "
               "UNION ALL SELECT 'enr|' || project FROM sync_enrolled_projects "
               "UNION ALL SELECT 'mut|' || seq || '|' || entity || '|' || entity_key || '|' || project || '|' || "
               "payload FROM sync_mutations "
               "UNION ALL SELECT 'state|' || target_key || '|' || lifecycle || '|' || last_enqueued_seq FROM sync_state "
               "UNION ALL SELECT 'rel|' || sync_id || '|' || judgment_status FROM memory_relations)")
        .value_or("");
  }

 private:
  static store::SqlValue opt(const std::optional<std::string>& v) {
    return v ? store::SqlValue(*v) : store::SqlValue(nullptr);
  }
};

}  // namespace velto::testing
