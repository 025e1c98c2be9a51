// The dashboard's figures kept beside the rows: made by the gate, exact under every write their
// triggers see, and read as the same pages and totals the rows give without them.
#include "store/dashboard_counts.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "doctor/counts.hpp"
#include "memory/listings.hpp"
#include "memory/session_admin.hpp"
#include "support/memory_store.hpp"
#include "support/speed_switches.hpp"

namespace velto::store::dashboard_counts_test {

using velto::testing::MemoryStore;

const bool kKeptBuilt = velto::testing::switch_on("VELTO_DASHBOARD_COUNTS");

// Every form of a time the store may hold for a memory; a memory's time never reads the clock (the
// index of the time order refuses one that does).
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
    "0001-01-01 00:00:00",      // the earliest year
};

bool present(MemoryStore& s) {
  auto use = s.store().use();
  auto there = dashboard_counts::present(use.db());
  EXPECT_TRUE(there) << there.error().debug();
  return there.value_or(false);
}

// A build without the kept figures gives a store none; one with them adds them at its open, and the
// store's own triggers keep them through the writes of either build.
void keep(MemoryStore& s) {
  EXPECT_EQ(present(s), kKeptBuilt);
  if (kKeptBuilt) return;
  {
    auto use = s.store().use();
    dashboard_counts::add(use.db());
  }
  EXPECT_TRUE(present(s));
}

std::string render(const memory::SessionSummary& x) {
  return x.id + "|" + x.project + "|" + x.started_at + "|" + x.ended_at.value_or("<null>") + "|" +
         x.summary.value_or("<null>") + "|" + std::to_string(x.observation_count) + "|" + x.last_activity;
}

// What the dashboard reads: every page of sessions (all, then one project's), the store's counts and
// the memories' total, as one text.
std::string dashboard(MemoryStore& s) {
  std::string out;
  for (const std::vector<std::string>& projects : {std::vector<std::string>{}, std::vector<std::string>{"beta"}}) {
    for (std::uint64_t offset = 0;; offset += 7) {
      auto page = memory::browse_sessions(s.store(), "", projects, offset, 7);
      EXPECT_TRUE(page) << page.error().debug();
      if (!page) return out;
      for (const auto& x : page->sessions) out += render(x) + "\n";
      if (offset == 0) out += "total " + std::to_string(page->total) + "\n";
      if (page->sessions.size() < 7) break;
    }
  }
  auto counts = doctor::store_counts(s.store());
  EXPECT_TRUE(counts) << counts.error().debug();
  if (counts) out += "live " + std::to_string(counts->observations) + "\n";
  for (const std::optional<std::int64_t> live :
       {std::optional<std::int64_t>{}, std::optional<std::int64_t>{counts ? counts->observations : 0}}) {
    auto memories = memory::browse_observations(s.store(), "", {}, 0, 5, live);
    EXPECT_TRUE(memories) << memories.error().debug();
    if (memories) out += "listed " + std::to_string(memories->total) + "\n";
  }
  return out;
}

// The kept tables hold what the rows give, and the dashboard reads from them what it reads without
// them (a part taken away, then the whole set made anew from the rows).
void expect_exact(MemoryStore& s, const std::string& what) {
  {
    auto use = s.store().use();
    auto there = dashboard_counts::present(use.db());
    ASSERT_TRUE(there && *there) << what;
    auto matched = dashboard_counts::match_rows(use.db());
    ASSERT_TRUE(matched) << matched.error().debug();
    EXPECT_TRUE(*matched) << what;
  }
  const std::string kept = dashboard(s);
  s.exec("DROP INDEX kept_session_volatile");
  EXPECT_FALSE(present(s));
  EXPECT_EQ(dashboard(s), kept) << what;
  {
    auto use = s.store().use();
    dashboard_counts::add(use.db());
  }
  EXPECT_TRUE(present(s)) << what;
}

struct DashboardStore : MemoryStore {
  std::mt19937 rng;
  explicit DashboardStore(std::uint32_t seed) : rng(seed) {
    for (int i = 0; i < 8; ++i) add_session("s-" + std::to_string(i), i % 3 ? "alpha" : "beta");
    for (int i = 0; i < 70; ++i) add();
    for (int i = 0; i < 30; ++i) relate();
    // A session whose memories have no time to place.
    for (int i = 0; i < 2; ++i) {
      const std::int64_t id = add_memory(sync_name(), "beta", "M", "s-odd");
      exec("UPDATE observations SET created_at = 'yesterday' WHERE id = ?1", {id});
    }
  }
  int pick(int count) { return static_cast<int>(rng() % static_cast<unsigned>(count)); }
  std::string session() { return "s-" + std::to_string(pick(11)); }  // some name no session row
  std::string sync_name() { return "obs-" + std::to_string(pick(60)); }
  std::int64_t any_memory() {
    return 1 + pick(static_cast<int>(integer("SELECT ifnull(max(id), 1) FROM observations")));
  }
  std::int64_t add() {
    const std::int64_t id = add_memory(sync_name(), "alpha", "M", session());
    exec("UPDATE observations SET created_at = ?1 WHERE id = ?2", {kTimes[pick(std::size(kTimes))], id});
    if (pick(6) == 0) exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {id});
    return id;
  }
  void relate() {
    static const char* const kKinds[] = {"supersedes", "supersedes", "conflicts_with", "pending"};
    static const char* const kStatuses[] = {"judged", "judged", "pending", "orphaned"};
    add_relation(
        "rel-" + std::to_string(integer("SELECT count(*) FROM memory_relations")) + "-" + std::to_string(pick(1000000)),
        sync_name(), pick(8) ? sync_name() : "obs-self", kKinds[pick(std::size(kKinds))],
        kStatuses[pick(std::size(kStatuses))]);
  }
};

TEST(KeptDashboardCounts, GiveWhatTheRowsGiveAsFilled) {
  for (const std::uint32_t seed : {5u, 23u}) {
    DashboardStore s(seed);
    keep(s);
    // The store shows each kind of figure: hidden memories, and sessions without a time to place.
    EXPECT_GT(s.integer("SELECT count(*) FROM kept_superseded"), 0);
    EXPECT_GT(s.integer("SELECT count(*) FROM kept_session_activity WHERE live > 0 AND last IS NULL"), 0);
    expect_exact(s, "seed " + std::to_string(seed));
    // The first time there to place leads, and its going leaves none again.
    const std::int64_t placed = s.add_memory("obs-placed", "beta", "M", "s-odd");
    expect_exact(s, "a time to place, seed " + std::to_string(seed));
    s.exec("DELETE FROM observations WHERE id = ?1", {placed});
    expect_exact(s, "its time gone, seed " + std::to_string(seed));
  }
}

// Every kind of write a store meets, drawn at random: after each few the kept figures must be what
// the rows give.
TEST(KeptDashboardCounts, StayExactThroughEveryKindOfWrite) {
  static const char* const kStarts[] = {"2026-01-01 08:00:00", "2025-12-31 23:00:00", "2026-01-01T07:00:00", "someday",
                                        "2026-06-01 00:00:00"};
  for (const std::uint32_t seed : {3u, 41u, 97u}) {
    DashboardStore s(seed);
    keep(s);
    for (int step = 1; step <= 240; ++step) {
      const std::int64_t m = s.any_memory();
      const std::string sid = s.session();
      switch (s.pick(17)) {
        case 0:
          s.add();
          break;
        case 1:
          s.exec("UPDATE observations SET deleted_at = datetime('now') WHERE id = ?1", {m});
          break;
        case 2:
          s.exec("UPDATE observations SET deleted_at = NULL WHERE id = ?1", {m});
          break;
        case 3:
          s.exec("DELETE FROM observations WHERE id = ?1", {m});
          break;
        case 4:
          // Into a session that may have no row yet, as a pull can leave it.
          s.exec("PRAGMA foreign_keys = OFF");
          s.exec("UPDATE observations SET session_id = ?1 WHERE id = ?2", {sid, m});
          s.exec("PRAGMA foreign_keys = ON");
          break;
        case 5:
          s.exec("UPDATE observations SET created_at = ?1 WHERE id = ?2", {kTimes[s.pick(std::size(kTimes))], m});
          break;
        case 6:
          s.exec(s.pick(2) ? "UPDATE observations SET sync_id = ?1 WHERE id = ?2"
                           : "UPDATE observations SET sync_id = NULL WHERE id = ?2",
                 {s.sync_name(), m});
          break;
        case 7:
          // No write of velto's moves a memory to another id, but the figures follow one that does.
          s.exec("PRAGMA foreign_keys = OFF");
          s.exec("UPDATE observations SET id = (SELECT max(id) + 1 FROM observations) WHERE id = ?1", {m});
          s.exec("PRAGMA foreign_keys = ON");
          break;
        case 8:
          s.exec("INSERT OR IGNORE INTO sessions (id, project, directory, started_at) VALUES (?1, 'beta', '/w', ?2)",
                 {sid, kStarts[s.pick(std::size(kStarts))]});
          break;
        case 9:
          s.exec("PRAGMA foreign_keys = OFF");
          s.exec("DELETE FROM sessions WHERE id = ?1", {sid});
          s.exec("PRAGMA foreign_keys = ON");
          break;
        case 10:
          s.exec("UPDATE sessions SET started_at = ?1, ended_at = '2026-07-01 00:00:00' WHERE id = ?2",
                 {kStarts[s.pick(std::size(kStarts))], sid});
          break;
        case 11:
          s.relate();
          break;
        case 12:
          s.exec(
              "UPDATE memory_relations SET judgment_status = CASE judgment_status WHEN 'judged' THEN 'orphaned' "
              "ELSE 'judged' END WHERE id = (SELECT id FROM memory_relations ORDER BY random() LIMIT 1)");
          break;
        case 13:
          s.exec(
              "UPDATE memory_relations SET target_id = ?1, relation = 'supersedes' WHERE id = (SELECT id FROM "
              "memory_relations ORDER BY random() LIMIT 1)",
              {s.sync_name()});
          break;
        case 14:
          s.exec("DELETE FROM memory_relations WHERE id = (SELECT id FROM memory_relations ORDER BY random() LIMIT 1)");
          break;
        case 15:
          // A whole session emptied in one statement, as its deletion does.
          s.exec("UPDATE observations SET deleted_at = datetime('now') WHERE session_id = ?1", {sid});
          break;
        default: {
          // Several changes in one transaction, one of them undone.
          s.exec("PRAGMA foreign_keys = OFF");
          auto use = s.store().use();
          ASSERT_TRUE(use.db().exec("BEGIN"));
          ASSERT_TRUE(use.db().exec("UPDATE observations SET session_id = 's-1' WHERE id % 5 = 0"));
          ASSERT_TRUE(use.db().exec("SAVEPOINT one"));
          ASSERT_TRUE(use.db().exec("DELETE FROM observations WHERE id % 7 = 0"));
          ASSERT_TRUE(use.db().exec("ROLLBACK TO one"));
          ASSERT_TRUE(use.db().exec("COMMIT"));
          ASSERT_TRUE(use.db().exec("PRAGMA foreign_keys = ON"));
          break;
        }
      }
      if (step % 40 == 0) expect_exact(s, "seed " + std::to_string(seed) + ", step " + std::to_string(step));
    }
  }
}

// A start that names the clock is the time of the read: the dashboard then orders the sessions
// from the rows, as a store without the kept figures does.
TEST(KeptDashboardCounts, AStartThatReadsTheClockIsLeftToTheRead) {
  DashboardStore s(11);
  keep(s);
  s.exec("INSERT INTO sessions (id, project, directory, started_at) VALUES ('s-now', 'beta', '/w', 'NOW')");
  EXPECT_EQ(s.integer("SELECT volatile FROM kept_session_activity WHERE session_id = 's-now'"), 1);
  auto page = memory::browse_sessions(s.store(), "", {}, 0, 1);
  ASSERT_TRUE(page) << page.error().debug();
  ASSERT_EQ(page->sessions.size(), 1u);
  EXPECT_EQ(page->sessions[0].id, "s-now");
  expect_exact(s, "with a start of now");
  // Once it holds a live memory its time is that memory's.
  s.add_memory("obs-n", "beta", "M", "s-now");
  EXPECT_EQ(s.integer("SELECT volatile FROM kept_session_activity WHERE session_id = 's-now'"), 0);
  expect_exact(s, "with a memory in it");
}

// The set stands on the index of the time order: a store without that index gets none, and one
// that loses it is read from the rows.
TEST(KeptDashboardCounts, StandOnTheIndexOfTheTimeOrder) {
  DashboardStore s(2);
  keep(s);
  const std::string kept = dashboard(s);
  s.exec("DROP INDEX idx_obs_created_order");
  EXPECT_FALSE(present(s));
  EXPECT_EQ(dashboard(s), kept);
  s.exec("DROP TRIGGER kept_dashboard_memory_insert");
  {
    auto use = s.store().use();
    dashboard_counts::add(use.db());
  }
  EXPECT_EQ(s.integer("SELECT count(*) FROM sqlite_master WHERE name = 'kept_dashboard_memory_insert'"), 0);
}

}  // namespace velto::store::dashboard_counts_test
