// The prompt listings that read only the prompts of a window, against the plain queries they
// replace, over seeded stores whose prompts repeat and carry creation times in every form
// datetime() reads: with a T, a zone, as Julian day numbers written every way, the word now, a
// blob, times to come and times long gone, and texts it cannot read.
#include <gtest/gtest.h>

#include <algorithm>
#include <expected>
#include <random>
#include <string>
#include <vector>

#include "memory/prompts.hpp"
#include "rules/normalize.hpp"
#include "store/rows.hpp"
#include "support/search_store.hpp"

namespace velto::memory {
namespace prompts_equivalence_test {

using store::SqlValue;

// Each creation time an SQL expression, so that it is measured from the test's own now.
const char* const kPromptTimes[] = {
    "datetime('now', '-5 minutes')",
    "datetime('now', '-50 minutes')",
    "datetime('now', '-2 days')",
    "datetime('now', '-20 days')",
    "datetime('now', '-400 days')",
    "datetime('now', '+3 days')",
    "strftime('%Y-%m-%dT%H:%M:%SZ', 'now', '-6 minutes')",
    "strftime('%Y-%m-%dT%H:%M:%S+02:00', 'now', '+2 hours', '-7 minutes')",
    "strftime('%Y-%m-%d %H:%M:%S-10:00', 'now', '-10 hours', '-8 minutes')",
    "strftime('%Y-%m-%dT%H:%M:%S+14:00', 'now', '+14 hours', '-40 days')",
    "printf('%.8f', julianday('now', '-9 minutes'))",
    "' ' || printf('%.8f', julianday('now', '-10 minutes'))",
    "'+' || printf('%.8f', julianday('now', '-11 minutes'))",
    "'000' || printf('%.8f', julianday('now', '-12 minutes'))",
    "printf('%.10e', julianday('now', '-13 minutes'))",
    "'.' || substr(printf('%.14f', julianday('now', '-14 minutes') / 10000000.0), 3) || 'e7'",
    "printf('%.8f', julianday('now', '-3 days'))",
    "'now'",
    "'NOW'",
    "'10:00:00'",
    "'soon'",
    "'2026-13-45 10:00:00'",
};
const char* const kPromptTexts[] = {"fix the build", "/review fix the build",   "Fix  the   BUILD",
                                    "run the tests", "$shell run the tests",    "   ",
                                    "deploy",        "<task-notification>done", "look at the cache"};
const char* const kPromptProjects[] = {"app", "app", "lib", "app", nullptr};

// With `blobs`, some times and texts are stored as blobs, which datetime() and GROUP BY read their
// own way and a prompt's reader refuses.
struct PromptEquivalenceStore : testing::SearchStore {
  PromptEquivalenceStore(unsigned seed, bool blobs) {
    add_session("s-1", "app");
    std::mt19937 rng(seed);
    for (int n = 0; n < 220; ++n) {
      const char* project = kPromptProjects[rng() % std::size(kPromptProjects)];
      const std::string text = std::string(kPromptTexts[rng() % std::size(kPromptTexts)]) +
                               (rng() % 3 == 0 ? " " + std::to_string(rng() % 40) : std::string());
      const std::string time = blobs && n % 50 == 7 ? "CAST(datetime('now', '-15 minutes') AS BLOB)"
                                                    : kPromptTimes[rng() % std::size(kPromptTimes)];
      // A text stored as a blob is a text of its own to GROUP BY, whatever its bytes.
      const std::string content = blobs && n % 50 == 23 ? "CAST(?3 AS BLOB)" : "?3";
      exec(
          "INSERT INTO prompts (sync_id, session_id, content, project, created_at) VALUES (CASE WHEN ?1 THEN "
          "'prompt-' || ?2 END, 's-1', " +
              content + ", ?4, " + time + ")",
          {static_cast<std::int64_t>(rng() % 7 != 0), static_cast<std::int64_t>(n), text,
           project ? SqlValue(project) : SqlValue(nullptr)});
    }
  }
};

// The listing as one query grouped over every prompt, read until the list is full; an error
// when a row it reaches cannot be read (a time stored as a blob).
std::expected<std::vector<store::Prompt>, store::StoreError> grouped_recent_prompts(
    testing::SearchStore& s, const std::optional<std::string>& project, std::uint64_t wanted) {
  std::string sql = "SELECT " + std::string(store::PROMPT_COLUMNS) +
                    " FROM prompts WHERE trim(ifnull(content, '')) <> '' AND id IN (SELECT MAX(id) FROM prompts "
                    "WHERE 1 = 1" +
                    (project ? " AND project = ?1" : "") +
                    " GROUP BY content) ORDER BY datetime(created_at) DESC, id DESC";
  std::vector<SqlValue> values;
  if (project) values.emplace_back(std::string_view(*project));
  auto use = s.store().use();
  auto stmt = store::prepare_bound(use.db(), sql, values);
  EXPECT_TRUE(stmt) << stmt.error().debug();
  std::vector<store::Prompt> out;
  std::vector<std::string> keys;
  while (stmt && out.size() < wanted) {
    auto stepped = stmt->step();
    EXPECT_TRUE(stepped);
    if (!stepped || !*stepped) break;
    auto p = store::prompt_from_row(store::Row(*stmt));
    if (!p) return std::unexpected(std::move(p.error()));
    const std::string_view text = p->content;
    const std::string_view start = text.substr(std::min(text.find_first_not_of(" \t\r\n"), text.size()));
    if (start.starts_with("<task-notification>") || start.starts_with("<cross-session-message") ||
        start.starts_with("<agent-message"))
      continue;
    const std::string key = rules::prompt_command(p->content);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(key);
    out.push_back(std::move(*p));
  }
  return out;
}

std::optional<std::string> plain_project_prompt(testing::SearchStore& s, const std::string& project,
                                                std::string_view window) {
  auto use = s.store().use();
  auto row = store::query_row(use.db(),
                              "SELECT ifnull(sync_id, '') FROM prompts WHERE project = ?1 AND trim(ifnull(sync_id, "
                              "'')) <> '' AND datetime(created_at) >= datetime('now', ?2) ORDER BY id DESC LIMIT 1",
                              {project, window}, [](const store::Row& r) { return r.text(0); });
  EXPECT_TRUE(row) << row.error().debug();
  return row.value_or(std::nullopt);
}

TEST(PromptEquivalence, RecentPromptsAreTheGroupedQuerysWhateverTheirTimes) {
  int compared = 0;
  for (const unsigned seed : {1u, 2u, 3u}) {
    PromptEquivalenceStore s(seed, seed == 3);
    for (const std::optional<std::string>& project :
         {std::optional<std::string>(), std::optional<std::string>("app"), std::optional<std::string>("lib"),
          std::optional<std::string>("none")}) {
      for (const std::uint64_t limit : {1u, 3u, 10u, 40u}) {
        const auto name = project ? std::optional(rules::ProjectName::normalize(*project)) : std::nullopt;
        const auto got = recent_prompts(s.store(), name, limit);
        const auto want = grouped_recent_prompts(s, project, limit);
        const std::string where =
            "seed " + std::to_string(seed) + " " + project.value_or("(all)") + " limit " + std::to_string(limit);
        ASSERT_EQ(got.has_value(), want.has_value()) << where;
        if (!want) {
          EXPECT_EQ(got.error().message(), want.error().message()) << where;
          continue;
        }
        ++compared;
        ASSERT_EQ(got->size(), want->size()) << where;
        for (std::size_t i = 0; i < want->size(); ++i) {
          EXPECT_EQ((*got)[i].id, (*want)[i].id) << where << " row " << i;
          EXPECT_EQ((*got)[i].content, (*want)[i].content) << where << " row " << i;
          EXPECT_EQ((*got)[i].created_at, (*want)[i].created_at) << where << " row " << i;
        }
      }
    }
  }
  // The lists of the stores without blobs are all read.
  EXPECT_GE(compared, 32);
}

TEST(PromptEquivalence, TheProjectsLatestPromptInItsWindowIsThePlainQuerys) {
  for (const unsigned seed : {4u, 5u, 6u, 7u}) {
    PromptEquivalenceStore s(seed, true);
    for (const char* project : {"app", "lib", "none"}) {
      for (const std::int64_t minutes : {1, 30, 600, 10000}) {
        const std::string window = "-" + std::to_string(minutes) + " minutes";
        auto got = latest_project_prompt_sync_id(s.store(), rules::ProjectName::normalize(project), minutes);
        ASSERT_TRUE(got) << got.error().debug();
        EXPECT_EQ(*got, plain_project_prompt(s, project, window)) << "seed " << seed << " " << project << " " << window;
      }
    }
  }
}

}  // namespace prompts_equivalence_test
}  // namespace velto::memory
