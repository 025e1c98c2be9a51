/*
 * Checks the queries that list and count memories. They differ in what they leave out (superseded,
 * pinned or summary memories), in their order and in what a limit of 0 means, so the tests compare
 * whole title lists and not just sizes. The first tests share the rows seeded by the fixture,
 * where relations decide which memories are hidden; the later ones each fill an empty RecordStore
 * with the few rows their case needs.
 */
#include "memory/listings.hpp"

#include <gtest/gtest.h>

#include "support/record_rows.hpp"

namespace velto::memory {
namespace listings_test {

using testing::MemoryRow;
using testing::ok;
using testing::RecordStore;

// Keeps the order of the list, so comparing the result checks sorting as well as content.
std::vector<std::string> titles(const std::vector<store::Observation>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.title);
  return out;
}

class ListingsTest : public ::testing::Test {
 protected:
  // A memory "x" superseded by the live memory "winner", a memory "p" with a pending
  // supersedes relation, a pinned memory, a summary, a deleted memory and two plain ones.
  ListingsTest() {
    // Creation times rise by a minute per row, so newest first is the reverse of the order here.
    // Rows that name no project or session fall under "app" and "s-1", as the counts below rely
    // on.
    db.memory({.sync_id = "obs-old", .title = "old", .created_at = "2026-01-01 10:00:00"});
    db.memory({.sync_id = "obs-x", .title = "x", .created_at = "2026-01-01 10:01:00"});
    db.memory({.sync_id = "obs-winner", .title = "winner", .created_at = "2026-01-01 10:02:00"});
    db.memory({.sync_id = "obs-p", .title = "p", .created_at = "2026-01-01 10:03:00"});
    db.memory({.sync_id = "obs-pin", .title = "pin", .pinned = true, .created_at = "2026-01-01 10:04:00"});
    db.memory({.sync_id = "obs-sum", .type = "session_summary", .title = "sum", .created_at = "2026-01-01 10:05:00"});
    db.memory({.sync_id = "obs-del",
               .title = "del",
               .created_at = "2026-01-01 10:06:00",
               .deleted_at = "2026-01-02 00:00:00"});
    db.memory({.sync_id = "obs-other", .project = "other", .title = "other", .created_at = "2026-01-01 10:07:00"});
    // The superseding memory comes first, the replaced one second. Just this relation hides its
    // target: the next is still pending and the third is not a supersedes relation.
    db.add_relation("rel-1", "obs-winner", "obs-x", "supersedes", "judged");
    db.add_relation("rel-2", "obs-winner", "obs-p", "supersedes", "pending");
    db.add_relation("rel-3", "obs-winner", "obs-old", "related", "judged");
  }
  store::Store& store() { return db.store(); }
  RecordStore db;
};

TEST_F(ListingsTest, ContextLeavesOutPinnedSummariesDeletedAndSuperseded) {
  EXPECT_EQ(titles(ok(context_observations(store(), rules::ProjectName::normalize("app"), std::nullopt, 10))),
            (std::vector<std::string>{"p", "winner", "old"}));
  // A limit of 0 lists one memory; no project lists every project.
  EXPECT_EQ(titles(ok(context_observations(store(), std::nullopt, std::nullopt, 0))),
            (std::vector<std::string>{"other"}));
}

TEST_F(ListingsTest, SupersededMemoryComesBackWhenTheWinnerIsDeleted) {
  // The relation to "x" stays judged, but it hides its target only while its source is live. The
  // recent list below also shows the pinned memory, which the context list leaves out.
  db.soft_delete("obs-winner");
  EXPECT_EQ(titles(ok(recent_observations(store(), rules::ProjectName::normalize("app"), std::nullopt, false))),
            (std::vector<std::string>{"pin", "p", "x", "old"}));
  EXPECT_EQ(titles(ok(context_observations(store(), rules::ProjectName::normalize("app"), std::nullopt, 10))),
            (std::vector<std::string>{"p", "x", "old"}));
}

TEST_F(ListingsTest, CountsAndSessionListIgnoreSupersession) {
  // Eight rows are seeded. Without the deleted one and the one in "other", six remain for "app",
  // superseded "x" and the summary included; over all projects it is seven.
  EXPECT_EQ(ok(count_live_observations(store(), rules::ProjectName::normalize("app"))), 6);
  EXPECT_EQ(ok(count_live_observations(store(), std::nullopt)), 7);
  // A session reads oldest first, the reverse of the other listings, and takes in memories of any
  // project.
  auto page = ok(session_observations(store(), "s-1", 0, 400));
  EXPECT_EQ(page.total, 7);
  EXPECT_EQ(titles(page.observations), (std::vector<std::string>{"old", "x", "winner", "p", "pin", "sum", "other"}));
  // The offset skips "old" and a limit of 0 is raised to one row, which leaves "x". The total
  // still counts the whole session, not the page.
  auto second = ok(session_observations(store(), "s-1", 1, 0));
  EXPECT_EQ(second.total, 7);
  EXPECT_EQ(titles(second.observations), (std::vector<std::string>{"x"}));
}

TEST_F(ListingsTest, RecentWithAndWithoutSummaries) {
  // Pinning does not move a memory to the front here: "pin" from 10:04 comes after the summary
  // from 10:05.
  EXPECT_EQ(titles(ok(recent_observations(store(), rules::ProjectName::normalize("app"), std::nullopt, true))),
            (std::vector<std::string>{"sum", "pin", "p", "winner", "old"}));
  EXPECT_EQ(titles(ok(recent_observations(store(), rules::ProjectName::normalize("app"), 0, false))),
            (std::vector<std::string>{"pin"}));
}

// The newest memory's time, read alone, is the time of the memory the listing puts first, through
// summaries, deletions, supersession and a tie on the time, for a project, another and none.
TEST_F(ListingsTest, NewestTimeIsTheTimeOfTheListingsFirst) {
  // Compares the two queries for a project, for another, for one without memories and for no
  // project filter, so the same check can be repeated after each change to the rows.
  const auto check = [&](const std::string& step) {
    for (const std::optional<std::string>& project :
         {std::optional<std::string>("app"), std::optional<std::string>("other"), std::optional<std::string>("nobody"),
          std::optional<std::string>()}) {
      std::optional<rules::ProjectName> name;
      if (project) name = rules::ProjectName::normalize(*project);
      // Summaries must be included, because the newest time counts them too.
      const auto listed = ok(recent_observations(store(), name, 1, true));
      const auto newest = ok(newest_observation_time(store(), name));
      if (listed.empty()) {
        EXPECT_FALSE(newest) << step << " " << project.value_or("(none)");
      } else {
        EXPECT_EQ(newest, std::optional<std::string>(listed.front().created_at))
            << step << " " << project.value_or("(none)");
      }
    }
  };
  check("as seeded");
  EXPECT_EQ(ok(newest_observation_time(store(), rules::ProjectName::normalize("app"))),
            std::optional<std::string>("2026-01-01 10:05:00"));
  // The newest memory of "app" is now "pin" at 10:04. Deleting the winner next brings back "x"
  // from 10:01, which must not change that.
  db.soft_delete("obs-sum");
  check("without the summary");
  db.soft_delete("obs-winner");
  check("without the winner");
  // Shares 10:04 with "pin". Whichever of the two is listed first, the time must be the same.
  db.memory({.sync_id = "obs-tie", .title = "tie", .created_at = "2026-01-01 10:04:00"});
  check("with a tie");
}

TEST(Listings, RecentDefaultsToTheReviewPageSize) {
  RecordStore db;
  // More rows than the default page, so the 20 expected below is the limit at work and not the
  // number of rows.
  for (int i = 0; i < 25; ++i) db.memory({.sync_id = "obs-" + std::to_string(i)});
  EXPECT_EQ(ok(recent_observations(db.store(), std::nullopt, std::nullopt, false)).size(), 20u);
}

TEST(Listings, ScopeFilter) {
  RecordStore db;
  db.memory({.title = "mine", .scope = "personal"});
  db.memory({.title = "shared", .scope = "project"});
  // White space filters nothing; an unknown scope means "project".
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"  ", {"shared", "mine"}}, {" Personal ", {"mine"}}, {"team", {"shared"}}};
  for (const auto& [scope, expected] : cases) {
    EXPECT_EQ(titles(ok(context_observations(db.store(), rules::ProjectName::normalize("App"), scope, 10))), expected)
        << scope;
  }
}

TEST(Listings, PinnedCountsWhatItLeavesOut) {
  RecordStore db;
  // The minute is padded to two digits, so 7 gives 10:07:00 and the times are well formed and rise
  // with the index.
  for (int i = 0; i < 12; ++i) {
    db.memory({.title = "pin" + std::to_string(i),
               .pinned = true,
               .created_at = "2026-01-01 10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00"});
  }
  // Pinned summaries count here, which makes 13 pinned memories. Its date, a year earlier, puts it
  // last.
  db.memory(
      {.type = "session_summary", .title = "pinned summary", .pinned = true, .created_at = "2025-01-01 00:00:00"});
  auto ten = ok(pinned_observations(db.store(), rules::ProjectName::normalize("app"), std::nullopt, 10));
  EXPECT_EQ(ten.observations.size(), 10u);
  EXPECT_EQ(ten.observations.front().title, "pin11");
  // Of the 13 pinned, 10 are listed and 3 left out.
  EXPECT_EQ(ten.left_out, 3u);
  EXPECT_EQ(ok(pinned_observations(db.store(), rules::ProjectName::normalize("app"), std::nullopt, 13)).left_out, 0u);
  // Here a limit of 0 really lists nothing, while the context and recent listings raise it to one
  // memory.
  auto none = ok(pinned_observations(db.store(), rules::ProjectName::normalize("app"), std::nullopt, 0));
  EXPECT_TRUE(none.observations.empty());
  EXPECT_EQ(none.left_out, 13u);
  EXPECT_EQ(ok(pinned_observations(db.store(), rules::ProjectName::normalize("app"), std::nullopt, 20))
                .observations.back()
                .title,
            "pinned summary");
}

TEST(Listings, LatestSummaryPerSession) {
  RecordStore db;
  db.memory({.session = "a", .type = "session_summary", .title = "a-old", .created_at = "2026-01-01 10:00:00"});
  db.memory({.session = "a", .type = "session_summary", .title = "a-new", .created_at = "2026-01-01 11:00:00"});
  // Same time: the larger id wins.
  db.memory({.session = "b", .type = "session_summary", .title = "b-1", .created_at = "2026-01-01 09:00:00"});
  db.memory({.session = "b", .type = "session_summary", .title = "b-2", .created_at = "2026-01-01 09:00:00"});
  db.memory({.session = "c", .type = "session_summary", .title = "c", .created_at = "2026-01-01 12:00:00"});
  // The newest row of session "a", but not a summary, so it must not displace "a-new".
  db.memory({.session = "a", .title = "not a summary", .created_at = "2026-01-01 13:00:00"});
  const std::vector<std::string> sessions = {"a", "b", "missing"};
  // A session without a summary adds no entry and no error, and "c" stays out because it was not
  // asked for.
  EXPECT_EQ(titles(ok(latest_session_summaries(db.store(), sessions))), (std::vector<std::string>{"a-new", "b-2"}));
  EXPECT_TRUE(ok(latest_session_summaries(db.store(), {})).empty());

  // A session holding more memories than the store holds summaries, beside short ones: each gets
  // its newest live summary by datetime(), whatever form its times are written in.
  for (int i = 0; i < 12; ++i) db.memory({.session = "d", .title = "d-note", .created_at = "2026-01-01 14:00:00"});
  // 20:00 at +08:00 is 12:00 UTC, half an hour before "d-new". Compared as text this time would
  // sort later, so the case fails unless times are converted first.
  db.memory({.session = "d", .type = "session_summary", .title = "d-old", .created_at = "2026-01-01T20:00:00+08:00"});
  db.memory({.session = "d", .type = "session_summary", .title = "d-new", .created_at = "2026-01-01 12:30:00"});
  // The newest summary of the session, but deleted, so the choice falls back to the newest live
  // one.
  db.memory({.session = "d",
             .type = "session_summary",
             .title = "d-gone",
             .created_at = "2026-01-02 00:00:00",
             .deleted_at = "2026-01-02 01:00:00"});
  // "d" is asked for twice and must still appear once in the result.
  const std::vector<std::string> mixed = {"d", "a", "b", "d", "missing"};
  EXPECT_EQ(titles(ok(latest_session_summaries(db.store(), mixed))),
            (std::vector<std::string>{"d-new", "a-new", "b-2"}));
  EXPECT_EQ(titles(ok(latest_session_summaries(db.store(), std::vector<std::string>{"d"}))),
            (std::vector<std::string>{"d-new"}));
}

TEST(Listings, BrowseSearchesPagesAndCounts) {
  RecordStore db;
  // Older than the memory that has the word only in its body, so listing by time would put it
  // second; coming first proves that the rank decides.
  db.memory({.title = "sqlite locking", .content = "busy timeout", .created_at = "2026-01-01 10:00:00"});
  db.memory(
      {.title = "other topic", .content = "sqlite mentioned in the body only", .created_at = "2026-01-01 11:00:00"});
  db.memory({.project = "elsewhere", .title = "sqlite elsewhere", .created_at = "2026-01-01 12:00:00"});
  db.memory({.title = "gone sqlite", .created_at = "2026-01-01 13:00:00", .deleted_at = "2026-01-02 00:00:00"});

  const std::vector<std::string> app = {"App"};
  auto found = ok(browse_observations(db.store(), "sqlite", app, 0, 400));
  EXPECT_EQ(found.total, 2);
  // The title weighs more than the body.
  EXPECT_EQ(titles(found.observations), (std::vector<std::string>{"sqlite locking", "other topic"}));

  // An empty project list searches all projects. Three live memories match, and the total reports
  // them although the page holds one.
  auto page = ok(browse_observations(db.store(), "sqlite", {}, 1, 1));
  EXPECT_EQ(page.total, 3);
  EXPECT_EQ(page.observations.size(), 1u);

  // A blank query lists memories without searching, newest first. The limit of 0 is raised to one,
  // so only the memory from 12:00 comes back.
  auto all = ok(browse_observations(db.store(), "   ", {}, 0, 0));
  EXPECT_EQ(all.total, 3);
  EXPECT_EQ(titles(all.observations), (std::vector<std::string>{"sqlite elsewhere"}));

  // Words that look like FTS5 syntax are plain phrases.
  for (std::string_view hostile : {"\"", "a\"b", "AND", "NEAR(a b)", "title:x", "*", "-x", "("}) {
    // Asks only that the call succeeds, whatever it finds: passed on unquoted, such words could
    // make FTS5 reject the query.
    EXPECT_TRUE(browse_observations(db.store(), hostile, {}, 0, 10)) << hostile;
  }
}

TEST(Listings, MemoriesElsewhereStopAtTheLimit) {
  RecordStore db;
  for (int i = 0; i < 5; ++i) db.memory({.project = "other"});
  db.memory({.project = std::nullopt});
  db.memory({.project = "other", .type = "session_summary"});
  db.memory({.project = "app"});
  // Five in "other" and the one without a project make six; the summary and the project's own
  // memory do not count.
  EXPECT_EQ(ok(count_memories_elsewhere(db.store(), rules::ProjectName::normalize("App"), 100)), 6);
  // Counting stops at the limit, so a result equal to it means "at least that many".
  EXPECT_EQ(ok(count_memories_elsewhere(db.store(), rules::ProjectName::normalize("app"), 3)), 3);
  // Without a project of its own, only the memories that have one count.
  EXPECT_EQ(ok(count_memories_elsewhere(db.store(), rules::ProjectName::normalize(""), 100)), 6);
}

}  // namespace listings_test
}  // namespace velto::memory
