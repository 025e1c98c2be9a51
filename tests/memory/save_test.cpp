/*
 * Checks what save_observation does with a draft: refuse it, insert it, revise the memory that
 * holds its topic key, or count it as a repeat of a recent copy. The session is checked before
 * either match, and a live holder of the key is tried before the duplicate window. Tests shift
 * created_at or updated_at by SQL instead of waiting, then judge the returned SaveOutcome together
 * with the rows, versions and journal. Further tests cover the helpers for replacement size,
 * expected project and JSON, and the last ones cover rollback, a held lock and two connections
 * racing.
 */
#include "memory/save.hpp"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <thread>

#include "memory/memory_fixture.hpp"
#include "store/lookups.hpp"
#include "support/new_memory.hpp"
#include "util/json_reader.hpp"

namespace velto::memory {
namespace save_test {

using testing::MemoryTest;

class SaveTest : public MemoryTest {
 protected:
  // Reads a row afresh through the store's own loader, so that a returned outcome can be compared
  // with what was really stored.
  store::Observation load(std::int64_t id) {
    auto use = store().use();
    auto o = store::load_observation(use.db(), id);
    EXPECT_TRUE(o) << o.error().debug();
    return o.value_or(store::Observation{});
  }
  // Counts soft-deleted rows too, since they stay in the table.
  std::int64_t memories() { return db.integer("SELECT COUNT(*) FROM observations"); }
};

TEST_F(SaveTest, InsertStoresTheNormalisedDraft) {
  ObservationDraft d = draft("  Fix   the <private>key</private> parser ", "Body with <private>secret</private>.");
  d.type = "bug";
  d.scope = "Team";
  d.project = rules::ProjectName::normalize("  My App ");
  d.tool_name = "mem_save";
  d.prompt_sync_id = "  prompt-1  ";
  d.topic_key = "Bug/Parser Crash";
  const SaveOutcome out = save(d, "  /home/u/app ");
  ASSERT_EQ(out.kind, SaveKind::Inserted);
  const store::Observation& o = out.observation;
  EXPECT_TRUE(o.sync_id.starts_with("obs-"));
  // The "obs-" prefix and 16 further characters.
  EXPECT_EQ(o.sync_id.size(), 20u);
  EXPECT_EQ(o.type, "bugfix");
  // Runs of spaces are collapsed and the ends trimmed, and the private span becomes a marker, so
  // the secret text reaches neither the title nor the hash checked below.
  EXPECT_EQ(o.title, "Fix the [REDACTED] parser");
  EXPECT_EQ(o.content, "Body with [REDACTED].");
  EXPECT_EQ(o.scope, "project");
  EXPECT_EQ(o.project, "my app");
  // Topic keys are lowercased and the space becomes a hyphen; the slash stays as the separator.
  EXPECT_EQ(o.topic_key, "bug/parser-crash");
  EXPECT_EQ(o.tool_name, "mem_save");
  EXPECT_EQ(o.prompt_sync_id, "prompt-1");
  EXPECT_EQ(o.directory, "/home/u/app");
  EXPECT_EQ(o.revision_count, 1);
  EXPECT_EQ(o.duplicate_count, 1);
  EXPECT_FALSE(o.pinned);
  EXPECT_FALSE(o.review_after);
  EXPECT_FALSE(o.deleted_at);
  // The outcome must equal the stored row in every compared field, so callers need not read the
  // row again.
  EXPECT_EQ(o, load(o.id));
  EXPECT_EQ(db.texts("SELECT normalized_hash FROM observations"),
            std::vector<std::string>{rules::compute_normalized_hash("Body with [REDACTED].")});
}

TEST_F(SaveTest, DirectoryAndPromptLinkRules) {
  struct Case {
    std::optional<std::string_view> directory;
    std::optional<std::string> prompt;
    std::optional<std::string> stored_directory;
    std::optional<std::string> stored_prompt;
  };
  // A directory is trimmed and kept when it is an absolute path, the Windows form included. The
  // relative "work/app" and the blank one are dropped without refusing the save, and a blank
  // prompt link is dropped likewise.
  const Case cases[] = {
      {"  C:\\work\\app  ", "p-1", "C:\\work\\app", "p-1"},
      {"work/app", "   ", std::nullopt, std::nullopt},
      {"   ", std::nullopt, std::nullopt, std::nullopt},
      {std::nullopt, "", std::nullopt, std::nullopt},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case needs its own title and body. Otherwise it would count as a repeat of the first
    // one and return that row's directory and prompt.
    ObservationDraft d = draft("title " + std::to_string(n), "body " + std::to_string(n));
    d.prompt_sync_id = c.prompt;
    const store::Observation o = save(d, c.directory).observation;
    EXPECT_EQ(o.directory, c.stored_directory) << n;
    EXPECT_EQ(o.prompt_sync_id, c.stored_prompt) << n;
    ++n;
  }
}

TEST_F(SaveTest, RefusalsComeBeforeAnyWrite) {
  struct Case {
    std::string title, content, message;
  };
  // With both texts empty the title is the one reported, so it is checked first.
  const Case cases[] = {
      {" \t\n ", "body", std::string(kTitleRequired)},
      {"title", "   ", std::string(kContentRequired)},
      {"", "", std::string(kTitleRequired)},
      {"title", "<private>only</private>", ""},  // stored as its marker, not refused
  };
  for (const Case& c : cases) {
    auto out = save_observation(store(), draft(c.title, c.content), std::nullopt);
    if (c.message.empty()) {
      ASSERT_TRUE(out);
      EXPECT_EQ(out->observation.content, "[REDACTED]");
      continue;
    }
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), "invalid_params");
    EXPECT_EQ(out.error().message(), c.message);
  }
  // The one row comes from the last case; the three refused drafts stored nothing.
  EXPECT_EQ(memories(), 1);
}

TEST_F(SaveTest, MissingSessionWritesNothingEvenForARepeat) {
  enroll("app");
  save(draft("Title", "Body"));
  const std::int64_t journal = db.integer("SELECT COUNT(*) FROM sync_mutations");
  // The same text as the stored memory, so that only the missing session stands between this draft
  // and a repeat. A duplicate count still at 1 shows that the session is checked first.
  ObservationDraft d = draft("Title", "Body");
  d.session_id = "nope";
  auto out = save_observation(store(), d, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "session_not_found");
  EXPECT_EQ(out.error().message(), "session not found: nope");
  EXPECT_EQ(db.integer("SELECT duplicate_count FROM observations"), 1);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sync_mutations"), journal);
}

TEST_F(SaveTest, RepeatWithinTheWindowCountsOnTheFirstRow) {
  open_session("s2", "app");
  const SaveOutcome first = save(draft("Parser crash", "The Parser   crashed on empty input."));
  // Same title, but a body that differs in case and spacing. The hash ignores both, so this is a
  // repeat. The key bug/new-key has no holder and does not prevent that.
  ObservationDraft again = draft("Parser crash", "the parser crashed on EMPTY input.");
  again.session_id = "s2";
  again.tool_name = "other-tool";
  again.prompt_sync_id = "p-9";
  again.topic_key = "bug/new-key";
  const SaveOutcome second = save(again, "/elsewhere");
  EXPECT_EQ(second.kind, SaveKind::Deduplicated);
  EXPECT_EQ(second.observation.id, first.observation.id);
  EXPECT_EQ(second.observation.duplicate_count, 2);
  // A repeat leaves the first row's own data alone: the session stays s1, and the second draft's
  // tool, prompt link, topic key and directory are dropped.
  EXPECT_EQ(second.observation.session_id, "s1");
  EXPECT_FALSE(second.observation.tool_name);
  EXPECT_FALSE(second.observation.prompt_sync_id);
  EXPECT_FALSE(second.observation.topic_key);
  EXPECT_FALSE(second.observation.directory);
  EXPECT_EQ(second.observation.content, first.observation.content);
  EXPECT_FALSE(second.replaced);

  // A title differing in case is another memory.
  EXPECT_EQ(save(draft("parser crash", "The Parser crashed on empty input.")).kind, SaveKind::Inserted);
  EXPECT_EQ(memories(), 2);
}

TEST_F(SaveTest, WindowCountsFromTheFirstCopysCreation) {
  const std::int64_t id = save(draft("T", "B")).observation.id;
  db.exec("UPDATE observations SET created_at = datetime('now', '-14 minutes') WHERE id = ?1", {id});
  // This repeat touches the row just now. When the creation time is then moved back to 16 minutes,
  // the next save still inserts, so repeats do not extend the window.
  EXPECT_EQ(save(draft("T", "B")).kind, SaveKind::Deduplicated);
  db.exec("UPDATE observations SET created_at = datetime('now', '-16 minutes') WHERE id = ?1", {id});
  const SaveOutcome later = save(draft("T", "B"));
  EXPECT_EQ(later.kind, SaveKind::Inserted);
  EXPECT_NE(later.observation.id, id);
}

TEST_F(SaveTest, DuplicateWindowRoundsUpToWholeMinutes) {
  struct Case {
    std::chrono::nanoseconds window;
    const char* age;
    SaveKind kind;
  };
  // A window of 0 or 999 milliseconds acts as one minute, so a copy 50 seconds old is a repeat and
  // one 70 seconds old is not. 61 seconds act as two minutes, which puts 110 seconds inside and
  // 130 outside.
  const Case cases[] = {
      {std::chrono::seconds(0), "-50 seconds", SaveKind::Deduplicated},
      {std::chrono::seconds(0), "-70 seconds", SaveKind::Inserted},
      {std::chrono::milliseconds(999), "-70 seconds", SaveKind::Inserted},
      {std::chrono::seconds(61), "-110 seconds", SaveKind::Deduplicated},
      {std::chrono::seconds(61), "-130 seconds", SaveKind::Inserted},
  };
  int n = 0;
  for (const Case& c : cases) {
    // The window is an option of the store, so each case opens its own connection. The new title
    // below keeps the cases from matching each other's rows.
    store::Store other = second_connection(std::chrono::seconds(5), c.window);
    ObservationDraft d = draft("window " + std::to_string(n), "body");
    auto first = save_observation(other, d, std::nullopt);
    ASSERT_TRUE(first);
    db.exec("UPDATE observations SET created_at = datetime('now', ?1) WHERE id = ?2", {c.age, first->observation.id});
    auto second = save_observation(other, d, std::nullopt);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind, c.kind) << n;
    ++n;
  }
}

TEST_F(SaveTest, SoftDeletedMemoryIsNeitherRepeatedNorRevised) {
  const std::int64_t id = save(draft("T", "B", "bugfix", "bug/t")).observation.id;
  db.exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {id});
  // This draft would match the deleted row both by topic key and as a recent copy, so an insert
  // proves that both lookups skip deleted rows.
  const SaveOutcome out = save(draft("T", "B", "bugfix", "bug/t"));
  EXPECT_EQ(out.kind, SaveKind::Inserted);
  EXPECT_NE(out.observation.id, id);
}

TEST_F(SaveTest, TopicKeyRevisesAndKeepsTheEarlierText) {
  ObservationDraft d = draft("Old title", std::string(1000, 'a'), "bugfix", "bug/parser");
  d.tool_name = "mem_save";
  const store::Observation first = save(d, "/home/u/app").observation;

  // The key is written with other case and spaces, yet finds the same memory once normalised.
  ObservationDraft next = draft("New title", std::string(499, 'b'), "bugfix", "  BUG/Parser ");
  const SaveOutcome out = save(next);
  ASSERT_EQ(out.kind, SaveKind::Revised);
  EXPECT_EQ(out.observation.id, first.id);
  EXPECT_EQ(out.observation.title, "New title");
  EXPECT_EQ(out.observation.revision_count, 2);
  EXPECT_FALSE(out.observation.tool_name);              // cleared by a save without one
  EXPECT_EQ(out.observation.directory, "/home/u/app");  // kept by a save without one
  EXPECT_EQ(out.observation.created_at, first.created_at);
  // Twice 499 is 998, less than the 1000 bytes replaced, so the body counts as shrunk.
  EXPECT_EQ(out.replaced, (ReplacedBody{1000, true}));
  EXPECT_EQ(db.texts("SELECT normalized_hash FROM observations"),
            std::vector<std::string>{rules::compute_normalized_hash(std::string(499, 'b'))});

  auto versions = observation_versions(store(), first.sync_id);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 1u);
  EXPECT_EQ((*versions)[0].revision, 1);
  EXPECT_EQ((*versions)[0].title, "Old title");
  EXPECT_EQ((*versions)[0].content, std::string(1000, 'a'));
  EXPECT_EQ((*versions)[0].replaced_at.size(), 19u);
  // datetime() returns its canonical form, so equality proves that the time is stored as
  // "YYYY-MM-DD HH:MM:SS". The second part allows five seconds between the save and this check.
  EXPECT_EQ(db.integer("SELECT datetime(?1) = ?1 AND abs(strftime('%s', ?1) - strftime('%s', 'now')) < 5",
                       {(*versions)[0].replaced_at}),
            1);
}

// A topic-key save of the text the memory holds, of the same type, from whichever tool or
// directory, changes nothing but the repeat: the revision count stays (an edit made elsewhere meanwhile outranks it),
// the duplicate count rises and the edit time moves on, after the stored one even when that is ahead.
TEST_F(SaveTest, UnchangedTopicKeySaveIsARepeatThatKeepsTheRevision) {
  const store::Observation first = save(draft("T", "B", "bugfix", "k/one")).observation;
  // Pinned to the past so that the repeat's new edit time can be told from the old one.
  db.exec("UPDATE observations SET updated_at = '2020-01-01 00:00:00'");
  SaveOutcome out = save(draft("T", "B", "bugfix", "k/one"));
  EXPECT_EQ(out.kind, SaveKind::Deduplicated);
  EXPECT_EQ(out.observation.id, first.id);
  EXPECT_FALSE(out.replaced);
  EXPECT_EQ(out.observation.revision_count, 1);
  EXPECT_EQ(out.observation.duplicate_count, 2);
  EXPECT_NE(out.observation.updated_at, "2020-01-01 00:00:00");
  // A stored time ahead of the clock, as a machine with a wrong clock might leave. The new time
  // must still come after it, so it is the stored one plus one second.
  db.exec("UPDATE observations SET updated_at = '2999-01-01 00:00:00'");
  out = save(draft("T", "B", "bugfix", "k/one"));
  EXPECT_EQ(out.observation.duplicate_count, 3);
  EXPECT_EQ(out.observation.updated_at, "2999-01-01 00:00:01");
  ObservationDraft elsewhere = draft("T", "B", "bugfix", "k/one");
  elsewhere.tool_name = "other-tool";
  out = save(elsewhere, "/home/other/app");
  EXPECT_EQ(out.kind, SaveKind::Deduplicated);
  EXPECT_EQ(out.observation.revision_count, 1);
  EXPECT_EQ(out.observation.tool_name, first.tool_name);
  EXPECT_EQ(out.observation.directory, first.directory);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_versions"), 0);
  // Another type is an edit.
  out = save(draft("T", "B", "decision", "k/one"));
  EXPECT_EQ(out.kind, SaveKind::Revised);
  EXPECT_EQ(out.observation.revision_count, 2);
  // Three repeats have taken the duplicate count from 1 to 4. The revision leaves it there and
  // raises only the revision count.
  EXPECT_EQ(out.observation.duplicate_count, 4);
}

TEST_F(SaveTest, TopicKeyLookupIsPerProjectAndScopeAndTakesTheLatestUpdate) {
  const std::int64_t a = save(draft("A", "first", "bugfix", "k/shared")).observation.id;
  // Inserted directly, because saving a second draft with this key would revise the first memory
  // instead of adding another holder.
  const std::int64_t twin = testing::NewMemory()
                                .sync_id("obs-twin")
                                .session("s1")
                                .type("bugfix")
                                .title("Twin")
                                .content("twin body")
                                .project("app")
                                .scope("project")
                                .topic_key("k/shared")
                                .insert(store());
  // Makes the twin the holder updated last, so the next save must choose it over the older row.
  db.exec("UPDATE observations SET updated_at = datetime('now', '-1 hour') WHERE id = ?1", {a});

  EXPECT_EQ(save(draft("C", "third", "bugfix", "k/shared")).observation.id, twin);

  // The key is the same, but another scope, and below another project, has no holder of it, so
  // both saves insert.
  ObservationDraft personal = draft("D", "fourth", "bugfix", "k/shared");
  personal.scope = "personal";
  EXPECT_EQ(save(personal).kind, SaveKind::Inserted);
  ObservationDraft elsewhere = draft("E", "fifth", "bugfix", "k/shared");
  elsewhere.project = rules::ProjectName::normalize("other");
  EXPECT_EQ(save(elsewhere).kind, SaveKind::Inserted);
}

TEST_F(SaveTest, UnknownTopicKeyFallsToTheDuplicateRule) {
  const std::int64_t id = save(draft("T", "B")).observation.id;
  // No memory holds k/fresh, so the save goes on to look for a recent copy and finds one. That row
  // does not take on the key, which the check after it confirms; a draft with new text does get
  // it.
  const SaveOutcome out = save(draft("T", "B", "bugfix", "k/fresh"));
  EXPECT_EQ(out.kind, SaveKind::Deduplicated);
  EXPECT_EQ(out.observation.id, id);
  EXPECT_FALSE(out.observation.topic_key);
  EXPECT_EQ(save(draft("T2", "B2", "bugfix", "k/fresh")).observation.topic_key, "k/fresh");
}

TEST_F(SaveTest, HistoryKeepsTheTwentyNewestRevisions) {
  const std::string sync_id = save(draft("v1", "body 1", "bugfix", "k/h")).observation.sync_id;
  // The first save and these 21 bring the memory to revision 22, which replaces revisions 1 to 21.
  // With 20 kept, revision 1 is the one dropped, leaving 21 at the front and 2 at the back.
  for (int i = 2; i <= 22; ++i) save(draft("v" + std::to_string(i), "body " + std::to_string(i), "bugfix", "k/h"));
  auto versions = observation_versions(store(), sync_id);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 20u);
  EXPECT_EQ(versions->front().revision, 21);
  EXPECT_EQ(versions->front().title, "v21");
  EXPECT_EQ(versions->back().revision, 2);
}

TEST_F(SaveTest, MemoryWithoutSyncIdGainsNoHistory) {
  const std::int64_t id = save(draft("T", "B", "bugfix", "k/n")).observation.id;
  // Versions are filed by sync id, so a row without one can still be revised but has nothing to
  // file its old text under.
  db.exec("UPDATE observations SET sync_id = NULL WHERE id = ?1", {id});
  const SaveOutcome out = save(draft("T2", "B2", "bugfix", "k/n"));
  EXPECT_EQ(out.kind, SaveKind::Revised);
  EXPECT_EQ(out.observation.sync_id, "");
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_versions"), 0);
  // Asking for the history of an empty sync id gives an empty list, not an error.
  auto versions = observation_versions(store(), "");
  ASSERT_TRUE(versions);
  EXPECT_TRUE(versions->empty());
}

TEST_F(SaveTest, OutcomeJson) {
  const SaveOutcome inserted = save(draft("T", std::string(10, 'x'), "bugfix", "k/j"));
  nlohmann::ordered_json j = save_outcome_json(inserted);
  // An insert replaces nothing, so the "replaced" member is left out altogether.
  EXPECT_EQ(util::json_text(j), "{\"kind\":\"inserted\",\"observation\":" +
                                    util::json_text(store::observation_json(inserted.observation)) + "}");

  const SaveOutcome shrunk = save(draft("T", "xy", "bugfix", "k/j"));
  EXPECT_EQ(util::json_text(save_outcome_json(shrunk)),
            "{\"kind\":\"revised\",\"observation\":" + util::json_text(store::observation_json(shrunk.observation)) +
                ",\"replaced\":{\"bytes\":10,\"shrunk\":true}}");
  // From 2 bytes to 3 the body grew, and "shrunk" is written only when true.
  const SaveOutcome grown = save(draft("T", "xyz", "bugfix", "k/j"));
  EXPECT_EQ(util::json_text(save_outcome_json(grown)["replaced"]), "{\"bytes\":2}");
  EXPECT_EQ(util::json_text(save_outcome_json(save(draft("T", "xyz")))).substr(0, 24), "{\"kind\":\"deduplicated\",\"");
}

TEST(MeasureReplacement, HalfIsTheLine) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t old_bytes, new_bytes;
    bool shrunk;
  };
  // A body has shrunk when its new size is less than half the old, so 500 of 1000 does not count.
  // The kMax cases guard the arithmetic: doubling kMax / 2 + 1 would wrap round to 0 in 64 bits
  // and wrongly report a shrink.
  const Case cases[] = {{1000, 499, true},           {1000, 500, false},     {0, 0, false},      {1, 0, true},
                        {kMax, kMax / 2 + 1, false}, {kMax, kMax / 2, true}, {kMax, kMax, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(measure_replacement(c.old_bytes, c.new_bytes), (ReplacedBody{c.old_bytes, c.shrunk}))
        << c.old_bytes << " -> " << c.new_bytes;
  }
}

TEST(CheckExpectedProject, ComparesCanonicalNames) {
  EXPECT_TRUE(check_expected_project(7, "foo", std::nullopt));
  EXPECT_TRUE(check_expected_project(7, std::nullopt, std::nullopt));
  EXPECT_TRUE(check_expected_project(7, "foo", "Foo"));
  // A blank expected project claims that the memory has none, and is checked as such. Passing
  // nullopt claims nothing and passes for any memory.
  EXPECT_TRUE(check_expected_project(7, std::nullopt, "  "));
  auto none = check_expected_project(7, std::nullopt, "bar");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "project_mismatch");
  EXPECT_EQ(none.error().message(),
            "observation 7 belongs to no project, and expected_project says bar; nothing was changed");
  // The message names both sides in canonical form: the stored "App" appears as app, and the empty
  // expectation as "no project".
  auto other = check_expected_project(8, "App", "");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(),
            "observation 8 belongs to app, and expected_project says no project; nothing was changed");
}

TEST_F(SaveTest, JournalsOnlyForEnrolledProjects) {
  save(draft("T", "B", "bugfix", "k/j"));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sync_mutations"), 0);

  enroll("app");
  // One revision journals two rows, the version that was replaced and the memory itself.
  save(draft("T", "B2", "bugfix", "k/j"));  // revised
  EXPECT_EQ(journal_rows("observation_version", "upsert"), 1);
  EXPECT_EQ(journal_rows("observation", "upsert"), 1);
  save(draft("T", "B2", "bugfix", "k/j"));  // unchanged: no version
  EXPECT_EQ(journal_rows("observation_version", "upsert"), 1);
  EXPECT_EQ(journal_rows("observation", "upsert"), 2);
  save(draft("X", "Y"));
  save(draft("X", "Y"));  // repeat
  // The insert and its repeat are journaled once each, which takes the count from 2 to 4: a raised
  // duplicate count is a change that peers receive too.
  EXPECT_EQ(journal_rows("observation", "upsert"), 4);
  EXPECT_EQ(db.texts("SELECT DISTINCT project FROM sync_mutations"), std::vector<std::string>{"app"});
}

TEST_F(SaveTest, FailureAfterBeginLeavesNothing) {
  enroll("app");
  const std::string sync_id = save(draft("T", "B", "bugfix", "k/f")).observation.sync_id;
  const std::int64_t journal = db.integer("SELECT COUNT(*) FROM sync_mutations");
  // Makes every journal insert fail, so a save breaks off after its transaction has begun. SQLite
  // keeps a TEMP trigger private to the connection that made it, so this relies on db.exec and
  // store() sharing one.
  db.exec("CREATE TEMP TRIGGER refuse_journal BEFORE INSERT ON sync_mutations BEGIN SELECT RAISE(ABORT, 'no'); END");

  auto revised = save_observation(store(), draft("T2", "B2", "bugfix", "k/f"), std::nullopt);
  ASSERT_FALSE(revised);
  EXPECT_EQ(revised.error().code(), "store_error");
  auto inserted = save_observation(store(), draft("N", "M"), std::nullopt);
  ASSERT_FALSE(inserted);

  EXPECT_EQ(memories(), 1);
  EXPECT_EQ(db.texts("SELECT title || '/' || content || '/' || revision_count FROM observations"),
            std::vector<std::string>{"T/B/1"});
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_versions WHERE observation_sync_id = ?1", {sync_id}), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sync_mutations"), journal);
  // The full-text index must be rolled back as well; M is the body of the insert that failed.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations_fts WHERE observations_fts MATCH 'M'"), 0);
}

TEST_F(SaveTest, HeldLockIsStoreBusy) {
  // A wait of only 50 milliseconds, so the save gives up quickly while the other store holds the
  // write lock.
  store::Store impatient = second_connection(std::chrono::milliseconds(50));
  auto holder = store::begin_write(store());
  ASSERT_TRUE(holder);
  auto out = save_observation(impatient, draft("T", "B"), std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "store_busy");
  // The commit takes over the transaction by move, so holder must not be used afterwards.
  EXPECT_TRUE(store::commit_transaction(std::move(*holder)));
  EXPECT_EQ(memories(), 0);
}

TEST_F(SaveTest, TwoConnectionsSavingAtOnceGiveOneInsertAndOneRepeat) {
  store::Store a = second_connection();
  store::Store b = second_connection();
  for (int round = 0; round < 8; ++round) {
    // A new title each round, so that earlier rounds leave no copy to match.
    const ObservationDraft d = draft("race " + std::to_string(round), "the same body");
    // Releases both threads together, to make their saves overlap as closely as possible.
    std::barrier start(2);
    std::optional<SaveKind> ka, kb;
    auto run = [&](store::Store& s, std::optional<SaveKind>& kind) {
      start.arrive_and_wait();
      auto out = save_observation(s, d, std::nullopt);
      if (out) kind = out->kind;
    };
    // std::thread copies its arguments, so the stores and results are wrapped in std::ref for run
    // to reach the originals. The joins below must come before ka and kb are read.
    std::thread ta(run, std::ref(a), std::ref(ka));
    std::thread tb(run, std::ref(b), std::ref(kb));
    ta.join();
    tb.join();
    ASSERT_TRUE(ka && kb) << round;
    EXPECT_NE(*ka, *kb) << round;
    // Together with the inequality before it, one save is a repeat and the other is not. The
    // single row and the duplicate count of 2 then show that the lookup and the write cannot be
    // split by the other connection.
    EXPECT_TRUE(*ka == SaveKind::Deduplicated || *kb == SaveKind::Deduplicated) << round;
    EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE title = ?1", {d.title}), 1) << round;
    EXPECT_EQ(db.integer("SELECT duplicate_count FROM observations WHERE title = ?1", {d.title}), 2) << round;
  }
}

}  // namespace save_test
}  // namespace velto::memory
