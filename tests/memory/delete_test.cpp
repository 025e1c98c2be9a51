/*
 * Checks the two ways to delete a memory. A soft delete keeps the row, dates it and journals a
 * delete that carries the last copy. A hard delete removes the row with its versions, vectors and
 * search text, orphans its relations, strips old journal payloads and leaves a tombstone. The
 * tests save memories in the normal way, plant extra rows by SQL and read the tables back.
 * Journaling the delete needs an enrolled project; the purge and the tombstone do not.
 */
#include "memory/delete.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "memory/memory_fixture.hpp"
#include "memory/pins.hpp"
#include "memory/save.hpp"
#include "store/lookups.hpp"

namespace velto::memory {
namespace delete_test {

using testing::MemoryTest;

class DeleteTest : public MemoryTest {
 protected:
  // The key is built before the title is moved from. Saving again under "k/Parser crash" therefore
  // revises this memory instead of adding one, which the hard delete tests use to get a stored
  // version.
  store::Observation memory(std::string title = "Parser crash", std::string project = "app") {
    const std::string key = "k/" + title;
    ObservationDraft d = draft(std::move(title), "The parser crashed.", "decision", key);
    d.project = rules::ProjectName::normalize(project);
    return save(d).observation;
  }
  // Plants an upsert as if it had been journaled earlier. The target row goes in first, and OR
  // IGNORE lets a test call this more than once.
  void journal(std::string_view entity, std::string_view key, std::string_view payload) {
    db.exec("INSERT OR IGNORE INTO sync_state (target_key) VALUES ('cloud')");
    db.exec(
        "INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload, project) "
        "VALUES ('cloud', ?1, ?2, 'upsert', ?3, 'app')",
        {entity, key, payload});
  }
  std::vector<std::string> deletes() {
    return db.texts("SELECT payload FROM sync_mutations WHERE entity = 'observation' AND op = 'delete' ORDER BY seq");
  }
};

TEST(PurgedPayload, KeepsOnlyTheMembersThatNameTheMemory) {
  struct Case {
    const char* payload;
    const char* kept;
  };
  // Members holding the memory's text are dropped and the rest keep their order. A payload without
  // a sync_id gets the second argument appended, as in the third case. An object wrapped in a JSON
  // string is unwrapped and keeps its own id, obs-9. Anything that yields no object becomes the id
  // alone.
  const Case cases[] = {
      {R"({"sync_id":"obs-1","session_id":"s1","type":"bugfix","title":"T","content":"secret","project":"app",)"
       R"("deleted":false,"hard_delete":false})",
       R"({"sync_id":"obs-1","session_id":"s1","project":"app","deleted":false,"hard_delete":false})"},
      {R"({"sync_id":"obs-1","revision":3,"title":"old","content":"old body","replaced_at":"2025-01-01 00:00:00",)"
       R"("project":"app"})",
       R"({"sync_id":"obs-1","revision":3,"replaced_at":"2025-01-01 00:00:00","project":"app"})"},
      {R"({"project": "app", "deleted_at": "x", "title": "T"})",
       R"({"project":"app","deleted_at":"x","sync_id":"obs-1"})"},
      {R"("{\"title\":\"T\",\"sync_id\":\"obs-9\"}")", R"({"sync_id":"obs-9"})"},
      {R"(not json)", R"({"sync_id":"obs-1"})"},
      {R"([1,2])", R"({"sync_id":"obs-1"})"},
      {R"("\"just text\"")", R"({"sync_id":"obs-1"})"},
      {R"({"sync_id":"obs-1","sync_id":"obs-2"})", R"({"sync_id":"obs-1"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(purged_payload(c.payload, "obs-1"), c.kept) << c.payload;
}

TEST_F(DeleteTest, SoftDeleteHidesAndRefusesASecondTime) {
  enroll("app");
  const store::Observation m = memory();
  const store::Observation other = memory("Other");
  // Gives the soft delete a relation to leave alone; the hard delete test expects the opposite, an
  // orphaned one.
  db.exec(
      "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status) "
      "VALUES ('r1', ?1, ?2, 'related', 'judged')",
      {m.sync_id, other.sync_id});
  // A past date makes both memories due for review, so the count of 1 further down shows that the
  // deleted one left the queue.
  db.exec("UPDATE observations SET review_after = '2020-01-01 00:00:00'");
  ASSERT_TRUE(delete_observation(store(), m.id, "App", false));

  // Deleted at its edit time, after the copy it was made on; journaled with that copy behind the
  // deletion's own members.
  const auto stored = db.texts(
      "SELECT deleted_at FROM observations WHERE id = ?1 AND updated_at = deleted_at "
      "AND updated_at > created_at",
      {m.id});
  // The strict comparison with created_at holds even when saving and deleting fall in the same
  // second, because the deletion is dated after the stored copy and not simply by the clock.
  ASSERT_EQ(stored.size(), 1u);
  const auto rows = deletes();
  ASSERT_EQ(rows.size(), 1u);
  // Compared as one string, so the order of the members counts too. The review date set above is
  // not part of the payload.
  EXPECT_EQ(rows[0], "{\"sync_id\":\"" + m.sync_id +
                         "\",\"session_id\":\"s1\",\"project\":\"app\",\"deleted\":true,"
                         "\"deleted_at\":\"" +
                         stored[0] +
                         "\",\"hard_delete\":false,\"type\":\"decision\",\"title\":\"Parser crash\","
                         "\"content\":\"The parser crashed.\",\"scope\":\"project\",\"topic_key\":\"k/parser-crash\","
                         "\"revision_count\":1,\"duplicate_count\":1,\"last_seen_at\":\"" +
                         m.created_at + "\",\"created_at\":\"" + m.created_at + "\",\"updated_at\":\"" + stored[0] +
                         "\"}");
  EXPECT_EQ(db.texts("SELECT judgment_status FROM memory_relations"), std::vector<std::string>{"judged"});

  // Gone from the lists; still readable by id.
  EXPECT_EQ(*count_due_reviews(store(), std::nullopt), 1);
  EXPECT_EQ(review_queue(store(), std::nullopt, std::nullopt)->size(), 1u);
  EXPECT_EQ(session_counts(store(), "s1")->observations, 1);
  EXPECT_EQ(recent_sessions(store(), rules::ProjectName::normalize("app"), std::nullopt)->front().observation_count, 1);
  {
    // The block ends the life of this handle before the next call on the store.
    auto use = store().use();
    EXPECT_TRUE(store::load_observation(use.db(), m.id));
  }
  auto pin = set_pinned(store(), m.id, std::nullopt, true);
  ASSERT_FALSE(pin);
  EXPECT_EQ(pin.error().code(), "observation_deleted");

  auto again = delete_observation(store(), m.id, std::nullopt, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().code(), "observation_deleted");
  EXPECT_EQ(again.error().message(),
            fmt::format("observation {} was deleted on {}; its body is still readable with mem_get_observation, and "
                        "saving the same thing again writes a new memory rather than restoring this one",
                        m.id, stored[0]));
  // The refused call neither journaled a second delete nor moved the first deletion's date.
  EXPECT_EQ(deletes().size(), 1u);
  EXPECT_EQ(db.texts("SELECT deleted_at FROM observations WHERE id = ?1", {m.id}), stored);
}

TEST_F(DeleteTest, HardDeletePurgesTracesAndLeavesATombstone) {
  enroll("app");
  const store::Observation m = memory();
  save(draft("Parser crash v2", "changed body", "decision", "k/Parser crash"));  // a version and its journal row
  const store::Observation other = memory("Other");
  // The payload's own sync_id is "x", so the purge has to find this row by its entity_key. The
  // next row belongs to the other memory and must survive untouched.
  journal("observation", m.sync_id, R"({"sync_id":"x","title":"T","content":"secret"})");
  journal("observation", other.sync_id, R"({"sync_id":"y","title":"kept","content":"kept"})");
  // The memory is the target of one relation and the source of the other, one judged and one
  // pending; both must end up orphaned.
  db.exec(
      "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status) "
      "VALUES ('r1', ?1, ?2, 'supersedes', 'judged'), ('r2', ?2, ?1, 'related', 'pending')",
      {other.sync_id, m.sync_id});
  db.exec(
      "INSERT INTO observation_vectors (observation_id, ordinal, model, windowing, source_key, vector) "
      "VALUES (?1, 0, 'm', 'w', 'k', zeroblob(1024))",
      {m.id});
  // A memory already soft deleted can still be hard deleted, and the old date must not reach the
  // journaled delete, which the last payload check verifies.
  db.exec("UPDATE observations SET deleted_at = '2025-01-01 00:00:00' WHERE id = ?1", {m.id});  // soft first

  ASSERT_TRUE(delete_observation(store(), m.id, std::nullopt, true));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE id = ?1", {m.id}), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_vectors"), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_versions"), 0);
  // The one match left is the other memory, whose body also says "The parser crashed.", so just
  // the purged memory's text left the index.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations_fts WHERE observations_fts MATCH 'parser'"), 1);
  EXPECT_EQ(db.texts("SELECT judgment_status FROM memory_relations ORDER BY sync_id"),
            (std::vector<std::string>{"orphaned", "orphaned"}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_deletions WHERE sync_id = ?1", {m.sync_id}), 1);
  // Looks for text from the planted row, the revision and the first save in whatever upserts
  // remain; the sync_id has to stay so that a row still names its memory.
  for (const std::string& payload :
       db.texts("SELECT payload FROM sync_mutations WHERE entity_key = ?1 AND op = 'upsert'", {m.sync_id})) {
    EXPECT_EQ(payload.find("secret"), std::string::npos) << payload;
    EXPECT_EQ(payload.find("changed body"), std::string::npos) << payload;
    EXPECT_EQ(payload.find("The parser"), std::string::npos) << payload;
    EXPECT_NE(payload.find("\"sync_id\""), std::string::npos) << payload;
  }
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sync_mutations WHERE entity_key = ?1 AND payload LIKE '%kept%'",
                       {other.sync_id}),
            1);
  const auto rows = deletes();
  ASSERT_EQ(rows.size(), 1u);
  // Unlike a soft delete, nothing follows hard_delete: no copy of the memory travels with it.
  EXPECT_TRUE(rows[0].ends_with("\"hard_delete\":true}")) << rows[0];
  EXPECT_EQ(rows[0].find("2025-01-01"), std::string::npos) << rows[0];

  // With the row gone the answer is observation_not_found, where a repeated soft delete says
  // observation_deleted.
  auto missing = delete_observation(store(), m.id, std::nullopt, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "observation_not_found");
}

TEST_F(DeleteTest, NotEnrolledHardDeleteStillPurgesButJournalsNothing) {
  const store::Observation m = memory();
  save(draft("Parser crash v2", "changed body", "decision", "k/Parser crash"));
  journal("observation_version", m.sync_id, R"({"sync_id":"obs","revision":1,"content":"secret"})");
  // Marks just the rows journaled so far. The row planted after it stays unsent, so the order of
  // these statements decides which one is stripped and which is dropped.
  db.exec("UPDATE sync_mutations SET acked_at = datetime('now')");              // already sent: kept, stripped
  journal("observation", m.sync_id, R"({"sync_id":"obs","title":"pending"})");  // not sent yet: dropped
  ASSERT_TRUE(delete_observation(store(), m.id, std::nullopt, true));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_versions"), 0);
  EXPECT_EQ(db.texts("SELECT payload FROM sync_mutations"),
            std::vector<std::string>{R"({"sync_id":"obs","revision":1})"});
  // The tombstone is written even though the project is not enrolled and no delete is journaled.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_deletions"), 1);
  EXPECT_TRUE(deletes().empty());
}

TEST_F(DeleteTest, MemoryWithoutProjectJournalsNullUnderItsSession) {
  enroll("app");
  const store::Observation m = memory("Loose", "");
  ASSERT_FALSE(m.project);
  // An empty expected project matches a memory that has none.
  ASSERT_TRUE(delete_observation(store(), m.id, "", false));
  // The journal row is filed under "app", taken from the session, while the payload keeps the
  // memory's own null project.
  EXPECT_EQ(db.texts("SELECT project FROM sync_mutations WHERE op = 'delete'"), std::vector<std::string>{"app"});
  const auto rows = deletes();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows[0].find("\"project\":null,"), std::string::npos) << rows[0];
}

TEST_F(DeleteTest, WrongProjectRemovesNothing) {
  const store::Observation m = memory();
  // The project is checked before either kind of delete changes anything, so one memory serves
  // both rounds.
  for (bool hard : {false, true}) {
    auto out = delete_observation(store(), m.id, "lib", hard);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "project_mismatch");
  }
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE deleted_at IS NULL"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_deletions"), 0);
}

TEST_F(DeleteTest, FailedDeleteLeavesEverything) {
  enroll("app");
  const store::Observation m = memory();
  save(draft("Parser crash v2", "changed body", "decision", "k/Parser crash"));
  const auto journal_before = db.texts("SELECT payload FROM sync_mutations ORDER BY seq");
  // Makes the journal insert fail, so a delete that has already changed other tables must roll
  // them back. SQLite shows a temporary trigger only to the connection that created it, so this
  // works because the store deletes through the same one.
  db.exec(
      "CREATE TEMP TRIGGER refuse_delete BEFORE INSERT ON sync_mutations WHEN NEW.op = 'delete' "
      "BEGIN SELECT RAISE(ABORT, 'no'); END");
  for (bool hard : {false, true}) ASSERT_FALSE(delete_observation(store(), m.id, std::nullopt, hard));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE id = ?1 AND deleted_at IS NULL", {m.id}), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_versions"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_deletions"), 0);
  // Comparing the payloads, not just their number, would reveal a purge that had stripped them
  // before the failure.
  EXPECT_EQ(db.texts("SELECT payload FROM sync_mutations ORDER BY seq"), journal_before);
}

// A tombstone holds the deletion's own time in the store's form, and of two deletions the later,
// whichever comes first: every machine that takes both holds the same one.
TEST_F(DeleteTest, PurgeOfAnEmptySyncIdDoesNothingAndATombstoneKeepsTheLaterDeletion) {
  db.exec("INSERT INTO observation_deletions (sync_id, deleted_at) VALUES ('obs-old', '2020-01-01 00:00:00')");
  // The purge works inside the caller's transaction and leaves the commit to the caller. A failed
  // ASSERT returns from the lambda alone, not from the test.
  const auto purge = [&](std::string_view sync_id, std::string_view at) {
    auto tx = store::begin_write(store());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(purge_observation_traces(tx->db(), sync_id, at));
    ASSERT_TRUE(store::commit_transaction(std::move(*tx)));
  };
  purge("", "2026-01-01 00:00:00");
  // 12:00 at +02:00 is 10:00 UTC, later than the 2020 tombstone, so it replaces that one. The 2025
  // date that follows is earlier and changes nothing.
  purge("obs-old", "2026-03-01T12:00:00+02:00");
  purge("obs-old", "2025-01-01 00:00:00");
  EXPECT_EQ(db.texts("SELECT sync_id || '|' || deleted_at FROM observation_deletions"),
            std::vector<std::string>{"obs-old|2026-03-01 10:00:00"});
}

}  // namespace delete_test
}  // namespace velto::memory
