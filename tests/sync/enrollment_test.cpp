/*
 * Checks enrolling and unenrolling a project against a seeded record store, mostly by comparing
 * the journal's rows, in order, with an exact list. Each test builds its own RecordStore, seeds
 * what it needs, calls the function under test on db.store() and reads the result back as text.
 * Names pass through ProjectName::normalize first, so expected rows carry the lower-case, trimmed
 * spelling. The returned bool tells whether the call changed the enrolment: true the first time,
 * false on a repeat.
 */
#include "sync/enrollment.hpp"

#include <gtest/gtest.h>

#include "support/record_rows.hpp"

namespace velto::sync {
namespace enrollment_test {

using testing::RecordStore;

TEST(EnrollProject, QueuesTheWholeProjectOnce) {
  RecordStore db;
  db.session({.id = "s1", .project = "my-project"});
  db.session({.id = "foreign", .project = "other"});
  db.memory({.sync_id = "obs-1", .session = "s1", .project = "My-Project"});
  db.version("obs-1", 1);
  // A deleted memory must not be queued, so obs-gone has no row in the expected journal.
  db.memory({.sync_id = "obs-gone", .session = "s1", .project = "my-project", .deleted_at = "2026-01-02 00:00:00"});
  db.memory({.sync_id = "obs-2", .session = "s1", .project = "my-project"});
  // This prompt belongs to my-project but sits in a session of another project. That session has
  // to be queued too, or the prompt would arrive without its parent.
  db.prompt({.sync_id = "prompt-1", .session = "foreign", .project = "my-project"});
  db.add_relation("rel-1", "obs-1", "obs-2", "related", "judged");

  auto first = enroll_project(db.store(), velto::rules::ProjectName::normalize(" My-Project "));
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_TRUE(*first);
  EXPECT_EQ(db.texts("SELECT project FROM sync_enrolled_projects"), std::vector<std::string>{"my-project"});
  // Order matters: a session comes before the records in it, a version follows its observation,
  // and the relation comes last, after both of its ends. Session foreign is queued only when the
  // prompt needs it.
  EXPECT_EQ(db.journal(), (std::vector<std::string>{
                              "session upsert s1 my-project",
                              "observation upsert obs-1 my-project",
                              "observation_version upsert obs-1 my-project",
                              "observation upsert obs-2 my-project",
                              "session upsert foreign my-project",
                              "prompt upsert prompt-1 my-project",
                              "relation upsert rel-1 my-project",
                          }));

  const std::string before = db.everything();
  auto second = enroll_project(db.store(), velto::rules::ProjectName::normalize("MY-PROJECT"));
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(db.everything(), before);
}

TEST(EnrollProject, ReEnrolmentReplacesQueuedUpsertsButKeepsDeletions) {
  RecordStore db;
  db.memory({.sync_id = "obs-1", .project = "app"});
  db.enrol("app");
  db.pending("observation", "obs-1", "upsert", "{}", "app");
  db.pending("observation", "obs-x", "delete", "{}", "app");
  auto removed = unenroll_project(db.store(), velto::rules::ProjectName::normalize("App"));
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  // Removal keeps the queue.
  EXPECT_EQ(db.journal().size(), 2u);
  auto again = unenroll_project(db.store(), velto::rules::ProjectName::normalize("App"));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);

  ASSERT_TRUE(enroll_project(db.store(), velto::rules::ProjectName::normalize("app")));
  // The deletion stays at the front, while the old upsert of obs-1 is dropped and queued afresh
  // behind its session. Two rows therefore become three.
  EXPECT_EQ(db.journal(), (std::vector<std::string>{"observation delete obs-x app", "session upsert s-1 app",
                                                    "observation upsert obs-1 app"}));
}

TEST(EnrollProject, EmptyProjectAndListing) {
  RecordStore db;
  auto empty = enroll_project(db.store(), velto::rules::ProjectName::normalize("   "));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "project name cannot be empty");
  // A project without records can still be enrolled: the call reports true and queues nothing.
  auto none = enroll_project(db.store(), velto::rules::ProjectName::normalize("zeta"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(*none);
  EXPECT_TRUE(db.journal().empty());
  ASSERT_TRUE(enroll_project(db.store(), velto::rules::ProjectName::normalize("alpha")));
  auto list = enrolled_projects(db.store());
  ASSERT_TRUE(list);
  // The list is in name order, not enrolment order, since zeta was enrolled first.
  EXPECT_EQ(*list, (std::vector<std::string>{"alpha", "zeta"}));
}

TEST(EnrollProject, FailedQueueingRollsTheEnrolmentBack) {
  RecordStore db;
  db.memory({.sync_id = "obs-1", .project = "app"});
  // A session that cannot be read fails the enrolment part-way.
  db.exec("UPDATE sessions SET started_at = X'FF00'");
  const std::string before = db.everything();
  auto out = enroll_project(db.store(), velto::rules::ProjectName::normalize("app"));
  ASSERT_FALSE(out);
  EXPECT_EQ(db.everything(), before);
}

}  // namespace enrollment_test
}  // namespace velto::sync
