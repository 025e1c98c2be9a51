/*
 * Checks the lookups of sessions, observations and prompts against rows written by fixture helpers
 * or plain SQL. A lookup of one row fails with an error that carries the kind and the key asked
 * for, while a listing that matches nothing succeeds with an empty result. Observations have two
 * ways in: load_observation also returns soft-deleted rows, and get_live_observation refuses them.
 */
#include "store/lookups.hpp"

#include <gtest/gtest.h>

#include "support/doctor_store.hpp"

namespace velto::store {
namespace lookups_test {

using velto::testing::DoctorStore;
using velto::testing::Memory;

TEST(GetSession, FindsTheExactIdOnly) {
  DoctorStore s;
  s.add_session("Sess-A", "alpha", "/work/a");
  auto found = get_session(s.store(), "Sess-A");
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(found->project, "alpha");
  EXPECT_EQ(found->directory, "/work/a");
  EXPECT_FALSE(found->ended_at);

  // Differs from the stored id only in the case of its first letter, so a case-insensitive match
  // would wrongly find it.
  auto missing = get_session(s.store(), "sess-a");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), StoreError::Kind::SessionNotFound);
  EXPECT_EQ(missing.error().text(), "sess-a");
}

TEST(ObservationLookups, TellDeletedFromNeverThere) {
  DoctorStore s;
  const std::int64_t live = s.add_memory(Memory().title("live"));
  const std::int64_t soft = s.add_memory(Memory().title("soft").deleted_at("2026-02-03T04:05:06Z"));
  // An empty deleted_at still marks the row as deleted: what counts is that the column is not
  // NULL, not that it holds a date.
  const std::int64_t blank = s.add_memory(Memory().title("blank").deleted_at(""));
  const std::int64_t hard = s.add_memory(Memory().title("hard"));
  // Removes the row itself, so this id, though once in use, gives the same answer as one that
  // never existed.
  s.exec("DELETE FROM observations WHERE id = ?1", {hard});

  auto loaded = load_observation(s.store(), soft);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(loaded->deleted_at, "2026-02-03T04:05:06Z");
  auto got = get_live_observation(s.store(), live);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_EQ(got->title, "live");

  struct Case {
    std::int64_t id;
    StoreError::Kind kind;
    std::string deleted_at;
  };
  // Zero and negative ids get no error of their own; they are simply not found.
  for (const Case& c :
       {Case{soft, StoreError::Kind::ObservationDeleted, "2026-02-03T04:05:06Z"},
        Case{blank, StoreError::Kind::ObservationDeleted, ""}, Case{hard, StoreError::Kind::ObservationNotFound, ""},
        Case{12345, StoreError::Kind::ObservationNotFound, ""}, Case{0, StoreError::Kind::ObservationNotFound, ""},
        Case{-7, StoreError::Kind::ObservationNotFound, ""}}) {
    auto r = get_live_observation(s.store(), c.id);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().kind(), c.kind) << c.id << " " << r.error().debug();
    EXPECT_EQ(r.error().id(), c.id);
    // For the blank row the date part is empty, so the message reads "was deleted on ;" and the
    // rest is unchanged.
    if (c.kind == StoreError::Kind::ObservationDeleted) {
      EXPECT_EQ(r.error().message(), "observation " + std::to_string(c.id) + " was deleted on " + c.deleted_at +
                                         "; its body is still readable with mem_get_observation, and saving the same "
                                         "thing again writes a new memory rather than restoring this one");
    }
  }
  auto gone = load_observation(s.store(), hard);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), StoreError::Kind::ObservationNotFound);
}

TEST(ObservationMissingError, AFailingQueryIsReportedAsTheDatabaseError) {
  // A connection without the memory table: the lookup itself fails.
  auto db = Db::open(":memory:", 0x8046);
  ASSERT_TRUE(db);
  // Telling deleted from absent takes a query of its own. When that query fails, its error is
  // returned, since answering "not found" would claim something the lookup never learned.
  const StoreError e = observation_missing_error(*db, 5);
  EXPECT_EQ(e.kind(), StoreError::Kind::Database);
  EXPECT_EQ(e.code(), "store_error");
  EXPECT_NE(e.message().find("no such table: observations"), std::string::npos) << e.message();
}

TEST(PromptLookups, ListsByProjectAndSessionWithNullsAsEmptyTexts) {
  DoctorStore s;
  s.add_session("s-2", "beta");
  // One row each for a NULL project, an empty one and a named one; the first also has a NULL
  // sync_id.
  s.exec(
      "INSERT INTO prompts (sync_id, session_id, content, project) VALUES "
      "(NULL, 's-2', 'no project', NULL), ('prompt-b', 's-2', 'empty project', ''), "
      "('prompt-c', 's-2', 'beta one', 'beta')");
  // The lowest id belongs to the first row inserted, the one with both NULLs.
  const std::int64_t first = s.integer("SELECT min(id) FROM prompts");

  auto one = load_prompt(s.store(), first);
  ASSERT_TRUE(one) << one.error().debug();
  EXPECT_EQ(one->sync_id, "");
  EXPECT_EQ(one->project, "");

  // An empty name gathers the NULL and the empty project alike, so two of the three prompts come
  // back.
  auto unnamed = prompts_of_project(s.store(), "");
  ASSERT_TRUE(unnamed) << unnamed.error().debug();
  ASSERT_EQ(unnamed->size(), 2u);
  EXPECT_EQ((*unnamed)[0].content, "no project");
  EXPECT_EQ((*unnamed)[1].content, "empty project");

  auto beta = prompts_of_project(s.store(), "beta");
  ASSERT_TRUE(beta);
  ASSERT_EQ(beta->size(), 1u);
  // Project names match by exact case, so "Beta" finds nothing although "beta" has a prompt.
  auto none = prompts_of_project(s.store(), "Beta");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  // The session's listing takes no account of the project, so all three prompts are in it.
  auto of_session = prompts_of_session(s.store(), "s-2");
  ASSERT_TRUE(of_session);
  EXPECT_EQ(of_session->size(), 3u);
  s.add_session("s-empty", "beta");
  auto empty_session = prompts_of_session(s.store(), "s-empty");
  ASSERT_TRUE(empty_session);
  EXPECT_TRUE(empty_session->empty());

  // Unlike the listings, a single prompt that is not there is an error, and it keeps the id asked
  // for, even 0 or -1.
  for (std::int64_t id : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{999}}) {
    auto r = load_prompt(s.store(), id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), StoreError::Kind::PromptNotFound);
    EXPECT_EQ(r.error().id(), id);
  }
}

TEST(Lookups, ReadInsideACallersWriteTransaction) {
  DoctorStore s;
  auto tx = begin_write(s.store());
  ASSERT_TRUE(tx);
  ASSERT_TRUE(execute(tx->db(), "INSERT INTO sessions (id, project, directory) VALUES ('s-tx', 'p', '/d')"));
  // The row is not committed yet, so the lookup must read through the transaction's own connection
  // to see it. This is why get_session accepts a connection as well as a store.
  auto found = get_session(tx->db(), "s-tx");
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(found->project, "p");
}

}  // namespace lookups_test
}  // namespace velto::store
