/*
 * Checks that several memories can be merged into one new memory that supersedes them. The fixture
 * saves the sources and builds a draft naming their ids; the tests pass it to
 * consolidate_observations and check both the returned value and the tables. A merge leaves its
 * source rows live: they drop out of view through judged supersedes relations, so deleting the new
 * memory brings them back. The other tests hold the order of the checks, the absence of partial
 * writes after a failure, and the rule that a merge inserts a row of its own.
 */
#include "memory/consolidate.hpp"

#include <gtest/gtest.h>

#include "memory/delete.hpp"
#include "memory/memory_fixture.hpp"
#include "memory/save.hpp"

namespace velto::memory {
namespace consolidate_test {

using testing::MemoryTest;

// The condition the search and context listings use to hide a superseded memory.
constexpr std::string_view kVisibleTitlesSql =
    "SELECT o.title FROM observations o WHERE o.deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM memory_relations r "
    "WHERE r.judgment_status = 'judged' AND r.relation = 'supersedes' AND r.target_id = o.sync_id AND EXISTS "
    "(SELECT 1 FROM observations src WHERE src.sync_id = r.source_id AND src.deleted_at IS NULL)) ORDER BY o.id";

class ConsolidateTest : public MemoryTest {
 protected:
  // The title is part of the body, so memories with different titles also differ in content. An
  // empty project gives a memory without one, which the last test needs.
  store::Observation memory(std::string title, std::string project = "app") {
    ObservationDraft d = draft(title, "body of " + title);
    d.project = rules::ProjectName::normalize(project);
    return save(d).observation;
  }
  // Valid as it stands when the ids are good, so a test overrides just the field it is about. The
  // ids keep the order given.
  ConsolidationDraft request(std::vector<std::int64_t> ids) {
    ConsolidationDraft d;
    d.session_id = "s1";
    d.title = "Merged";
    d.content = "One body for all of them";
    d.type = "decision";
    d.scope = "project";
    d.source_ids = std::move(ids);
    return d;
  }
  // Counts deleted rows too, so an equal sum before and after a refused call means that it added
  // neither a memory nor a relation.
  std::int64_t written() {
    return db.integer("SELECT COUNT(*) FROM memory_relations") + db.integer("SELECT COUNT(*) FROM observations");
  }
};

TEST_F(ConsolidateTest, WritesTheMemoryAndOneJudgedRelationPerSource) {
  enroll("app");
  const store::Observation a = memory("A");
  const store::Observation b = memory("B");
  const std::int64_t journal = db.integer("SELECT COUNT(*) FROM sync_mutations");
  // The ids run against creation order, so the checks on sources and relations show that the
  // caller's order is kept, not id order.
  ConsolidationDraft d = request({b.id, a.id});
  d.expected_project = "APP";
  d.topic_key = "k/merged";
  auto out = consolidate_observations(store(), d, "/home/u/app");
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(out->observation.title, "Merged");
  EXPECT_EQ(out->observation.project, "app");
  EXPECT_EQ(out->observation.directory, "/home/u/app");
  EXPECT_TRUE(out->observation.review_after);
  EXPECT_EQ(out->sources, (std::vector<std::int64_t>{b.id, a.id}));
  ASSERT_EQ(out->relations.size(), 2u);
  const std::string targets[] = {b.sync_id, a.sync_id};
  for (std::size_t i = 0; i < 2; ++i) {
    const store::Relation& r = out->relations[i];
    EXPECT_EQ(r.source_id, out->observation.sync_id);
    EXPECT_EQ(r.target_id, targets[i]);
    EXPECT_EQ(r.relation, "supersedes");
    EXPECT_EQ(r.judgment_status, "judged");
    EXPECT_EQ(r.marked_by_actor, "velto");
    EXPECT_EQ(r.marked_by_kind, "system");
    EXPECT_FALSE(r.confidence);
    EXPECT_FALSE(r.reason);
    EXPECT_FALSE(r.marked_by_model);
  }
  EXPECT_EQ(journal_rows("relation", "upsert"), 2);
  // Two of the new rows are the relations; growing by more than two means that the new memory was
  // journaled as well.
  EXPECT_GT(db.integer("SELECT COUNT(*) FROM sync_mutations"), journal + 2);

  // The sources drop out of view and come back when the new memory goes.
  EXPECT_EQ(db.texts(kVisibleTitlesSql), std::vector<std::string>{"Merged"});
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE id IN (?1, ?2) AND deleted_at IS NULL", {a.id, b.id}),
            2);
  // A soft delete leaves the relations judged. The sources return because the visibility query
  // also asks that the superseding memory be live.
  ASSERT_TRUE(delete_observation(store(), out->observation.id, std::nullopt, false));
  EXPECT_EQ(db.texts(kVisibleTitlesSql), (std::vector<std::string>{"A", "B"}));
}

TEST_F(ConsolidateTest, SourceListIsCheckedBeforeTheStore) {
  // A held write lock would make any transaction fail as busy.
  store::Store impatient = second_connection(std::chrono::milliseconds(20));
  auto holder = store::begin_write(store());
  ASSERT_TRUE(holder);
  struct Case {
    std::vector<std::int64_t> ids;
    std::string message;
  };
  // Ids are scanned from the left and the first one seen before is named: in {1, 2, 2, 1} the
  // third entry repeats 2 before the fourth repeats 1.
  const Case cases[] = {
      {{}, "cannot consolidate: source_ids is empty; a merge needs at least one memory to replace"},
      {{4, 7, 4}, "cannot consolidate: source_ids repeats observation 4"},
      {{1, 2, 2, 1}, "cannot consolidate: source_ids repeats observation 2"},
  };
  for (const Case& c : cases) {
    auto out = consolidate_observations(impatient, request(c.ids), std::nullopt);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "consolidation_sources");
    EXPECT_EQ(out.error().message(), c.message);
  }
  // The control case: a well-formed list gets past the check, reaches the store and meets the held
  // lock, so the errors above came before any transaction.
  auto busy = consolidate_observations(impatient, request({1}), std::nullopt);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().code(), "store_busy");
}

TEST_F(ConsolidateTest, AnyBadSourceFailsTheWholeCall) {
  const store::Observation a = memory("A");
  const store::Observation gone = memory("Gone");
  const store::Observation lib = memory("Lib", "lib");
  db.exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {gone.id});
  const std::int64_t before = written();
  struct Case {
    std::vector<std::int64_t> ids;
    std::optional<std::string> expected;
    std::string session;
    std::string_view code;
  };
  // Where two ids are given the first is good, so the second must fail the call. The pair from
  // "app" and "lib" reports project_mismatch when a project is expected, and
  // cross_project_relation only when none is.
  const Case cases[] = {
      {{a.id, gone.id}, {}, "s1", "observation_deleted"}, {{a.id, 999}, {}, "s1", "observation_not_found"},
      {{a.id, lib.id}, "app", "s1", "project_mismatch"},  {{a.id, lib.id}, {}, "s1", "cross_project_relation"},
      {{a.id}, {}, "nope", "session_not_found"},
  };
  for (const Case& c : cases) {
    ConsolidationDraft d = request(c.ids);
    d.expected_project = c.expected;
    d.session_id = c.session;
    auto out = consolidate_observations(store(), d, std::nullopt);
    ASSERT_FALSE(out) << c.code;
    EXPECT_EQ(out.error().code(), c.code);
  }
  ConsolidationDraft blank = request({a.id});
  blank.content = "  ";
  auto out = consolidate_observations(store(), blank, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), kContentRequired);
  EXPECT_EQ(written(), before);
}

TEST_F(ConsolidateTest, NewMemoryIsAlwaysANewRow) {
  // Shares its title, body and topic key with the merge below, so a merge that matched on any of
  // these would return this row.
  ObservationDraft keyed = draft("Keyed", "body", "decision", "k/merged");
  const store::Observation existing = save(keyed).observation;
  const store::Observation a = memory("A", "");
  ConsolidationDraft d = request({a.id});
  d.topic_key = "k/merged";
  d.title = "Keyed";
  d.content = "body";
  auto out = consolidate_observations(store(), d, std::nullopt);
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_NE(out->observation.id, existing.id);
  EXPECT_FALSE(out->observation.project);  // the first source has none
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE topic_key = 'k/merged'"), 2);
}

}  // namespace consolidate_test
}  // namespace velto::memory
