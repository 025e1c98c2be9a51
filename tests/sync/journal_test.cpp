/*
 * Exercises how a local change is recorded in sync_mutations and how sync_state follows it.
 * enqueue_sync_mutation runs inside a write transaction that the caller opens and commits, so the
 * change and its journal row are kept or lost together. It adds a row with the next seq and sets
 * the shared target cloud to pending, along with a target such as cloud:billing when the change
 * has a project. Projects that are not enrolled are passed over without an error. The remaining
 * tests cover how the project of a change is resolved and how a merged project inherits enrolment.
 */
#include "sync/journal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/temp_store.hpp"

namespace velto::sync {
namespace journal_test {

using testing::TempStore;

// One journal change inside its own write transaction, committed when it succeeds.
std::expected<void, store::StoreError> journal_committed(TempStore& ts, std::string_view key, std::string_view project,
                                                         std::string_view payload = "{}") {
  auto tx = store::begin_write(ts.store());
  if (!tx) return std::unexpected(tx.error());
  // Returning here leaves the transaction uncommitted, so a failed change writes nothing.
  if (auto ok = enqueue_sync_mutation(tx->db(), kEntityObservation, key, kOpUpsert, payload, project); !ok) return ok;
  return store::commit_transaction(std::move(*tx));
}

// Every column, so that any touch of a row shows.
std::vector<std::string> state_snapshot(TempStore& ts) {
  return ts.texts(
      "SELECT target_key || ' ' || lifecycle || ' ' || last_enqueued_seq || ' ' || last_acked_seq || ' ' || "
      "updated_at FROM sync_state ORDER BY target_key");
}

// Leaves out updated_at, which holds the current time and cannot be compared with a fixed string.
std::vector<std::string> state_rows(TempStore& ts) {
  return ts.texts(
      "SELECT target_key || ' ' || lifecycle || ' ' || last_enqueued_seq || ' ' || last_acked_seq "
      "FROM sync_state ORDER BY target_key");
}

TEST(SyncJournal, ChangesGetIncreasingSeqsAndMoveTheirTargetsToPending) {
  TempStore ts;
  ts.exec("INSERT INTO sync_enrolled_projects (project) VALUES ('billing')");
  // A target already past its first push keeps what the writer does not own.
  ts.exec("UPDATE sync_state SET lifecycle = 'healthy', last_acked_seq = 7 WHERE target_key = 'cloud'");

  {
    auto tx = store::begin_write(ts.store());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(enqueue_sync_mutation(tx->db(), kEntityObservation, "obs-1", kOpUpsert, R"({"a":1})", "billing"));
    ASSERT_TRUE(enqueue_sync_mutation(tx->db(), kEntityObservation, "obs-1", kOpUpsert, R"({"a":2})", "billing"));
    ASSERT_TRUE(store::commit_transaction(std::move(*tx)));
  }
  // Two changes to the same key stay two rows with their own payloads; the later one does not
  // replace the earlier.
  EXPECT_EQ(ts.texts("SELECT seq || ' ' || target_key || ' ' || entity || ' ' || entity_key || ' ' || op || ' ' || "
                     "payload || ' ' || source || ' ' || project || ' ' || ifnull(acked_at, 'pending') "
                     "FROM sync_mutations ORDER BY seq"),
            (std::vector<std::string>{"1 cloud observation obs-1 upsert {\"a\":1} local billing pending",
                                      "2 cloud observation obs-1 upsert {\"a\":2} local billing pending"}));
  // SQLite's datetime() gives back the canonical "YYYY-MM-DD HH:MM:SS" form, or null for text it
  // cannot parse. The equality thus counts only rows already stored in that form.
  EXPECT_EQ(ts.integer("SELECT count(*) FROM sync_mutations WHERE occurred_at = datetime(occurred_at)"), 2);
  // The cloud row goes from healthy to pending and keeps its acknowledged 7. The cloud:billing row
  // did not exist before; the first change creates it with 0 acknowledged, and the second moves it
  // to 2.
  EXPECT_EQ(state_rows(ts), (std::vector<std::string>{"cloud pending 2 7", "cloud:billing pending 2 0"}));

  // A projectless change moves only the shared target; seqs are never reused after rows go.
  ts.exec("DELETE FROM sync_mutations");
  ASSERT_TRUE(journal_committed(ts, "obs-2", ""));
  // The expected text ends in a space because the project after it is empty. The seq is 3 although
  // the table had just been emptied.
  EXPECT_EQ(ts.texts("SELECT seq || ' ' || project FROM sync_mutations"), (std::vector<std::string>{"3 "}));
  EXPECT_EQ(state_rows(ts), (std::vector<std::string>{"cloud pending 3 7", "cloud:billing pending 2 0"}));
  EXPECT_EQ(ts.integer("SELECT count(*) FROM sync_state WHERE updated_at = datetime(updated_at)"), 2);
}

TEST(SyncJournal, ProjectsThatAreNotEnrolledLeaveNothing) {
  TempStore ts;
  ts.exec("INSERT INTO sync_enrolled_projects (project) VALUES ('billing')");
  // An old fixed time makes a touch visible. With the current time, a rewrite within the same
  // second could go unnoticed.
  ts.exec("UPDATE sync_state SET updated_at = '2000-01-01 00:00:00'");
  const auto before = state_snapshot(ts);
  // Three of these names differ from the enrolled one only in case or spaces. The call succeeds
  // for all four, so callers cannot tell from the result that nothing was journaled.
  for (std::string_view project : {"other", "Billing", " billing", "billing "}) {
    ASSERT_TRUE(journal_committed(ts, "obs-1", project)) << project;
  }
  EXPECT_EQ(ts.integer("SELECT count(*) FROM sync_mutations"), 0);
  EXPECT_EQ(state_snapshot(ts), before);

  // With nothing enrolled at all, a projectless change is still journaled.
  TempStore bare;
  ASSERT_TRUE(journal_committed(bare, "obs-1", ""));
  EXPECT_EQ(bare.integer("SELECT count(*) FROM sync_mutations WHERE project = ''"), 1);
  EXPECT_EQ(state_rows(bare), (std::vector<std::string>{"cloud pending 1 0"}));
}

TEST(SyncJournal, EnrolmentIsComparedByteForByte) {
  TempStore ts;
  ts.exec("INSERT INTO sync_enrolled_projects (project) VALUES ('billing')");
  auto use = ts.store().use();
  // "bill" guards against a prefix match. The empty name counts as enrolled without having a row,
  // which is what lets projectless changes through.
  const std::vector<std::pair<std::string_view, bool>> cases = {
      {"billing", true}, {"Billing", false}, {" billing", false}, {"bill", false}, {"", true}, {"other", false}};
  for (const auto& [project, expected] : cases) {
    auto enrolled = is_project_enrolled(use.db(), project);
    ASSERT_TRUE(enrolled) << enrolled.error().debug();
    EXPECT_EQ(*enrolled, expected) << "'" << project << "'";
  }
}

TEST(SyncJournal, ResolvedProjectComesFromArgumentThenPayloadThenSession) {
  TempStore ts;
  // Stored as written, to show that the session's project is taken unchanged.
  ts.exec("INSERT INTO sessions (id, project, directory) VALUES ('s1', 'Ops Team', '/w')");
  struct Case {
    std::string_view project;
    std::string_view payload;
    std::string expected;  // or the error message
    bool fails = false;
  };
  // An unknown member nested 500 levels deep stands before session_id. The reader has to skip it
  // whole, without a depth limit stopping it, to reach the session.
  const std::string deep = R"({"x":)" + std::string(500, '[') + std::string(500, ']') + R"(,"session_id":"s1"})";
  // A non-blank argument wins and is normalized: "shop/Billing--App" gives "billing-app", and the
  // payload is not even parsed, as the first case shows. A blank argument falls through to the
  // payload's top-level project, which is normalized as well. If that is blank, a number or null,
  // the session's project is used. Session ids are matched as written, so " s1" finds nothing and
  // gives an empty project, as does valid JSON that is not an object. Only broken JSON or a
  // repeated field is an error.
  const std::vector<Case> cases = {
      {"Billing", "not json at all", "billing"},
      {"", deep, "Ops Team"},
      {"shop/Billing--App", R"({"project":"other"})", "billing-app"},
      {"   ", R"({"project":" Shop ","session_id":"s1"})", "shop"},
      {"", R"({"project":"  ","session_id":"s1"})", "Ops Team"},
      {"", R"({"project":5,"session_id":"s1"})", "Ops Team"},
      {"", R"({"project":null,"session_id":"s1"})", "Ops Team"},
      {"", R"({"session_id":"s1","x":[[[{"project":"deep"}]]]})", "Ops Team"},
      {"", R"({"session_id":" s1"})", ""},
      {"", R"({"session_id":" \t "})", ""},
      {"", R"({"session_id":7})", ""},
      {"", R"({"session_id":"missing"})", ""},
      {"", R"([{"project":"x"},"s1"])", ""},
      {"", R"("{\"project\":\"x\"}")", ""},
      {"", "{}", ""},
      {"", "not json", "", true},
      {"", R"({"project":"a"} x)", "", true},
      {"", R"({"project":"a","project":"b"})", "", true},
  };
  auto use = ts.store().use();
  for (const Case& c : cases) {
    auto got = resolve_mutation_project(use.db(), c.project, c.payload);
    if (c.fails) {
      ASSERT_FALSE(got) << c.payload;
      EXPECT_EQ(got.error().kind(), store::StoreError::Kind::Json);
      EXPECT_TRUE(got.error().message().starts_with("serialization error: ")) << got.error().message();
    } else {
      ASSERT_TRUE(got) << c.payload << ": " << got.error().debug();
      EXPECT_EQ(*got, c.expected) << "'" << c.project << "' " << c.payload;
    }
  }
  auto duplicate = resolve_mutation_project(use.db(), "", R"({"project":"a","project":"b"})");
  // Column 24 is the closing quote of the second "project" key, so the duplicate is reported as
  // soon as the key is read, before its value.
  EXPECT_EQ(duplicate.error().message(), "serialization error: duplicate field `project` at line 1 column 24");
}

TEST(SyncJournal, EnrolmentIsInheritedFromTheFirstEnrolledSource) {
  struct Case {
    std::string_view description;
    std::string_view project;
    std::set<std::string> sources;
    bool inserted;
  };
  // The result is true only when a row was inserted. An empty target already counts as enrolled,
  // so it gains no row even from an enrolled source. The same rule must not apply to sources: an
  // empty source name would otherwise enrol any target it was merged into.
  const std::vector<Case> cases = {
      {"target already enrolled", "billing", {"billing-old"}, false},
      {"empty target counts as enrolled", "", {"billing"}, false},
      {"no sources", "merged", {}, false},
      {"no enrolled source", "merged", {"alpha", "zeta"}, false},
      {"the empty name is no enrolled source", "merged", {""}, false},
      {"one enrolled source", "merged", {"alpha", "billing", "zeta"}, true},
  };
  for (const Case& c : cases) {
    TempStore ts;
    ts.exec("INSERT INTO sync_enrolled_projects (project) VALUES ('billing')");
    {
      auto use = ts.store().use();
      auto got = mark_project_enrolled(use.db(), c.sources, c.project);
      ASSERT_TRUE(got) << c.description << ": " << got.error().debug();
      EXPECT_EQ(*got, c.inserted) << c.description;
    }
    // The source keeps its own enrolment, and "billing" sorts before "merged", so appending
    // matches the ORDER BY below.
    std::vector<std::string> expected{"billing"};
    if (c.inserted) expected.emplace_back(c.project);
    EXPECT_EQ(ts.texts("SELECT project FROM sync_enrolled_projects ORDER BY project"), expected) << c.description;
  }
}

TEST(SyncJournal, AWriteThatFailsAfterJournalingLeavesNoJournalOrStateRow) {
  TempStore ts;
  ts.exec("INSERT INTO sync_enrolled_projects (project) VALUES ('billing')");
  ts.exec("INSERT INTO sessions (id, project, directory) VALUES ('s1', 'billing', '/w')");
  ts.exec("UPDATE sync_state SET updated_at = '2000-01-01 00:00:00'");
  const auto before = state_snapshot(ts);
  {
    auto tx = store::begin_write(ts.store());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(
        store::execute(tx->db(), "INSERT INTO sessions (id, project, directory) VALUES ('s2', 'billing', '/w')"));
    ASSERT_TRUE(enqueue_sync_mutation(tx->db(), kEntitySession, "s2", kOpUpsert, R"({"id":"s2"})", "billing"));
    // Reading inside the open transaction shows that journaling did add the cloud:billing row.
    // Without this check, the later comparison would also pass if nothing had been written at all.
    // A failed query becomes -1 and so fails the comparison.
    EXPECT_EQ(store::query_required_row(tx->db(), "SELECT count(*) FROM sync_state", {},
                                        [](const store::Row& r) { return r.integer(0); })
                  .value_or(-1),
              2);
    // The writer's next statement fails, so it never commits.
    auto clash = store::execute(tx->db(), "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'x', '/w')");
    // The id s1 is already taken. Leaving the block without a commit then discards the new
    // session, its journal row and the state changes together.
    ASSERT_FALSE(clash);
  }
  EXPECT_EQ(ts.integer("SELECT count(*) FROM sync_mutations"), 0);
  EXPECT_EQ(state_snapshot(ts), before);
  EXPECT_EQ(ts.integer("SELECT count(*) FROM sessions"), 1);

  ASSERT_TRUE(journal_committed(ts, "obs-1", "billing"));
  // The next change gets seq 1, so the rollback also gave back the number used by the discarded
  // row. Only rows that were committed and later deleted use up their seqs.
  EXPECT_EQ(state_rows(ts), (std::vector<std::string>{"cloud pending 1 0", "cloud:billing pending 1 0"}));
}

}  // namespace journal_test
}  // namespace velto::sync
