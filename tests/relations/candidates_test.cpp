// Candidate discovery of candidates.cpp on real stores, memories written by the real save.
#include "relations/candidates.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/rank_weights.hpp"
#include "store/lookups.hpp"
#include "store/rows.hpp"
#include "support/candidate_store.hpp"

namespace velto::relations {
namespace candidates_test {

using testing::CandidateStore;

// Memories are written through the base class's helpers, and rows are then altered with raw SQL
// through db to reach states the helpers do not produce directly, such as a soft deletion, a
// missing sync id or a title of bare quotes.
class Candidates : public CandidateStore {
 protected:
  // An error is recorded as a test failure and becomes an empty list, so the caller keeps running.
  // Tests that expect an error must call find_relation_candidates themselves. With the default
  // options this writes pending relations, which changes what a later search finds.
  std::vector<RelationCandidate> find(std::int64_t id, RelationCandidateOptions options = {}) {
    auto r = find_relation_candidates(store(), id, options);
    EXPECT_TRUE(r) << r.error().debug();
    return r.value_or(std::vector<RelationCandidate>{});
  }
  // Options for a search that writes nothing. The limit of 50 is above the size of every list
  // built here, so it never hides a match. Without a threshold the default of -2.0 stays in force;
  // 100.0 switches it off in effect, since a bm25 score in SQLite is lower the better the match.
  static RelationCandidateOptions report_only(std::optional<double> threshold = std::nullopt, std::uint64_t max = 50) {
    RelationCandidateOptions o;
    o.report_only = true;
    o.score_threshold = threshold;
    o.max_candidates = max;
    return o;
  }
};

// Four memories qualify but a save takes three at most, which leaves exactly one for the second
// search to find.
TEST_F(Candidates, ASaveFindsItsClosestNeighboursAndWritesThemAsPendingRelations) {
  const std::int64_t a = add("SQLite busy timeout on save", "the busy timeout of sqlite was too short on save");
  const std::int64_t b = add("SQLite busy timeout raised", "raised the sqlite busy timeout to five seconds");
  const std::int64_t c = add("Busy timeout of SQLite writers", "writers wait for the busy timeout of sqlite");
  const std::int64_t d = add("SQLite busy writers timeout", "timeout busy sqlite writers again and again");
  // Shares no word with the title searched below, so it cannot match.
  add("Deploy script", "the release goes out with the deploy script");
  // Not candidates: another project, a session summary, a soft-deleted memory, another scope.
  open_session("s2", "other");
  auto elsewhere = draft("SQLite busy timeout elsewhere", "sqlite busy timeout in another project");
  elsewhere.session_id = "s2";
  elsewhere.project = rules::ProjectName::normalize("other");
  save(elsewhere);
  add("SQLite busy timeout summary", "sqlite busy timeout session summary", "session_summary");
  const std::int64_t gone = add("SQLite busy timeout deleted", "sqlite busy timeout that was deleted");
  db.exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {gone});
  auto personal = draft("SQLite busy timeout personal", "sqlite busy timeout kept personal");
  personal.scope = "personal";
  save(personal);

  // Only the title supplies search words. The body adds none, as the MATCH text further down
  // shows: SQLite, busy and timeout, joined by OR.
  const std::int64_t saved = add("SQLite busy timeout", "the sqlite busy timeout again");
  const std::string saved_sync = sync_id_of(saved);

  const auto found = find(saved);
  ASSERT_EQ(found.size(), 3u) << "at most three";
  const std::vector<std::int64_t> allowed = {a, b, c, d};
  for (std::size_t i = 0; i < found.size(); ++i) {
    const RelationCandidate& r = found[i];
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), r.id), allowed.end()) << r.title;
    // The default threshold is an upper bound, because better matches have more negative scores.
    EXPECT_LE(r.score, -2.0);
    if (i > 0) {
      EXPECT_LE(found[i - 1].score, r.score) << "ascending";
    }
    EXPECT_EQ(r.sync_id, sync_id_of(r.id));
    EXPECT_EQ(r.type, "bugfix");
    // Four characters of prefix and sixteen after it.
    ASSERT_EQ(r.judgment_id.size(), 20u);
    EXPECT_TRUE(r.judgment_id.starts_with("rel-"));
    // The relation was committed, from the saved memory to the candidate, pending.
    EXPECT_EQ(db.texts("SELECT source_id || '>' || target_id || ':' || relation || '/' || judgment_status || "
                       "':' || ifnull(reason, 'null') || ifnull(marked_by_actor, 'null') "
                       "FROM memory_relations WHERE sync_id = ?1",
                       {r.judgment_id}),
              std::vector<std::string>{saved_sync + ">" + r.sync_id + ":pending/pending:nullnull"});
    // The score is the bm25 with weight 1 for every column but the project's.
    const double bm25 = [&] {
      // The use of the store ends with the lambda, before the later searches need the store again.
      auto use = store().use();
      // The MATCH text has to repeat the whole search, project filter included, because bm25 adds
      // up a share for each phrase in the query. Narrowing to one rowid leaves the score alone:
      // word frequencies are still taken over the whole index.
      auto v = store::query_required_row(use.db(),
                                         "SELECT bm25(observations_fts, " VELTO_CANDIDATE_RANK_WEIGHTS_SQL
                                         ") FROM observations_fts "
                                         "WHERE observations_fts MATCH ?1 AND rowid = ?2",
                                         {"(project : \"app\") AND (\"SQLite\" OR \"busy\" OR \"timeout\")", r.id},
                                         [](const store::Row& row) { return row.real(0); });
      // A failed query gives 0.0, which cannot equal a score that is at most -2.0, so the
      // comparison below fails too.
      return v.value_or(0.0);
    }();
    EXPECT_DOUBLE_EQ(r.score, bm25);
  }
  EXPECT_EQ(relation_rows(), 3);
  EXPECT_EQ(db.integer("SELECT COUNT(*) FROM sync_mutations WHERE entity = 'relation'"), 0) << "pending is local";

  // Searching again skips the memories already related, in either direction, whatever their
  // status; report-only mode keeps them and writes nothing.
  db.exec(
      "UPDATE memory_relations SET source_id = target_id, target_id = source_id, judgment_status = 'orphaned' "
      "WHERE sync_id = ?1",
      {found[0].judgment_id});
  // Four neighbours less the three already related leaves one. The pair that was turned round and
  // marked orphaned must stay out as well.
  const auto again = find(saved);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(std::count(allowed.begin(), allowed.end(), again[0].id), 1);
  for (const auto& f : found) EXPECT_NE(f.id, again[0].id);
  // Taken after the second search, which has added a relation of its own.
  const auto rows = relation_rows();
  // All four come back: existing relations do not exclude anything here, and the limit of 50
  // replaces the three of a save.
  const auto reported = find(saved, report_only());
  EXPECT_EQ(reported.size(), 4u);
  // No relation was written, so there is no id by which to judge one.
  for (const auto& r : reported) EXPECT_EQ(r.judgment_id, "");
  EXPECT_EQ(relation_rows(), rows);
}

// The threshold of 100.0 and the limit of 50 let all rows through, so only the cut at the median
// can shorten either list.
TEST_F(Candidates, AFullListIsCutAtItsMedianAndAShorterOneIsNot) {
  // Three close matches and 21 that share one word in a long body: 24 rows.
  std::vector<std::int64_t> strong;
  for (int i = 0; i < 3; ++i) {
    strong.push_back(add("vacuum pragma checkpoint " + std::to_string(i), "vacuum pragma checkpoint vacuum pragma"));
  }
  std::vector<std::int64_t> weak;
  for (int i = 0; i < 21; ++i) {
    // Of the three words searched for, these hold only vacuum, and only in the body.
    weak.push_back(
        add("note " + std::to_string(i), "a long note about many other things that mentions vacuum once among words " +
                                             std::string(static_cast<std::size_t>(i), 'x')));
  }
  // Never part of its own result: 25 memories are stored, but the list has 24 rows.
  const std::int64_t saved = add("vacuum pragma checkpoint", "the new one");

  auto full = find(saved, report_only(100.0));
  ASSERT_EQ(full.size(), 3u);
  for (const auto& r : full) EXPECT_NE(std::find(strong.begin(), strong.end(), r.id), strong.end());

  // One row fewer takes the list from 24 to 23, below the length at which it is cut.
  db.exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {weak.back()});
  auto shorter = find(saved, report_only(100.0));
  // The three strong matches and the 20 weak ones that remain.
  EXPECT_EQ(shorter.size(), 23u);
}

TEST_F(Candidates, TheThresholdKeepsAnEqualScoreAndTheCountLimitHolds) {
  // Bodies of growing length give five different scores.
  std::string padding;
  // Each body is two words longer than the one before. Since bm25 rates the same words lower in a
  // longer text, no two scores tie, and the exact counts around all[2] below depend on that.
  for (int i = 0; i < 5; ++i) {
    add("index rebuild step " + std::to_string(i), "index rebuild of the store" + padding);
    padding += " and more";
  }
  std::string long_body = "a body that mentions index once";
  // The filler thins out the single mention of index until the score lies above -2.0.
  for (int i = 0; i < 200; ++i) long_body += " word" + std::to_string(i);
  add("weak", long_body);
  const std::int64_t saved = add("index rebuild", "rebuilding");

  auto all = find(saved, report_only(100.0));
  ASSERT_EQ(all.size(), 6u);
  // The default threshold -2.0 drops the weak match and keeps the close ones.
  EXPECT_GT(all.back().score, -2.0);
  EXPECT_LE(all.front().score, -2.0);
  // The limit is still 50, so a shorter list can only come from the default threshold.
  auto defaults = find(saved, report_only(std::nullopt));
  for (const auto& r : defaults) EXPECT_LE(r.score, -2.0);
  EXPECT_LT(defaults.size(), all.size());

  // The third best of six distinct scores. As the threshold it keeps itself and the two better
  // ones, which makes three; the nearest double below it keeps only those two.
  const double s = all[2].score;
  EXPECT_EQ(find(saved, report_only(s)).back().score, s);
  EXPECT_EQ(find(saved, report_only(s)).size(), 3u);
  EXPECT_EQ(find(saved, report_only(std::nextafter(s, -1e9))).size(), 2u);

  EXPECT_EQ(find(saved, report_only(100.0, 0)).size(), 1u) << "0 counts as 1";
  RelationCandidateOptions defaults_in_write_mode;
  EXPECT_LE(find(saved, defaults_in_write_mode).size(), 3u);
}

TEST_F(Candidates, TitlesWithoutWordsRunNoQueryAndUnknownIdsAreRefused) {
  const std::int64_t other = add("quotes", "quotes body");
  const std::int64_t id = add("placeholder", "body");
  // Once the quotes are taken out, only blanks or nothing at all remain, so there is no word to
  // search for. That is an empty result and not an error, which find() would report.
  for (const std::string title : {"\"\"", " \" \"\" ", "\t"}) {
    db.exec("UPDATE observations SET title = ?1 WHERE id = ?2", {title, id});
    EXPECT_TRUE(find(id).empty()) << title;
  }
  // Quotes inside words are removed, so this finds the memory titled quotes.
  db.exec("UPDATE observations SET title = ?1 WHERE id = ?2", {"\"quo\"tes\" x", id});
  // The title becomes the words quotes and x. They are joined by OR, so x matching nothing does no
  // harm.
  auto found = find(id, report_only(100.0));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, other);
  EXPECT_EQ(relation_rows(), 0);

  // Called directly because find() would count the expected error as a failure.
  auto missing = find_relation_candidates(store(), 999, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "observation_not_found");
  EXPECT_EQ(missing.error().message(), "observation not found: 999");
}

// Being deleted only keeps a memory from being found; a search may still start from it. A missing
// sync id rules a memory out on both sides, because a relation names its two ends by sync id.
TEST_F(Candidates, SoftDeletedMemoriesAreSearchedForButMemoriesWithoutSyncIdsAreNoEnds) {
  const std::int64_t a = add("journal mode wal", "journal mode wal for readers");
  const std::int64_t b = add("journal mode wal again", "journal mode wal for writers");
  const std::int64_t nameless = add("journal mode wal nameless", "journal mode wal without a sync id");
  db.exec("UPDATE observations SET sync_id = NULL WHERE id = ?1", {nameless});
  db.exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {a});

  auto found = find(a, report_only(100.0));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, b);
  // A start without a sync id gives an empty list, not an error.
  EXPECT_TRUE(find(nameless).empty());
  EXPECT_EQ(relation_rows(), 0);
}

TEST_F(Candidates, TheEmptyProjectMatchesOnlyMemoriesWithoutAProject) {
  open_session("s0", "");
  // Saves a memory with no project, in a session whose project is the empty string.
  auto unfiled = [&](std::string title) {
    auto d = draft(std::move(title), "orphan words here");
    d.session_id = "s0";
    d.project = std::nullopt;
    return save(d).observation.id;
  };
  const std::int64_t x = unfiled("orphan words one");
  const std::int64_t y = unfiled("orphan words two");
  // Sets the empty string by hand, while x keeps what the save stored for a missing project. The
  // two must still find each other.
  db.exec("UPDATE observations SET project = '' WHERE id = ?1", {y});
  // Holds the same words but belongs to a project, so it must stay out.
  add("orphan words filed", "orphan words here");
  const auto found = find(x, report_only(100.0));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].id, y);
}

// What a save hands on is searched as it stands, in its own project and scope: the row is not
// read again, and options naming another project or scope do not apply to it.
TEST_F(Candidates, ASavedRowIsSearchedAsItStands) {
  const std::int64_t a = add("ledger rounding", "the ledger rounds half to even");
  const std::int64_t saved = add("ledger rounding drift", "the ledger drifts after an import");
  auto row = store::load_observation(store(), saved);
  ASSERT_TRUE(row) << row.error().debug();
  // Changes the stored title after the row was loaded. From here on the copy in row and the
  // database disagree, and the result shows which of them was searched.
  db.exec("UPDATE observations SET title = 'unrelated words' WHERE id = ?1", {saved});

  // If these options were applied, the search would look in a project and a scope that hold no
  // memories, and would find nothing.
  RelationCandidateOptions elsewhere = report_only(100.0);
  elsewhere.project = rules::ProjectName::normalize("other");
  elsewhere.scope = "personal";
  auto found = find_relation_candidates(store(), *row, elsewhere);
  ASSERT_TRUE(found) << found.error().debug();
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].id, a);
  EXPECT_TRUE(find(saved, report_only(100.0)).empty()) << "by its id the stored title is searched";
}

// The search writes its candidates one after another in one transaction, so a failed insert can
// cost either that candidate or everything written before it.
TEST_F(Candidates, AFailedInsertIsSkippedUnlessSQLiteRolledTheTransactionBack) {
  add("fts rebuild", "fts rebuild, fts rebuild and fts rebuild");
  const std::int64_t b = add("fts rebuild beta", "fts rebuild beta body");
  add("fts rebuild gamma", "the gamma body that says fts rebuild once among other words");
  const std::int64_t saved = add("fts rebuild", "fts rebuild now");
  RelationCandidateOptions options;
  // Each memory in this store holds both search words, and bm25 gives almost no weight to words
  // found everywhere. The scores lie just below zero, where the default threshold would drop them
  // all.
  options.score_threshold = 100.0;
  // Shows the order in which the writing search will take the same candidates.
  const auto order = find(saved, report_only(100.0));
  ASSERT_EQ(order.size(), 3u);
  ASSERT_EQ(order[1].id, b) << "the refused candidate comes after one that is written";

  const std::string refused = sync_id_of(b);
  // RAISE(ABORT) undoes only the failing statement and leaves the transaction open, so the
  // candidates before and after b can still be written.
  db.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON memory_relations WHEN NEW.target_id = '" + refused +
          "' BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto found = find(saved, options);
  ASSERT_EQ(found.size(), 2u);
  for (const auto& r : found) EXPECT_NE(r.id, b);
  EXPECT_EQ(relation_rows(), 2);

  // A failure that ends the whole transaction ends the search too, with nothing written.
  db.exec("DELETE FROM memory_relations");
  // With the old relations deleted, all three candidates count as new again. Otherwise the two
  // written above would be skipped as already related.
  db.exec("DROP TRIGGER refuse");
  // RAISE(ROLLBACK) ends the transaction itself, so going on would write the remaining candidates
  // outside it.
  db.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON memory_relations WHEN NEW.target_id = '" + refused +
          "' BEGIN SELECT RAISE(ROLLBACK, 'rolled back'); END");
  auto r = find_relation_candidates(store(), saved, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "store_error");
  EXPECT_NE(r.error().message().find("rolled back"), std::string::npos) << r.error().message();
  // The candidate before b had been inserted by then; its row is gone with the transaction.
  EXPECT_EQ(relation_rows(), 0);
}

}  // namespace candidates_test
}  // namespace velto::relations
