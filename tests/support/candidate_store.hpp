#pragma once
// A store for the relation-candidate search: memories written by the real save into project
// "app", beside a few hundred unrelated memories of another project, since bm25 weighs a word by
// its rarity in the whole index and so needs a store of realistic size to give realistic scores.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "memory/memory_fixture.hpp"

namespace velto::testing {

class CandidateStore : public MemoryTest {
 protected:
  CandidateStore() {
    db.exec(
        "INSERT INTO observations (sync_id, session_id, type, title, content, project) "
        "SELECT 'obs-filler-' || n, 's1', 'discovery', 'filler note ' || n, "
        "'words of an unrelated note, number ' || n, 'filler' FROM "
        "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 300) SELECT n FROM c)");
  }

  std::int64_t add(std::string title, std::string content, std::string type = "bugfix") {
    return save(draft(std::move(title), std::move(content), std::move(type))).observation.id;
  }
  std::string sync_id_of(std::int64_t id) {
    return db.texts("SELECT ifnull(sync_id, '') FROM observations WHERE id = ?1", {id}).at(0);
  }
  std::int64_t relation_rows() { return db.integer("SELECT COUNT(*) FROM memory_relations"); }
};

}  // namespace velto::testing
