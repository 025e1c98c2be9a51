#include "pull/deferred.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pull/pull.hpp"
#include "pull/replica_fixture.hpp"
#include "sync/target.hpp"

namespace velto::pull {
namespace deferred_test {

using store::SyncMutationRow;
using testing::apply_page;
using testing::TempStore;

class Deferred : public ::testing::Test {
 protected:
  Deferred() {
    ts.exec("INSERT INTO sync_enrolled_projects (project) VALUES ('app')");
    ts.exec("INSERT INTO sessions (id, project, directory) VALUES ('s1', 'app', '')");
  }
  SyncMutationRow pulled(std::string entity, std::string key, std::string payload) {
    SyncMutationRow c;
    c.seq = ++seq;
    c.entity = std::move(entity);
    c.entity_key = std::move(key);
    c.op = "upsert";
    c.payload = std::move(payload);
    c.project = "app";
    return c;
  }
  SyncMutationRow memory(const std::string& sync_id) {
    return pulled("observation", sync_id,
                  R"({"sync_id":")" + sync_id + R"(","session_id":"s1","title":"T","content":"c","project":"app"})");
  }
  SyncMutationRow relation(const std::string& sync_id, const std::string& source, const std::string& target,
                           const std::string& updated_at = "2026-01-02 00:00:00", const std::string& extra = "") {
    return pulled("relation", sync_id,
                  R"({"sync_id":")" + sync_id + R"(","source_id":")" + source + R"(","target_id":")" + target +
                      R"(","relation":"supersedes","judgment_status":"judged","project":"app",)" + extra +
                      R"("created_at":"2026-01-01 00:00:00","updated_at":")" + updated_at + R"("})");
  }
  std::vector<std::string> parked() {
    return ts.texts(
        "SELECT sync_id || '|' || apply_status || '|' || retry_count || '|' || ifnull(last_error, '-') "
        "FROM sync_deferred_mutations ORDER BY sync_id");
  }
  std::vector<std::string> relations() {
    return ts.texts(
        "SELECT sync_id || '|' || source_id || '>' || target_id || '|' || created_at || '|' || updated_at "
        "|| '|' || ifnull(confidence, '-') FROM memory_relations ORDER BY sync_id");
  }

  TempStore ts;
  std::int64_t seq = 0;
};

TEST_F(Deferred, ARelationPulledBeforeItsMemoriesIsParkedAndAppliedWhenTheyArrive) {
  EXPECT_EQ(apply_page(ts, {relation("rel-1", "obs-a", "obs-b"), memory("obs-a")}),
            (std::vector<std::string>{"applied", "applied"}));
  EXPECT_EQ(parked(), std::vector<std::string>{"rel-1|deferred|0|-"});
  EXPECT_TRUE(relations().empty());
  EXPECT_EQ(apply_page(ts, {memory("obs-b")}), std::vector<std::string>{"applied"});
  EXPECT_TRUE(parked().empty());
  EXPECT_EQ(relations(), std::vector<std::string>{"rel-1|obs-a>obs-b|2026-01-01 00:00:00|2026-01-02 00:00:00|-"});
}

// Within one page: a relation the page parks after changes that found none waiting, and one an
// earlier page parked, each applied at the change that brings its last memory.
TEST_F(Deferred, OnePageAppliesTheRelationsItsLaterMemoriesComplete) {
  const auto applied = [&](std::vector<SyncMutationRow> page) {
    auto out = apply_pulled_page(ts.store(), "cloud", page, {});
    EXPECT_TRUE(out) << out.error().debug();
    EXPECT_EQ(out.value_or(std::vector<PulledOutcome>{}),
              std::vector<PulledOutcome>(page.size(), PulledOutcome::Applied));
  };
  applied({memory("obs-c"), relation("rel-2", "obs-c", "obs-d"), memory("obs-y"), memory("obs-d")});
  EXPECT_TRUE(parked().empty());
  EXPECT_EQ(relations(), std::vector<std::string>{"rel-2|obs-c>obs-d|2026-01-01 00:00:00|2026-01-02 00:00:00|-"});

  applied({relation("rel-1", "obs-a", "obs-b")});
  EXPECT_EQ(parked(), std::vector<std::string>{"rel-1|deferred|0|-"});
  applied({memory("obs-e"), memory("obs-a"), memory("obs-z"), memory("obs-b")});
  EXPECT_TRUE(parked().empty());
  EXPECT_EQ(relations().size(), 2u);
}

TEST_F(Deferred, RetryPassesGiveUpAtTheFifthAndTheArrivingMemoriesStillApplyIt) {
  apply_page(ts, {relation("rel-1", "obs-a", "obs-b")});
  const std::vector<std::string> expected = {"rel-1|deferred|1|referenced observations are still missing",
                                             "rel-1|deferred|2|referenced observations are still missing",
                                             "rel-1|deferred|3|referenced observations are still missing",
                                             "rel-1|deferred|4|referenced observations are still missing",
                                             "rel-1|dead|5|referenced observations are still missing"};
  for (std::size_t pass = 0; pass < expected.size(); ++pass) {
    auto outcome = retry_deferred_relations(ts.store(), false);
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, (DeferredRetryOutcome{1, 0, pass < 4 ? 1u : 0u, pass < 4 ? 0u : 1u}));
    EXPECT_EQ(parked(), std::vector<std::string>{expected[pass]});
  }
  EXPECT_EQ(*retry_deferred_relations(ts.store(), false), DeferredRetryOutcome{});

  // The cursor is past the relation, so the server will not send it again: its memories
  // arriving must be enough.
  EXPECT_EQ(apply_page(ts, {memory("obs-a"), memory("obs-b")}), (std::vector<std::string>{"applied", "applied"}));
  EXPECT_TRUE(parked().empty());
  EXPECT_EQ(relations().size(), 1u);
}

// A relation parked for a memory the server knew of is not let in when that memory comes another
// way (an import) under a project kept only here: neither a retry pass nor a pulled change that
// tries the parked relations applies it, and it waits, dead with the reason, for the user.
TEST_F(Deferred, AParkedRelationNeverJoinsAMemoryOfAProjectNotSyncedHere) {
  apply_page(ts, {memory("obs-a"), relation("rel-1", "obs-a", "obs-s"), relation("rel-2", "obs-c", "obs-t")});
  ASSERT_EQ(parked(), (std::vector<std::string>{"rel-1|deferred|0|-", "rel-2|deferred|0|-"}));
  ts.exec("INSERT INTO sessions (id, project, directory) VALUES ('s2', 'secret', '')");
  for (const std::string id : {"obs-s", "obs-t"})
    ts.exec("INSERT INTO observations (sync_id, session_id, type, title, content, project) VALUES ('" + id +
            "', 's2', 'decision', 'Mine', 'kept here', 'secret')");
  const auto refused = [](const std::string& relation, const std::string& memory) {
    return relation + "|dead|1|the relation's memory " + memory +
           " is in project secret, which is not synced here; enrol it and replay";
  };

  // rel-1 through a retry pass (rel-2 kept out of it for a moment), rel-2 through a pulled change.
  ts.exec("UPDATE sync_deferred_mutations SET apply_status = 'held' WHERE sync_id = 'rel-2'");
  auto pass = retry_deferred_relations(ts.store(), false);
  ASSERT_TRUE(pass) << pass.error().debug();
  EXPECT_EQ(*pass, (DeferredRetryOutcome{1, 0, 0, 1}));
  ts.exec("UPDATE sync_deferred_mutations SET apply_status = 'deferred' WHERE sync_id = 'rel-2'");
  EXPECT_EQ(apply_page(ts, {memory("obs-c")}), std::vector<std::string>{"applied"});
  EXPECT_EQ(parked(), (std::vector<std::string>{refused("rel-1", "obs-s"), refused("rel-2", "obs-t")}));
  EXPECT_TRUE(relations().empty());

  ts.exec("INSERT INTO sync_enrolled_projects (project) VALUES ('secret')");
  ASSERT_TRUE(replay_deferred_mutations(ts.store()));
  EXPECT_TRUE(parked().empty());
  EXPECT_EQ(relations().size(), 2u);
}

TEST_F(Deferred, ARowThatCannotBeAppliedTurnsDeadWithoutStoppingAnything) {
  ts.exec(
      "INSERT INTO sync_deferred_mutations (sync_id, entity, payload, first_seen_at) VALUES "
      "('rel-bad', 'relation', '{\"sync_id\":', '2026-01-01 00:00:00'), "
      "('rel-old', 'relation', '{\"sync_id\":\"rel-old\",\"source_id\":\"x\",\"target_id\":\"y\"}', "
      "'2026-01-02 00:00:00')");
  auto outcome = retry_deferred_relations(ts.store(), false);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(*outcome, (DeferredRetryOutcome{2, 0, 1, 1}));
  const auto rows = parked();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0].starts_with("rel-bad|dead|1|serialization error: ")) << rows[0];

  // A parked relation whose time SQLite cannot compare fails inside a pulled change: it is
  // given up, and the change still applies.
  apply_page(ts, {memory("obs-a"), memory("obs-b"), relation("rel-1", "obs-a", "obs-b")});
  ts.exec(
      "INSERT INTO sync_deferred_mutations (sync_id, entity, payload) VALUES ('rel-2', 'relation', "
      "'{\"sync_id\":\"rel-2\",\"source_id\":\"obs-b\",\"target_id\":\"obs-a\",\"updated_at\":\"soon\"}')");
  EXPECT_EQ(apply_page(ts, {memory("obs-c")}), std::vector<std::string>{"applied"});
  EXPECT_EQ(ts.texts("SELECT apply_status FROM sync_deferred_mutations WHERE sync_id = 'rel-2'"),
            std::vector<std::string>{"dead"});
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM observations WHERE sync_id = 'obs-c'"), 1);
}

// A pair holds one verdict, the later, whole with its sync id, whichever order the verdicts of
// two machines come in; a copy of the relation held gives way only to a later one.
TEST_F(Deferred, APairHoldsOneVerdictTheLaterWholeEverywhere) {
  apply_page(ts, {memory("obs-a"), memory("obs-b")});
  apply_page(ts, {relation("rel-1", "obs-a", "obs-b", "2026-01-05 00:00:00", R"("confidence":1.5,)")});
  // Older than the local one, in the other direction: nothing changes.
  apply_page(ts, {relation("rel-2", "obs-b", "obs-a", "2026-01-04 00:00:00")});
  EXPECT_EQ(relations(), std::vector<std::string>{"rel-1|obs-a>obs-b|2026-01-01 00:00:00|2026-01-05 00:00:00|-"});
  // Newer: it takes the local one's place, its own sync id with it.
  apply_page(ts, {relation("rel-3", "obs-b", "obs-a", "2026-01-06 00:00:00", R"("confidence":1.0,)")});
  EXPECT_EQ(relations(), std::vector<std::string>{"rel-3|obs-b>obs-a|2026-01-01 00:00:00|2026-01-06 00:00:00|1.0"});
  // The same sync id: an older copy changes nothing, a later one is taken, keeping the creation time.
  for (const char* at : {"2020-01-01 00:00:00", "2027-01-01 00:00:00"})
    apply_page(
        ts, {pulled("relation", "rel-3",
                    std::string(
                        R"({"sync_id":"","source_id":"obs-a","target_id":"obs-b","created_at":"2030-01-01 00:00:00",)"
                        R"("updated_at":")") +
                        at + R"(","confidence":0.0})")});
  EXPECT_EQ(relations(), std::vector<std::string>{"rel-3|obs-a>obs-b|2026-01-01 00:00:00|2027-01-01 00:00:00|0.0"});
  EXPECT_TRUE(parked().empty());
}

// A relation pulled after one of its memories was hard-deleted here is kept orphaned at its own
// time, as the machines that held it when the deletion came keep it.
TEST_F(Deferred, ARelationOfAMemoryDeletedForGoodIsKeptOrphaned) {
  apply_page(ts, {memory("obs-a")});
  ts.exec("INSERT INTO observation_deletions (sync_id, deleted_at) VALUES ('obs-gone', '2026-01-03 00:00:00')");
  EXPECT_EQ(apply_page(ts, {relation("rel-1", "obs-a", "obs-gone", "2026-01-05 00:00:00")}),
            std::vector<std::string>{"applied"});
  EXPECT_EQ(ts.texts("SELECT sync_id || '|' || judgment_status || '|' || updated_at FROM memory_relations"),
            std::vector<std::string>{"rel-1|orphaned|2026-01-05 00:00:00"});
  EXPECT_TRUE(parked().empty());
}

TEST_F(Deferred, ListingAndReadingParkedRows) {
  ts.exec(
      "INSERT INTO sync_deferred_mutations (sync_id, entity, payload, apply_status, first_seen_at) VALUES "
      "('b', 'relation', '{}', 'dead', '2026-01-01 00:00:00'), ('a', 'relation', 'nope', 'deferred', "
      "'2026-01-01T00:00:00+00:00'), ('c', 'relation', '{}', 'deferred', '2025-01-01 00:00:00')");
  auto ids = [](const std::vector<store::DeferredMutation>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r.sync_id);
    return out;
  };
  EXPECT_EQ(ids(*list_deferred_mutations(ts.store(), {})), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(ids(*list_deferred_mutations(ts.store(), {std::string("dead"), std::nullopt, 0})),
            std::vector<std::string>{"b"});
  EXPECT_EQ(ids(*list_deferred_mutations(ts.store(), {std::nullopt, 1, 1})), std::vector<std::string>{"a"});
  auto a = get_deferred_mutation(ts.store(), "a");
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->payload_valid);
  auto missing = get_deferred_mutation(ts.store(), "zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "relation not found: zz");
}

}  // namespace deferred_test
}  // namespace velto::pull
