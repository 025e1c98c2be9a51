/*
 * Exercises the outgoing queue in the sync_mutations table: which rows a push batch picks, what an
 * acknowledgement writes and trims, and how pending rows are counted. Rows are inserted by plain
 * SQL, so a test decides their project, source and target, and their seqs serve as the expected
 * answers. The loads and acknowledgements under test go to the target cloud through one temporary
 * store per test. Old age is faked by rewriting acked_at or occurred_at, since trimming goes by
 * time.
 */
#include "sync/push_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/speed_switches.hpp"
#include "support/temp_store.hpp"
#include "sync/target.hpp"

namespace velto::sync {
namespace push_queue_test {

using testing::TempStore;

class PushQueue : public ::testing::Test {
 protected:
  PushQueue() { ts.exec("INSERT OR IGNORE INTO sync_state (target_key) VALUES ('cloud'), ('other')"); }

  std::int64_t row(std::string_view project, std::string_view entity = "observation", std::string_view source = "local",
                   std::string_view target = "cloud", std::string_view key = "k") {
    ts.exec(
        "INSERT INTO sync_mutations (target_key, entity, entity_key, op, payload, source, project) "
        "VALUES (?1, ?2, ?3, 'upsert', '{}', ?4, ?5)",
        {target, entity, key, source, project});
    // MAX(seq) names the row just inserted because seq grows with each insert and nothing else
    // writes in between.
    return ts.integer("SELECT MAX(seq) FROM sync_mutations");
  }

  std::vector<std::int64_t> batch(std::vector<std::string> allowed, std::uint64_t limit = 100) {
    auto rows = load_push_batch(ts.store(), "cloud", allowed, limit);
    // The message is built on failure alone, so error() is not touched when the load succeeded. A
    // failed load is reported here and then counts as an empty batch.
    EXPECT_TRUE(rows) << rows.error().debug();
    std::vector<std::int64_t> seqs;
    for (const auto& r : rows.value_or(std::vector<store::SyncMutationRow>{})) seqs.push_back(r.seq);
    return seqs;
  }

  TempStore ts;
};

TEST_F(PushQueue, TheFilterPicksTheOldestPushableRows) {
  const std::int64_t a1 = row("alpha");
  const std::int64_t none = row("");
  const std::int64_t b1 = row("beta");
  // This row came from elsewhere and the next belongs to another target. Neither may appear in a
  // batch, not even under "*".
  row("alpha", "observation", "remote");
  row("alpha", "observation", "local", "other");
  const std::int64_t g1 = row("gamma");
  struct Case {
    std::vector<std::string> allowed;
    std::vector<std::int64_t> seqs;
  };
  // Names are trimmed, lowercased and deduplicated before matching, so " Beta " and "beta" yield
  // b1 once. An empty list or one of blanks allows nothing; a blank name does not select the row
  // without a project.
  const std::vector<Case> cases = {
      {{}, {}},
      {{" Beta ", "alpha", "beta"}, {a1, b1}},
      // The empty project only goes out when every project does.
      {{" * "}, {a1, none, b1, g1}},
      {{"", "  "}, {}},
      {{"gamma"}, {g1}},
  };
  for (const Case& c : cases) EXPECT_EQ(batch(c.allowed), c.seqs) << ::testing::PrintToString(c.allowed);

  // A limit of 0 is raised to 1, and further down a limit of 500 is cut to 100 although 120 rows
  // match.
  EXPECT_EQ(batch({"*"}, 0), std::vector<std::int64_t>{a1});
  for (int i = 0; i < 120; ++i) row("many");
  EXPECT_EQ(batch({"many"}, 500).size(), 100u);
}

TEST_F(PushQueue, AcknowledgingRaisesTheWatermarkOnceAndTrimsOldRows) {
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < 5; ++i) seqs.push_back(row("alpha"));
  // Out of order on purpose: the watermark must become the largest seq, not the last one given. It
  // can pass rows that still wait, as seqs[0] and seqs[1] do here.
  const std::vector<std::int64_t> acked{seqs[4], seqs[2], seqs[3]};
  ASSERT_TRUE(ack_pushed_mutations(ts.store(), "cloud", acked));
  EXPECT_EQ(batch({"alpha"}), (std::vector<std::int64_t>{seqs[0], seqs[1]}));
  auto state = **get_sync_target_state(ts.store(), "cloud");
  EXPECT_EQ(state.last_acked_seq, seqs[4]);
  EXPECT_EQ(state.lifecycle, "idle");
  EXPECT_EQ(*count_pending_mutations(ts.store(), "cloud"), 2);

  // Again, with a lower and unknown seq: nothing moves back.
  ts.exec("UPDATE sync_state SET lifecycle = 'pending' WHERE target_key = 'cloud'");
  // No row is newly acknowledged, so the state row must stay untouched: 999 does not become the
  // watermark and the lifecycle set above stays pending.
  const std::vector<std::int64_t> again{seqs[4], 0, -2, 999};
  ASSERT_TRUE(ack_pushed_mutations(ts.store(), "cloud", again));
  state = **get_sync_target_state(ts.store(), "cloud");
  EXPECT_EQ(state.last_acked_seq, seqs[4]);
  EXPECT_EQ(state.lifecycle, "pending");

  // Rows acknowledged 8 days ago go with the next acknowledgement, 6 days ago stay; pending
  // rows stay however old. An empty acknowledgement changes nothing at all.
  ts.exec("UPDATE sync_mutations SET acked_at = datetime('now', '-8 days') WHERE seq = ?1", {seqs[4]});
  ts.exec("UPDATE sync_mutations SET acked_at = datetime('now', '-6 days') WHERE seq = ?1", {seqs[3]});
  ts.exec("UPDATE sync_mutations SET occurred_at = '2000-01-01 00:00:00' WHERE seq = ?1", {seqs[0]});
  ASSERT_TRUE(ack_pushed_mutations(ts.store(), "cloud", std::vector<std::int64_t>{}));
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM sync_mutations WHERE seq = ?1", {seqs[4]}), 1);
  // A list with nothing valid in it still runs the trim, unlike the empty list before it.
  const std::vector<std::int64_t> nothing{0};
  ASSERT_TRUE(ack_pushed_mutations(ts.store(), "cloud", nothing));
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM sync_mutations WHERE seq = ?1", {seqs[4]}), 0);
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM sync_mutations WHERE seq = ?1", {seqs[3]}), 1);
  // This row has the oldest occurred_at and was never acknowledged, so it both survives the trim
  // and is reported as the oldest.
  EXPECT_EQ(*oldest_pending_mutation_at(ts.store(), "cloud"), "2000-01-01 00:00:00");
}

// The server's seqs go beside the rows the acknowledgement acknowledges now, each in its place,
// those above 0 only; a row already acknowledged or held to be applied (0) keeps what it has, and
// an answer with another count than the rows leaves every row without one.
TEST_F(PushQueue, AcknowledgingKeepsTheServersSeqOfEachRowItAcknowledges) {
  std::vector<std::int64_t> seqs;
  for (int i = 0; i < 6; ++i) seqs.push_back(row("alpha"));
  ASSERT_TRUE(
      ack_pushed_mutations(ts.store(), "cloud", std::vector<std::int64_t>{seqs[0]}, std::vector<std::int64_t>{500}));
  // Marks the second row as held to be applied before it is acknowledged, so the 601 offered for
  // it below must not replace the 0.
  ts.exec("UPDATE sync_mutations SET pushed_seq = 0 WHERE seq = ?1", {seqs[1]});
  ASSERT_TRUE(ack_pushed_mutations(ts.store(), "cloud", seqs, std::vector<std::int64_t>{600, 601, 602, 0, -5, 605}));
  // Two rows with one server seq: both are acknowledged, but neither gets the 700, as it cannot be
  // told whose it is.
  ASSERT_TRUE(ack_pushed_mutations(ts.store(), "cloud", std::vector<std::int64_t>{row("alpha"), row("alpha")},
                                   std::vector<std::int64_t>{700}));
  // With the switch off no server seq is stored, and the 0 written by hand is all that shows.
  const bool on = velto::testing::switch_on("VELTO_OWN_CHANGES_SKIP");
  EXPECT_EQ(ts.texts("SELECT ifnull(CAST(pushed_seq AS TEXT), '-') FROM sync_mutations ORDER BY seq"),
            on ? (std::vector<std::string>{"500", "0", "602", "-", "-", "605", "-", "-"})
               : (std::vector<std::string>{"-", "0", "-", "-", "-", "-", "-", "-"}));
  EXPECT_EQ(*count_pending_mutations(ts.store(), "cloud"), 0);
}

TEST_F(PushQueue, TheNewestSessionUpsertOfEachProjectOutlivesTheTrim) {
  // All four rows share the key s1, so the outcome rests on entity and project: new_x replaces
  // old_x as the newest session upsert of x, only_y is the newest of y, and the observation has no
  // such protection.
  const std::int64_t old_x = row("x", "session", "local", "cloud", "s1");
  const std::int64_t new_x = row("x", "session", "local", "cloud", "s1");
  const std::int64_t only_y = row("y", "session", "local", "cloud", "s1");
  const std::int64_t memory = row("x", "observation", "local", "cloud", "s1");
  const std::vector<std::int64_t> all{old_x, new_x, only_y, memory};
  ASSERT_TRUE(ack_pushed_mutations(ts.store(), "cloud", all));
  ts.exec("UPDATE sync_mutations SET acked_at = datetime('now', '-30 days')");
  // No row has seq -1; the call is made for the trim it runs.
  ASSERT_TRUE(ack_pushed_mutations(ts.store(), "cloud", std::vector<std::int64_t>{-1}));
  EXPECT_EQ(ts.texts("SELECT CAST(seq AS TEXT) FROM sync_mutations ORDER BY seq"),
            (std::vector<std::string>{std::to_string(new_x), std::to_string(only_y)}));
}

TEST_F(PushQueue, EmptyQueueAndBlankKeys) {
  EXPECT_EQ(*count_pending_mutations(ts.store(), "cloud"), 0);
  // An empty queue is a success without a value, not an error.
  EXPECT_EQ(*oldest_pending_mutation_at(ts.store(), "cloud"), std::nullopt);
  const std::vector<std::string> every{"*"};
  // Keys are trimmed before the check, so a space or a tab is refused like an empty key, with the
  // same message from all four functions.
  EXPECT_EQ(load_push_batch(ts.store(), " ", every, 10).error().message(), kTargetKeyRequired);
  EXPECT_EQ(ack_pushed_mutations(ts.store(), "", std::vector<std::int64_t>{1}).error().message(), kTargetKeyRequired);
  EXPECT_EQ(count_pending_mutations(ts.store(), "\t").error().message(), kTargetKeyRequired);
  EXPECT_EQ(oldest_pending_mutation_at(ts.store(), "").error().message(), kTargetKeyRequired);
}

}  // namespace push_queue_test
}  // namespace velto::sync
