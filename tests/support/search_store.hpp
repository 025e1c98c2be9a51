#pragma once
// A real store whose memories, sessions, prompts, relations and vectors are written with plain
// SQL through the schema's own triggers, for tests of the search and of recall.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "search/records.hpp"
#include "semantic/vectors.hpp"
#include "support/new_memory.hpp"
#include "support/temp_store.hpp"

namespace velto::testing {

// The ids of ranked hits, in their order.
inline std::vector<std::int64_t> ids(const std::vector<search::RankedHit>& hits) {
  std::vector<std::int64_t> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

struct SearchMemory {
  std::string title;
  std::string content = "body";
  std::string type = "decision";
  std::optional<std::string> project = "velto";
  std::string scope = "project";
  std::optional<std::string> topic_key;
  std::string session = "s-1";
  // Absent: the column default, datetime('now').
  std::optional<std::string> created_at;
  std::optional<std::string> normalized_hash;
  bool pinned = false;
};

class SearchStore : public TempStore {
 public:
  void add_session(std::string_view id, std::string_view project, std::optional<std::string_view> summary = {},
                   std::string_view started_at = "2026-01-01 09:00:00") {
    const store::SqlValue s = summary ? store::SqlValue(*summary) : store::SqlValue(nullptr);
    exec(
        "INSERT OR IGNORE INTO sessions (id, project, directory, started_at, summary) VALUES (?1, ?2, '/work', ?3, ?4)",
        {id, project, started_at, s});
  }

  // Returns the memory's row id; its sync id is "obs-" followed by that id.
  std::int64_t add(const SearchMemory& m) {
    add_session(m.session, m.project.value_or(""));
    NewMemory row;
    row.session(m.session)
        .type(m.type)
        .title(m.title)
        .content(m.content)
        .project(m.project)
        .scope(m.scope)
        .topic_key(m.topic_key)
        .normalized_hash(m.normalized_hash)
        .pinned(m.pinned);
    if (m.created_at) row.created_at(*m.created_at);
    const std::int64_t id = row.insert(store());
    // Set by an update once the row has its id, so the update triggers run for every memory too.
    exec("UPDATE observations SET sync_id = 'obs-' || id WHERE id = ?1", {id});
    return id;
  }
  std::int64_t add(std::string_view title, std::string_view content = "body") {
    SearchMemory m;
    m.title = std::string(title);
    m.content = std::string(content);
    return add(m);
  }

  void soft_delete(std::int64_t id) {
    exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {id});
  }

  // A judged relation `source` -> `target` (row ids) with the given relation word.
  void relate(std::int64_t source, std::int64_t target, std::string_view relation = "supersedes",
              std::string_view status = "judged") {
    exec(
        "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status, created_at, "
        "updated_at) VALUES ('rel-' || ?1 || '-' || ?2 || '-' || (SELECT count(*) FROM memory_relations), 'obs-' || ?1, 'obs-' || ?2, ?3, ?4, datetime('now'), "
        "datetime('now'))",
        {source, target, relation, status});
  }

  // A window vector row in the stored format; model, windowing and source key default to current.
  void add_vector(std::int64_t id, std::int64_t ordinal, std::span<const float> vector,
                  std::optional<std::string> model = {}, std::optional<std::string> windowing = {},
                  std::optional<std::string> source_key = {}) {
    const std::string m = model.value_or(semantic::model_identity());
    const std::string w = windowing.value_or(std::string(semantic::kWindowing));
    const std::string key = source_key.value_or(current_source_key(id));
    const std::string blob = semantic::encode_vector(vector);
    auto use = store().use();
    auto stmt = store::Stmt::prepare(use.db(),
                                     "INSERT INTO observation_vectors (observation_id, ordinal, model, "
                                     "windowing, source_key, vector) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    ASSERT_TRUE(stmt);
    ASSERT_TRUE(stmt->bind(1, id));
    ASSERT_TRUE(stmt->bind(2, ordinal));
    ASSERT_TRUE(stmt->bind(3, m));
    ASSERT_TRUE(stmt->bind(4, w));
    ASSERT_TRUE(stmt->bind(5, key));
    ASSERT_TRUE(stmt->bind_blob(6, blob));
    ASSERT_TRUE(stmt->run());
  }

  std::string current_source_key(std::int64_t id) {
    auto v = texts("SELECT ifnull(normalized_hash, '') || '|' || title FROM observations WHERE id = ?1", {id});
    return v.empty() ? std::string() : v.front();
  }
};

}  // namespace velto::testing
