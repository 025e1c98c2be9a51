#include "memory/projects.hpp"

#include <gtest/gtest.h>

#include "support/record_rows.hpp"

namespace velto::memory {
namespace {

using testing::RecordStore;

template <class T>
T ok(std::expected<T, store::StoreError> v) {
  EXPECT_TRUE(v) << v.error().debug();
  return v ? std::move(*v) : T{};
}

TEST(ProjectFilterSql, CanonicalNamesAsAnInCondition) {
  struct Case {
    std::vector<std::string> names;
    ProjectColumn column;
    std::string sql;
    std::vector<std::string> values;
  };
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

TEST(ProjectIsDeclared, UndeclaredSessionsAloneDoNotCount) {
  RecordStore db;
  db.session({.id = "s1", .project = "quiet"});
  EXPECT_FALSE(ok(project_is_declared(db.store(), "Quiet")));
  db.prompt({.session = "s1", .project = "quiet"});
  EXPECT_TRUE(ok(project_is_declared(db.store(), "Quiet")));
  db.session({.id = "s2", .project = " Loud ", .declared = true});
  EXPECT_TRUE(ok(project_is_declared(db.store(), "loud")));
  EXPECT_FALSE(ok(project_is_declared(db.store(), "   ")));
}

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

TEST(ListProjects, CountsDirectoriesLastActivityAndOrder) {
  RecordStore db;
  db.session({.id = "s1", .project = "alpha", .directory = "/b", .started_at = "2026-01-01 08:00:00",
              .ended_at = "2026-03-01 08:00:00"});
  db.session({.id = "s2", .project = "alpha", .directory = "/a", .started_at = "2026-01-01 08:00:00"});
  db.session({.id = "s3", .project = "alpha", .directory = "", .started_at = "2026-01-01 08:00:00"});
  db.session({.id = "s4", .project = "beta", .directory = "/a", .started_at = "2026-01-01 08:00:00"});
  db.memory({.session = "s1", .project = "alpha", .created_at = "2026-02-01 08:00:00"});
  db.memory({.session = "s1", .project = "alpha", .deleted_at = "2026-02-01 08:00:00"});
  db.memory({.session = "s4", .project = "beta", .created_at = "2026-01-02 08:00:00"});
  db.prompt({.session = "s4", .project = "chatty", .created_at = "2026-04-01 08:00:00"});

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
  std::vector<std::string> names = {"app", "App", "none"};
  for (int i = 0; i < 22; ++i) names.push_back("p" + std::to_string(i));
  auto page = ok(project_stats(db.store(), names, 20));
  EXPECT_EQ(page.omitted, 5u);
  ASSERT_EQ(page.projects.size(), 20u);
  // The fixture's session s-1 was created under "app" with the memory.
  EXPECT_EQ(page.projects[0], (ProjectStats{"app", 1, 1, 1, page.projects[0].last_activity, {}}));
  EXPECT_TRUE(page.projects[0].last_activity >= std::optional<std::string>("2026-01-06 00:00:00"));
  EXPECT_EQ(page.projects[1], (ProjectStats{"App", 0, 0, 0, std::nullopt, {}}));
  auto none = ok(project_stats(db.store(), names, 0));
  EXPECT_TRUE(none.projects.empty());
  EXPECT_EQ(none.omitted, 25u);
}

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
  db.memory({.session = "shared", .project = "other"});

  auto out = ok(prune_project(db.store(), "App"));
  EXPECT_EQ(out, (ProjectPrune{"app", 1, 2}));
  EXPECT_EQ(db.texts("SELECT id FROM sessions ORDER BY id"), std::vector<std::string>{"shared"});
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM prompts"), 0);
  // The prompt without a sync id leaves neither a tombstone nor a journal row.
  EXPECT_EQ(db.texts("SELECT sync_id FROM prompt_deletions"), std::vector<std::string>{"prompt-1"});
  EXPECT_EQ(db.journal(), (std::vector<std::string>{"prompt delete prompt-1 app", "session delete empty app"}));
}

TEST(PruneProject, RefusedOrEmptyNameChangesNothing) {
  RecordStore db;
  db.memory({.project = "app"});
  db.prompt({.sync_id = "prompt-1", .project = "app"});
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

}  // namespace
}  // namespace velto::memory
