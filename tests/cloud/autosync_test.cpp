#include "cloud/autosync.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_stand_in.hpp"
#include "support/temp_store.hpp"
#include "sync/enrollment.hpp"
#include "sync/target.hpp"

namespace velto::cloud {
namespace autosync_test {

using testing::HttpStandIn;
using testing::StandInRoute;
using testing::TempStore;

// Starts from the defaults so that a test states only what it changes. The project list has to be
// given a value here because validation refuses an empty one.
AutosyncOptions options_for(std::vector<std::string> projects) {
  auto o = default_autosync_options();
  o.allowed_projects = std::move(projects);
  return o;
}

TEST(AutosyncOptions, DefaultsValidateAndTheChecksRunInOrder) {
  EXPECT_TRUE(validate_autosync_options(options_for({"*"})));
  EXPECT_TRUE(default_autosync_options().lease_owner.starts_with("autosync-"));
  struct Case {
    std::function<void(AutosyncOptions&)> change;
    std::string message;
  };
  const std::string limits = "invalid autosync configuration: autosync limits and durations are invalid";
  // The second row breaks two rules at once, a blank lease owner and an empty project list, and
  // expects the message about the owner: that check has to run first. Blanks alone count as no
  // owner.
  const std::vector<Case> cases = {
      {[](AutosyncOptions& o) { o.allowed_projects.clear(); },
       "invalid autosync configuration: at least one allowed project or wildcard is required"},
      {[](AutosyncOptions& o) {
         o.lease_owner = "  ";
         o.allowed_projects.clear();
       },
       "invalid autosync configuration: target key and lease owner are required"},
      {[](AutosyncOptions& o) { o.push_batch_size = 0; }, limits},
      {[](AutosyncOptions& o) { o.push_batch_size = 101; }, limits},
      {[](AutosyncOptions& o) { o.pull_page_size = 0; }, limits},
      {[](AutosyncOptions& o) { o.pull_max_pages = 0; }, limits},
      {[](AutosyncOptions& o) { o.pull_max_changes = 0; }, limits},
      {[](AutosyncOptions& o) { o.poll_interval = {}; }, limits},
      {[](AutosyncOptions& o) { o.backoff_base = {}; }, limits},
      {[](AutosyncOptions& o) {
         o.backoff_base = std::chrono::seconds(10);
         o.backoff_max = std::chrono::seconds(5);
       },
       limits},
  };
  for (const auto& c : cases) {
    // Built afresh for each row, so one row's broken value cannot cause the next row's refusal.
    auto o = options_for({"work"});
    c.change(o);
    auto valid = validate_autosync_options(o);
    ASSERT_FALSE(valid) << c.message;
    EXPECT_EQ(valid.error().message(), c.message);
  }
  // The boundary of the last rule: a base equal to the maximum is valid, and only a larger one,
  // like 10 s over 5 s above, is refused.
  auto equal = options_for({"work"});
  equal.backoff_base = equal.backoff_max;
  EXPECT_TRUE(validate_autosync_options(equal));
}

TEST(AutosyncBackoff, DoublesUpToTheCapAndRefusalsWaitTheCap) {
  const auto o = options_for({"*"});
  std::vector<std::int64_t> seconds;
  // The count starts at 1 for the first failure and the delay is 2 to the power n - 1 seconds: the
  // ninth failure waits 256 s, and the tenth would wait 512 s but is cut to 300.
  for (std::int64_t n = 1; n <= 11; ++n)
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(backoff_delay(o, n, 500)).count());
  EXPECT_EQ(seconds, (std::vector<std::int64_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}));
  // These statuses skip the doubling: the first failure already waits 300 s, where a 500 waits 1
  // s.
  for (int status : {401, 403, 409}) EXPECT_EQ(backoff_delay(o, 1, status), std::chrono::seconds(300));
  // The largest possible count must still give the cap; doubling that many times without a limit
  // would overflow.
  EXPECT_EQ(backoff_delay(o, std::numeric_limits<std::int64_t>::max(), 0), std::chrono::seconds(300));
}

TEST(AutosyncStatus, AFreshStatusHasFourMembers) {
  // Comparing the dumped text fixes the order of the members as well. A field with nothing to
  // tell, such as the backoff time, is left out and not written as null.
  EXPECT_EQ(autosync_status_json({}).dump(),
            R"({"phase":"idle","consecutive_failures":0,"deferred_count":0,"dead_count":0})");
}

TEST(AutosyncTick, AnUnreachableServerBacksOffAndTheStoredTimeGatesTheNextTick) {
  TempStore db;
  auto client = validate_cloud_server_url("http://127.0.0.1:9", "t");
  ASSERT_TRUE(client);
  auto worker = new_autosync_worker(db.store(), *client, options_for({"*"}));
  ASSERT_TRUE(worker);
  const auto before = std::chrono::system_clock::now();
  auto tick = run_autosync_tick(*worker);
  // A failed tick both returns its error and records the failure, in the status and in the stored
  // row, which the checks below compare.
  ASSERT_FALSE(tick);
  EXPECT_EQ(worker->status.phase, "backoff");
  EXPECT_EQ(worker->status.consecutive_failures, 1u);
  auto state = sync::ensure_sync_target(db.store(), "cloud");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->lifecycle, "backoff");
  EXPECT_EQ(state->consecutive_failures, 1);
  EXPECT_EQ(state->backoff_until, worker->status.backoff_until);
  (void)before;

  auto second = run_autosync_tick(*worker);
  // A tick held back by the stored time is a success that does nothing; reporting it as an error
  // would make waiting look like another failure.
  EXPECT_TRUE(second);
  EXPECT_EQ(worker->status.phase, "backoff");

  // A time in SQLite's form gates as UTC; one that reads as no time does not.
  for (const auto& [until, gated] : std::vector<std::pair<std::string, bool>>{{"2999-01-01 00:00:00", true},
                                                                              {"2999-01-01T00:00:00Z", true},
                                                                              {"not a time", false},
                                                                              {"2000-01-01 00:00:00", false}}) {
    db.exec("UPDATE sync_state SET backoff_until = ?1 WHERE target_key = 'cloud'", {until});
    worker->status = {};
    (void)run_autosync_tick(*worker);
    // The phase alone proves nothing: a tick that is not gated fails on the closed port and ends
    // in backoff too, but with a new time. Only a gated tick leaves the planted time in the status
    // that was just cleared.
    EXPECT_EQ(worker->status.phase == "backoff" && worker->status.backoff_until == until, gated) << until;
  }
}

// Builds the body of a pull response from a list of sequences: "5,6" gives two mutations with the
// keys k5 and k6. The latest sequence stays 99 whatever the page holds.
std::string page(const std::string& seqs, bool has_more) {
  std::string mutations;
  std::string item;
  // The added comma closes the last number, so it needs no handling after the loop.
  for (char c : seqs + ",") {
    if (c != ',') {
      item += c;
      continue;
    }
    if (!mutations.empty()) mutations += ",";
    mutations += R"({"seq":)" + item + R"(,"project":"elsewhere","entity":"observation","entity_key":"k)" + item +
                 R"(","op":"upsert","payload":{},"occurred_at":"2026-01-01T00:00:00+00:00"})";
    item.clear();
  }
  // With an empty list the added comma alone still produces one mutation without a number, which
  // is dropped here to leave an empty array.
  if (seqs.empty()) mutations.clear();
  return R"({"mutations":[)" + mutations + R"(],"has_more":)" + (has_more ? "true" : "false") + R"(,"latest_seq":99})";
}

TEST(PullExchange, PagingRulesStopThePullAndKeepWhatWasApplied) {
  struct Case {
    std::string body;
    std::string error;  // empty: success
    std::int64_t watermark;
  };
  // Starting from 4, the page 5,7,6 takes 5 and 7 and stops at 6, leaving the watermark at 7. The
  // page 3,4 is harmless as a last page, but with more announced the next request would ask from 4
  // again without end. Equal neighbours such as 3,3 count as out of order even behind the cursor.
  const std::vector<Case> cases = {
      {page("", false), "", 4},
      {page("", true), "cloud sync protocol error: cloud returned has_more without mutations", 4},
      {page("3,4", true), "cloud sync protocol error: cloud returned has_more without advancing past sequence 4", 4},
      {page("3,4", false), "", 4},
      {page("5,7,6", false),
       "cloud sync protocol error: cloud returned sequence 6 after 7; a page of mutations has to be ordered or the "
       "ones behind the cursor are lost",
       7},
      {page("3,3", false),
       "cloud sync protocol error: cloud returned sequence 3 after 3; a page of mutations has to be ordered or the "
       "ones behind the cursor are lost",
       4},
      {R"({"mutations":[],"has_more":false})", "invalid cloud response: missing field `latest_seq`", 4},
      {R"({"mutations":[],"has_more":false,"latest_seq":1.5})", "invalid cloud response", 4},
      {R"({"mutations":[],"has_more":false,"latest_seq":1,"project":null})", "invalid cloud response", 4},
      {"", "invalid cloud response", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    TempStore db;
    // Every project, pulled to 4 already.
    db.exec(
        "INSERT INTO sync_state (target_key, lifecycle, last_pulled_seq, updated_at) VALUES ('cloud', 'idle', 4, "
        "'2026-01-01T00:00:00+00:00'), ('cloud:*', 'idle', 4, '2026-01-01T00:00:00+00:00') "
        "ON CONFLICT (target_key) DO UPDATE SET last_pulled_seq = 4");
    HttpStandIn http;
    StandInRoute route;
    route.body = c.body;
    // One route is enough: each row ends after a single request, either on a last page or with an
    // error.
    http.route("/sync/mutations/pull?since_seq=4&limit=100", route);
    // Not a piece of the messages: every occurrence of the token in an error is redacted.
    auto client = validate_cloud_server_url(http.base(), "k3y-0f-pull");
    auto worker = new_autosync_worker(db.store(), *client, options_for({"*"}));
    ASSERT_TRUE(worker);
    auto pulled = pull_remote_mutations(*worker);
    if (c.error.empty()) {
      EXPECT_TRUE(pulled) << pulled.error().message();
    } else {
      ASSERT_FALSE(pulled);
      // Only the start is compared, since a parser may add its own detail after "invalid cloud
      // response".
      EXPECT_TRUE(pulled.error().message().starts_with(c.error)) << pulled.error().message();
    }
    // Read after failures too: an error must not take back the progress made before it.
    EXPECT_EQ(db.integer("SELECT last_pulled_seq FROM sync_state WHERE target_key = 'cloud'"), c.watermark);
  }
}

// A run stops at its own bound of pages or of changes, mid-page for the changes, with the watermark
// where it stopped and the stop said in the status; the next run goes on from there.
TEST(PullExchange, ARunStopsAtItsOwnBoundAndTheNextGoesOnFromThere) {
  struct Case {
    std::uint64_t max_pages;
    std::uint64_t max_changes;
    std::int64_t watermark;
    bool bounded;
  };
  const Case cases[] = {
      {1, 100, 6, true},  // one page of two
      {2, 3, 7, true},    // the third change, in the second page
      {5, 2, 6, true},    // the first page spent the changes; the second is read and nothing of it taken
      {3, 5, 9, false},   // the whole log: the last page says there is no more
      {2, 100, 8, true},  // two pages, with a third to come
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.max_pages) + " pages, " + std::to_string(c.max_changes) + " changes");
    TempStore db;
    db.exec(
        "INSERT INTO sync_state (target_key, lifecycle, last_pulled_seq, updated_at) VALUES ('cloud', 'idle', 4, "
        "'2026-01-01T00:00:00+00:00'), ('cloud:*', 'idle', 4, '2026-01-01T00:00:00+00:00') "
        "ON CONFLICT (target_key) DO UPDATE SET last_pulled_seq = 4");
    HttpStandIn http;
    // Keyed by the cursor asked from. The entry for 7 serves the run that stops mid-page: it takes
    // 5, 6 and 7, leaves 8, and the next run has to ask from 7 to get it.
    const std::pair<std::string, std::string> pages[] = {
        {"4", page("5,6", true)}, {"6", page("7,8", true)}, {"7", page("8", true)}, {"8", page("9", false)}};
    for (const auto& [since, body] : pages) {
      StandInRoute route;
      route.body = body;
      http.route("/sync/mutations/pull?since_seq=" + since + "&limit=100", route);
    }
    auto options = options_for({"*"});
    options.pull_max_pages = c.max_pages;
    options.pull_max_changes = c.max_changes;
    auto worker = new_autosync_worker(db.store(), *validate_cloud_server_url(http.base(), "t"), options);
    ASSERT_TRUE(worker);
    auto pulled = pull_remote_mutations(*worker);
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(db.integer("SELECT last_pulled_seq FROM sync_state WHERE target_key = 'cloud'"), c.watermark);
    // Using up a budget is not the same as being bounded: the row with 3 pages and 5 changes
    // spends both exactly on 5 to 9, yet its last page announces no more.
    EXPECT_EQ(worker->status.pull_bounded, c.bounded);
    if (!c.bounded) continue;
    // The next run starts where this one stopped, with a budget of its own.
    worker->options.pull_max_pages = 10;
    // Both budgets now exceed what is left, at most three changes after 6, so this run has to
    // reach 9.
    worker->options.pull_max_changes = 10;
    pulled = pull_remote_mutations(*worker);
    ASSERT_TRUE(pulled) << pulled.error().message();
    EXPECT_EQ(db.integer("SELECT last_pulled_seq FROM sync_state WHERE target_key = 'cloud'"), 9);
    // The flag tells of the latest run only; one left over from the stopped run would report a
    // backlog that is gone.
    EXPECT_FALSE(worker->status.pull_bounded);
  }
}

}  // namespace autosync_test
}  // namespace velto::cloud
