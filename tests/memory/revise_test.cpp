/*
 * Runs update_observation against a stored memory and reads back what it left: the row, its kept
 * versions, the sync journal and related rows. Each database test first saves memories through the
 * fixture, often pins updated_at to a date far in the past so that a rewrite shows, then applies
 * an ObservationEdit whose unset fields mean "leave alone". Refusals are checked against a
 * snapshot taken beforehand, successes through the returned UpdateOutcome and direct SQL. The
 * journal tests must enroll a project before the edit, since enrolment decides whether a change is
 * journaled.
 */
#include "memory/revise.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "memory/memory_fixture.hpp"
#include "memory/save.hpp"
#include "search/store_open.hpp"
#include "util/json_reader.hpp"

namespace velto::memory {
namespace revise_test {

using testing::MemoryTest;

// Saving, editing and snapshot helpers for the tests below. They work on the fixture's one
// database, so ids and sync ids from memory() can be used in update() and in raw SQL alike.
class ReviseTest : public MemoryTest {
 protected:
  // The body comes first because the tests vary it most. The project passes through normalize, so
  // the row holds the canonical name that later comparisons expect.
  store::Observation memory(std::string content = "The parser crashed on empty input.", std::string project = "app",
                            std::string title = "Parser crash") {
    ObservationDraft d = draft(std::move(title), std::move(content));
    d.project = rules::ProjectName::normalize(project);
    return save(d).observation;
  }
  // For edits that must succeed. A failure is recorded with its error text and a default outcome
  // returned, so the test runs on; tests that expect a refusal call update_observation directly.
  UpdateOutcome update(std::int64_t id, const ObservationEdit& edit, std::optional<std::string_view> expected = {}) {
    auto out = update_observation(store(), id, expected, edit);
    EXPECT_TRUE(out) << out.error().debug();
    return out.value_or(UpdateOutcome{});
  }
  // Everything a refused revision must leave as it was.
  std::vector<std::string> snapshot() {
    // In SQL, joining text with NULL gives NULL, which would blank out the whole row's line. The
    // nullable project and deleted_at are therefore replaced by '-' first.
    auto rows = db.texts(
        "SELECT title || '|' || content || '|' || type || '|' || ifnull(project, '-') || '|' || revision_count || '|' "
        "|| updated_at || '|' || ifnull(deleted_at, '-') FROM observations ORDER BY id");
    for (const auto& v : db.texts("SELECT observation_sync_id || revision FROM observation_versions"))
      rows.push_back(v);
    // The journal's length goes in as well, so an edit that queued a mutation shows up even when
    // the rows and versions look the same.
    rows.push_back(std::to_string(db.integer("SELECT COUNT(*) FROM sync_mutations")));
    return rows;
  }
};

TEST(CountOccurrences, NonOverlappingFromTheLeft) {
  // After a match the search resumes behind it. In "aaa" the match at 0 leaves a single 'a', so
  // the count is 1; "aaaa" matches at 0 and 2.
  EXPECT_EQ(count_occurrences("aaa", "aa"), 1u);
  EXPECT_EQ(count_occurrences("aaaa", "aa"), 2u);
  EXPECT_EQ(count_occurrences("abcabc", "abc"), 2u);
  EXPECT_EQ(count_occurrences("Abc", "abc"), 0u);
  // An empty needle counts as no match, although it could be said to match at every position.
  EXPECT_EQ(count_occurrences("abc", ""), 0u);
}

TEST_F(ReviseTest, RefusalsInTheirOrderChangeNothing) {
  // With app enrolled, a refused edit that still reached the journal would change the count in the
  // snapshot.
  enroll("app");
  const store::Observation m = memory("aaaa and the rest");
  const store::Observation other = memory("body", "lib", "Other");
  const store::Observation gone = memory("gone body", "app", "Gone");
  db.exec("UPDATE observations SET deleted_at = '2025-03-04 05:06:07' WHERE id = ?1", {gone.id});
  // Runs after the soft delete so that every row carries the old stamp. Without it, an edit made
  // within the same second as the save could rewrite updated_at to the same text and go unnoticed.
  db.exec("UPDATE observations SET updated_at = '2020-01-01 00:00:00'");
  const auto before = snapshot();

  // One refused edit and the error it must give. An empty message means that only the code is
  // compared.
  struct Case {
    std::int64_t id;
    std::optional<std::string_view> expected;
    ObservationEdit edit;
    std::string_view code;
    std::string message;
  };
  // An argument given as {} stays unset, which differs from an empty string: an unset find means
  // no find/replace, while an empty one is refused.
  auto edit = [](std::optional<std::string> find, std::optional<std::string> replace,
                 std::optional<std::string> content, std::optional<std::string> title = std::nullopt) {
    ObservationEdit e;
    e.find = std::move(find);
    e.replace = std::move(replace);
    e.content = std::move(content);
    e.title = std::move(title);
    return e;
  };
  // Several cases carry two faults at once, and the one reported fixes the order of the checks. An
  // empty find together with content gives kFindEmpty, not kFindAndContent; an expected project of
  // lib with the absent "zzz" gives project_mismatch, not edit_not_found. Removing "aaaa and the
  // rest" without a replacement would leave an empty body, hence kContentRequired.
  const Case cases[] = {
      {m.id, {}, edit({}, "x", "new body"), "invalid_params", std::string(kReplaceNeedsFind)},
      {m.id, {}, edit("", {}, "new body"), "invalid_params", std::string(kFindEmpty)},
      {m.id, {}, edit("", "x", {}), "invalid_params", std::string(kFindEmpty)},
      {m.id, {}, edit("aaaa", {}, "new body"), "invalid_params", std::string(kFindAndContent)},
      {m.id, {}, edit("zzz", "y", {}), "edit_not_found", "find is not in the stored body; nothing was changed"},
      {m.id,
       {},
       edit("aa", "b", {}),
       "edit_ambiguous",
       "find matches 2 times in the stored body; a find/replace edits exactly one span, so nothing was changed"},
      {m.id, {}, edit({}, {}, {}, " \n "), "invalid_params", std::string(kTitleRequired)},
      {m.id, {}, edit("aaaa and the rest", {}, {}), "invalid_params", std::string(kContentRequired)},
      {m.id, {}, edit({}, {}, "  <private>x</private>  ", " "), "invalid_params", std::string(kTitleRequired)},
      {m.id, "lib", edit("zzz", {}, {}), "project_mismatch",
       fmt::format("observation {} belongs to app, and expected_project says lib; nothing was changed", m.id)},
      {gone.id, {}, edit({}, {}, "new"), "observation_deleted", ""},
      {999, {}, edit({}, {}, "new"), "observation_not_found", "observation not found: 999"},
  };
  for (const Case& c : cases) {
    auto out = update_observation(store(), c.id, c.expected, c.edit);
    ASSERT_FALSE(out) << c.code;
    EXPECT_EQ(out.error().code(), c.code) << c.message;
    if (!c.message.empty()) {
      EXPECT_EQ(out.error().message(), c.message);
    }
  }
  // One comparison after the loop covers all the cases, because a change made by an earlier one
  // would still be in the database.
  EXPECT_EQ(snapshot(), before);
  (void)other;
}

TEST_F(ReviseTest, FieldEditsWithoutTextChangeWriteNoVersion) {
  const store::Observation m = memory();
  db.exec("UPDATE observations SET updated_at = '2020-01-01 00:00:00'");
  ObservationEdit e;
  e.type = "decision";
  e.scope = "team";
  e.topic_key = "Arch/Parser";
  e.project = rules::ProjectName::normalize("  Lib ");
  // The expected project is compared in canonical form, so "APP" agrees with the stored app. It is
  // checked against the project before the edit, not the lib that the edit moves to.
  const UpdateOutcome out = update(m.id, e, "APP");
  EXPECT_EQ(out.observation.type, "decision");
  EXPECT_EQ(out.observation.scope, "project");
  EXPECT_EQ(out.observation.topic_key, "arch/parser");
  EXPECT_EQ(out.observation.project, "lib");
  // The revision count rises for a change of fields too, from 1 to 2, while the version table
  // further down stays empty: versions are kept for changes of title or body.
  EXPECT_EQ(out.observation.revision_count, 2);
  EXPECT_NE(out.observation.updated_at, "2020-01-01 00:00:00");
  // The review date follows the type: changing to decision sets one, and the change to bugfix
  // below takes it away again.
  EXPECT_TRUE(out.observation.review_after);
  EXPECT_FALSE(out.replaced);
  EXPECT_FALSE(out.truncated);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_versions"), 0);

  ObservationEdit clear;
  // A project that is given but blank takes the memory out of its project. Leaving the field unset
  // would keep the project.
  clear.project = rules::ProjectName::normalize("   ");
  // Nothing in "!!!" survives as a topic key, so the edit clears the stored key instead of being
  // refused.
  clear.topic_key = "!!!";
  clear.type = "bugfix";
  const UpdateOutcome cleared = update(m.id, clear);
  EXPECT_FALSE(cleared.observation.project);
  EXPECT_FALSE(cleared.observation.topic_key);
  EXPECT_FALSE(cleared.observation.review_after);
  EXPECT_EQ(cleared.observation.session_id, m.session_id);
  EXPECT_EQ(cleared.observation.created_at, m.created_at);
}

TEST_F(ReviseTest, WholeBodyKeepsTheEarlierVersion) {
  const store::Observation m = memory(std::string(1000, 'a'));
  ObservationEdit e;
  // The private span is replaced before anything is measured or stored: 499 bytes plus the 10 of
  // "[REDACTED]" make 509.
  e.content = std::string(499, 'b') + "<private>key</private>";
  const UpdateOutcome out = update(m.id, e);
  EXPECT_EQ(out.observation.content, std::string(499, 'b') + "[REDACTED]");
  ASSERT_TRUE(out.replaced);
  EXPECT_EQ(out.replaced->bytes, 1000u);
  EXPECT_FALSE(out.replaced->shrunk);  // 509 bytes is not under half
  // The hash must be that of the stored, redacted text, since later saves look for repeats by this
  // column.
  EXPECT_EQ(db.texts("SELECT normalized_hash FROM observations"),
            std::vector<std::string>{rules::compute_normalized_hash(out.observation.content)});
  auto versions = observation_versions(store(), m.sync_id);
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 1u);
  // A version carries the number of the revision it preserves, so the first edit files the
  // original text under 1 while the row moves on to 2.
  EXPECT_EQ((*versions)[0].revision, 1);
  EXPECT_EQ((*versions)[0].content, std::string(1000, 'a'));

  ObservationEdit shorter;
  // Just past the line on the other side: twice 254 is 508, less than the 509 bytes being
  // replaced, so this one counts as shrunk.
  shorter.content = std::string(254, 'c');
  EXPECT_EQ(update(m.id, shorter).replaced, (ReplacedBody{509, true}));
  // Versions come newest first, so the front is the text that the second edit replaced.
  EXPECT_EQ(observation_versions(store(), m.sync_id)->front().revision, 2);
}

TEST_F(ReviseTest, FindReplaceEditsExactlyOneSpan) {
  const store::Observation m = memory("aaa then more");
  ObservationEdit e;
  // "aa" could start at 0 or at 1 in "aaa", but counted without overlap it matches once, so the
  // edit is not ambiguous. The leftmost match is replaced, giving "Xa then more".
  e.find = "aa";
  e.replace = "X";
  EXPECT_EQ(update(m.id, e).observation.content, "Xa then more");

  ObservationEdit removal;
  // A find without a replace deletes the span.
  removal.find = " then";
  EXPECT_EQ(update(m.id, removal).observation.content, "Xa more");

  db.exec("UPDATE observations SET updated_at = '2020-01-01 00:00:00'");
  // Replacing a span with itself leaves the text as it was, so no version is added and nothing is
  // reported as replaced. It is still an edit: the count goes from 3 to 4 and updated_at moves.
  ObservationEdit same;
  same.find = "more";
  same.replace = "more";
  const UpdateOutcome unchanged = update(m.id, same);
  EXPECT_FALSE(unchanged.replaced);
  EXPECT_EQ(unchanged.observation.revision_count, 4);
  EXPECT_NE(unchanged.observation.updated_at, "2020-01-01 00:00:00");
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_versions"), 2);

  ObservationEdit title;
  title.title = "  New   title ";
  const UpdateOutcome retitled = update(m.id, title);
  EXPECT_EQ(retitled.observation.title, "New title");
  // A new title alone also keeps a version. The size reported is that of the body, the 7 bytes of
  // "Xa more", which did not shrink.
  EXPECT_EQ(retitled.replaced, (ReplacedBody{7, false}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_versions"), 3);
}

TEST_F(ReviseTest, FindReplaceReportsItsTruncation) {
  store::StoreOptions o;
  // A second store on the fixture's own database file, so the memory saved through the fixture
  // below can be edited under a limit of 40 bytes.
  o.database_path = db.dir() / "velto.db";
  o.max_text_bytes = 40;
  auto small = search::open_store(o);
  ASSERT_TRUE(small);
  const store::Observation m = memory("short body here");

  ObservationEdit grow;
  grow.find = "here";
  grow.replace = std::string(30, 'z') + "<private>p</private>";
  auto grown = update_observation(*small, m.id, std::nullopt, grow);
  ASSERT_TRUE(grown);
  EXPECT_TRUE(grown->truncated);
  // The full length is counted after redaction: "short body " is 11 bytes, the z's are 30 and the
  // marker for the private span is 10, together 51.
  EXPECT_EQ(grown->untruncated_bytes, 11u + 30u + 10u);
  EXPECT_EQ(grown->observation.content.size(), 40u);
  EXPECT_TRUE(grown->observation.content.ends_with("... [truncated]"));

  ObservationEdit whole;
  // The same 51 bytes sent as a whole body are cut the same way, to 25 bytes plus the 15 of the
  // truncation marker, but the flag stays false: it is reported for find/replace edits.
  whole.content = std::string(51, 'w');
  auto written = update_observation(*small, m.id, std::nullopt, whole);
  ASSERT_TRUE(written);
  EXPECT_FALSE(written->truncated);
  EXPECT_EQ(written->observation.content, std::string(25, 'w') + "... [truncated]");

  ObservationEdit fits;
  // The marker left by the earlier cut is ordinary stored text by now. Replacing the w's leaves
  // "tiny" and the marker, 4 + 15 = 19 bytes, which fits.
  fits.find = std::string(25, 'w');
  fits.replace = "tiny";
  auto small_edit = update_observation(*small, m.id, std::nullopt, fits);
  ASSERT_TRUE(small_edit);
  EXPECT_FALSE(small_edit->truncated);
  EXPECT_EQ(small_edit->untruncated_bytes, 19u);
}

// Puts the project that a delete is journaled under in front of its payload. The two can name
// different projects, as in the move out of no project below.
std::vector<std::string> observation_deletes(testing::TempStore& db) {
  return db.texts(
      "SELECT project || ' ' || payload FROM sync_mutations WHERE entity = 'observation' AND op = 'delete' "
      "ORDER BY seq");
}

TEST_F(ReviseTest, MovingOutOfAnEnrolledProjectJournalsADelete) {
  enroll("lib");
  // A memory without a project is journaled under its session's project. This session belongs to
  // solo, which is not enrolled, so clearing the project really takes the memory out of the
  // journal's reach.
  open_session("solo", "solo");
  ObservationDraft d = draft("Parser crash", "body");
  d.session_id = "solo";
  d.project = rules::ProjectName::normalize("lib");
  const store::Observation m = save(d).observation;

  ObservationEdit to_none;
  to_none.project = rules::ProjectName::normalize("  ");
  update(m.id, to_none);
  auto rows = observation_deletes(db);
  ASSERT_EQ(rows.size(), 1u);
  // The payload names lib, the project being left, although the row itself has no project by now.
  // The comparison also fixes the order of the fields.
  const std::string prefix = "lib {\"sync_id\":\"" + m.sync_id +
                             "\",\"session_id\":\"solo\",\"project\":\"lib\","
                             "\"deleted\":true,\"deleted_at\":\"";
  EXPECT_TRUE(rows[0].starts_with(prefix)) << rows[0];
  // The memory as it leaves the project, deleted there at the edit's own time: the revision the
  // peers order it by, and its text.
  const auto edited = db.texts("SELECT updated_at FROM observations WHERE id = ?1", {m.id});
  ASSERT_EQ(edited.size(), 1u);
  const std::string deleted = edited[0] + "\",\"hard_delete\":false,";
  EXPECT_EQ(rows[0].substr(prefix.size(), deleted.size()), deleted) << rows[0];
  EXPECT_NE(rows[0].find("\"title\":\"Parser crash\",\"content\":\"body\""), std::string::npos) << rows[0];
  EXPECT_NE(rows[0].find("\"revision_count\":2,"), std::string::npos) << rows[0];

  // Out of a project that is not enrolled: nothing more.
  ObservationEdit back;
  back.project = rules::ProjectName::normalize("other");
  update(m.id, back);
  EXPECT_EQ(observation_deletes(db).size(), 1u);
}

TEST_F(ReviseTest, MovingBetweenEnrolledJournalProjectsJournalsNoDelete) {
  enroll("app");
  enroll("lib");
  const store::Observation m = memory();

  ObservationEdit to_lib;
  // Both projects are enrolled, so the row journaled under lib is enough and no delete is needed.
  to_lib.project = rules::ProjectName::normalize("lib");
  update(m.id, to_lib);
  EXPECT_EQ(db.texts("SELECT project FROM sync_mutations WHERE entity = 'observation' ORDER BY seq DESC LIMIT 1"),
            std::vector<std::string>{"lib"});
  // Without a project the memory is journaled under its session's project, app, which is enrolled.
  ObservationEdit to_none;
  to_none.project = rules::ProjectName::normalize("");
  update(m.id, to_none);
  EXPECT_EQ(db.texts("SELECT project FROM sync_mutations WHERE entity = 'observation' ORDER BY seq DESC LIMIT 1"),
            std::vector<std::string>{"app"});
  EXPECT_TRUE(observation_deletes(db).empty());

  // From no project (counted under app) to one that is not enrolled.
  ObservationEdit to_private;
  to_private.project = rules::ProjectName::normalize("private-stuff");
  update(m.id, to_private);
  auto rows = observation_deletes(db);
  ASSERT_EQ(rows.size(), 1u);
  // The delete goes to app, where the memory was counted through its session, while the payload
  // keeps the memory's own project, which was empty.
  EXPECT_TRUE(rows[0].starts_with("app {")) << rows[0];
  EXPECT_NE(rows[0].find("\"project\":\"\""), std::string::npos) << rows[0];
}

TEST_F(ReviseTest, EnrolledRevisionJournalsTheRowAndTheVersion) {
  enroll("app");
  const store::Observation m = memory();
  // Counted after the save, because in an enrolled project the save itself is journaled. The edit
  // must then add exactly two rows, the memory and the version it replaced.
  const std::int64_t before = db.integer("SELECT COUNT(*) FROM sync_mutations");
  ObservationEdit e;
  e.content = "new body";
  update(m.id, e);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sync_mutations"), before + 2);
  EXPECT_EQ(journal_rows("observation_version", "upsert"), 1);
  const auto version = db.texts("SELECT payload FROM sync_mutations WHERE entity = 'observation_version'");
  ASSERT_EQ(version.size(), 1u);
  auto parsed = util::parse_json(version[0]);
  ASSERT_TRUE(parsed);
  EXPECT_EQ((*parsed)["revision"], 1);
  EXPECT_EQ((*parsed)["content"], "The parser crashed on empty input.");
}

TEST_F(ReviseTest, CrossProjectPendingRelationsAreOrphaned) {
  const store::Observation m = memory("one");
  const store::Observation lib = memory("two", "lib", "Lib memory");
  const store::Observation same = memory("three", "app", "Same project");
  // r1 is pending and joins app to lib, r2 is pending within app, and r3 crosses projects but is
  // already judged. Only the first may be orphaned.
  db.exec(
      "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status) VALUES "
      "('r1', ?1, ?2, 'pending', 'pending'), ('r2', ?3, ?1, 'pending', 'pending'), "
      "('r3', ?1, ?2, 'related', 'judged')",
      {m.sync_id, lib.sync_id, same.sync_id});
  ObservationEdit e;
  // The edit leaves the project alone, which shows that the orphaning does not wait for a move
  // between projects.
  e.title = "Renamed";
  update(m.id, e);
  EXPECT_EQ(db.texts("SELECT sync_id || ':' || judgment_status FROM memory_relations ORDER BY sync_id"),
            (std::vector<std::string>{"r1:orphaned", "r2:pending", "r3:judged"}));
}

TEST_F(ReviseTest, SharedTopicKeyIsAllowed) {
  ObservationDraft keyed = draft("Keyed", "body", "bugfix", "k/shared");
  const store::Observation first = save(keyed).observation;
  const store::Observation m = memory();
  ObservationEdit e;
  // A save with this key would revise the memory that holds it. An edit may give the key to a
  // second live memory instead, so code that looks up a key must cope with several holders.
  e.topic_key = "k/shared";
  update(m.id, e);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE topic_key = 'k/shared' AND deleted_at IS NULL"), 2);
  (void)first;
}

}  // namespace revise_test
}  // namespace velto::memory
