/*
 * Exercises the doctor's repairs: missing triggers, search indexes, normalized hashes, observation
 * types and orphan versions. A test fills its own DoctorStore, damages it through the memory
 * options or raw SQL, runs a repair on the store and checks both the returned value and the rows
 * left behind. Results can carry an error, so success is asserted before the value is read. The
 * last two tests hold the write lock, first with nothing to repair and then with something to
 * repair, to separate repairs that only read from those that have to write.
 */
#include "doctor/repairs.hpp"

#include <gtest/gtest.h>

#include "rules/normalize.hpp"
#include "store/schema.hpp"
#include "support/doctor_store.hpp"

namespace velto::doctor {
namespace repairs_test {

using velto::testing::DoctorStore;
using velto::testing::HeldWriteLock;
using velto::testing::Memory;
using velto::testing::Options;

TEST(RestoreMissingTriggers, NothingMissingExecutesNothing) {
  DoctorStore s;
  auto restored = restore_missing_triggers(s.store());
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_TRUE(restored->empty());
}

TEST(RestoreMissingTriggers, DroppedStemTriggerComesBackFromItsNewestText) {
  DoctorStore s;
  const std::int64_t id = s.add_memory(
      Memory()
          .title("la base de datos")
          .content("la configuración de la base de datos que se usa en las pruebas y los resultados del sistema"));
  // The drop comes after the insert, so the repair has exactly one trigger name to report.
  s.exec("DROP TRIGGER obs_stems_update");
  auto restored = restore_missing_triggers(s.store());
  ASSERT_TRUE(restored) << restored.error().debug();
  EXPECT_EQ(*restored, std::vector<std::string_view>{"obs_stems_update"});
  // SQLite keeps a trigger's text without its closing semicolon, so one is added before comparing
  // with the schema's text.
  EXPECT_EQ(s.text("SELECT sql || ';' FROM sqlite_master WHERE type = 'trigger' AND name = 'obs_stems_update'"),
            store::schema::trigger_sql("obs_stems_update").value());
  // The trigger works again: a retitled memory is re-stemmed.
  const std::string before = s.text("SELECT title FROM observation_stems WHERE observation_id = ?1", {id});
  // The new title shares its main words with nothing in the old one. With similar words the stems
  // could come out equal and a working trigger would look broken.
  s.exec("UPDATE observations SET title = 'los servidores nuevos del proyecto' WHERE id = ?1", {id});
  EXPECT_NE(s.text("SELECT title FROM observation_stems WHERE observation_id = ?1", {id}), before);
}

TEST(RebuildSearchIndexes, ReportsCountsBeforeAndAfterAndMinusOneForAMissingIndex) {
  DoctorStore s;
  for (int i = 0; i < 10; ++i) s.add_memory(Memory().title("memory " + std::to_string(i)));
  // Removes the index table itself rather than its contents, which is why its counts are -1 and
  // not 0. The repair still succeeds for the other indexes and does not create this one.
  s.exec("DROP TABLE prompts_fts");
  auto rebuilt = rebuild_search_indexes(s.store());
  ASSERT_TRUE(rebuilt) << rebuilt.error().debug();
  // Each entry holds the name, the count before and the count after. The vectors compare element
  // by element, so the order of the indexes is checked too.
  const std::vector<IndexRebuild> expected = {{"observations_fts", 10, 10},
                                              {"observations_exact", 10, 10},
                                              {"observations_stemmed", 10, 10},
                                              {"prompts_fts", -1, -1}};
  EXPECT_EQ(*rebuilt, expected);
}

TEST(RebuildSearchIndexes, RefillsAnIndexThatLostItsDocuments) {
  DoctorStore s;
  for (int i = 0; i < 3; ++i) s.add_memory(Memory().title("memory " + std::to_string(i)));
  // This FTS5 command empties the index but leaves the rows of observations alone. The expected 0
  // before the rebuild therefore shows that indexed documents are counted, not the 3 source rows
  // they are refilled from.
  s.exec("INSERT INTO observations_exact(observations_exact) VALUES ('delete-all')");
  auto rebuilt = rebuild_search_indexes(s.store());
  ASSERT_TRUE(rebuilt) << rebuilt.error().debug();
  EXPECT_EQ((*rebuilt)[1], (IndexRebuild{"observations_exact", 0, 3}));
}

TEST(RecomputeNormalizedHashes, RewritesMissingAndStaleHashesOfLiveMemoriesOnly) {
  DoctorStore s;
  const std::int64_t fine = s.add_memory(Memory().content("already right"));
  const std::int64_t stale = s.add_memory(Memory().content("stale hash").correct_hash(false));
  const std::int64_t null_hash = s.add_memory(Memory().content("no hash at all"));
  // NULL is a case of its own: in SQL a plain inequality with NULL is not true, so a query looking
  // only for differing hashes would pass this row by.
  s.exec("UPDATE observations SET normalized_hash = NULL WHERE id = ?1", {null_hash});
  const std::int64_t deleted =
      s.add_memory(Memory().content("deleted one").deleted_at("2026-01-01 00:00:00").correct_hash(false));

  auto rehashed = recompute_normalized_hashes(s.store());
  ASSERT_TRUE(rehashed) << rehashed.error().debug();
  // Counts the stale and the NULL row. The first memory already matches and the soft-deleted one
  // is left out.
  EXPECT_EQ(*rehashed, 2);
  EXPECT_EQ(s.text("SELECT normalized_hash FROM observations WHERE id = ?1", {stale}),
            rules::compute_normalized_hash("stale hash"));
  EXPECT_EQ(s.text("SELECT normalized_hash FROM observations WHERE id = ?1", {null_hash}),
            rules::compute_normalized_hash("no hash at all"));
  EXPECT_EQ(s.text("SELECT normalized_hash FROM observations WHERE id = ?1", {fine}),
            rules::compute_normalized_hash("already right"));
  EXPECT_EQ(s.text("SELECT normalized_hash FROM observations WHERE id = ?1", {deleted}), "stale");

  // A second run finds nothing, although the soft-deleted row still has its wrong hash.
  auto again = recompute_normalized_hashes(s.store());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 0);
}

TEST(NormalizeObservationTypes, FoldsAliasesAndUnknownWordsAndLeavesSessionSummaries) {
  DoctorStore s;
  s.add_memory(Memory().type("hotfix"));
  s.add_memory(Memory().type("hotfix").deleted_at("2026-01-01 00:00:00"));
  s.add_memory(Memory().type("widget"));
  const std::int64_t summary = s.add_memory(Memory().type("session_summary"));
  s.add_memory(Memory().type("decision"));

  auto folded = normalize_observation_types(s.store());
  ASSERT_TRUE(folded) << folded.error().debug();
  // Two hotfix rows and one widget. Unlike the hash repair, this one also changes soft-deleted
  // memories.
  EXPECT_EQ(*folded, 3);
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM observations WHERE type = 'bugfix'"), 2);
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM observations WHERE type = 'discovery'"), 1);
  EXPECT_EQ(s.text("SELECT type FROM observations WHERE id = ?1", {summary}), "session_summary");
  // The indexes followed through their update triggers.
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM observations_exact WHERE observations_exact MATCH 'type:bugfix'"), 2);
}

TEST(PruneOrphanVersions, DeletesVersionsOfVanishedMemoriesAndKeepsThoseOfSoftDeletedOnes) {
  DoctorStore s;
  s.add_memory(Memory().deleted_at("2026-01-01 00:00:00").sync_id("obs-soft"));
  s.add_version("obs-soft");
  // No memory with this sync id is ever added, so both of its versions are orphans from the start.
  s.add_version("obs-gone", 1);
  s.add_version("obs-gone", 2);
  auto removed = prune_orphan_versions(s.store());
  ASSERT_TRUE(removed) << removed.error().debug();
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM observation_versions WHERE observation_sync_id = 'obs-soft'"), 1);
}

TEST(Repairs, WithNothingToDoTheHashAndTypeRepairsNeedNoWriteLock) {
  DoctorStore s(Options().busy_timeout(std::chrono::milliseconds(100)));
  s.add_memory(Memory().type("bugfix"));
  // Taken after the setup, whose own insert needs the write lock. Reading stays possible while it
  // is held, so a repair that looks before it writes can finish.
  HeldWriteLock lock(s);
  auto rehashed = recompute_normalized_hashes(s.store());
  ASSERT_TRUE(rehashed) << rehashed.error().debug();
  // Had the repair asked for the lock anyway, the result would be an error after the 100 ms
  // timeout instead of 0.
  EXPECT_EQ(*rehashed, 0);
  auto folded = normalize_observation_types(s.store());
  ASSERT_TRUE(folded) << folded.error().debug();
  EXPECT_EQ(*folded, 0);
}

TEST(Repairs, ABusyStoreAnswersStoreBusyAndChangesNothing) {
  DoctorStore s(Options().busy_timeout(std::chrono::milliseconds(100)));
  // Each repair called below gets something to fix. Without that, the hash and type repairs would
  // answer 0, as in the test above, and never meet the lock.
  const std::int64_t id = s.add_memory(Memory().type("hotfix").correct_hash(false));
  s.add_version("obs-gone");
  s.exec("DROP TRIGGER obs_fts_update");
  HeldWriteLock lock(s);

  auto restored = restore_missing_triggers(s.store());
  ASSERT_FALSE(restored);
  EXPECT_EQ(restored.error().code(), "store_busy");
  auto rehashed = recompute_normalized_hashes(s.store());
  ASSERT_FALSE(rehashed);
  EXPECT_EQ(rehashed.error().code(), "store_busy");
  auto folded = normalize_observation_types(s.store());
  ASSERT_FALSE(folded);
  EXPECT_EQ(folded.error().code(), "store_busy");
  auto pruned = prune_orphan_versions(s.store());
  ASSERT_FALSE(pruned);
  EXPECT_EQ(pruned.error().code(), "store_busy");

  // These reads run with the lock still held and find the damage as it was set up: old hash, old
  // type, one orphan version, no trigger.
  EXPECT_EQ(s.text("SELECT normalized_hash FROM observations WHERE id = ?1", {id}), "stale");
  EXPECT_EQ(s.text("SELECT type FROM observations WHERE id = ?1", {id}), "hotfix");
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM observation_versions"), 1);
  EXPECT_EQ(s.integer("SELECT COUNT(*) FROM sqlite_master WHERE name = 'obs_fts_update'"), 0);
}

}  // namespace repairs_test
}  // namespace velto::doctor
