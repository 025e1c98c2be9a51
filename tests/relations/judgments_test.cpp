// Judged writes and relation upkeep of relations.cpp.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "relations/relations.hpp"
#include "support/memory_store.hpp"

namespace velto::relations {
namespace judgments_test {

using testing::MemoryStore;

// Fills only the id, the word and the two agent stamps. Every other field stays unset, so a test
// that sets none of them shows what an omitted field does. The "agent" stamps also tell these rows
// from those upsert_judged_relation writes, which carry "velto" and "system".
JudgmentInput judgment(std::string id, std::string word) {
  JudgmentInput in;
  in.judgment_id = std::move(id);
  in.relation = std::move(word);
  in.marked_by_actor = "agent";
  in.marked_by_kind = "agent";
  return in;
}

// obs-a and obs-b in alpha, with a pending candidate rel-1 from a to b.
class Judgments : public ::testing::Test {
 protected:
  void SetUp() override {
    a = m.add_memory("obs-a", "alpha", "A");
    b = m.add_memory("obs-b", "alpha", "B");
    m.add_relation("rel-1", "obs-a", "obs-b");
  }
  MemoryStore m;
  // Integer row ids. superseding_id takes one of these, while the ends of a relation are sync ids
  // such as obs-a.
  std::int64_t a = 0, b = 0;
};

// Each bad input goes through both entry points, record_judgment and record_semantic_verdict, and
// both must give the same message. The snapshot is taken once and compared after the loop, so a
// write by any of the sixteen calls would show.
TEST_F(Judgments, WordsAndConfidencesAreCheckedBeforeAnythingIsWritten) {
  const std::string before = m.snapshot();
  struct Case {
    std::string word;
    std::optional<double> confidence;
    std::string code;
    std::string message;
  };
  const std::string words = "expected one of related, compatible, scoped, conflicts_with, supersedes, not_conflict";
  // Words match exactly: a capital or a leading blank is enough for a refusal, and "pending" names
  // an undecided relation, so it is no verdict. NaN has its own case because it compares false
  // with both bounds, so a test for "below 0 or above 1" would not catch it.
  const Case cases[] = {
      {"pending", std::nullopt, "invalid_relation", "invalid relation verb \"pending\"; " + words},
      {"Supersedes", std::nullopt, "invalid_relation", "invalid relation verb \"Supersedes\"; " + words},
      {"", std::nullopt, "invalid_relation", "invalid relation verb \"\"; " + words},
      {" related", std::nullopt, "invalid_relation", "invalid relation verb \" related\"; " + words},
      {"related", 1.0000001, "invalid_params", "confidence must be between 0.0 and 1.0"},
      {"related", -0.1, "invalid_params", "confidence must be between 0.0 and 1.0"},
      {"related", std::nan(""), "invalid_params", "confidence must be between 0.0 and 1.0"},
      {"related", std::numeric_limits<double>::infinity(), "invalid_params", "confidence must be between 0.0 and 1.0"},
  };
  for (const Case& c : cases) {
    JudgmentInput in = judgment("rel-1", c.word);
    in.confidence = c.confidence;
    auto r = record_judgment(m.store(), in);
    ASSERT_FALSE(r) << c.word;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);

    // The ends are the valid pair that rel-1 already joins, which leaves the word or the
    // confidence as the only reason to refuse.
    SemanticVerdictInput v{"obs-a", "obs-b", c.word, c.confidence, std::nullopt, std::nullopt};
    auto s = record_semantic_verdict(m.store(), v);
    ASSERT_FALSE(s) << c.word;
    EXPECT_EQ(s.error().message(), c.message);
  }
  EXPECT_EQ(m.snapshot(), before);

  // Both bounds are included in the range. The second round judges a row that is already judged,
  // which is allowed.
  for (double ok : {0.0, 1.0}) {
    JudgmentInput in = judgment("rel-1", "related");
    in.confidence = ok;
    auto r = record_judgment(m.store(), in);
    ASSERT_TRUE(r) << r.error().debug();
    EXPECT_EQ(r->confidence, ok);
  }
}

TEST_F(Judgments, AManualVerdictReplacesEveryJudgedColumn) {
  JudgmentInput first = judgment("rel-1", "conflicts_with");
  first.reason = "  <private>secret</private>  ";
  first.evidence = "the logs";
  first.confidence = 0.85;
  first.session_id = "sess-9";
  first.marked_by_model = "m1";
  // Ignored for any word but supersedes.
  first.superseding_id = 12345;
  auto r = record_judgment(m.store(), first);
  ASSERT_TRUE(r) << r.error().debug();
  EXPECT_EQ(r->relation, "conflicts_with");
  EXPECT_EQ(r->judgment_status, "judged");
  // Redacted, and otherwise kept as given, its blanks included.
  EXPECT_EQ(r->reason, "  [REDACTED]  ");
  EXPECT_EQ(r->evidence, "the logs");
  EXPECT_EQ(r->confidence, 0.85);
  EXPECT_EQ(r->session_id, "sess-9");
  EXPECT_EQ(r->marked_by_actor, "agent");
  EXPECT_EQ(r->marked_by_kind, "agent");
  EXPECT_EQ(r->marked_by_model, "m1");
  EXPECT_EQ(r->source_id, "obs-a");
  // The fixture's rows carry this fixed time, so a differing value shows that the verdict renewed
  // updated_at, without the test depending on the clock.
  EXPECT_NE(r->updated_at, "2026-01-01 10:00:00");

  // Judging again clears what the second verdict leaves out; blank texts are stored as NULL.
  JudgmentInput second = judgment("rel-1", "not_conflict");
  // Only blanks, so it counts as no reason at all. The padded reason of the first verdict held
  // text and therefore kept its blanks.
  second.reason = " \n\t ";
  auto again = record_judgment(m.store(), second);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->relation, "not_conflict");
  EXPECT_EQ(again->reason, std::nullopt);
  EXPECT_EQ(again->evidence, std::nullopt);
  EXPECT_EQ(again->confidence, std::nullopt);
  EXPECT_EQ(again->session_id, std::nullopt);
  EXPECT_EQ(again->marked_by_model, std::nullopt);
  // Reads the column itself, to show that the NULL is in the table and is not just how the
  // returned row presents an empty text.
  EXPECT_EQ(m.text("SELECT reason FROM memory_relations WHERE sync_id = 'rel-1'"), std::nullopt);
}

// The limit includes the marker. "... [truncated]" is 15 characters, so of the 60000 given, 49985
// are kept and the result is 50000 long.
TEST_F(Judgments, LongTextsAreCutToTheStoresLimit) {
  JudgmentInput in = judgment("rel-1", "related");
  in.reason = std::string(60000, 'x');
  auto r = record_judgment(m.store(), in);
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->reason);
  EXPECT_EQ(r->reason->size(), 50000u);
  EXPECT_TRUE(r->reason->ends_with("... [truncated]"));
}

// A supersedes relation runs from the superseding memory to the superseded one, and the stored
// direction of a candidate does not say which is which. The caller has to name the memory by its
// integer id. Without it, or with an id outside the pair, the verdict is refused and the message
// offers both valid ids.
TEST_F(Judgments, SupersedesNeedsTheSupersedingMemory) {
  const std::string before = m.snapshot();
  const std::string as = std::to_string(a), bs = std::to_string(b);
  auto none = record_judgment(m.store(), judgment("rel-1", "supersedes"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().code(), "invalid_params");
  EXPECT_EQ(none.error().message(), "a supersedes verdict must say which memory supersedes: send superseding_id=" + as +
                                        " if memory " + as + " supersedes memory " + bs + ", or superseding_id=" + bs +
                                        " if memory " + bs + " supersedes memory " + as);
  JudgmentInput stranger = judgment("rel-1", "supersedes");
  stranger.superseding_id = 999;
  auto wrong = record_judgment(m.store(), stranger);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "superseding_id 999 is neither memory of this pair; send superseding_id=" + as +
                                         " or superseding_id=" + bs +
                                         ", the id of the memory that supersedes the other");
  // One comparison covers both refusals: rel-1 is still the pending candidate when the accepted
  // verdicts below begin.
  EXPECT_EQ(m.snapshot(), before);

  JudgmentInput keep = judgment("rel-1", "supersedes");
  keep.superseding_id = a;
  auto kept = record_judgment(m.store(), keep);
  ASSERT_TRUE(kept) << kept.error().debug();
  EXPECT_EQ(kept->source_id, "obs-a");
  EXPECT_EQ(kept->target_id, "obs-b");

  // The same row is judged a second time with the other memory named. Naming a left the ends as
  // they were, from obs-a to obs-b; naming b exchanges them, so the source is again the memory
  // that supersedes.
  JudgmentInput swap = judgment("rel-1", "supersedes");
  swap.superseding_id = b;
  auto swapped = record_judgment(m.store(), swap);
  ASSERT_TRUE(swapped) << swapped.error().debug();
  EXPECT_EQ(swapped->source_id, "obs-b");
  EXPECT_EQ(swapped->target_id, "obs-a");
}

// The relations are put in the table directly, with ends a verdict may not join. record_judgment
// is given only the relation's id, so it has to check the ends it reads from the stored row, and a
// row that already exists is no proof that they are valid.
TEST_F(Judgments, RefusedEndsLeaveTheStoreAsItWas) {
  m.add_memory("obs-x", "beta", "X", "s-beta");
  m.add_relation("rel-cross", "obs-a", "obs-x");
  m.add_relation("rel-gone", "obs-a", "obs-removed");
  m.add_relation("rel-self", "obs-a", "obs-a");
  // Names just three columns, so the word and the status take the table's defaults, and the source
  // is NULL rather than an empty text.
  m.exec("INSERT INTO memory_relations (sync_id, source_id, target_id) VALUES ('rel-null', NULL, 'obs-a')");
  const std::string before = m.snapshot();
  struct Case {
    const char* id;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"rel-missing", "relation_not_found", "relation not found: rel-missing"},
      {"rel-cross", "cross_project_relation",
       "a relation joins two memories of one project, and these are in alpha and beta"},
      {"rel-gone", "invalid_params", "target_id obs-removed is not a memory this store holds"},
      {"rel-self", "invalid_params",
       "a relation joins two different memories, and source_id and target_id are both obs-a"},
      {"rel-null", "invalid_params", "source_id is required"},
  };
  for (const Case& c : cases) {
    // not_conflict gets no exemption here. A semantic verdict with that word can end without a
    // write, but a manual one names an existing row and has to pass the same checks as any other
    // word.
    for (const char* word : {"related", "not_conflict"}) {
      auto r = record_judgment(m.store(), judgment(c.id, word));
      ASSERT_FALSE(r) << c.id;
      EXPECT_EQ(r.error().code(), c.code) << c.id;
      EXPECT_EQ(r.error().message(), c.message) << c.id;
    }
  }
  EXPECT_EQ(m.snapshot(), before);
}

// The steps share one store and build on each other: rel-1 goes from pending to not_conflict and
// then to scoped, and the row count at the end relies on every refused or skipped verdict having
// written nothing.
TEST_F(Judgments, SemanticVerdicts) {
  // not_conflict on a pair without a relation writes nothing.
  m.add_memory("obs-d", "alpha", "D");
  const std::string before = m.snapshot();
  // A skip is a success and not an error. The result is the sync id of the relation written, and
  // an empty string says that none was.
  auto skip = record_semantic_verdict(m.store(), {"obs-a", "obs-d", "not_conflict", 0.9, "no", "m"});
  ASSERT_TRUE(skip);
  EXPECT_EQ(*skip, "");
  EXPECT_EQ(m.snapshot(), before);
  // On a pair with a pending candidate it settles that candidate, which keeps its direction.
  auto settled = record_semantic_verdict(m.store(), {"obs-b", "obs-a", "not_conflict", 0.9, "no", "m"});
  ASSERT_TRUE(settled) << settled.error().debug();
  EXPECT_EQ(*settled, "rel-1");
  EXPECT_EQ(m.status_of("rel-1"), "judged");
  {
    // The block ends this use of the store before the next verdict is recorded.
    auto use = m.store().use();
    auto row = read_relation_row(use.db(), "rel-1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->relation, "not_conflict");
    EXPECT_EQ(row->source_id, "obs-a");
    EXPECT_EQ(row->reason, "no");
  }
  // A memory paired with itself is refused whatever the word, not_conflict included.
  for (const char* word : {"not_conflict", "supersedes"}) {
    // obs-a has no relation with itself, so not_conflict would end in the silent skip seen above
    // if the check for equal ends did not come before it.
    auto self = record_semantic_verdict(m.store(), {"obs-a", "obs-a", word, {}, {}, {}});
    ASSERT_FALSE(self) << word;
    EXPECT_EQ(self.error().code(), "invalid_params");
    EXPECT_EQ(self.error().message(),
              "a relation joins two different memories, and source_id and target_id are both obs-a");
  }

  // A text of blanks counts as missing, like an empty one. Each end is tried with the other one
  // valid, so the message has to name the end that is at fault.
  for (const char* blank : {"", "  "}) {
    auto no_source = record_semantic_verdict(m.store(), {blank, "obs-b", "related", {}, {}, {}});
    ASSERT_FALSE(no_source);
    EXPECT_EQ(no_source.error().message(), "source_id is required");
    auto no_target = record_semantic_verdict(m.store(), {"obs-a", blank, "related", {}, {}, {}});
    ASSERT_FALSE(no_target);
    EXPECT_EQ(no_target.error().message(), "target_id is required");
  }

  // The existing row in the other direction is updated and keeps its direction; a blank model is absent.
  auto id = record_semantic_verdict(m.store(), {"obs-b", "obs-a", "scoped", 0.5, "narrower", "  "});
  ASSERT_TRUE(id) << id.error().debug();
  EXPECT_EQ(*id, "rel-1");
  {
    auto use = m.store().use();
    auto row = read_relation_row(use.db(), "rel-1");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->source_id, "obs-a");
    EXPECT_EQ(row->relation, "scoped");
    EXPECT_EQ(row->reason, "narrower");
    // The input has no fields for actor and kind, only for the model. The program stamps the first
    // two itself.
    EXPECT_EQ(row->marked_by_actor, "velto");
    EXPECT_EQ(row->marked_by_kind, "system");
    EXPECT_EQ(row->marked_by_model, std::nullopt);
  }

  // A pair without a row gets a fresh "rel-" id.
  m.add_memory("obs-c", "alpha", "C");
  auto fresh = record_semantic_verdict(m.store(), {"obs-c", "obs-a", "compatible", {}, {}, "haiku"});
  ASSERT_TRUE(fresh) << fresh.error().debug();
  // "rel-" and 16 hexadecimal digits make 20 characters.
  ASSERT_EQ(fresh->size(), 20u);
  EXPECT_TRUE(fresh->starts_with("rel-"));
  // The search starts at index 4, past the prefix, whose "r", "l" and "-" are not hexadecimal
  // digits.
  EXPECT_EQ(fresh->find_first_not_of("0123456789abcdef", 4), std::string::npos);
  // rel-1 and the fresh relation. The skip and the refusals added no row, and the verdicts on a
  // and b reused theirs.
  EXPECT_EQ(m.integer("SELECT COUNT(*) FROM memory_relations"), 2);
}

// The table the memory records rely on: one call inside the caller's transaction.
TEST(UpsertJudgedRelation, PairsOrientationAndRefusals) {
  // One store serves the whole table, so each case finds the rows that the accepted cases before
  // it left behind.
  MemoryStore m;
  m.add_memory("obs-a", "alpha", "A", "s-a");
  m.add_memory("obs-b", "alpha", "B", "s-a");
  // This memory has no project of its own. The "projectless end" case expects that it can still be
  // joined to a memory in alpha.
  m.add_memory("obs-n", std::nullopt, "N", "s-none");
  // A memory without its own project counts with its session's.
  m.add_session("s-beta", "beta");
  m.add_memory("obs-s", std::nullopt, "S", "s-beta");
  m.add_memory(std::nullopt, "alpha", "no sync id", "s-a");
  // Two rows of the pair c/d: the older one, in the other direction, is the one updated.
  m.add_memory("obs-c", "alpha", "C", "s-a");
  m.add_memory("obs-d", "alpha", "D", "s-a");
  // The order of these two inserts matters: the first one is the row that verdicts on c and d are
  // expected to update.
  m.add_relation("rel-old", "obs-d", "obs-c", "pending", "pending");
  m.add_relation("rel-new", "obs-c", "obs-d", "pending", "pending");
  // alpha is enrolled for sync before the first verdict. Each accepted case below expects exactly
  // one more row in sync_mutations.
  m.exec("INSERT INTO sync_enrolled_projects (project) VALUES ('alpha')");

  // A case with an error is expected to be refused, and its stored columns stay null. In an
  // accepted case, "<first>" as sync_id stands for the id that the "new pair" case received, which
  // is not known until the test runs.
  struct Case {
    const char* name;
    const char* source;
    const char* target;
    const char* word;
    std::optional<double> confidence;
    // Expected: the sync id written ("" = a fresh one), its ends, or the error.
    const char* sync_id;
    const char* stored_source;
    const char* stored_target;
    const char* error;
  };
  // The order of the cases is part of the test. "new pair" stores a to b; the reversed
  // conflicts_with updates that row and leaves it a to b; the supersedes from b to a then turns
  // the same row to b to a. rel-old likewise stays d to c for related and becomes c to d for
  // supersedes.
  const Case cases[] = {
      {"new pair", "obs-a", "obs-b", "related", 0.7, "", "obs-a", "obs-b", nullptr},
      {"same pair reversed", "obs-b", "obs-a", "conflicts_with", std::nullopt, "<first>", "obs-a", "obs-b", nullptr},
      {"supersedes takes the verdict's direction", "obs-b", "obs-a", "supersedes", std::nullopt, "<first>", "obs-b",
       "obs-a", nullptr},
      {"oldest row of the pair", "obs-c", "obs-d", "related", std::nullopt, "rel-old", "obs-d", "obs-c", nullptr},
      {"oldest row, supersedes", "obs-c", "obs-d", "supersedes", std::nullopt, "rel-old", "obs-c", "obs-d", nullptr},
      {"projectless end", "obs-n", "obs-a", "related", std::nullopt, "", "obs-n", "obs-a", nullptr},
      {"cross project through the session", "obs-s", "obs-a", "supersedes", std::nullopt, nullptr, nullptr, nullptr,
       "a relation joins two memories of one project, and these are in beta and alpha"},
      {"missing source", "obs-zz", "obs-a", "supersedes", std::nullopt, nullptr, nullptr, nullptr,
       "source_id obs-zz is not a memory this store holds"},
      {"missing target", "obs-a", "obs-zz", "supersedes", std::nullopt, nullptr, nullptr, nullptr,
       "target_id obs-zz is not a memory this store holds"},
      {"itself", "obs-a", "obs-a", "supersedes", std::nullopt, nullptr, nullptr, nullptr,
       "a relation joins two different memories, and source_id and target_id are both obs-a"},
      {"no sync id", "", "obs-a", "supersedes", std::nullopt, nullptr, nullptr, nullptr, "source_id is required"},
      {"infinite confidence", "obs-a", "obs-b", "related", std::numeric_limits<double>::infinity(), nullptr, nullptr,
       nullptr, "confidence must be between 0.0 and 1.0"},
      {"not a verdict word", "obs-a", "obs-b", "pending", std::nullopt, nullptr, nullptr, nullptr,
       "invalid relation verb \"pending\"; expected one of related, compatible, scoped, conflicts_with, supersedes, "
       "not_conflict"},
  };
  // Set once, by the "new pair" case. "projectless end" also gets a fresh id, but by then this one
  // is filled and stays as it is.
  std::string first_id;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.error) {
      // Taken anew for each refused case, because the accepted cases in between change the store.
      const std::string before = m.snapshot();
      {
        // The transaction ends with this block and is not committed. The snapshot after the block
        // therefore reads the store once the write is over.
        auto tx = store::begin_write(m.store());
        ASSERT_TRUE(tx);
        auto r = upsert_judged_relation(tx->db(), c.source, c.target, c.word, c.confidence, std::nullopt, std::nullopt);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
      }
      EXPECT_EQ(m.snapshot(), before);
      continue;
    }
    const std::int64_t journaled = m.integer("SELECT COUNT(*) FROM sync_mutations");
    // The caller opens and commits the transaction. upsert_judged_relation only works inside it,
    // which lets its relation share a transaction with other writes of the caller.
    auto tx = store::begin_write(m.store());
    ASSERT_TRUE(tx);
    auto r = upsert_judged_relation(tx->db(), c.source, c.target, c.word, c.confidence, std::nullopt, std::nullopt);
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_TRUE(store::commit_transaction(std::move(*tx)));
    // Journaled in the same transaction, as stored.
    EXPECT_EQ(m.integer("SELECT COUNT(*) FROM sync_mutations"), journaled + 1);
    // The highest seq is the entry this case added. Its payload has to show the ends as stored and
    // not as passed: for the reversed conflicts_with the source is obs-a although the call named
    // obs-b first.
    EXPECT_EQ(m.texts("SELECT entity_key || ' ' || json_extract(payload, '$.source_id') || ' ' || "
                      "json_extract(payload, '$.relation') FROM sync_mutations ORDER BY seq DESC LIMIT 1"),
              std::vector<std::string>{r->sync_id + " " + r->source_id + " " + r->relation});
    if (std::string(c.sync_id).empty()) {
      EXPECT_TRUE(r->sync_id.starts_with("rel-"));
      if (first_id.empty()) first_id = r->sync_id;
    } else if (std::string(c.sync_id) == "<first>") {
      EXPECT_EQ(r->sync_id, first_id);
    } else {
      EXPECT_EQ(r->sync_id, c.sync_id);
    }
    EXPECT_EQ(r->source_id, c.stored_source);
    EXPECT_EQ(r->target_id, c.stored_target);
    EXPECT_EQ(r->relation, c.word);
    EXPECT_EQ(r->judgment_status, "judged");
    // Also covers clearing: "new pair" stores 0.7, and the reversed verdict on the same row gives
    // no confidence, so the 0.7 must be gone.
    EXPECT_EQ(r->confidence, c.confidence);
    EXPECT_EQ(r->marked_by_actor, "velto");
    EXPECT_EQ(r->marked_by_kind, "system");
  }
  // Two verdicts were given on c and d, and both went to rel-old. The other row of the pair is not
  // judged along with it.
  EXPECT_EQ(m.status_of("rel-new"), "pending");
}

// The program's verdict over a row an agent judged writes the verdict's columns and stamps, and
// leaves the agent's evidence, session and the row's age; only a supersedes turns the row.
TEST_F(Judgments, AProgramVerdictOverAJudgedRowKeepsItsEvidenceAndSession) {
  // The evidence and session set here are values that upsert_judged_relation has no parameter for.
  // It has to leave them alone, whereas record_judgment clears whatever its input omits.
  JudgmentInput agent = judgment("rel-1", "conflicts_with");
  agent.reason = "first";
  agent.evidence = "the logs";
  agent.confidence = 0.4;
  agent.session_id = "sess-9";
  agent.marked_by_model = "m1";
  ASSERT_TRUE(record_judgment(m.store(), agent));

  // source and target are the ends expected in the stored row, not the arguments of the call.
  struct Case {
    const char* word;
    std::string_view source, target;
  };
  // Both rounds pass obs-b as the source and obs-a as the target, and both hit rel-1. related
  // leaves the row running from obs-a to obs-b, and supersedes turns it around.
  for (const Case& c : {Case{"related", "obs-a", "obs-b"}, Case{"supersedes", "obs-b", "obs-a"}}) {
    SCOPED_TRACE(c.word);
    auto tx = store::begin_write(m.store());
    ASSERT_TRUE(tx);
    auto r = upsert_judged_relation(tx->db(), "obs-b", "obs-a", c.word, 0.7, "second", "m2");
    ASSERT_TRUE(r) << r.error().debug();
    ASSERT_TRUE(store::commit_transaction(std::move(*tx)));
    EXPECT_EQ(r->sync_id, "rel-1");
    EXPECT_EQ(r->source_id, c.source);
    EXPECT_EQ(r->target_id, c.target);
    EXPECT_EQ(r->relation, c.word);
    EXPECT_EQ(r->judgment_status, "judged");
    EXPECT_EQ(r->reason, "second");
    EXPECT_EQ(r->confidence, 0.7);
    EXPECT_EQ(r->marked_by_actor, "velto");
    EXPECT_EQ(r->marked_by_kind, "system");
    EXPECT_EQ(r->marked_by_model, "m2");
    EXPECT_EQ(r->evidence, "the logs");
    EXPECT_EQ(r->session_id, "sess-9");
    EXPECT_EQ(r->created_at, "2026-01-01 10:00:00");
  }
}

TEST(UpsertJudgedRelation, TheCallersRollbackTakesTheRelationWithIt) {
  MemoryStore m;
  m.add_memory("obs-a", "alpha");
  m.add_memory("obs-b", "alpha");
  const std::string before = m.snapshot();
  {
    auto tx = store::begin_write(m.store());
    ASSERT_TRUE(tx);
    auto r = upsert_judged_relation(tx->db(), "obs-a", "obs-b", "supersedes", std::nullopt, std::nullopt, std::nullopt);
    // The call itself has to succeed. That makes the missing commit, and not a refusal, the reason
    // why the store is unchanged after the block.
    ASSERT_TRUE(r) << r.error().debug();
  }
  EXPECT_EQ(m.snapshot(), before);
}

TEST(RelationUpkeep, RemovalOrphansEveryRelationOfTheMemory) {
  MemoryStore m;
  m.add_memory("obs-a", "alpha");
  m.add_memory("obs-b", "alpha");
  m.add_memory("obs-c", "alpha");
  // Three relations touch obs-a, as source or as target, and start out judged, pending and already
  // orphaned. rel-other does not touch it and must stay pending.
  m.add_relation("rel-judged", "obs-a", "obs-b", "supersedes", "judged");
  m.add_relation("rel-pending", "obs-c", "obs-a");
  m.add_relation("rel-orphaned", "obs-a", "obs-c", "related", "orphaned");
  m.add_relation("rel-other", "obs-b", "obs-c");
  {
    // What a hard delete does: remove the row, then orphan, in one transaction.
    auto tx = store::begin_write(m.store());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store::execute(tx->db(), "DELETE FROM observations WHERE sync_id = 'obs-a'"));
    ASSERT_TRUE(orphan_relations_of(tx->db(), "obs-a"));
    // An empty sync id matches nothing and is still a success, so a caller may pass on a memory
    // that has no sync id.
    ASSERT_TRUE(orphan_relations_of(tx->db(), ""));
    ASSERT_TRUE(store::commit_transaction(std::move(*tx)));
  }
  EXPECT_EQ(m.status_of("rel-judged"), "orphaned");
  EXPECT_EQ(m.status_of("rel-pending"), "orphaned");
  EXPECT_EQ(m.status_of("rel-orphaned"), "orphaned");
  EXPECT_EQ(m.status_of("rel-other"), "pending");
  // Each keeps its own time, as on every machine that takes the deletion; the word stays.
  EXPECT_EQ(m.integer("SELECT COUNT(*) FROM memory_relations WHERE updated_at <> created_at"), 0);
  EXPECT_EQ(m.text("SELECT relation FROM memory_relations WHERE sync_id = 'rel-judged'"), "supersedes");
  // Nothing of the upkeep is journaled.
  EXPECT_EQ(m.integer("SELECT COUNT(*) FROM sync_mutations"), 0);
}

// Here only pending relations are orphaned, and only when both ends have a project and the two
// differ. That is narrower than the removal of a memory, which orphans its judged relations as
// well.
TEST(RelationUpkeep, ARevisionIntoAnotherProjectOrphansItsCrossProjectCandidates) {
  MemoryStore m;
  m.add_memory("obs-a", "alpha");
  m.add_memory("obs-b", "alpha");
  m.add_memory("obs-beta", "beta", "in beta", "s-b");
  m.add_memory("obs-n", std::nullopt, "no project", "s-n");
  m.add_memory("obs-gone", "alpha");
  m.soft_delete("obs-gone");
  m.add_relation("rel-ab", "obs-a", "obs-b");
  m.add_relation("rel-ba-judged", "obs-b", "obs-a", "related", "judged");
  m.add_relation("rel-an", "obs-n", "obs-a");
  m.add_relation("rel-a-beta", "obs-a", "obs-beta");
  m.add_relation("rel-gone", "obs-gone", "obs-a");
  // The control row: it joins obs-b and obs-n, so no revision of obs-a may change it.
  m.add_relation("rel-unrelated", "obs-b", "obs-n");

  // The memory is moved first and its candidates are orphaned after, in one transaction and with
  // the same project name. A failed ASSERT_TRUE returns from this lambda only, so the status
  // checks that follow a call still run.
  auto revise = [&](const char* project) {
    auto tx = store::begin_write(m.store());
    ASSERT_TRUE(tx);
    ASSERT_TRUE(store::execute(tx->db(), "UPDATE observations SET project = ?1 WHERE sync_id = 'obs-a'", {project}));
    ASSERT_TRUE(orphan_cross_project_pending(tx->db(), "obs-a", project));
    ASSERT_TRUE(store::commit_transaction(std::move(*tx)));
  };
  // Still in alpha: the beta candidate is the only pair across two projects.
  revise("alpha");
  EXPECT_EQ(m.status_of("rel-a-beta"), "orphaned");
  EXPECT_EQ(m.status_of("rel-ab"), "pending");

  // Moved to gamma: pending pairs with alpha memories (a deleted one too) are orphaned; the judged
  // relation and the pair with the projectless memory are left.
  revise("gamma");
  EXPECT_EQ(m.status_of("rel-ab"), "orphaned");
  EXPECT_EQ(m.status_of("rel-gone"), "orphaned");
  // This joins the same two memories as rel-ab, which was just orphaned. Only its judged status
  // keeps it.
  EXPECT_EQ(m.status_of("rel-ba-judged"), "judged");
  EXPECT_EQ(m.status_of("rel-an"), "pending");
  EXPECT_EQ(m.status_of("rel-unrelated"), "pending");

  // Without a project, or without a sync id, nothing is touched.
  m.add_relation("rel-ab2", "obs-a", "obs-b");
  auto tx = store::begin_write(m.store());
  ASSERT_TRUE(tx);
  // obs-a is in gamma now and obs-b in alpha, so rel-ab2 does cross two projects. It stays pending
  // because each of these calls has one argument empty, and each still reports success.
  ASSERT_TRUE(orphan_cross_project_pending(tx->db(), "obs-a", ""));
  ASSERT_TRUE(orphan_cross_project_pending(tx->db(), "", "gamma"));
  ASSERT_TRUE(store::commit_transaction(std::move(*tx)));
  EXPECT_EQ(m.status_of("rel-ab2"), "pending");
}

}  // namespace judgments_test
}  // namespace velto::relations
