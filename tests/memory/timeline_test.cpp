#include "memory/timeline.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/record_rows.hpp"

namespace velto::memory {
namespace timeline_test {

using testing::RecordStore;

std::vector<std::string> titles(const std::vector<store::TimelineEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.title);
  return out;
}

class TimelineTest : public ::testing::Test {
 protected:
  // Session s-1 holds m0 … m39; m35 is soft-deleted, m36 has no sync id. Another session
  // interleaves its memories.
  TimelineTest() {
    for (int i = 0; i < 40; ++i) {
      ids.push_back(
          db.memory({.sync_id = i == 36 ? std::nullopt : std::optional<std::string>("obs-" + std::to_string(i)),
                     .title = "m" + std::to_string(i),
                     .deleted_at = i == 35 ? std::optional<std::string>("2026-01-02 00:00:00") : std::nullopt}));
      db.memory({.session = "other", .title = "elsewhere"});
    }
  }
  Timeline timeline(std::int64_t id, std::optional<std::uint64_t> before = {},
                    std::optional<std::uint64_t> after = {}) {
    auto t = observation_timeline(db.store(), id, before, after);
    EXPECT_TRUE(t) << t.error().debug();
    return t.value_or(Timeline{});
  }
  RecordStore db;
  std::vector<std::int64_t> ids;
};

TEST_F(TimelineTest, NearestNeighboursOldestFirstWithTotals) {
  const Timeline t = timeline(ids[30]);
  EXPECT_EQ(t.focus.title, "m30");
  EXPECT_EQ(titles(t.before), (std::vector<std::string>{"m25", "m26", "m27", "m28", "m29"}));
  EXPECT_EQ(t.before_total, 30);
  // m35 is deleted: neither listed nor counted.
  EXPECT_EQ(titles(t.after), (std::vector<std::string>{"m31", "m32", "m33", "m34", "m36"}));
  EXPECT_EQ(t.after_total, 8);
  EXPECT_EQ(t.after[4].sync_id, "");
  ASSERT_TRUE(t.session_info);
  EXPECT_EQ(t.session_info->id, "s-1");
}

TEST_F(TimelineTest, CountsAreCappedAndZeroGivesAnEmptySide) {
  const Timeline t = timeline(ids[39], 50, 0);
  EXPECT_EQ(t.before.size(), 20u);
  EXPECT_EQ(t.before.front().title, "m18");
  EXPECT_TRUE(t.after.empty());
  EXPECT_EQ(t.after_total, 0);
  const Timeline first = timeline(ids[0]);
  EXPECT_TRUE(first.before.empty());
  EXPECT_EQ(first.before_total, 0);
}

TEST_F(TimelineTest, FocusWithoutSyncIdAndItsJson) {
  const Timeline t = timeline(ids[36], 1, 1);
  EXPECT_EQ(t.focus.sync_id, "");
  const auto json = timeline_json(t);
  std::vector<std::string> keys;
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"focus", "before", "after", "session_info", "before_total", "after_total"}));
  const auto& entry = json["before"][0];
  EXPECT_EQ(entry["title"], "m34");
  EXPECT_EQ(entry["is_focus"], false);
  for (const char* absent : {"review_after", "prompt_sync_id", "directory", "pinned", "tool_name", "deleted_at"})
    EXPECT_FALSE(entry.contains(absent)) << absent;
}

TEST_F(TimelineTest, SessionRowGoneLeavesSessionInfoOut) {
  db.exec("PRAGMA foreign_keys = OFF");
  db.exec("DELETE FROM sessions WHERE id = 's-1'");
  db.exec("PRAGMA foreign_keys = ON");
  const Timeline t = timeline(ids[5]);
  EXPECT_FALSE(t.session_info);
  EXPECT_FALSE(timeline_json(t).contains("session_info"));
  EXPECT_EQ(t.before_total, 5);
}

TEST_F(TimelineTest, UnreadableSessionIsAnErrorNotASilentGap) {
  db.exec("UPDATE sessions SET started_at = X'FF00' WHERE id = 's-1'");
  auto t = observation_timeline(db.store(), ids[5], std::nullopt, std::nullopt);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().code(), "store_error");
}

TEST_F(TimelineTest, MissingOrDeletedFocus) {
  auto missing = observation_timeline(db.store(), 99999, std::nullopt, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), "observation_not_found");
  auto deleted = observation_timeline(db.store(), ids[35], std::nullopt, std::nullopt);
  ASSERT_FALSE(deleted);
  EXPECT_EQ(deleted.error().code(), "observation_deleted");
  EXPECT_EQ(deleted.error().message(),
            "observation " + std::to_string(ids[35]) +
                " was deleted on 2026-01-02 00:00:00; its body is still readable with mem_get_observation, and "
                "saving the same thing again writes a new memory rather than restoring this one");
}

}  // namespace timeline_test
}  // namespace velto::memory
