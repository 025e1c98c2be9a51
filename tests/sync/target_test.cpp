/*
 * Tests the state row kept for each sync target: its creation, the marks left by failures and
 * successes, and the lease that lets one owner at a time work on a target. Times are passed in by
 * the caller, so expiry is tested by adding seconds to a fixed moment instead of waiting. The
 * lease contest uses two connections to one database file, since the lease has to hold between
 * them and not just within one store. Deferred mutations are counted apart from the targets.
 */
#include "sync/target.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "search/store_open.hpp"
#include "support/temp_store.hpp"
#include "util/json_reader.hpp"

namespace velto::sync {
namespace target_test {

using namespace std::chrono;
using testing::TempStore;

// Throws instead of using ASSERT, which cannot be used in a function that returns a value.
store::Store second_connection(TempStore& ts) {
  store::StoreOptions o;
  o.database_path = ts.dir() / "velto.db";
  auto s = search::open_store(std::move(o));
  if (!s) throw std::runtime_error(s.error().debug());
  return std::move(*s);
}

// The moment is 03:40:15.123, with milliseconds so that a stored time that lost its fraction would
// show.
const system_clock::time_point kNow = sys_days{2026y / 12 / 14} + 3h + 40min + 15s + 123ms;

TEST(SyncTarget, EnsureCreatesAnIdleRowOnceAndItsJsonLeavesAbsentMembersOut) {
  TempStore ts;
  // Reading does not create the row: the call succeeds and the state inside is absent.
  EXPECT_EQ(*get_sync_target_state(ts.store(), "fresh"), std::nullopt);
  auto first = ensure_sync_target(ts.store(), "  fresh  ");
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->target_key, "fresh");
  EXPECT_EQ(first->lifecycle, "idle");
  // The optional members, such as backoff_until and last_error, are missing from the text and not
  // written as null.
  EXPECT_EQ(util::json_text(sync_target_state_json(*first)),
            R"({"target_key":"fresh","lifecycle":"idle","last_enqueued_seq":0,"last_acked_seq":0,"last_pulled_seq":0,)"
            R"("consecutive_failures":0,"updated_at":")" +
                first->updated_at + R"("})");
  // A second call changes nothing: the row it returns equals the first, updated_at included.
  EXPECT_EQ(*ensure_sync_target(ts.store(), "fresh"), *first);
  EXPECT_EQ(**get_sync_target_state(ts.store(), "fresh"), *first);

  for (const char* blank : {"", " \t\n"}) {
    auto refused = ensure_sync_target(ts.store(), blank);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kTargetKeyRequired);
    EXPECT_EQ(refused.error().code(), "invalid_params");
  }
}

TEST(SyncTarget, FailuresBackOffAndASuccessClearsThem) {
  TempStore ts;
  ASSERT_TRUE(record_sync_failure(ts.store(), "t", "first", kNow));
  ASSERT_TRUE(record_sync_failure(ts.store(), "t", "  server down \n", kNow + 2s));
  auto failed = **get_sync_target_state(ts.store(), "t");
  EXPECT_EQ(failed.lifecycle, "backoff");
  EXPECT_EQ(failed.consecutive_failures, 2);
  // The time passed in is stored as the end of the backoff, with nothing added: 15.123 plus the 2
  // s of the second call gives 17.123. How long to wait is up to the caller.
  EXPECT_EQ(failed.backoff_until, "2026-12-14T03:40:17.123+00:00");
  EXPECT_EQ(failed.last_error, "server down");
  const std::string json = util::json_text(sync_target_state_json(failed));
  EXPECT_NE(json.find(R"("consecutive_failures":2,"backoff_until":"2026-12-14T03:40:17.123+00:00",)"
                      R"("last_error":"server down","updated_at")"),
            std::string::npos)
      << json;

  // Fills the members a failure does not set, so that the success below has all four optional ones
  // to clear and one pull position to keep.
  ts.exec("UPDATE sync_state SET last_pulled_seq = 7, reason_code = 'x', reason_message = 'y'");
  ASSERT_TRUE(record_sync_success(ts.store(), "t"));
  auto healthy = **get_sync_target_state(ts.store(), "t");
  EXPECT_EQ(healthy.lifecycle, "healthy");
  EXPECT_EQ(healthy.consecutive_failures, 0);
  EXPECT_EQ(healthy.last_pulled_seq, 7);
  EXPECT_FALSE(healthy.backoff_until || healthy.last_error || healthy.reason_code || healthy.reason_message);
}

TEST(SyncTarget, AStateRowHoldingTextInACounterFailsToRead) {
  TempStore ts;
  // SQLite keeps text it cannot convert even in an integer column. The read must report it, as
  // taking it for 0 would restart the counter unnoticed.
  ts.exec("INSERT INTO sync_state (target_key, last_acked_seq) VALUES ('t', 'many')");
  auto use = ts.store().use();
  auto read = read_sync_state(use.db(), "t");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind(), store::StoreError::Kind::Database);
  EXPECT_FALSE(read_sync_state(use.db(), " t"));  // read as given, never trimmed
}

TEST(SyncLease, TwoConnectionsContendForOneTarget) {
  TempStore ts;
  store::Store other = second_connection(ts);
  struct Step {
    const char* who;
    seconds at;
    bool release = false;
    bool expect = false;
  };
  const Step steps[] = {
      {"A", 0s, false, true},                              // free: taken, and the row is created
      {"B", 30s, false, false},                            // held by A
      {"A", 40s, false, true},                             // A extends its own lease to 100 s
      {"B", 70s, false, false},                            // still A's
      {"B", 75s, true},                                    // B cannot release A's lease
      {"B", 76s, false, false}, {"A", 80s, true},          // A gives it back
      {"B", 81s, false, true},  {"A", 141s, false, true},  // B's lease ended at 141 s: expired from that second
  };
  for (const Step& s : steps) {
    store::Store& st = std::string_view(s.who) == "A" ? ts.store() : other;
    if (s.release) {
      // Releasing a lease that someone else holds succeeds but has no effect. The step at 75 s
      // shows it: B is still refused one second later.
      ASSERT_TRUE(release_sync_lease(st, "cloud", s.who));
      continue;
    }
    auto took = acquire_sync_lease(st, "cloud", s.who, 60s, kNow + s.at);
    ASSERT_TRUE(took) << took.error().debug();
    EXPECT_EQ(*took, s.expect) << s.who << " at " << s.at.count();
  }
  // A took the lease at 141 s for 60 s, so it ends 201 s after kNow: 03:40:15.123 plus 3 min 21 s
  // is 03:43:36.123.
  EXPECT_EQ(ts.texts("SELECT lease_owner || ' ' || lease_until FROM sync_state WHERE target_key = 'cloud'"),
            std::vector<std::string>{"A 2026-12-14T03:43:36.123+00:00"});
  EXPECT_EQ(ts.texts("SELECT lifecycle FROM sync_state WHERE target_key = 'cloud'"), std::vector<std::string>{"idle"});
}

TEST(SyncLease, AbandonedLeasesAreTakenAndShortDurationsLastASecond) {
  TempStore ts;
  // A lease with an owner but no end counts as free, and the other ended 15.123 s before kNow.
  ts.exec(
      "INSERT INTO sync_state (target_key, lease_owner, lease_until) VALUES ('gone', 'dead', NULL), "
      "('old', 'dead', '2026-12-14T03:40:00+00:00')");
  for (const char* key : {"gone", "old"}) EXPECT_TRUE(*acquire_sync_lease(ts.store(), key, "me", 60s, kNow)) << key;
  // A duration of 0 s is raised to one second, so the lease ends at 16.123. It still keeps others
  // out at kNow and is free again at exactly kNow + 1s.
  ASSERT_TRUE(*acquire_sync_lease(ts.store(), "short", "me", 0s, kNow));
  EXPECT_EQ(ts.texts("SELECT lease_until FROM sync_state WHERE target_key = 'short'"),
            std::vector<std::string>{"2026-12-14T03:40:16.123+00:00"});
  EXPECT_FALSE(*acquire_sync_lease(ts.store(), "short", "you", 60s, kNow));
  EXPECT_TRUE(*acquire_sync_lease(ts.store(), "short", "you", 60s, kNow + 1s));
}

TEST(SyncLease, RefusalsInTheirOrder) {
  TempStore ts;
  struct Case {
    const char* key;
    const char* owner;
    nanoseconds duration;
    std::string_view message;
  };
  // The first case breaks two rules, and the message about the key must win. The last is the
  // largest nanosecond count, roughly 292 years, refused before it is added to the time.
  const Case cases[] = {
      {" ", " ", 60s, kTargetKeyRequired},
      {"cloud", " \t", 60s, kLeaseOwnerRequired},
      {"cloud", "me", nanoseconds::max(), kLeaseDurationTooLarge},
  };
  for (const Case& c : cases) {
    auto out = acquire_sync_lease(ts.store(), c.key, c.owner, c.duration, kNow);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
  // A refused call must not leave an owner behind.
  EXPECT_EQ(ts.integer("SELECT COUNT(*) FROM sync_state WHERE lease_owner IS NOT NULL"), 0);
}

TEST(SyncTarget, DeferredCountsByStatus) {
  TempStore ts;
  EXPECT_EQ(*count_deferred_mutations(ts.store()), (DeferredCounts{0, 0}));
  ts.exec(
      "INSERT INTO sync_deferred_mutations (sync_id, entity, payload, apply_status) VALUES "
      "('a', 'relation', '{}', 'deferred'), ('b', 'relation', '{}', 'dead'), ('c', 'observation', '{}', 'dead')");
  // The first number is the rows still deferred, the second the dead ones. They are counted over
  // all entities, so the dead relation and the dead observation make 2.
  EXPECT_EQ(*count_deferred_mutations(ts.store()), (DeferredCounts{1, 2}));
}

}  // namespace target_test
}  // namespace velto::sync
