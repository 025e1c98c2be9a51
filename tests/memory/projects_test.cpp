/*
 * Tests the operations that work on whole projects: filtering, listing and counting them, pruning,
 * merging spellings into one name, moving a directory's sessions to another project, and deleting.
 * Each test fills a RecordStore with rows, calls one operation, then compares the returned counts
 * with the rows, the tombstones and the journal of changes waiting to be synced. Stored spellings
 * matter, since some operations normalise a name and others take it literally. Refusals and
 * failures are checked by comparing a dump of the store taken before and after the call.
 */
#include "memory/projects.hpp"

#include <gtest/gtest.h>

#include "support/record_rows.hpp"

namespace velto::memory {
namespace projects_test {

using testing::ok;
using testing::RecordStore;

TEST(ProjectFilterSql, CanonicalNamesAsAnInCondition) {
  struct Case {
    std::vector<std::string> names;
    ProjectColumn column;
    std::string sql;
    std::vector<std::string> values;
  };
  // Blank names are dropped, and a list with none left gives no condition at all, so the query is
  // unfiltered. Each remaining name gets its own placeholder, repeats included: a, blank, a
  // becomes two placeholders with values a and a. The column choice sets the table alias.
  const std::vector<Case> cases = {
      {{}, ProjectColumn::Plain, "", {}},
      {{"  ", ""}, ProjectColumn::SessionAlias, "", {}},
      {{"My Repo", "other"}, ProjectColumn::SessionAlias, " AND s.project IN (?, ?)", {"my repo", "other"}},
      {{"a", "", "a"}, ProjectColumn::ObservationAlias, " AND o.project IN (?, ?)", {"a", "a"}},
      {{"x"}, ProjectColumn::PromptAlias, " AND p.project IN (?)", {"x"}},
  };
  for (const Case& c : cases) {
    const ProjectFilter f = project_filter_sql(c.names, c.column);
    EXPECT_EQ(f.sql, c.sql);
    EXPECT_EQ(f.values, c.values);
  }
}

// A project counts once it has a prompt or a session marked as declared. The plain session s1 is
// not enough for quiet; the prompt added next is. A blank name is never declared.
TEST(ProjectIsDeclared, UndeclaredSessionsAloneDoNotCount) {
  RecordStore db;
  db.session({.id = "s1", .project = "quiet"});
  EXPECT_FALSE(ok(project_is_declared(db.store(), rules::ProjectName::normalize("Quiet"))));
  db.prompt({.session = "s1", .project = "quiet"});
  EXPECT_TRUE(ok(project_is_declared(db.store(), rules::ProjectName::normalize("Quiet"))));
  db.session({.id = "s2", .project = " Loud ", .declared = true});
  EXPECT_TRUE(ok(project_is_declared(db.store(), rules::ProjectName::normalize("loud"))));
  EXPECT_FALSE(ok(project_is_declared(db.store(), rules::ProjectName::normalize("   "))));
}

// Names come back sorted and without repeats. Rows with an empty or NULL project add nothing, and
// a project whose sole memory is soft-deleted is not known.
TEST(KnownProjects, LiveMemoriesOnly) {
  RecordStore db;
  db.memory({.project = "b"});
  db.memory({.project = "a"});
  db.memory({.project = "a"});
  db.memory({.project = ""});
  db.memory({.project = std::nullopt});
  db.memory({.project = "gone", .deleted_at = "2026-01-02 00:00:00"});
  EXPECT_EQ(ok(known_projects(db.store())), (std::vector<std::string>{"a", "b"}));
}

// Last activity is the latest time among a project's rows. For alpha the end of s1 in March beats
// its memory of February; for beta the memory of 2 January beats the session start a day earlier.
TEST(ListProjects, CountsDirectoriesLastActivityAndOrder) {
  RecordStore db;
  db.session({.id = "s1",
              .project = "alpha",
              .directory = "/b",
              .started_at = "2026-01-01 08:00:00",
              .ended_at = "2026-03-01 08:00:00"});
  db.session({.id = "s2", .project = "alpha", .directory = "/a", .started_at = "2026-01-01 08:00:00"});
  db.session({.id = "s3", .project = "alpha", .directory = "", .started_at = "2026-01-01 08:00:00"});
  db.session({.id = "s4", .project = "beta", .directory = "/a", .started_at = "2026-01-01 08:00:00"});
  db.memory({.session = "s1", .project = "alpha", .created_at = "2026-02-01 08:00:00"});
  db.memory({.session = "s1", .project = "alpha", .deleted_at = "2026-02-01 08:00:00"});
  db.memory({.session = "s4", .project = "beta", .created_at = "2026-01-02 08:00:00"});
  db.prompt({.session = "s4", .project = "chatty", .created_at = "2026-04-01 08:00:00"});

  // Projects with more memories come first. The deleted memory of alpha is not counted, the empty
  // directory of s3 is left out, and the others come sorted. A project known from a single prompt
  // still appears.
  auto list = ok(list_projects(db.store()));
  ASSERT_EQ(list.size(), 3u);
  // Equal memory counts come in name order.
  EXPECT_EQ(list[0], (ProjectStats{"alpha", 1, 3, 0, "2026-03-01 08:00:00", {"/a", "/b"}}));
  EXPECT_EQ(list[1], (ProjectStats{"beta", 1, 1, 0, "2026-01-02 08:00:00", {"/a"}}));
  EXPECT_EQ(list[2], (ProjectStats{"chatty", 0, 0, 1, "2026-04-01 08:00:00", {}}));
}

TEST(ProjectStatsTest, NamedExactlyWithALimit) {
  RecordStore db;
  db.memory({.project = "app", .created_at = "2026-01-05 00:00:00"});
  db.prompt({.project = "app", .created_at = "2026-01-06 00:00:00"});
  // Names are matched as spelled: App gets zeros next to app. With 3 names here and 22 added below
  // there are 25, so a limit of 20 leaves 5 omitted.
  std::vector<std::string> names = {"app", "App", "none"};
  for (int i = 0; i < 22; ++i) names.push_back("p" + std::to_string(i));
  auto page = ok(project_stats(db.store(), names, 20));
  EXPECT_EQ(page.omitted, 5u);
  ASSERT_EQ(page.projects.size(), 20u);
  // The fixture's session s-1 was created under "app" with the memory.
  EXPECT_EQ(page.projects[0], (ProjectStats{"app", 1, 1, 1, page.projects[0].last_activity, {}}));
  EXPECT_TRUE(page.projects[0].last_activity >= std::optional<std::string>("2026-01-06 00:00:00"));
  EXPECT_EQ(page.projects[1], (ProjectStats{"App", 0, 0, 0, std::nullopt, {}}));
  // A limit of 0 is taken literally: no project is returned and all 25 names count as omitted.
  auto none = ok(project_stats(db.store(), names, 0));
  EXPECT_TRUE(none.projects.empty());
  EXPECT_EQ(none.omitted, 25u);
}

// The result has two layers: an error for a blank name, otherwise an optional text that explains
// why the name is still in use. No text means it is free. The name is normalised first, so " App "
// finds app, and one soft-deleted memory is enough to block it.
TEST(ValidateProjectName, RefusesWhileAnyMemoryRowRemains) {
  RecordStore db;
  db.memory({.project = "app", .deleted_at = "2026-01-02 00:00:00"});
  EXPECT_EQ(ok(validate_project_name(db.store(), " App ")),
            std::optional<std::string>("project app still has 1 observation(s), including soft-deleted ones that "
                                       "still reference its sessions"));
  EXPECT_EQ(ok(validate_project_name(db.store(), "free")), std::nullopt);
  auto empty = validate_project_name(db.store(), "  ");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), "invalid_params");
  EXPECT_EQ(empty.error().message(), "project name cannot be empty");
}

TEST(PruneProject, RemovesPromptsThenEmptySessionsWithJournalAndTombstones) {
  RecordStore db;
  db.enrol("app");
  db.session({.id = "empty", .project = "app"});
  db.session({.id = "shared", .project = "app"});
  db.prompt({.sync_id = "prompt-1", .session = "empty", .project = "app"});
  db.prompt({.sync_id = std::nullopt, .session = "empty", .project = "app"});
  // This memory belongs to another project, so it does not block the pruning of app, but it keeps
  // the session shared from being empty.
  db.memory({.session = "shared", .project = "other"});

  auto out = ok(prune_project(db.store(), "App"));
  // One session and two prompts are removed. The prompts have to go first: session empty holds
  // both, and has nothing left in it only after they are deleted.
  EXPECT_EQ(out, (ProjectPrune{"app", 1, 2}));
  EXPECT_EQ(db.texts("SELECT id FROM sessions ORDER BY id"), std::vector<std::string>{"shared"});
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM prompts"), 0);
  // The prompt without a sync id leaves neither a tombstone nor a journal row.
  EXPECT_EQ(db.texts("SELECT sync_id FROM prompt_deletions"), std::vector<std::string>{"prompt-1"});
  // Journaled because app is enrolled, in the order of removal.
  EXPECT_EQ(db.journal(), (std::vector<std::string>{"prompt delete prompt-1 app", "session delete empty app"}));
}

TEST(PruneProject, RefusedOrEmptyNameChangesNothing) {
  RecordStore db;
  db.memory({.project = "app"});
  db.prompt({.sync_id = "prompt-1", .project = "app"});
  // Dump of the store, compared after both refusals to prove that the prompt survived as well.
  const std::string before = db.everything();
  auto refused = prune_project(db.store(), "app");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), "invalid_params");
  EXPECT_EQ(refused.error().message(),
            "project app still has 1 observation(s), including soft-deleted ones that still reference its sessions");
  auto empty = prune_project(db.store(), "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "project name cannot be empty");
  EXPECT_EQ(db.everything(), before);
}

}  // namespace projects_test
}  // namespace velto::memory

namespace velto::memory {
namespace projects_test {

// The source is trimmed and lower-cased, then written with a space, a hyphen and an underscore as
// separator. A name without a separator has one form. Web_App never produces webapp, because
// separators are exchanged and not removed.
TEST(MergeVariants, SeparatorFormsOfTheSource) {
  EXPECT_EQ(merge_variants("Web_App", "webapp"), (std::set<std::string>{"web app", "web-app", "web_app"}));
  EXPECT_EQ(merge_variants("  My Repo ", "other"), (std::set<std::string>{"my repo", "my-repo", "my_repo"}));
  EXPECT_EQ(merge_variants("single", "other"), (std::set<std::string>{"single"}));
  // A form that already reads as the canonical name is left out.
  EXPECT_EQ(merge_variants("Single", "single"), (std::set<std::string>{}));
}

// merge() is for merges expected to succeed: an error is recorded and a default outcome returned.
// Tests of refusals call merge_projects directly to look at the error.
class MergeTest : public ::testing::Test {
 protected:
  MergeOutcome merge(std::vector<std::string> sources, std::string to) {
    auto out = merge_projects(db.store(), sources, to);
    EXPECT_TRUE(out) << out.error().debug();
    return out.value_or(MergeOutcome{});
  }
  RecordStore db;
};

// Stored spellings are matched without regard to case or outer blanks, so " web-app" and WEB_APP
// both belong to the source web_app. Rows that already read as webapp, such as WebApp, are left as
// they are.
TEST_F(MergeTest, MovesEveryVariantButNotTheCanonicalSpelling) {
  db.session({.id = "s1", .project = "Web App"});
  db.session({.id = "s2", .project = "WebApp"});
  db.memory({.sync_id = "obs-1", .session = "s1", .project = "Web App", .topic_key = "k"});
  db.memory({.sync_id = "obs-2", .session = "s1", .project = " web-app", .deleted_at = "2026-01-02 00:00:00"});
  db.memory({.sync_id = "obs-3", .session = "s1", .project = "WEB_APP"});
  db.memory({.sync_id = "obs-4", .session = "s2", .project = "WebApp", .topic_key = "k"});
  db.memory({.sync_id = "obs-5", .session = "s2", .project = "webapp", .topic_key = "k"});
  db.prompt({.session = "s1", .project = "web app"});

  // web_app covers Web App as well, webapp is the target itself, and the blank and the repeat add
  // nothing, so one source is reported.
  auto out = merge({"web_app", "Web App", "webapp", "  ", "web_app"}, "WebApp");
  // The three memories are obs-1, obs-2 and obs-3; the soft-deleted one moves too. The collision
  // is topic key k, which obs-1 brings to a name where it is already in use.
  EXPECT_EQ(out, (MergeOutcome{.canonical = "webapp",
                               .sources_merged = {"web_app"},
                               .observations_updated = 3,
                               .sessions_updated = 1,
                               .prompts_updated = 1,
                               .topic_key_collisions = 1,
                               .enrolment_moved = false,
                               .canonical_created = false}));
  EXPECT_EQ(db.texts("SELECT DISTINCT project FROM observations ORDER BY project"),
            (std::vector<std::string>{"WebApp", "webapp"}));
  // The three moved memories and obs-5, which was there before. obs-4 keeps its spelling WebApp.
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE project = 'webapp'"), 4);
  // Nothing is enrolled: nothing is journaled.
  EXPECT_TRUE(db.journal().empty());

  // Again: nothing is left to move.
  auto again = merge({"web_app"}, "webapp");
  EXPECT_TRUE(again.sources_merged.empty());
  EXPECT_EQ(again.observations_updated, 0u);
}

// Three cases in turn: nothing moves, so fresh is not created; old moves and creates it; older
// then moves into a name that exists by now.
TEST_F(MergeTest, CanonicalCreatedOnlyWhenSomethingMovesIntoANewName) {
  db.memory({.project = "old"});
  EXPECT_FALSE(merge({"nothing-here"}, "fresh").canonical_created);
  EXPECT_TRUE(merge({"old"}, "fresh").canonical_created);
  db.memory({.session = "s-2", .project = "older"});
  EXPECT_FALSE(merge({"older"}, "fresh").canonical_created);
}

// When the source is enrolled, its enrolment passes to the target and the moved rows are journaled
// again under the new name, so that synced copies follow. Changes still waiting under the old name
// must not be lost or sent under it.
TEST_F(MergeTest, EnrolledSourceHandsItsEnrolmentAndQueueToTheCanonicalName) {
  db.enrol("old");
  db.session({.id = "s1", .project = "old"});
  db.memory({.sync_id = "obs-live", .session = "s1", .project = "old"});
  db.version("obs-live", 1);
  db.memory({.sync_id = "obs-gone", .session = "s1", .project = "old", .deleted_at = "2026-01-02 00:00:00"});
  db.prompt({.sync_id = "prompt-1", .session = "s1", .project = "old"});
  db.memory({.sync_id = "obs-kin", .session = "s1", .project = "old", .title = "kin"});
  db.memory({.sync_id = "obs-apart", .session = "s1", .project = "apart", .title = "apart"});
  // Two relations from the same memory: one stays within the moved memories, the other points at a
  // project that does not move.
  db.exec(
      "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status) VALUES "
      "('rel-moved', 'obs-live', 'obs-kin', 'related', 'judged'), "
      "('rel-apart', 'obs-live', 'obs-apart', 'related', 'judged')");
  // The first waiting change concerns a memory that is journaled afresh by the merge. The second
  // is a deletion of a memory with no row left, so its payload is the one source for it.
  db.pending("observation", "obs-live", "upsert", R"({"project":"old"})", "old");
  db.pending("observation", "obs-x", "delete", R"({"sync_id":"obs-x","project":"old"})", "old");

  auto out = merge({"old"}, "new");
  EXPECT_TRUE(out.enrolment_moved);
  EXPECT_TRUE(out.canonical_created);
  EXPECT_EQ(db.texts("SELECT project FROM sync_enrolled_projects"), std::vector<std::string>{"new"});
  const auto journal = db.journal();
  // One rename, three memories, one version, one session, one prompt, one relation and the
  // carried-over deletion make 9. The waiting upsert of obs-live does not appear a second time.
  ASSERT_EQ(journal.size(), 9u);
  // The rename id is generated, so the entry is checked by its start and its end.
  EXPECT_TRUE(journal[0].starts_with("project_rename upsert rename-")) << journal[0];
  EXPECT_TRUE(journal[0].ends_with(" new"));
  // The soft-deleted memory goes as such, and the relation within the moved memories goes last;
  // the one to a memory of another project does not.
  EXPECT_EQ(std::vector<std::string>(journal.begin() + 1, journal.end()),
            (std::vector<std::string>{"observation upsert obs-live new", "observation_version upsert obs-live new",
                                      "observation upsert obs-gone new", "observation upsert obs-kin new",
                                      "session upsert s1 new", "prompt upsert prompt-1 new",
                                      "relation upsert rel-moved new", "observation delete obs-x new"}));
  // Payloads share the journal's order: 0 is the rename, 3 the soft-deleted memory, 8 the
  // carried-over deletion.
  const auto payloads = db.payloads();
  EXPECT_TRUE(payloads[0].ends_with(R"(,"sources":["old"],"project":"new"})")) << payloads[0];
  EXPECT_TRUE(payloads[3].ends_with(R"(,"deleted_at":"2026-01-02 00:00:00"})")) << payloads[3];
  // The project inside the payload is rewritten too, not just the one on the journal row.
  EXPECT_EQ(payloads[8], R"({"sync_id":"obs-x","project":"new"})");
}

TEST_F(MergeTest, BothEnrolledKeepsTheFlagOffAndNeitherEnrolledDropsTheQueue) {
  db.enrol("a");
  db.enrol("b");
  db.memory({.sync_id = "obs-a", .session = "sa", .project = "a"});
  // The target was enrolled already, so nothing is handed over; the source's enrolment is simply
  // dropped.
  EXPECT_FALSE(merge({"a"}, "b").enrolment_moved);
  EXPECT_EQ(db.texts("SELECT project FROM sync_enrolled_projects"), std::vector<std::string>{"b"});

  // A separate store in which neither name is enrolled. The change waiting under c goes away and
  // the move journals nothing in its place.
  RecordStore other;
  other.memory({.sync_id = "obs-c", .session = "sc", .project = "c"});
  other.pending("observation", "obs-c", "upsert", "{}", "c");
  auto out = merge_projects(other.store(), std::vector<std::string>{"c"}, "d");
  ASSERT_TRUE(out);
  EXPECT_TRUE(other.journal().empty());
}

TEST_F(MergeTest, MalformedLastDeleteFailsTheWholeMergeAndRollsBack) {
  db.enrol("old");
  db.enrol("new");
  db.memory({.sync_id = "obs-1", .project = "old"});
  // A waiting deletion has to be parsed to get its new project name, so text that is not JSON
  // stops the merge with an error of kind Json.
  db.pending("observation", "obs-9", "delete", "{not json", "old");
  const std::string before = db.everything();
  auto out = merge_projects(db.store(), std::vector<std::string>{"old"}, "new");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), store::StoreError::Kind::Json);
  // The move of obs-1 and both enrolments must be as before: the merge is one transaction.
  EXPECT_EQ(db.everything(), before);
}

// A tab and a blank normalise to an empty name, which is refused before the source is touched.
TEST_F(MergeTest, EmptyTargetIsRefusedBeforeAnything) {
  db.memory({.project = "old"});
  const std::string before = db.everything();
  auto out = merge_projects(db.store(), std::vector<std::string>{"old"}, " \t");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), "invalid_params");
  EXPECT_EQ(out.error().message(), "project name cannot be empty");
  EXPECT_EQ(db.everything(), before);
}

// Four sessions of one project, of which two are in /work/app: here-1, and here-2 with a trailing
// slash. The other two have a different directory and a relative path that must not match.
// obs-third sits in a matching session but belongs to another project.
class RehomeTest : public ::testing::Test {
 protected:
  RehomeTest() {
    db.session({.id = "here-1", .project = "dirname", .directory = "/work/app"});
    db.session({.id = "here-2", .project = "dirname", .directory = "/work/app/", .ended_at = "2026-01-02 00:00:00"});
    db.session({.id = "there", .project = "dirname", .directory = "/elsewhere"});
    db.session({.id = "relative", .project = "dirname", .directory = "work/app"});
    db.memory({.sync_id = "obs-1", .session = "here-1", .project = "dirname"});
    db.memory({.sync_id = "obs-2", .session = "here-2", .project = "dirname", .deleted_at = "2026-01-02 00:00:00"});
    db.memory({.sync_id = "obs-third", .session = "here-1", .project = "third"});
    db.memory({.sync_id = "obs-3", .session = "there", .project = "dirname"});
    db.prompt({.sync_id = "prompt-1", .session = "here-2", .project = "dirname"});
  }
  RecordStore db;
};

TEST_F(RehomeTest, MovesOnlyTheDirectorysSessions) {
  db.enrol("dirname");
  // A change waiting for a memory that stays behind; it has to remain in the queue under dirname.
  db.pending("observation", "obs-3", "upsert", "{}", "dirname");
  auto out = rehome_directory_sessions(db.store(), rules::ProjectName::normalize("DirName"),
                                       rules::ProjectName::normalize("Resolved"), "/work/app");
  ASSERT_TRUE(out) << out.error().debug();
  // Two sessions move with obs-1, obs-2 and prompt-1; the last number counts the two sessions left
  // behind. enrolment_moved is true because the target becomes enrolled, although the source keeps
  // its own enrolment here.
  EXPECT_EQ(*out, (RehomeOutcome{{.canonical = "resolved",
                                  .sources_merged = {"dirname"},
                                  .observations_updated = 2,
                                  .sessions_updated = 2,
                                  .prompts_updated = 1,
                                  .topic_key_collisions = 0,
                                  .enrolment_moved = true,
                                  .canonical_created = true},
                                 2}));
  // Both conditions must hold for a memory to move: its session is in the directory and its
  // project is the source. obs-third fails the second, obs-3 the first.
  EXPECT_EQ(db.texts("SELECT project FROM observations ORDER BY id"),
            (std::vector<std::string>{"resolved", "resolved", "third", "dirname"}));
  // The deleted memory goes as such; the source still lives on elsewhere.
  EXPECT_EQ(db.journal(),
            (std::vector<std::string>{"observation upsert obs-3 dirname", "observation upsert obs-1 resolved",
                                      "observation upsert obs-2 resolved", "session upsert here-1 resolved",
                                      "session upsert here-2 resolved", "prompt upsert prompt-1 resolved"}));
  EXPECT_EQ(db.texts("SELECT project FROM sync_enrolled_projects ORDER BY project"),
            (std::vector<std::string>{"dirname", "resolved"}));
}

TEST_F(RehomeTest, SourceGoneEntirelyLosesItsEnrolmentAndQueue) {
  // Leaves the source with nothing outside the directory: the memory of there is deleted, and the
  // two remaining sessions are placed in /work/app.
  db.exec("DELETE FROM observations WHERE session_id = 'there'");
  db.exec("UPDATE sessions SET directory = '/work/app' WHERE id IN ('there', 'relative')");
  db.enrol("dirname");
  // This session has no row in the store, so the change can reach the target only by being carried
  // over from the queue.
  db.pending("session", "old-session", "upsert", R"({"project":"dirname"})", "dirname");
  auto out = rehome_directory_sessions(db.store(), rules::ProjectName::normalize("dirname"),
                                       rules::ProjectName::normalize("resolved"), "/work/app");
  ASSERT_TRUE(out) << out.error().debug();
  EXPECT_EQ(out->sessions_left_behind, 0u);
  // With no session left behind the source gives up its enrolment, unlike in the test above.
  EXPECT_EQ(db.texts("SELECT project FROM sync_enrolled_projects"), std::vector<std::string>{"resolved"});
  EXPECT_EQ(db.journal().front(), "session upsert old-session resolved");
  // The waiting payload names the new project as well.
  EXPECT_EQ(db.payloads()[0], R"({"project":"resolved"})");
}

TEST_F(RehomeTest, NothingInTheDirectoryChangesNothing) {
  const std::string before = db.everything();
  auto out = rehome_directory_sessions(db.store(), rules::ProjectName::normalize("dirname"),
                                       rules::ProjectName::normalize("resolved"), "/nowhere");
  ASSERT_TRUE(out);
  // No session matches, so the call succeeds with zero counts and reports the four sessions that
  // stay.
  EXPECT_EQ(*out, (RehomeOutcome{{.canonical = "resolved"}, 4}));
  // Both names normalise to my-app. Source and target are then the same, and the call succeeds
  // without doing or counting anything.
  auto same = rehome_directory_sessions(db.store(), rules::ProjectName::normalize("My-App"),
                                        rules::ProjectName::normalize("my-app"), "/work/app");
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, (RehomeOutcome{{.canonical = "my-app"}, 0}));
  // An empty target is an error, even though the directory has sessions to move.
  auto empty = rehome_directory_sessions(db.store(), rules::ProjectName::normalize("dirname"),
                                         rules::ProjectName::normalize("  "), "/work/app");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "project name cannot be empty");
  EXPECT_EQ(db.everything(), before);
}

}  // namespace projects_test
}  // namespace velto::memory

namespace velto::memory {
namespace projects_test {

// The two sessions differ in what a hard deletion leaves: empty-after holds memories of app alone,
// shared also holds one of another project. obs-old was soft-deleted long ago, and rel-1 links a
// memory of app to one that stays.
class DeleteProjectTest : public ::testing::Test {
 protected:
  DeleteProjectTest() {
    db.enrol("app");
    db.session({.id = "empty-after", .project = "app"});
    db.session({.id = "shared", .project = "app"});
    db.memory({.sync_id = "obs-live", .session = "empty-after", .project = "app"});
    db.version("obs-live", 1);
    db.memory({.sync_id = "obs-old", .session = "empty-after", .project = "app", .deleted_at = "2020-01-01 00:00:00"});
    db.memory({.sync_id = "obs-other", .session = "shared", .project = "other"});
    db.prompt({.sync_id = "prompt-1", .session = "shared", .project = "app"});
    db.add_relation("rel-1", "obs-live", "obs-other", "related", "judged");
  }
  RecordStore db;
};

TEST_F(DeleteProjectTest, SoftKeepsSessionsAndEarlierDeletionTimes) {
  auto out = delete_project(db.store(), "App", false);
  ASSERT_TRUE(out) << out.error().debug();
  // One memory and one prompt. obs-old was deleted earlier, so it is not counted again.
  EXPECT_EQ(*out, (ProjectDeletion{"app", 1, 1, 0, 0, false}));
  // The comparison in SQL yields 1 where the old deletion time is still in place: obs-old keeps
  // its date, obs-live gets a new one.
  EXPECT_EQ(db.texts("SELECT sync_id || ' ' || (deleted_at = '2020-01-01 00:00:00') FROM observations WHERE "
                     "project = 'app' ORDER BY id"),
            (std::vector<std::string>{"obs-live 0", "obs-old 1"}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observations WHERE project = 'app' AND deleted_at IS NULL"), 0);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sessions"), 2);
  // Even a soft project deletion removes prompts, so each leaves a tombstone.
  EXPECT_EQ(db.texts("SELECT sync_id FROM prompt_deletions"), std::vector<std::string>{"prompt-1"});
  // obs-old has no entry, since this call did not change it.
  EXPECT_EQ(db.journal(), (std::vector<std::string>{"observation delete obs-live app", "prompt delete prompt-1 app"}));
  // The deletion carries the memory's copy, dated after the one it was made on.
  EXPECT_TRUE(db.payloads()[0].find(R"(,"hard_delete":false,"type":"decision","title":"a memory")") !=
              std::string::npos)
      << db.payloads()[0];
  // Both memories still have their rows after a soft deletion, so the relation keeps its judgment.
  EXPECT_EQ(db.status_of("rel-1"), "judged");
}

TEST_F(DeleteProjectTest, HardRemovesEveryMemoryAndTheSessionsLeftEmpty) {
  auto out = delete_project(db.store(), "app", true);
  ASSERT_TRUE(out) << out.error().debug();
  // The first count is 2 because a hard deletion also removes the row of obs-old.
  EXPECT_EQ(*out, (ProjectDeletion{"app", 2, 1, 1, 1, true}));
  EXPECT_EQ(db.texts("SELECT sync_id FROM observations"), std::vector<std::string>{"obs-other"});
  // shared survives on account of obs-other, even though its prompt is gone.
  EXPECT_EQ(db.texts("SELECT id FROM sessions"), std::vector<std::string>{"shared"});
  // Each removed memory leaves a tombstone, including the one that was soft-deleted before.
  EXPECT_EQ(db.texts("SELECT sync_id FROM observation_deletions ORDER BY sync_id"),
            (std::vector<std::string>{"obs-live", "obs-old"}));
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM observation_versions"), 0);
  // The relation's row stays but is marked orphaned, because the memory at one end no longer
  // exists.
  EXPECT_EQ(db.status_of("rel-1"), "orphaned");
  // Memories come first, then prompts, then sessions: a session can be found empty only after its
  // contents are removed.
  EXPECT_EQ(db.journal(), (std::vector<std::string>{"observation delete obs-live app", "observation delete obs-old app",
                                                    "prompt delete prompt-1 app", "session delete empty-after app"}));
}

// A project that has nothing but a prompt is reported as not found, and its prompt stays.
TEST_F(DeleteProjectTest, RefusalsAndFailuresChangeNothing) {
  db.prompt({.sync_id = "prompt-2", .session = "shared", .project = "prompts-only"});
  const std::string before = db.everything();
  auto missing = delete_project(db.store(), "prompts-only", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "project not found: prompts-only");
  auto empty = delete_project(db.store(), " ", false);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "project name cannot be empty");
  EXPECT_EQ(db.everything(), before);

  // A memory row that cannot be read stops the deletion part-way; the rollback undoes it all.
  db.exec("UPDATE observations SET last_seen_at = X'FF00' WHERE sync_id = 'obs-old'");
  // Taken again, because the update above has itself changed the store.
  const std::string unreadable = db.everything();
  ASSERT_FALSE(delete_project(db.store(), "app", true));
  EXPECT_EQ(db.everything(), unreadable);
}

}  // namespace projects_test
}  // namespace velto::memory
