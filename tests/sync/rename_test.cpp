/*
 * Covers what renaming a project does to stored rows, to the sync journal and to the memory of
 * former names. The steps are separate calls that run inside a write transaction of the caller,
 * here opened by in_write: moving the rows, journaling the rename, retargeting what is still
 * pending, sending old deletions again, and remembering the old names. Whether the new name is
 * enrolled decides if journal rows are written, moved or dropped. Rows already acknowledged stay
 * under the old name.
 */
#include "sync/rename.hpp"

#include <gtest/gtest.h>

#include "store/store.hpp"
#include "support/record_rows.hpp"

namespace velto::sync {
namespace rename_test {

using testing::RecordStore;

// "rename-" is 7 characters and 32 lowercase hex digits follow, which makes 39. The size is tested
// first, so substr(7) is in range.
bool is_rename_id(const std::string& key) {
  if (key.size() != 39 || !key.starts_with("rename-")) return false;
  for (char c : key.substr(7))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// Runs `body` inside one write transaction and commits when it succeeds.
template <class F>
auto in_write(store::Store& s, F&& body) {
  auto tx = store::begin_write(s);
  EXPECT_TRUE(tx) << tx.error().debug();
  auto out = body(tx->db());
  // When the body fails, nothing is committed and the transaction ends with this function, undoing
  // whatever the body had written. The body's own error goes back to the test.
  if (out) {
    auto committed = store::commit_transaction(std::move(*tx));
    EXPECT_TRUE(committed) << committed.error().debug();
  }
  return out;
}

TEST(RenameProjectRows, MovesEveryVariantCountingPerTable) {
  RecordStore db;
  db.session({.id = "s1", .project = " Web App "});
  db.session({.id = "s2", .project = "webapp"});
  db.memory({.session = "s1", .project = "Web App"});
  // A deleted memory moves like a live one and is counted.
  db.memory({.session = "s1", .project = "web app", .deleted_at = "2026-01-02 00:00:00"});
  db.memory({.session = "s1", .project = "web-app"});
  db.memory({.session = "s2", .project = "webapp"});
  db.prompt({.session = "s1", .project = "WEB APP"});

  // The sources are given in lowercase, yet " Web App " and "WEB APP" match, so stored names are
  // compared trimmed and without regard to case.
  auto moved = in_write(db.store(), [](store::Db& d) {
    return rename_project_rows(d, {"web app", "web-app"}, "webapp");
  });
  ASSERT_TRUE(moved) << moved.error().debug();
  // Three memories, one session and one prompt. The rows that were already under webapp are not
  // counted, though the next query sees four memories there.
  EXPECT_EQ(*moved, (RenamedRows{3, 1, 1}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE project = 'webapp'"), 4);
  // Moving the rows writes no journal entry; announcing the rename is left to a separate call.
  EXPECT_EQ(db.journal(), std::vector<std::string>{});
}

// A rename is no edit of what it moves: every memory keeps its time, whatever it holds, so the
// machine that renames and every one that takes the rename hold the same copy.
TEST(RenameProjectRows, EveryMemoryKeepsItsTime) {
  RecordStore db;
  db.session({.id = "s1", .project = "old"});
  // A past time, two far in the future and a text that is no date: the rename must neither
  // advance, limit nor parse them.
  std::vector<std::string> times = {"2020-01-01 00:00:00", "2999-01-01 00:00:00", "9999-12-31 23:59:59", "zzzz"};
  // The memory is inserted while the arguments are evaluated, so its id exists before the UPDATE
  // runs.
  for (const std::string& at : times)
    db.exec("UPDATE observations SET updated_at = ?1 WHERE id = ?2",
            {at, db.memory({.session = "s1", .project = "old", .title = at})});
  ASSERT_TRUE(in_write(db.store(), [&](store::Db& d) { return rename_project_rows(d, {"old"}, "new"); }));
  EXPECT_EQ(db.texts("SELECT updated_at FROM observations WHERE project = 'new' ORDER BY id"), times);
}

TEST(EnqueueProjectRename, OneRowOnlyWhenTheNewNameIsEnrolled) {
  RecordStore db;
  // No enrolment yet: the call succeeds and writes nothing.
  auto none = in_write(db.store(), [](store::Db& d) { return enqueue_project_rename(d, {"b", "a"}, "new"); });
  ASSERT_TRUE(none);
  EXPECT_TRUE(db.journal().empty());

  db.enrol("new");
  // The same rename twice must give two rows with different ids, so the id is not derived from the
  // names.
  for (int i = 0; i < 2; ++i) {
    auto ok = in_write(db.store(), [](store::Db& d) { return enqueue_project_rename(d, {"b", "a"}, "new"); });
    ASSERT_TRUE(ok) << ok.error().debug();
  }
  auto keys = db.texts("SELECT entity_key FROM sync_mutations WHERE entity = 'project_rename' AND project = 'new'");
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);
  for (const auto& k : keys) EXPECT_TRUE(is_rename_id(k)) << k;
  // The sources were passed as b, a and come out sorted. The payload's sync_id is the row's own
  // entity_key.
  EXPECT_EQ(db.payloads()[0], "{\"sync_id\":\"" + keys[0] + "\",\"sources\":[\"a\",\"b\"],\"project\":\"new\"}");
}

TEST(RetargetPendingMutations, NewNameNotEnrolledDropsThePendingRows) {
  RecordStore db;
  db.pending("observation", "obs-1", "upsert", "{}", "old");
  // Acknowledges obs-1, the sole row so far; the two rows added after it stay pending.
  db.exec("UPDATE sync_mutations SET acked_at = datetime('now')");
  db.pending("observation", "obs-2", "upsert", "{}", "old");
  db.pending("observation", "obs-3", "upsert", "{}", "third");
  ASSERT_TRUE(in_write(db.store(), [](store::Db& d) { return retarget_pending_mutations(d, "old", "new"); }));
  // obs-2 is dropped because it was pending under the old name and the new one is not synced. The
  // acknowledged obs-1 and the row of another project are left alone.
  EXPECT_EQ(db.journal(), (std::vector<std::string>{"observation upsert obs-1 old", "observation upsert obs-3 third"}));
}

TEST(RetargetPendingMutations, MovesDropsAndReordersForAnEnrolledName) {
  RecordStore db;
  db.enrol("new");
  const std::string with_project = R"({"sync_id":"x","project":"old","session_id":"s"})";
  db.pending("observation", "obs-a", "upsert", with_project, "old");                                 // superseded below
  // Only revision 2 of obs-b is journaled under the new name below. Versions are matched by
  // revision as well as by key, so revision 1 has no replacement and must move.
  db.pending("observation_version", "obs-b", "upsert", R"({"revision":1,"project":"old"})", "old");  // moves
  db.pending("observation_version", "obs-b", "upsert", R"({"revision":2,"project":"old"})", "old");  // superseded
  db.pending("observation", "obs-c", "upsert", with_project, "old");
  db.pending("observation", "obs-c", "delete", R"({"sync_id":"obs-c","project":"old","deleted":true})", "old");
  // A null project is rewritten to the new name too, as the third payload shows.
  db.pending("session", "s", "upsert", R"({"id":"s","project":null})", "old");
  db.pending("session", "s2", "upsert", R"({"id":"s2","project":"old"})", "old");  // superseded below
  // This upsert cannot be parsed, so it moves with its payload unchanged instead of failing the
  // call.
  db.pending("prompt", "prompt-1", "upsert", "not json", "old");
  const std::int64_t acked = db.pending("observation", "obs-a", "upsert", with_project, "old");
  db.exec("UPDATE sync_mutations SET acked_at = datetime('now') WHERE seq = ?1", {acked});
  // What the caller has just journaled under the new name.
  db.pending("observation", "obs-a", "upsert", "{}", "new");
  db.pending("observation_version", "obs-b", "upsert", R"({"revision":2})", "new");
  db.pending("session", "s2", "upsert", R"({"id":"s2","project":"new"})", "new");

  auto ok = in_write(db.store(), [](store::Db& d) { return retarget_pending_mutations(d, "old", "new"); });
  ASSERT_TRUE(ok) << ok.error().debug();
  // Twelve rows went in and nine remain: the old upsert of obs-a, revision 2 of obs-b and the old
  // s2 gave way to their counterparts under the new name. Moved upserts keep their place, the
  // acknowledged obs-a keeps its old name, and the delete of obs-c now comes last.
  EXPECT_EQ(db.journal(), (std::vector<std::string>{
                              "observation_version upsert obs-b new",
                              "observation upsert obs-c new",
                              "session upsert s new",
                              "prompt upsert prompt-1 new",
                              "observation upsert obs-a old",
                              "observation upsert obs-a new",
                              "observation_version upsert obs-b new",
                              "session upsert s2 new",
                              "observation delete obs-c new",
                          }));
  const auto payloads = db.payloads();
  EXPECT_EQ(payloads[0], R"({"revision":1,"project":"new"})");
  EXPECT_EQ(payloads[2], R"({"id":"s","project":"new"})");
  EXPECT_EQ(payloads[3], "not json");
  EXPECT_EQ(payloads[7], R"({"id":"s2","project":"new"})");
  EXPECT_EQ(payloads[8], R"({"sync_id":"obs-c","project":"new","deleted":true})");
  const std::int64_t last = db.integer("SELECT MAX(seq) FROM sync_mutations");
  // The delete took a new seq at the end, so the state row of the new name has to reach that seq
  // and be marked pending, or the target would look up to date.
  EXPECT_EQ(db.integer("SELECT last_enqueued_seq FROM sync_state WHERE target_key = 'cloud:new'"), last);
  EXPECT_EQ(db.texts("SELECT lifecycle FROM sync_state WHERE target_key = 'cloud:new'"),
            std::vector<std::string>{"pending"});
}

TEST(RetargetPendingMutations, LastDeleteThatIsNotJsonFailsTheWholeCall) {
  RecordStore db;
  db.enrol("new");
  db.pending("observation", "obs-c", "upsert", "{}", "old");
  // A delete gets its project member rewritten as it goes to the end of the queue, so one that
  // cannot be parsed is an error here, unlike an upsert.
  db.pending("observation", "obs-c", "delete", "{broken", "old");
  const std::string before = db.everything();
  auto failed = in_write(db.store(), [](store::Db& d) { return retarget_pending_mutations(d, "old", "new"); });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), store::StoreError::Kind::Json);
  // The upsert of obs-c may have moved before the error arose; since in_write does not commit
  // after a failure, it is back under the old name.
  EXPECT_EQ(db.everything(), before);
}

TEST(RetargetPendingMutations, NothingPendingLeavesTheStateRowsAlone) {
  RecordStore db;
  db.enrol("new");
  ASSERT_TRUE(in_write(db.store(), [](store::Db& d) { return retarget_pending_mutations(d, "old", "new"); }));
  // A call without work must not create a state row for the new name.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sync_state WHERE target_key = 'cloud:new'"), 0);
}

TEST(RetargetProjectSync, OldNamesLoseTheirEnrolment) {
  RecordStore db;
  db.enrol("a");
  db.enrol("b");
  db.enrol("new");
  db.pending("observation", "obs-1", "upsert", "{}", "a");
  // Combines both effects for several old names: their pending rows move to the new name and their
  // enrolments go, while the new name stays enrolled.
  ASSERT_TRUE(in_write(db.store(), [](store::Db& d) { return retarget_project_sync(d, {"a", "b"}, "new"); }));
  EXPECT_EQ(db.texts("SELECT project FROM sync_enrolled_projects"), std::vector<std::string>{"new"});
  EXPECT_EQ(db.journal(), std::vector<std::string>{"observation upsert obs-1 new"});
}

// Renames remembered: a chain ends at the name in use, a name in use again goes by no other, and a
// name enrolled here again is synced as itself.
TEST(RememberRenames, ChainsEndAtTheNameInUse) {
  RecordStore db;
  // Lists the remembered pairs as "from>to". A failed read gives an empty list, which none of the
  // expectations below accept.
  const auto renamed = [&] {
    auto got = in_write(db.store(), [](store::Db& d) { return renamed_projects(d); });
    std::vector<std::string> out;
    if (got)
      for (const auto& [from, to] : *got) out.push_back(from + ">" + to);
    return out;
  };
  // The target c is among the sources, and no pair from c to itself is kept.
  ASSERT_TRUE(in_write(db.store(), [](store::Db& d) { return remember_renames(d, {"a", "b", "c"}, "c"); }));
  EXPECT_EQ(renamed(), (std::vector<std::string>{"a>c", "b>c"}));
  // Existing pairs are redirected as well: a and b pointed to c and now point to d, so a lookup
  // never has to follow a chain.
  ASSERT_TRUE(in_write(db.store(), [](store::Db& d) { return remember_renames(d, {"c"}, "d"); }));
  EXPECT_EQ(renamed(), (std::vector<std::string>{"a>d", "b>d", "c>d"}));
  // The name a is in use again, so its own pair goes; otherwise a would lead to d and d back to a.
  ASSERT_TRUE(in_write(db.store(), [](store::Db& d) { return remember_renames(d, {"d"}, "a"); }));
  EXPECT_EQ(renamed(), (std::vector<std::string>{"b>a", "c>a", "d>a"}));
  db.enrol("b");
  EXPECT_EQ(renamed(), (std::vector<std::string>{"c>a", "d>a"}));
  // The return type is spelled out because the lambda returns an unexpected in one place and a
  // vector in the other, which could not be deduced.
  auto current = in_write(db.store(), [](store::Db& d) -> std::expected<std::vector<std::string>, store::StoreError> {
    std::vector<std::string> out;
    // b is enrolled again and stands for itself despite its earlier rename, c leads to a, and an
    // unknown or empty name comes back unchanged.
    for (const char* name : {"b", "c", "x", ""}) {
      auto now = current_project_name(d, name);
      if (!now) return std::unexpected(now.error());
      out.push_back(*now);
    }
    return out;
  });
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, (std::vector<std::string>{"b", "a", "x", ""}));
}

// The deletions sent under an old name go out again under the new one, each row's last word
// there only, its project member rewritten; what was pending moved with the retargeting already.
TEST(JournalSentDeletions, TheLastDeletionOfEachRowGoesOutAgainUnderTheNewName) {
  RecordStore db;
  db.enrol("new");
  // Leaves a row under the old name that has already been sent, the kind this call looks at.
  const auto acked = [&](std::string_view entity, std::string_view key, std::string_view op, std::string_view payload) {
    const std::int64_t seq = db.pending(entity, key, op, payload, "old");
    db.exec("UPDATE sync_mutations SET acked_at = datetime('now') WHERE seq = ?1", {seq});
  };
  acked("observation", "obs-1", "delete", R"({"sync_id":"obs-1","project":"old","deleted":true,"hard_delete":true})");
  acked("observation", "obs-2", "delete", R"({"sync_id":"obs-2","project":"old","deleted":true})");
  // The last word on obs-2 is an upsert, so its earlier deletion is out of date and must not be
  // sent again.
  acked("observation", "obs-2", "upsert", R"({"sync_id":"obs-2","project":"old"})");
  acked("prompt", "pr-1", "delete", R"({"sync_id":"pr-1","project":"old","deleted":true})");
  db.pending("observation", "obs-3", "delete", R"({"sync_id":"obs-3","project":"other"})", "other");
  ASSERT_TRUE(in_write(db.store(), [](store::Db& d) { return journal_sent_deletions(d, {"old"}, "new"); }));
  // The project is the one member that differs from what was sent; hard_delete is carried over, so
  // the repeated deletion means the same as the first.
  EXPECT_EQ(db.texts("SELECT entity || ' ' || entity_key || ' ' || op || ' ' || payload FROM sync_mutations "
                     "WHERE project = 'new' ORDER BY seq"),
            (std::vector<std::string>{
                R"(observation obs-1 delete {"sync_id":"obs-1","project":"new","deleted":true,"hard_delete":true})",
                R"(prompt pr-1 delete {"sync_id":"pr-1","project":"new","deleted":true})"}));
}

}  // namespace rename_test
}  // namespace velto::sync
