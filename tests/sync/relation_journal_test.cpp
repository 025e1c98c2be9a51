/*
 * Checks how relations between memories get into the sync journal: through a direct enqueue,
 * through verdicts recorded by the relations code, and in bulk for a newly enrolled project.
 * Enrolment decides whether a row is written, and the source memory's project decides what it is
 * filed under. The journal write shares the transaction of the change it describes, so both are
 * kept or both are lost. Payloads are compared as exact text, which fixes the order and spelling
 * of their members too.
 */
#include "sync/relation_journal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "relations/relations.hpp"
#include "support/memory_store.hpp"

namespace velto::sync {
namespace relation_journal_test {

using testing::MemoryStore;

// Writes the enrolment row directly, so relations that already exist are not journaled by it.
void enrol(MemoryStore& m, std::string_view project) {
  m.exec("INSERT INTO sync_enrolled_projects (project) VALUES (?1)", {project});
}

// "project|entity|entity_key|op|payload" of every journal row, oldest first.
std::vector<std::string> journal(MemoryStore& m) {
  // In SQL a NULL in any joined column makes the whole line NULL, so a full line also shows that
  // each of the five was set.
  return m.texts(
      "SELECT project || '|' || entity || '|' || entity_key || '|' || op || '|' || payload FROM sync_mutations "
      "ORDER BY seq");
}

// The optional members stay unset, to be journaled as null. The two times differ so that a mix-up
// between them would show in the payload, and the id 41 must not appear there at all.
store::Relation bare_relation() {
  store::Relation r;
  r.id = 41;
  r.sync_id = "rel-00000000000000aa";
  r.source_id = "obs-a";
  r.target_id = "obs-b";
  r.relation = "supersedes";
  r.judgment_status = "judged";
  r.created_at = "2026-03-01 09:00:00";
  r.updated_at = "2026-03-02 10:30:00";
  return r;
}

// Enqueues inside the caller's own transaction and commits afterwards; the enqueue does not commit
// by itself. On an error the function returns before the commit and the row is dropped with the
// transaction. A relation that is not to be journaled still counts as success.
std::expected<void, store::StoreError> journal_one(MemoryStore& m, const store::Relation& r, std::string_view source,
                                                   std::string_view target) {
  auto tx = store::begin_write(m.store());
  if (!tx) return std::unexpected(tx.error());
  auto done = enqueue_relation_upsert(tx->db(), r, source, target);
  if (!done) return done;
  return store::commit_transaction(std::move(*tx));
}

TEST(RelationJournal, GoldenPayloadsCarryAllFifteenMembers) {
  MemoryStore m;
  enrol(m, "alpha");
  store::Relation bare = bare_relation();
  ASSERT_TRUE(journal_one(m, bare, "alpha", "alpha"));

  store::Relation full = bare_relation();
  full.sync_id = "rel-00000000000000bb";
  full.relation = "conflicts_with";
  // The quotes must come out escaped, while the non-ASCII sign in the evidence below stays as it
  // is.
  full.reason = "they \"disagree\" on ports";
  full.evidence = "config.toml: 8080 ≠ 9090";
  full.confidence = 0.85;
  full.marked_by_actor = "agent";
  full.marked_by_kind = "agent";
  full.marked_by_model = "haiku";
  full.session_id = "sess-1";
  // An empty target project does not matter here, since the source has one: the row is still filed
  // under alpha.
  ASSERT_TRUE(journal_one(m, full, "alpha", ""));

  // Whole confidences keep their fraction; a non-finite one is written as null.
  store::Relation whole = bare_relation();
  whole.sync_id = "rel-00000000000000cc";
  whole.confidence = 1.0;
  ASSERT_TRUE(journal_one(m, whole, "alpha", "alpha"));
  whole.sync_id = "rel-00000000000000dd";
  whole.confidence = 0.0;
  ASSERT_TRUE(journal_one(m, whole, "alpha", "alpha"));
  whole.sync_id = "rel-00000000000000ee";
  whole.confidence = std::numeric_limits<double>::infinity();
  ASSERT_TRUE(journal_one(m, whole, "alpha", "alpha"));

  const std::string tail =
      R"("project":"alpha","created_at":"2026-03-01 09:00:00","updated_at":"2026-03-02 10:30:00"})";
  // The id goes in twice, as entity_key and as the payload's sync_id. The confidence is passed as
  // text because "1.0" and "1" are the same number but not the same payload.
  auto nulls = [&](const char* id, const char* confidence) {
    return std::string("alpha|relation|") + id + "|upsert|" + R"({"sync_id":")" + id +
           R"(","source_id":"obs-a","target_id":"obs-b","relation":"supersedes","reason":null,"evidence":null,)"
           R"("confidence":)" +
           confidence +
           R"(,"judgment_status":"judged","marked_by_actor":null,"marked_by_kind":null,"marked_by_model":null,)"
           R"("session_id":null,)" +
           tail;
  };
  // Rows come back in seq order, which is the order of the five calls above. The infinite
  // confidence ends up exactly like the one that was never set.
  EXPECT_EQ(journal(m), (std::vector<std::string>{
                            nulls("rel-00000000000000aa", "null"),
                            R"(alpha|relation|rel-00000000000000bb|upsert|{"sync_id":"rel-00000000000000bb",)"
                            R"("source_id":"obs-a","target_id":"obs-b","relation":"conflicts_with",)"
                            R"("reason":"they \"disagree\" on ports","evidence":"config.toml: 8080 ≠ 9090",)"
                            R"("confidence":0.85,"judgment_status":"judged","marked_by_actor":"agent",)"
                            R"("marked_by_kind":"agent","marked_by_model":"haiku","session_id":"sess-1",)" +
                                tail,
                            nulls("rel-00000000000000cc", "1.0"),
                            nulls("rel-00000000000000dd", "0.0"),
                            nulls("rel-00000000000000ee", "null"),
                        }));
}

TEST(RelationJournal, FiledUnderTheSourcesProjectWhenTheTestedProjectIsEnrolled) {
  struct Case {
    const char* source;
    const char* target;
    bool alpha_enrolled;
    // The row's project and the payload's "project", or nullptr for no row.
    const char* filed_under;
  };
  // The tested project is the source's, or the target's when the source has none. With "" and
  // "alpha" enrolled, alpha lets the row through, yet it is filed under the source's empty
  // project. With both empty there is nothing to test, so no row is written.
  const Case cases[] = {
      {"alpha", "alpha", true, "alpha"}, {"alpha", "", true, "alpha"}, {"alpha", "alpha", false, nullptr},
      {"", "alpha", true, ""},           {"", "", true, nullptr},      {"", "alpha", false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + "/" + c.target + (c.alpha_enrolled ? " enrolled" : ""));
    // A new store for each case, so that no enrolment or journal row carries over to the next.
    MemoryStore m;
    if (c.alpha_enrolled) enrol(m, "alpha");
    ASSERT_TRUE(journal_one(m, bare_relation(), c.source, c.target));
    if (!c.filed_under) {
      EXPECT_EQ(m.integer("SELECT COUNT(*) FROM sync_mutations"), 0);
      // Without a row the target must not be marked pending either, or it would announce work that
      // does not exist.
      EXPECT_EQ(m.integer("SELECT COUNT(*) FROM sync_state WHERE lifecycle = 'pending'"), 0);
      continue;
    }
    EXPECT_EQ(m.texts("SELECT project FROM sync_mutations"), std::vector<std::string>{c.filed_under});
    EXPECT_EQ(m.texts("SELECT json_extract(payload, '$.project') FROM sync_mutations"),
              std::vector<std::string>{c.filed_under});
    // The enqueue that writes the row also marks the target, within the same transaction.
    EXPECT_EQ(m.text("SELECT lifecycle FROM sync_state WHERE target_key = 'cloud'"), "pending");
  }
}

// obs-a and obs-b in the enrolled alpha, with a pending candidate rel-1 between them.
class JournaledVerdicts : public ::testing::Test {
 protected:
  void SetUp() override {
    a = m.add_memory("obs-a", "alpha", "A", "s-a");
    b = m.add_memory("obs-b", "alpha", "B", "s-a");
    m.add_relation("rel-1", "obs-a", "obs-b");
    // Enrolled last and by plain SQL, so rel-1 itself is not in the journal and the row counts
    // below are those of verdicts.
    enrol(m, "alpha");
  }
  relations::JudgmentInput judgment(const char* word) {
    relations::JudgmentInput in;
    in.judgment_id = "rel-1";
    in.relation = word;
    in.marked_by_actor = "agent";
    in.marked_by_kind = "agent";
    return in;
  }
  // Any journal write now fails, as a full disk would make it.
  void break_the_journal() {
    // A TEMP trigger lives in this connection and leaves the main schema alone. RAISE(ABORT)
    // undoes the failing statement but keeps the transaction open, so taking back the verdict is
    // left to the code under test.
    m.exec(
        "CREATE TEMP TRIGGER journal_full BEFORE INSERT ON main.sync_mutations "
        "BEGIN SELECT RAISE(ABORT, 'journal full'); END");
  }
  MemoryStore m;
  std::int64_t a = 0, b = 0;
};

TEST_F(JournaledVerdicts, EachVerdictIsJournaledAsItWasStored) {
  auto first = relations::record_judgment(m.store(), judgment("related"));
  ASSERT_TRUE(first) << first.error().debug();
  auto second = relations::record_judgment(m.store(), judgment("conflicts_with"));
  ASSERT_TRUE(second) << second.error().debug();
  // Two verdicts on one relation give two rows, the later not replacing the earlier. The times are
  // compared with those of the returned relations, which shows that the payload holds what was
  // stored.
  EXPECT_EQ(m.texts("SELECT entity_key || ' ' || json_extract(payload, '$.relation') || ' ' || "
                    "json_extract(payload, '$.marked_by_actor') || ' ' || json_extract(payload, '$.updated_at') "
                    "FROM sync_mutations ORDER BY seq"),
            (std::vector<std::string>{"rel-1 related agent " + first->updated_at,
                                      "rel-1 conflicts_with agent " + second->updated_at}));

  // The pair is named in the reverse direction of rel-1. No actor is passed in, so the call
  // supplies velto and system itself.
  auto semantic = relations::record_semantic_verdict(m.store(), {"obs-b", "obs-a", "scoped", 0.5, {}, "haiku"});
  ASSERT_TRUE(semantic);
  EXPECT_EQ(m.texts("SELECT json_extract(payload, '$.marked_by_actor') || '/' || "
                    "json_extract(payload, '$.marked_by_kind') || ' ' || json_extract(payload, '$.confidence') "
                    "FROM sync_mutations ORDER BY seq DESC LIMIT 1"),
            std::vector<std::string>{"velto/system 0.5"});
  // not_conflict settles the pair's relation and is journaled like any verdict; on a pair without
  // a relation it writes, and so journals, nothing.
  auto settled = relations::record_semantic_verdict(m.store(), {"obs-b", "obs-a", "not_conflict", {}, {}, {}});
  ASSERT_TRUE(settled);
  // The pair was given as obs-b, obs-a and still found rel-1, which was created from obs-a to
  // obs-b: direction does not matter in the lookup.
  EXPECT_EQ(*settled, "rel-1");
  EXPECT_EQ(m.texts("SELECT json_extract(payload, '$.relation') FROM sync_mutations ORDER BY seq DESC LIMIT 1"),
            std::vector<std::string>{"not_conflict"});
  m.add_memory("obs-c", "alpha", "C", "s-a");
  auto skipped = relations::record_semantic_verdict(m.store(), {"obs-c", "obs-a", "not_conflict", {}, {}, {}});
  ASSERT_TRUE(skipped);
  // An empty id tells the caller that nothing was written.
  EXPECT_EQ(*skipped, "");
  // Four rows: related, conflicts_with, scoped and the not_conflict that settled rel-1. The
  // skipped one adds none.
  EXPECT_EQ(m.integer("SELECT COUNT(*) FROM sync_mutations"), 4);
}

TEST_F(JournaledVerdicts, ASupersedesSwapFilesUnderTheNewSourcesProject) {
  const std::int64_t n = m.add_memory("obs-n", std::nullopt, "projectless", "s-none");
  // The relation starts at the memory without a project, so as it stands it would be filed under
  // the empty project.
  m.add_relation("rel-n", "obs-n", "obs-a");
  relations::JudgmentInput in = judgment("supersedes");
  in.judgment_id = "rel-n";
  // Naming obs-a as the superseding memory turns the relation round, because the source of a
  // supersedes is the one that replaces. The project must be looked up after that swap, which
  // gives alpha.
  in.superseding_id = a;
  auto r = relations::record_judgment(m.store(), in);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->source_id, "obs-a");
  EXPECT_EQ(m.texts("SELECT project || ' ' || json_extract(payload, '$.project') FROM sync_mutations"),
            std::vector<std::string>{"alpha alpha"});
  (void)n;
}

TEST_F(JournaledVerdicts, AJournalFailureTakesTheVerdictWithIt) {
  break_the_journal();
  // Taken after the trigger is in place, so that the comparison at the end is about the failed
  // calls alone.
  const std::string before = m.snapshot();
  auto judged = relations::record_judgment(m.store(), judgment("related"));
  ASSERT_FALSE(judged);
  EXPECT_EQ(judged.error().kind(), store::StoreError::Kind::Database);
  auto semantic = relations::record_semantic_verdict(m.store(), {"obs-a", "obs-b", "related", {}, {}, {}});
  ASSERT_FALSE(semantic);
  {
    // This call works in a transaction owned by the test. The block ends it without a commit, so
    // its changes are gone before the snapshot is compared.
    auto tx = store::begin_write(m.store());
    ASSERT_TRUE(tx);
    auto r = relations::upsert_judged_relation(tx->db(), "obs-a", "obs-b", "supersedes", std::nullopt, std::nullopt,
                                               std::nullopt);
    ASSERT_FALSE(r);
  }
  EXPECT_EQ(m.snapshot(), before);
  // The verdicts failed at the journal, after rel-1 could have been changed, so its old status
  // shows that the change was undone as well.
  EXPECT_EQ(m.status_of("rel-1"), "pending");
}

TEST(RelationJournal, EnrolmentJournalsTheProjectsLiveRelationsOldestFirst) {
  MemoryStore m;
  m.add_memory("obs-a", "alpha", "A", "s-a");
  m.add_memory("obs-b", "Alpha", "B", "s-a");  // stored in other letter case
  m.add_session("s-alpha", "alpha");
  m.add_memory("obs-s", std::nullopt, "S", "s-alpha");  // project from its session
  m.add_memory("obs-x", "beta", "X", "s-b");
  m.add_memory("obs-d", "alpha", "D", "s-a");
  m.soft_delete("obs-d");
  // Added first but dated last, so the expected order cannot come from the order of insertion.
  m.add_relation("rel-late", "obs-a", "obs-b", "related", "judged", "2026-01-03 00:00:00");
  m.add_relation("rel-tie-b", "obs-a", "obs-s", "pending", "pending", "2026-01-02 00:00:00");
  // The same moment as rel-tie-b, written with a T. As plain text a space sorts before T and would
  // put rel-tie-b first; compared as times they tie, and the sync_id puts rel-tie-a first.
  m.add_relation("rel-tie-a", "obs-s", "obs-b", "conflicts_with", "judged", "2026-01-02T00:00:00");
  m.add_relation("rel-early", "obs-b", "obs-a", "supersedes", "judged", "2026-01-01 00:00:00");
  // This relation and the three after it must be left out: an orphaned status, a deleted end, an
  // end that does not exist, and an end in another project.
  m.add_relation("rel-orphaned", "obs-a", "obs-b", "related", "orphaned", "2026-01-01 00:00:00");
  m.add_relation("rel-deleted", "obs-a", "obs-d", "related", "judged", "2026-01-01 00:00:00");
  m.add_relation("rel-missing", "obs-a", "obs-nowhere", "related", "judged", "2026-01-01 00:00:00");
  m.add_relation("rel-beta", "obs-a", "obs-x", "related", "judged", "2026-01-01 00:00:00");

  // ASSERT macros return from the function they stand in and need it to be void, so a failure here
  // ends this lambda and not the test.
  auto enqueue = [&](const char* project) {
    auto tx = store::begin_write(m.store());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(enqueue_project_relations(tx->db(), project));
    ASSERT_TRUE(store::commit_transaction(std::move(*tx)));
  };
  // Neither a project that is not enrolled nor an empty name is an error; both calls succeed and
  // write nothing.
  enqueue("alpha");  // not enrolled yet
  enqueue("");
  EXPECT_EQ(m.integer("SELECT COUNT(*) FROM sync_mutations"), 0);

  enrol(m, "alpha");
  enqueue("alpha");
  // The pending rel-tie-b is included, so a relation need not be judged. The source of rel-early
  // is stored under "Alpha", yet its row and payload carry the enrolled spelling alpha.
  EXPECT_EQ(m.texts("SELECT project || ' ' || entity_key || ' ' || json_extract(payload, '$.project') || ' ' || "
                    "json_extract(payload, '$.judgment_status') FROM sync_mutations ORDER BY seq"),
            (std::vector<std::string>{"alpha rel-early alpha judged", "alpha rel-tie-a alpha judged",
                                      "alpha rel-tie-b alpha pending", "alpha rel-late alpha judged"}));
  EXPECT_EQ(m.texts("SELECT payload FROM sync_mutations WHERE entity_key = 'rel-early'"),
            std::vector<std::string>{
                R"({"sync_id":"rel-early","source_id":"obs-b","target_id":"obs-a","relation":"supersedes",)"
                R"("reason":null,"evidence":null,"confidence":null,"judgment_status":"judged","marked_by_actor":null,)"
                R"("marked_by_kind":null,"marked_by_model":null,"session_id":null,"project":"alpha",)"
                R"("created_at":"2026-01-01 00:00:00","updated_at":"2026-01-01 00:00:00"})"});
}

}  // namespace relation_journal_test
}  // namespace velto::sync
