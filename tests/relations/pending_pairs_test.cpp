// The session-start hook's one pass over the pending relations against the three statements it
// stands for (list_judgeable_pairs, count_judgeable_pairs, count_relations with status pending),
// over seeded stores of several projects with every odd shape a store can hold: memories that
// share a sync id, soft- and hard-deleted ones, NULL, empty and blob projects and sync ids,
// relation ends naming nothing, and creation times in every form datetime() reads or refuses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "relations/relations.hpp"
#include "support/memory_store.hpp"

namespace velto::relations::pending_pairs_test {

using velto::testing::MemoryStore;

// The projects a memory is drawn into: the same name in other letter case is another project.
const char* const kProjects[] = {"alpha", "alpha", "alpha", "beta", "", "Alpha"};
const char* const kTimes[] = {
    "2026-01-01 10:00:00",
    "2026-01-01 10:00:00",
    "2026-01-01 09:59:59",
    "2026-03-05 23:59:59",
    "2026-01-01T10:00:00Z",     // another form of a time above
    "2026-01-01 10:00:00.750",  // a fraction datetime() drops
    "2026-02-30 08:00:00",      // a day no month has, which datetime() moves on
    "2026-01-01 24:00:00",      // an hour no day has
    "2461041.5",                // a Julian day number
    "yesterday",                // nothing datetime() reads
    "now",                      // the time of the read
    "2026-1-1 10:00:00",        // digits short
    "0001-01-01 00:00:00",      // the earliest year
};

// `n` memories over a pool of sync ids (so some share one, and some ends name none), related in
// pairs of every status, kind and time.
struct PendingStore : MemoryStore {
  explicit PendingStore(std::uint32_t seed, int n = 160) {
    std::mt19937 rng(seed);
    const auto pick = [&rng](int count) { return static_cast<int>(rng() % static_cast<unsigned>(count)); };
    const int pool = n + n / 4;
    for (int i = 0; i < n; ++i) {
      const std::string sync_id = "obs-" + std::to_string(pick(pool));
      const std::int64_t id =
          add_memory(sync_id, std::string_view(kProjects[pick(std::size(kProjects))]), "M " + std::to_string(i));
      switch (pick(12)) {
        case 0:
          exec("UPDATE observations SET project = NULL WHERE id = ?1", {id});
          break;
        case 1:
          exec("UPDATE observations SET project = CAST('alpha' AS BLOB) WHERE id = ?1", {id});
          break;
        case 2:
          exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {id});
          break;
        case 3:
          exec("UPDATE observations SET sync_id = CAST(sync_id AS BLOB) WHERE id = ?1", {id});
          break;
        case 4:
          exec("UPDATE observations SET topic_key = 'topic/' || (id % 3) WHERE id = ?1", {id});
          break;
        default:
          break;
      }
    }
    // Hard deletions leave relations naming nothing.
    exec("DELETE FROM observations WHERE id % 29 = 0");
    static const char* const kStatuses[] = {"pending", "pending",  "pending", "pending",
                                            "judged",  "orphaned", "Pending"};
    for (int i = 0; i < 3 * n; ++i) {
      const std::string source = "obs-" + std::to_string(pick(pool));
      const std::string target = "obs-" + std::to_string(pick(pool));
      const std::string id = "rel-" + std::to_string(i);
      add_relation(id, source, target, "pending", kStatuses[pick(std::size(kStatuses))],
                   kTimes[pick(std::size(kTimes))]);
      switch (pick(16)) {
        case 0:
          exec("UPDATE memory_relations SET source_id = NULL WHERE sync_id = ?1", {id});
          break;
        case 1:
          exec("UPDATE memory_relations SET target_id = CAST(target_id AS BLOB) WHERE sync_id = ?1", {id});
          break;
        case 2:
          exec("UPDATE memory_relations SET target_id = source_id WHERE sync_id = ?1", {id});
          break;
        default:
          break;
      }
    }
  }
};

struct Expected {
  std::vector<JudgeablePair> oldest;
  std::int64_t judgeable = 0;
  std::int64_t pending = 0;
};

Expected by_the_three_statements(Db& db, const rules::ProjectName& project, std::uint64_t limit) {
  Expected e;
  auto listed = list_judgeable_pairs(db, project, limit);
  EXPECT_TRUE(listed) << listed.error().debug();
  if (listed) e.oldest = std::move(*listed);
  auto judgeable = count_judgeable_pairs(db, project);
  EXPECT_TRUE(judgeable) << judgeable.error().debug();
  e.judgeable = judgeable.value_or(-1);
  RelationFilter filter;
  filter.project = project;
  filter.status = std::string(kStatusPending);
  auto pending = count_relations(db, filter);
  EXPECT_TRUE(pending) << pending.error().debug();
  e.pending = pending.value_or(-1);
  return e;
}

void expect_the_three_statements(MemoryStore& s, const std::string& what) {
  auto use = s.store().use();
  for (const char* name : {"alpha", "ALPHA ", "beta", "", "gamma"}) {
    const auto project = rules::ProjectName::normalize(name);
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{100000}}) {
      const std::string where = what + ", project '" + name + "', limit " + std::to_string(limit);
      const Expected want = by_the_three_statements(use.db(), project, limit);
      auto got = read_pending_pairs(use.db(), project, limit);
      ASSERT_TRUE(got) << got.error().debug() << " " << where;
      ASSERT_TRUE(got->has_value()) << where;
      EXPECT_EQ((*got)->judgeable, want.judgeable) << where;
      EXPECT_EQ((*got)->pending, want.pending) << where;
      ASSERT_EQ((*got)->oldest.size(), want.oldest.size()) << where;
      for (std::size_t i = 0; i < want.oldest.size(); ++i) {
        EXPECT_EQ((*got)->oldest[i], want.oldest[i]) << where << ", pair " << i << " " << want.oldest[i].sync_id;
      }
    }
  }
}

TEST(PendingPairsPass, GivesWhatTheThreeStatementsGiveOnOddStores) {
  for (const std::uint32_t seed : {7u, 19u, 61u}) {
    PendingStore s(seed);
    // The seeds leave enough of each kind that the comparison means something.
    EXPECT_GT(s.integer("SELECT count(*) FROM memory_relations WHERE judgment_status = 'pending'"), 200);
    EXPECT_GT(s.integer("SELECT count(*) FROM (SELECT sync_id FROM observations GROUP BY sync_id HAVING count(*) > 1)"),
              5);
    expect_the_three_statements(s, "seed " + std::to_string(seed));
  }
}

TEST(PendingPairsPass, CountsEveryRowTheJoinsGiveAMemoryHeldTwice) {
  MemoryStore s;
  // Two live rows and a deleted one under one sync id, two live rows under the other: the
  // listing's joins give each pending relation between them four rows.
  s.add_memory("obs-a", "alpha", "A1");
  s.add_memory("obs-a", "alpha", "A2");
  s.add_memory("obs-a", "alpha", "A3");
  s.exec("UPDATE observations SET deleted_at = datetime('now') WHERE title = 'A3'");
  s.add_memory("obs-b", "alpha", "B1");
  s.add_memory("obs-b", "beta", "B2");
  s.add_relation("rel-1", "obs-a", "obs-b", "pending", "pending", "2026-01-01 10:00:00");
  s.add_relation("rel-2", "obs-b", "obs-a", "pending", "pending", "2026-01-01 09:00:00");
  expect_the_three_statements(s, "shared sync ids");
  auto use = s.store().use();
  auto got = read_pending_pairs(use.db(), rules::ProjectName::normalize("alpha"), 5);
  ASSERT_TRUE(got && *got);
  // B2 names another project than the A rows: nothing of these is judgeable, all is pending.
  EXPECT_EQ((*got)->judgeable, 0);
  EXPECT_EQ((*got)->pending, 8);
}

TEST(PendingPairsPass, LeavesToTheStatementsWhatItDoesNotRead) {
  MemoryStore s;
  s.add_memory("obs-a", "alpha", "A");
  s.add_memory("obs-b", "alpha", "B");
  s.add_relation("rel-1", "obs-a", "obs-b");
  s.exec("UPDATE memory_relations SET created_at = CAST(created_at AS BLOB)");
  auto use = s.store().use();
  // The listing cannot read a creation time held as a blob; the pass says so rather than guess.
  auto got = read_pending_pairs(use.db(), rules::ProjectName::normalize("alpha"), 5);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(list_judgeable_pairs(use.db(), rules::ProjectName::normalize("alpha"), 5));
  // Unlisted, it is counted as the statements count it.
  auto counted = read_pending_pairs(use.db(), rules::ProjectName::normalize("alpha"), 0);
  ASSERT_TRUE(counted && *counted);
  EXPECT_EQ((*counted)->judgeable, 1);
}

}  // namespace velto::relations::pending_pairs_test
