// The recent-sessions list that recall opens with, against the plain grouped join it replaces, over a
// seeded store: several projects, deleted memories, blank and missing summaries, sessions without
// memories, ties of last activity, and creation times in several written forms (with a zone, with
// a T, unreadable), whose order only datetime() knows.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "memory/sessions.hpp"
#include "store/rows.hpp"
#include "support/search_store.hpp"

namespace velto::memory {
namespace {

using testing::SearchMemory;
using testing::SearchStore;

const char* const kProjects[] = {"velto", "alpha", "beta"};
const char* const kTimes[] = {"2026-01-01 10:00:00", "2026-01-01T23:00:00-05:00", "2026-01-02 03:00:00",
                              "2026-01-02T01:30:00Z", "2026-01-01 10:00:00", "not a time",
                              "2026-01-03 00:00:00.250", "2026-01-02 03:00:00"};
const char* const kSummaries[] = {"", "   ", "did the thing", "fixed the cache"};

std::string plain_sql(bool with_project) {
  std::string sql =
      "SELECT s.id, s.project, s.started_at, s.ended_at, s.summary, COUNT(o.id), "
      "MAX(datetime(COALESCE(o.created_at, s.started_at))) FROM sessions s "
      "LEFT JOIN observations o ON o.session_id = s.id AND o.deleted_at IS NULL WHERE 1 = 1";
  if (with_project) sql += " AND s.project = ?1";
  sql += " GROUP BY s.id HAVING COUNT(o.id) > 0 OR trim(ifnull(s.summary, '')) <> '' "
         "ORDER BY MAX(datetime(COALESCE(o.created_at, s.started_at))) DESC, s.id DESC LIMIT ?";
  sql += with_project ? "2" : "1";
  return sql;
}

TEST(RecentSessionsEquivalence, KeptSessionsAreTheGroupedJoinsAnswers) {
  SearchStore s;
  std::mt19937 rng(29);
  for (int n = 0; n < 40; ++n) {
    const std::string id = "s-" + std::to_string(n);
    const char* project = kProjects[rng() % std::size(kProjects)];
    const char* summary = kSummaries[rng() % std::size(kSummaries)];
    s.add_session(id, project, rng() % 4 == 0 ? std::optional<std::string_view>() : std::string_view(summary),
                  kTimes[rng() % std::size(kTimes)]);
    const int memories = static_cast<int>(rng() % 6);
    for (int m = 0; m < memories; ++m) {
      SearchMemory memory;
      memory.title = "memory " + std::to_string(m);
      memory.session = id;
      memory.project = project;
      memory.created_at = kTimes[rng() % std::size(kTimes)];
      const std::int64_t row = s.add(memory);
      if (rng() % 4 == 0) s.soft_delete(row);
    }
  }
  for (const std::optional<std::string> project :
       {std::optional<std::string>(), std::optional<std::string>("velto"), std::optional<std::string>("alpha"),
        std::optional<std::string>("gamma")}) {
    for (const std::int64_t limit : {1, 3, 5, 12, 100}) {
      std::vector<store::SqlValue> values;
      if (project) values.emplace_back(std::string_view(*project));
      values.emplace_back(limit);
      std::vector<store::SessionListingRow> plain;
      {
        auto use = s.store().use();
        auto stmt = store::prepare_bound(use.db(), plain_sql(project.has_value()), values);
        ASSERT_TRUE(stmt) << stmt.error().debug();
        auto rows = store::session_listing_rows(std::move(*stmt));
        ASSERT_TRUE(rows) << rows.error().debug();
        plain = std::move(*rows);
      }
      const auto* want = &plain;
      auto got = recent_sessions(s.store(), project ? std::optional<std::string_view>(*project) : std::nullopt,
                                 static_cast<std::uint64_t>(limit));
      ASSERT_TRUE(got) << got.error().debug();
      ASSERT_EQ(got->size(), want->size()) << project.value_or("(all)") << " limit " << limit;
      for (std::size_t i = 0; i < got->size(); ++i) {
        const auto& g = (*got)[i];
        const auto& w = (*want)[i];
        EXPECT_EQ(std::tie(g.id, g.project, g.started_at, g.ended_at, g.summary, g.observation_count, g.last_activity),
                  std::tie(w.session_id, w.project, w.started_at, w.ended_at, w.summary, w.live_memories,
                           w.last_activity))
            << project.value_or("(all)") << " limit " << limit << " row " << i;
      }
    }
  }
}

}  // namespace
}  // namespace velto::memory
