// The session-start hook's one pass over the pending relations against the three statements it
// stands for (list_judgeable_pairs, count_judgeable_pairs, count_relations with status pending),
// over seeded stores of several projects with every odd shape a store can hold: memories that
// share a sync id, soft- and hard-deleted ones, NULL, empty and blob projects and sync ids,
// relation ends naming nothing, and creation times in every form datetime() reads or refuses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "relations/relations.hpp"
#include "store/pending_counts.hpp"
#include "support/memory_store.hpp"
#include "support/speed_switches.hpp"

namespace velto::relations::pending_pairs_test {

using velto::testing::MemoryStore;

// The projects a memory is drawn into: the same name in other letter case is another project.
const char* const kProjects[] = {"alpha", "alpha", "alpha", "beta", "", "Alpha"};
const char* const kTimes[] = {
    "2026-01-01 10:00:00",
    "2026-01-01 10:00:00",
    "2026-01-01 09:59:59",
    "2026-03-05 23:59:59",
    "2026-01-01T10:00:00Z",     // another form of a time above
    "2026-01-01 10:00:00.750",  // a fraction datetime() drops
    "2026-02-30 08:00:00",      // a day no month has, which datetime() moves on
    "2026-01-01 24:00:00",      // an hour no day has
    "2461041.5",                // a Julian day number
    "yesterday",                // nothing datetime() reads
    "now",                      // the time of the read
    "2026-1-1 10:00:00",        // digits short
    "0001-01-01 00:00:00",      // the earliest year
};

// `n` memories over a pool of sync ids (so some share one, and some ends name none), related in
// pairs of every status, kind and time.
struct PendingStore : MemoryStore {
  explicit PendingStore(std::uint32_t seed, int n = 160) {
    std::mt19937 rng(seed);
    const auto pick = [&rng](int count) { return static_cast<int>(rng() % static_cast<unsigned>(count)); };
    const int pool = n + n / 4;
    for (int i = 0; i < n; ++i) {
      const std::string sync_id = "obs-" + std::to_string(pick(pool));
      const std::int64_t id =
          add_memory(sync_id, std::string_view(kProjects[pick(std::size(kProjects))]), "M " + std::to_string(i));
      switch (pick(12)) {
        case 0:
          exec("UPDATE observations SET project = NULL WHERE id = ?1", {id});
          break;
        case 1:
          exec("UPDATE observations SET project = CAST('alpha' AS BLOB) WHERE id = ?1", {id});
          break;
        case 2:
          exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {id});
          break;
        case 3:
          exec("UPDATE observations SET sync_id = CAST(sync_id AS BLOB) WHERE id = ?1", {id});
          break;
        case 4:
          exec("UPDATE observations SET topic_key = 'topic/' || (id % 3) WHERE id = ?1", {id});
          break;
        default:
          break;
      }
    }
    // Hard deletions leave relations naming nothing.
    exec("DELETE FROM observations WHERE id % 29 = 0");
    static const char* const kStatuses[] = {"pending", "pending",  "pending", "pending",
                                            "judged",  "orphaned", "Pending"};
    for (int i = 0; i < 3 * n; ++i) {
      const std::string source = "obs-" + std::to_string(pick(pool));
      const std::string target = "obs-" + std::to_string(pick(pool));
      const std::string id = "rel-" + std::to_string(i);
      add_relation(id, source, target, "pending", kStatuses[pick(std::size(kStatuses))],
                   kTimes[pick(std::size(kTimes))]);
      switch (pick(16)) {
        case 0:
          exec("UPDATE memory_relations SET source_id = NULL WHERE sync_id = ?1", {id});
          break;
        case 1:
          exec("UPDATE memory_relations SET target_id = CAST(target_id AS BLOB) WHERE sync_id = ?1", {id});
          break;
        case 2:
          exec("UPDATE memory_relations SET target_id = source_id WHERE sync_id = ?1", {id});
          break;
        default:
          break;
      }
    }
  }
};

struct Expected {
  std::vector<JudgeablePair> oldest;
  std::int64_t judgeable = 0;
  std::int64_t pending = 0;
};

Expected by_the_three_statements(Db& db, const rules::ProjectName& project, std::uint64_t limit) {
  Expected e;
  auto listed = list_judgeable_pairs(db, project, limit);
  EXPECT_TRUE(listed) << listed.error().debug();
  if (listed) e.oldest = std::move(*listed);
  auto judgeable = count_judgeable_pairs(db, project);
  EXPECT_TRUE(judgeable) << judgeable.error().debug();
  e.judgeable = judgeable.value_or(-1);
  RelationFilter filter;
  filter.project = project;
  filter.status = std::string(kStatusPending);
  auto pending = count_relations(db, filter);
  EXPECT_TRUE(pending) << pending.error().debug();
  e.pending = pending.value_or(-1);
  return e;
}

using Reader = std::expected<std::optional<PendingPairs>, StoreError> (*)(Db&, const rules::ProjectName&,
                                                                          std::uint64_t);

void expect_the_three_statements(MemoryStore& s, const std::string& what, Reader reader = read_pending_pairs) {
  auto use = s.store().use();
  for (const char* name : {"alpha", "ALPHA ", "beta", "", "gamma"}) {
    const auto project = rules::ProjectName::normalize(name);
    for (const std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{100000}}) {
      const std::string where = what + ", project '" + name + "', limit " + std::to_string(limit);
      const Expected want = by_the_three_statements(use.db(), project, limit);
      auto got = reader(use.db(), project, limit);
      ASSERT_TRUE(got) << got.error().debug() << " " << where;
      ASSERT_TRUE(got->has_value()) << where;
      EXPECT_EQ((*got)->judgeable, want.judgeable) << where;
      EXPECT_EQ((*got)->pending, want.pending) << where;
      ASSERT_EQ((*got)->oldest.size(), want.oldest.size()) << where;
      for (std::size_t i = 0; i < want.oldest.size(); ++i) {
        EXPECT_EQ((*got)->oldest[i], want.oldest[i]) << where << ", pair " << i << " " << want.oldest[i].sync_id;
      }
    }
  }
}

TEST(PendingPairsPass, GivesWhatTheThreeStatementsGiveOnOddStores) {
  for (const std::uint32_t seed : {7u, 19u, 61u}) {
    PendingStore s(seed);
    // The seeds leave enough of each kind that the comparison means something.
    EXPECT_GT(s.integer("SELECT count(*) FROM memory_relations WHERE judgment_status = 'pending'"), 200);
    EXPECT_GT(s.integer("SELECT count(*) FROM (SELECT sync_id FROM observations GROUP BY sync_id HAVING count(*) > 1)"),
              5);
    expect_the_three_statements(s, "seed " + std::to_string(seed));
  }
}

TEST(PendingPairsPass, CountsEveryRowTheJoinsGiveAMemoryHeldTwice) {
  MemoryStore s;
  // Two live rows and a deleted one under one sync id, two live rows under the other: the
  // listing's joins give each pending relation between them four rows.
  s.add_memory("obs-a", "alpha", "A1");
  s.add_memory("obs-a", "alpha", "A2");
  s.add_memory("obs-a", "alpha", "A3");
  s.exec("UPDATE observations SET deleted_at = datetime('now') WHERE title = 'A3'");
  s.add_memory("obs-b", "alpha", "B1");
  s.add_memory("obs-b", "beta", "B2");
  s.add_relation("rel-1", "obs-a", "obs-b", "pending", "pending", "2026-01-01 10:00:00");
  s.add_relation("rel-2", "obs-b", "obs-a", "pending", "pending", "2026-01-01 09:00:00");
  expect_the_three_statements(s, "shared sync ids");
  auto use = s.store().use();
  auto got = read_pending_pairs(use.db(), rules::ProjectName::normalize("alpha"), 5);
  ASSERT_TRUE(got && *got);
  // B2 names another project than the A rows: nothing of these is judgeable, all is pending.
  EXPECT_EQ((*got)->judgeable, 0);
  EXPECT_EQ((*got)->pending, 8);
}

TEST(PendingPairsPass, LeavesToTheStatementsWhatItDoesNotRead) {
  MemoryStore s;
  s.add_memory("obs-a", "alpha", "A");
  s.add_memory("obs-b", "alpha", "B");
  s.add_relation("rel-1", "obs-a", "obs-b");
  s.exec("UPDATE memory_relations SET created_at = CAST(created_at AS BLOB)");
  auto use = s.store().use();
  // The listing cannot read a creation time held as a blob; the pass says so rather than guess.
  auto got = read_pending_pairs(use.db(), rules::ProjectName::normalize("alpha"), 5);
  ASSERT_TRUE(got) << got.error().debug();
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(list_judgeable_pairs(use.db(), rules::ProjectName::normalize("alpha"), 5));
  // Unlisted, it is counted as the statements count it.
  auto counted = read_pending_pairs(use.db(), rules::ProjectName::normalize("alpha"), 0);
  ASSERT_TRUE(counted && *counted);
  EXPECT_EQ((*counted)->judgeable, 1);
}

// ---- The counts kept beside the relations ----

const bool kKeptCountsBuilt = velto::testing::switch_on("VELTO_PENDING_COUNTS");

// A build without the kept counts gives a store none; a build with them adds them at its open, as
// here, and the store's own triggers keep them through the writes of either build.
void keep_counts(MemoryStore& s) {
  if (kKeptCountsBuilt) return;
  auto use = s.store().use();
  auto present = store::pending_counts::present(use.db());
  ASSERT_TRUE(present) << present.error().debug();
  EXPECT_FALSE(*present);
  store::pending_counts::add(use.db());
}

void expect_kept_counts(MemoryStore& s, const std::string& what) {
  {
    auto use = s.store().use();
    auto present = store::pending_counts::present(use.db());
    ASSERT_TRUE(present && *present) << what;
    auto matched = store::pending_counts::match_rows(use.db());
    ASSERT_TRUE(matched) << matched.error().debug();
    EXPECT_TRUE(*matched) << what;
  }
  expect_the_three_statements(s, what, read_kept_pending_pairs);
}

TEST(KeptPendingCounts, GiveWhatTheThreeStatementsGiveOnOddStores) {
  for (const std::uint32_t seed : {7u, 19u, 61u}) {
    PendingStore s(seed);
    keep_counts(s);
    expect_kept_counts(s, "seed " + std::to_string(seed));
  }
}

// Every kind of write a store meets, drawn at random: after each few the kept figures must be
// what the rows give.
TEST(KeptPendingCounts, StayExactThroughEveryKindOfWrite) {
  static const char* const kStatuses[] = {"pending", "judged", "orphaned", "Pending"};
  static const char* const kProjectValues[] = {"'alpha'", "'beta'", "''", "NULL", "CAST('alpha' AS BLOB)", "'Alpha'"};
  for (const std::uint32_t seed : {3u, 41u}) {
    PendingStore s(seed, 60);
    keep_counts(s);
    std::mt19937 rng(seed * 7919u);
    const auto pick = [&rng](int count) { return static_cast<std::int64_t>(rng() % static_cast<unsigned>(count)); };
    const auto any_memory = [&] { return s.integer("SELECT ifnull(max(id), 0) FROM observations") - pick(8); };
    const auto any_relation = [&] { return s.integer("SELECT ifnull(max(id), 0) FROM memory_relations") - pick(200); };
    const auto sync_name = [&] { return "obs-" + std::to_string(pick(80)); };
    for (int step = 1; step <= 240; ++step) {
      const std::int64_t m = 1 + pick(static_cast<int>(std::max<std::int64_t>(1, any_memory())));
      const std::int64_t r = 1 + pick(static_cast<int>(std::max<std::int64_t>(1, any_relation())));
      switch (pick(14)) {
        case 0:
          s.add_relation("rel-x" + std::to_string(step), sync_name(), sync_name(), "pending", "pending",
                         kTimes[pick(std::size(kTimes))]);
          break;
        case 1:
          s.exec("UPDATE memory_relations SET judgment_status = ?1 WHERE id = ?2",
                 {kStatuses[pick(std::size(kStatuses))], r});
          break;
        case 2:
          s.exec("DELETE FROM memory_relations WHERE id = ?1", {r});
          break;
        case 3:
          s.exec("UPDATE memory_relations SET source_id = ?1, created_at = ?2 WHERE id = ?3",
                 {sync_name(), kTimes[pick(std::size(kTimes))], r});
          break;
        case 4:
          s.add_memory(sync_name(), std::string_view(kProjects[pick(std::size(kProjects))]),
                       "N " + std::to_string(step));
          break;
        case 5:
          s.exec("UPDATE observations SET title = title || '.' WHERE id = ?1", {m});
          break;
        case 6:
          s.exec(std::string("UPDATE observations SET project = ") + kProjectValues[pick(std::size(kProjectValues))] +
                     " WHERE id = ?1",
                 {m});
          break;
        case 7:
          s.exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {m});
          break;
        case 8:
          s.exec("UPDATE observations SET deleted_at = NULL WHERE id = ?1", {m});
          break;
        case 9:
          s.exec("DELETE FROM observations WHERE id = ?1", {m});
          break;
        case 10:
          // A memory takes another's sync id, or a blob of one.
          s.exec(pick(2) ? "UPDATE observations SET sync_id = ?1 WHERE id = ?2"
                         : "UPDATE observations SET sync_id = CAST(?1 AS BLOB) WHERE id = ?2",
                 {sync_name(), m});
          break;
        case 11:
          // Orphaning, as the upkeep does it, many rows in one statement.
          s.exec("UPDATE memory_relations SET judgment_status = 'orphaned' WHERE source_id = ?1 OR target_id = ?1",
                 {sync_name()});
          break;
        case 12:
          s.exec("UPDATE memory_relations SET id = id + 100000 WHERE id = ?1", {r});
          break;
        default: {
          // Several changes in one transaction, one of them undone.
          auto use = s.store().use();
          ASSERT_TRUE(use.db().exec("BEGIN"));
          ASSERT_TRUE(use.db().exec("UPDATE observations SET project = 'beta' WHERE id % 5 = 0"));
          ASSERT_TRUE(use.db().exec("SAVEPOINT one"));
          ASSERT_TRUE(use.db().exec("DELETE FROM observations WHERE id % 7 = 0"));
          ASSERT_TRUE(use.db().exec("ROLLBACK TO one"));
          ASSERT_TRUE(use.db().exec("COMMIT"));
          break;
        }
      }
      if (step % 40 == 0) expect_kept_counts(s, "seed " + std::to_string(seed) + ", step " + std::to_string(step));
    }
  }
}

TEST(KeptPendingCounts, AreMadeAgainWhenAWriteWentPastThem) {
  PendingStore s(5, 60);
  keep_counts(s);
  // A build that rebuilt a table leaves it without its triggers, and its writes keep nothing.
  s.exec("DROP TRIGGER kept_pending_memory_update");
  s.exec("UPDATE observations SET project = 'beta' WHERE id % 3 = 0");
  s.exec("UPDATE observations SET deleted_at = datetime('now') WHERE id % 4 = 0");
  {
    auto use = s.store().use();
    auto present = store::pending_counts::present(use.db());
    ASSERT_TRUE(present);
    EXPECT_FALSE(*present);
    // What the writes missed shows against the rows.
    auto matched = store::pending_counts::match_rows(use.db());
    ASSERT_TRUE(matched) << matched.error().debug();
    EXPECT_FALSE(*matched);
    // Read then as before.
    auto got = read_kept_pending_pairs(use.db(), rules::ProjectName::normalize("alpha"), 5);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_FALSE(got->has_value());
  }
  s.reopen();
  if (!kKeptCountsBuilt) {
    // A build without them leaves them so: its reads go to the relations themselves.
    auto use = s.store().use();
    auto present = store::pending_counts::present(use.db());
    ASSERT_TRUE(present);
    EXPECT_FALSE(*present);
    return;
  }
  expect_kept_counts(s, "after the open");
  // Gone altogether, as in a store a build without them made.
  for (const char* name :
       {"kept_pending_memory_insert", "kept_pending_memory_delete", "kept_pending_memory_update",
        "kept_pending_relation_insert", "kept_pending_relation_delete", "kept_pending_relation_update"}) {
    s.exec(std::string("DROP TRIGGER ") + name);
  }
  s.exec("DROP TABLE kept_pending_pairs");
  s.exec("DROP TABLE kept_pending_counts");
  s.exec("DELETE FROM observations WHERE id % 5 = 0");
  s.reopen();
  expect_kept_counts(s, "after the tables went");
}

TEST(KeptPendingCounts, ListTheOldestByTheTimeOfTheRead) {
  MemoryStore s;
  s.add_memory("obs-a", "alpha", "A");
  s.add_memory("obs-b", "alpha", "B");
  s.add_relation("rel-now", "obs-a", "obs-b", "pending", "pending", "now");
  s.add_relation("rel-NOW", "obs-b", "obs-a", "pending", "pending", "NOW");
  s.add_relation("rel-past", "obs-a", "obs-b", "pending", "pending", "2026-01-01 10:00:00");
  s.add_relation("rel-future", "obs-a", "obs-b", "pending", "pending", "2999-01-01 10:00:00");
  s.add_relation("rel-unread", "obs-a", "obs-b", "pending", "pending", "nowhere");
  keep_counts(s);
  expect_kept_counts(s, "times of the clock");
  auto use = s.store().use();
  auto got = read_kept_pending_pairs(use.db(), rules::ProjectName::normalize("alpha"), 5);
  ASSERT_TRUE(got && *got);
  std::vector<std::string> order;
  for (const JudgeablePair& p : (*got)->oldest) order.push_back(p.sync_id);
  EXPECT_EQ(order, (std::vector<std::string>{"rel-unread", "rel-past", "rel-now", "rel-NOW", "rel-future"}));
}

}  // namespace velto::relations::pending_pairs_test
