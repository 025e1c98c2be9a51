// The conflict scan of scan.cpp on a real store.
#include "relations/scan.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/candidate_store.hpp"

namespace velto::relations {

void PrintTo(const RelationScanReport& r, std::ostream* os) { *os << relation_scan_json(r).dump(); }

namespace scan_test {

using testing::CandidateStore;

// Three memories on one point (three pairs) and one on another.
class Scan : public CandidateStore {
 protected:
  Scan() {
    a = add("Retry budget sync push", "sync push retries five times");
    b = add("Sync push retry budget raised", "sync push now retries ten times");
    c = add("Push retry budget sync batch", "sync push retry budget per batch");
    d = add("Terminal banner colour", "banner is green");
  }
  RelationScanReport scan(RelationScanOptions options) {
    if (options.project.empty()) options.project = rules::ProjectName::normalize(" App ");
    auto r = scan_relation_candidates(store(), options);
    EXPECT_TRUE(r) << r.error().debug();
    return r.value_or(RelationScanReport{});
  }
  std::int64_t a = 0, b = 0, c = 0, d = 0;
};

TEST_F(Scan, ADryRunCountsEachNewPairOnceAndWritesNothing) {
  const auto r = scan({});
  EXPECT_EQ(r, (RelationScanReport{"app", true, 4, 6, 3, 3, false}));
  EXPECT_EQ(relation_rows(), 0);
  EXPECT_EQ(relation_scan_json(r).dump(),
            R"({"project":"app","dry_run":true,"inspected":4,"candidates_found":6,"already_related":3,)"
            R"("relations_inserted":3,"capped":false})");
}

TEST_F(Scan, AnAppliedScanWritesPendingPairsFromTheWalkedMemoryAndNeverTwice) {
  // A pair that already has a row, in any status, is left alone.
  db.exec(
      "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status) "
      "VALUES ('rel-old', ?1, ?2, 'related', 'orphaned')",
      {sync_id_of(c), sync_id_of(a)});
  RelationScanOptions apply;
  apply.apply = true;
  EXPECT_EQ(scan(apply), (RelationScanReport{"app", false, 4, 6, 4, 2, false}));
  EXPECT_EQ(db.texts("SELECT source_id || '>' || target_id || ' ' || relation || '/' || judgment_status "
                     "FROM memory_relations WHERE sync_id <> 'rel-old' ORDER BY id"),
            (std::vector<std::string>{sync_id_of(a) + ">" + sync_id_of(b) + " pending/pending",
                                      sync_id_of(b) + ">" + sync_id_of(c) + " pending/pending"}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sync_mutations WHERE entity = 'relation'"), 0);
  EXPECT_EQ(scan(apply), (RelationScanReport{"app", false, 4, 6, 6, 0, false}));
  EXPECT_EQ(relation_rows(), 3);
}

TEST_F(Scan, TheBudgetIsCheckedBeforeEachCandidate) {
  for (std::optional<std::uint64_t> budget : {std::optional<std::uint64_t>(1), std::optional<std::uint64_t>(0)}) {
    RelationScanOptions options;
    options.max_insert = budget;
    // The first memory's first candidate fills the budget; its second one stops the scan.
    EXPECT_EQ(scan(options), (RelationScanReport{"app", true, 1, 2, 0, 1, true}));
  }
  RelationScanOptions apply_one;
  apply_one.max_insert = 1;
  apply_one.apply = true;
  EXPECT_EQ(scan(apply_one), (RelationScanReport{"app", false, 1, 2, 0, 1, true}));
  EXPECT_EQ(relation_rows(), 1);

  // Exactly the budget with no candidate after it: not capped.
  db.exec("DELETE FROM memory_relations");
  db.exec("UPDATE observations SET created_at = '2020-01-01 00:00:00' WHERE id <> ?1", {a});
  RelationScanOptions recent;
  recent.since = "2025-01-01";
  recent.max_insert = 2;
  EXPECT_EQ(scan(recent), (RelationScanReport{"app", true, 1, 2, 0, 2, false}));
}

TEST_F(Scan, NothingIsWalkedWithoutLiveMemoriesOrWithAnUnreadableSince) {
  RelationScanOptions later;
  later.since = "2999-01-01";
  EXPECT_EQ(scan(later), (RelationScanReport{"app", true, 0, 0, 0, 0, false}));
  RelationScanOptions unreadable;
  unreadable.since = "last tuesday";
  EXPECT_EQ(scan(unreadable), (RelationScanReport{"app", true, 0, 0, 0, 0, false}));
  RelationScanOptions empty_project;
  empty_project.project = rules::ProjectName::normalize("nothing here");
  EXPECT_EQ(scan(empty_project), (RelationScanReport{"nothing here", true, 0, 0, 0, 0, false}));

  // Soft-deleted memories are not walked, and a memory without a sync id is no relation end.
  db.exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {b});
  db.exec("UPDATE observations SET sync_id = NULL WHERE id = ?1", {c});
  EXPECT_EQ(scan({}), (RelationScanReport{"app", true, 2, 0, 0, 0, false}));
}

// The walk reads the project a page at a time: every live memory with a sync id is walked once,
// in id order, however many pages the deletions, the dates and the missing ids fall across, and a
// budget met on the last page stops the scan there.
TEST_F(Scan, AWalkOfManyPagesWalksEveryLiveMemoryOnce) {
  db.exec(
      "INSERT INTO observations (sync_id, session_id, type, title, content, project, created_at) "
      "SELECT 'obs-walk-' || n, 's1', 'discovery', 'solitary' || n, 'nothing shared ' || n, 'app', "
      "CASE WHEN n % 2 = 0 THEN '2024-01-01 00:00:00' ELSE '2026-01-01 00:00:00' END FROM "
      "(WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 400) SELECT n FROM c)");
  db.exec("UPDATE observations SET deleted_at = datetime('now') WHERE sync_id LIKE 'obs-walk-%' AND id % 7 = 0");
  db.exec("UPDATE observations SET sync_id = NULL WHERE sync_id LIKE 'obs-walk-%' AND id % 11 = 0");
  const std::int64_t e = add("Lease renewal timer drift", "the lease renewal timer drifts");
  add("Lease renewal timer reset", "the lease renewal timer resets");
  const auto walked = [&](const char* since) {
    return db.integer(std::string("SELECT COUNT(*) FROM observations WHERE project = 'app' AND deleted_at IS NULL "
                                  "AND sync_id IS NOT NULL") +
                      (since ? std::string(" AND created_at >= '") + since + "'" : std::string()));
  };
  ASSERT_GT(walked(nullptr), 300);

  EXPECT_EQ(scan({}), (RelationScanReport{"app", true, static_cast<std::uint64_t>(walked(nullptr)), 8, 4, 4, false}));
  RelationScanOptions recent;
  recent.since = "2025-01-01";
  EXPECT_EQ(scan(recent),
            (RelationScanReport{"app", true, static_cast<std::uint64_t>(walked("2025-01-01")), 8, 4, 4, false}));
  // The fourth pair is the last memory's: the next candidate, met from the last memory, stops the scan.
  RelationScanOptions four;
  four.max_insert = 4;
  EXPECT_EQ(scan(four), (RelationScanReport{"app", true, static_cast<std::uint64_t>(walked(nullptr)), 8, 3, 4, true}));
  EXPECT_GT(e, 400);

  // Memories without a project are the empty project's, walked the same way.
  db.exec("UPDATE observations SET project = NULL WHERE sync_id LIKE 'obs-walk-%' AND id % 3 = 0");
  db.exec("UPDATE observations SET project = '' WHERE sync_id LIKE 'obs-walk-%' AND id % 3 = 1");
  RelationScanOptions none;
  auto r = scan_relation_candidates(store(), none);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->inspected,
            static_cast<std::uint64_t>(db.integer("SELECT COUNT(*) FROM observations WHERE ifnull(project, '') = '' "
                                                  "AND deleted_at IS NULL AND sync_id IS NOT NULL")));
  EXPECT_GT(r->inspected, 200u);
}

}  // namespace scan_test
}  // namespace velto::relations
