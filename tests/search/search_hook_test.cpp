#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "rules/fts_query.hpp"
#include "search/rank_weights.hpp"
#include "search/search.hpp"
#include "store/rows.hpp"
#include "support/search_store.hpp"

namespace velto::search {
namespace search_hook_test {

using testing::SearchMemory;
using testing::SearchStore;

std::vector<std::int64_t> hook(SearchStore& s, std::string_view prompt, std::string_view project = "velto",
                               std::size_t limit = 3) {
  auto r = hook_memory_search(s.store(), prompt, rules::ProjectName::normalize(project), limit);
  EXPECT_TRUE(r) << r.error().debug();
  std::vector<std::int64_t> out;
  for (const auto& h : r.value_or(std::vector<HookHit>{})) out.push_back(h.id);
  return out;
}

TEST(SearchHook, OnlyClearStandoutsOfTheProject) {
  SearchStore s;
  const auto strong = s.add("flaky integration tests", "integration tests flaky retries");
  s.add("weekly notes", "one mention of retries among many other words in a long body of text here");
  EXPECT_TRUE(hook(s, "why are the flaky integration tests failing with retries").empty());  // two candidates
  s.add("more notes", "retries once more among many other words in a long body of text here too");
  s.add("older notes", "retries yet again among many other words in a long body of text here also");
  const auto hits = hook(s, "why are the flaky integration tests failing with retries");
  EXPECT_EQ(hits, std::vector<std::int64_t>{strong});
  auto full = hook_memory_search(s.store(), "flaky integration retries", rules::ProjectName::normalize("velto"), 3);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 1u);
  EXPECT_EQ((*full)[0], (HookHit{strong, "obs-" + std::to_string(strong), "decision", "flaky integration tests"}));
  // Words under three characters give no terms and no query.
  EXPECT_TRUE(hook(s, "is it ok to go").empty());
}

TEST(SearchHook, EqualCandidatesDoNotStandOut) {
  SearchStore s;
  for (int i = 0; i < 3; ++i) s.add("cache warmup", "same words");
  EXPECT_TRUE(hook(s, "cache warmup").empty());
}

TEST(SearchHook, NeverOtherProjectsSummariesUntitledDeletedOrSuperseded) {
  SearchStore s;
  auto add = [&](std::string title, std::string project, std::string type = "decision") {
    SearchMemory m;
    m.title = std::move(title);
    m.content = "rollback plan rollback plan";
    m.project = std::move(project);
    m.type = std::move(type);
    return s.add(m);
  };
  const auto good = add("rollback plan", "velto");
  add("rollback plan", "other");
  add("rollback plan", "velto", "session_summary");
  add("   ", "velto");
  const auto deleted = add("rollback plan", "velto");
  s.soft_delete(deleted);
  const auto superseded = add("rollback plan", "velto");
  const auto newer = s.add("filler", "unrelated words");
  s.relate(newer, superseded);
  // Fillers that match weakly, so the good one can stand out.
  for (int i = 0; i < 3; ++i) {
    SearchMemory f;
    f.title = "notes " + std::to_string(i);
    f.content = "a plan among many other words in a long body of text that says little about anything";
    s.add(f);
  }
  EXPECT_EQ(hook(s, "rollback plan", "Velto"), std::vector<std::int64_t>{good});
  // Once the superseding memory is deleted, the superseded one is found again.
  s.soft_delete(newer);
  auto again = hook(s, "rollback plan");
  std::sort(again.begin(), again.end());
  EXPECT_EQ(again, (std::vector<std::int64_t>{good, superseded}));
  // A project of punctuation only restricts in SQL, not in the match.
  EXPECT_TRUE(hook(s, "rollback plan", "---").empty());
}

// The hook's search as it was first written, kept as the reference: the project matched in the
// index beside the prompt's words, the candidates filtered after. The search must give exactly
// what this gives, in the same order.
std::vector<HookHit> project_phrase_hook_search(SearchStore& s, std::string_view prompt, std::string_view project,
                                                std::size_t limit) {
  const auto words = rules::distinct_terms(prompt);
  if (words.empty()) return {};
  std::string match = rules::fts_or_query(words);
  if (auto wrapped = rules::fts_project_match(match, project)) match = std::move(*wrapped);
  auto use = s.store().use();
  auto stmt = store::prepare_bound(
      use.db(),
      "SELECT s.rowid, ifnull(o.sync_id, ''), o.type, o.title, s.rank FROM (SELECT rowid, bm25(observations_fts, " VELTO_RANK_WEIGHTS_SQL
      ") AS rank FROM observations_fts WHERE observations_fts MATCH ?1) s\n"
      "JOIN observations o ON o.id = s.rowid\n"
      "WHERE o.deleted_at IS NULL AND LOWER(o.project) = ?2 AND o.type <> 'session_summary'\n"
      "  AND trim(ifnull(o.title, '')) <> ''\n"
      "  AND NOT EXISTS (SELECT 1 FROM memory_relations r WHERE r.judgment_status = 'judged' AND r.relation = "
      "'supersedes' AND r.target_id = o.sync_id AND EXISTS (SELECT 1 FROM observations src WHERE src.sync_id = "
      "r.source_id AND src.deleted_at IS NULL))\n"
      "ORDER BY s.rank, s.rowid LIMIT 24",
      {store::SqlValue(std::string_view(match)), store::SqlValue(project)});
  EXPECT_TRUE(stmt) << stmt.error().debug();
  if (!stmt) return {};
  auto rows = store::read_rows(std::move(*stmt),
                               [](const store::Row& r) -> std::expected<store::HookHitRow, store::StoreError> {
                                 store::HookHitRow h;
                                 h.id = r.integer(0).value_or(0);
                                 h.sync_id = r.text(1).value_or("");
                                 h.type = r.text(2).value_or("");
                                 h.title = r.text(3).value_or("");
                                 h.rank = r.real(4).value_or(0);
                                 return h;
                               });
  EXPECT_TRUE(rows);
  if (!rows || rows->size() < 3) return {};
  std::vector<double> ranks;
  for (const auto& r : *rows) ranks.push_back(r.rank);
  std::sort(ranks.begin(), ranks.end());
  const double threshold = ranks[ranks.size() / 2] * 1.6;
  std::vector<HookHit> out;
  for (auto& r : *rows) {
    if (out.size() >= limit) break;
    if (r.rank <= threshold) out.push_back(HookHit{r.id, r.sync_id, r.type, r.title});
  }
  return out;
}

// Seeded stores with summaries, untitled, deleted and superseded memories and exact duplicates
// (ties in rank), and prompts that name the projects' words too: one of several projects whose
// names share words and differ in case, where the project is matched in the index; one whose
// memories are all of one project, where it is not; and one project spelt in two cases.
TEST(SearchHook, SameHitsAsMatchingTheProjectInTheIndex) {
  const std::vector<std::string> vocabulary = {
      "ledger", "rounding", "drift",   "import", "cache",  "warmup", "retry",  "flaky",  "parser", "token",
      "schema", "index",    "vacuum",  "commit", "branch", "merge",  "deploy", "config", "socket", "timeout",
      "velto",  "tools",    "journal", "shard",  "lock",   "queue",  "worker", "budget", "sqlite", "rebuild"};
  struct Store {
    std::vector<std::string> projects;
    int memories;
  };
  // The one-project stores are about as many memories as each project of the first.
  const std::vector<Store> stores = {{{"velto", "VELTO", "Velto", "velto-tools", "velto tools", "tools", "other"}, 500},
                                     {{"velto"}, 80},
                                     {{"Velto", "velto"}, 80}};
  for (const auto& [projects, memories] : stores) {
    SearchStore s;
    std::mt19937 random(20261216);
    auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
    auto words = [&](std::size_t low, std::size_t high) {
      std::string text;
      for (std::size_t i = 0, n = low + pick(high - low + 1); i < n; ++i)
        text += (i ? " " : "") + vocabulary[pick(vocabulary.size())];
      return text;
    };
    std::vector<std::int64_t> ids;
    for (int i = 0; i < memories; ++i) {
      SearchMemory m;
      m.title = pick(25) == 0 ? "  " : words(1, 4);
      m.content = words(3, 30);
      m.project = projects[pick(projects.size())];
      m.type = pick(12) == 0 ? "session_summary" : "decision";
      ids.push_back(s.add(m));
      if (pick(10) == 0) ids.push_back(s.add(m));
    }
    for (int i = 0; i < memories / 12; ++i) s.soft_delete(ids[pick(ids.size())]);
    for (int i = 0; i < memories / 12; ++i) s.relate(ids[pick(ids.size())], ids[pick(ids.size())]);

    int compared = 0;
    for (int i = 0; i < 60; ++i) {
      const std::string prompt = "why does the " + words(1, 6) + " fail";
      for (const std::string project : {"velto", "velto-tools", "tools", "other", "---"}) {
        const auto canonical = rules::ProjectName::normalize(project);
        for (const std::size_t limit : {std::size_t{3}, std::size_t{24}}) {
          auto found = hook_memory_search(s.store(), prompt, canonical, limit);
          ASSERT_TRUE(found) << found.error().debug();
          const auto expected = project_phrase_hook_search(s, prompt, canonical.view(), limit);
          EXPECT_EQ(*found, expected) << prompt << " in " << project << " up to " << limit << ", store of "
                                      << projects.size() << " project names";
          if (!expected.empty()) ++compared;
        }
      }
    }
    // The comparison is worth something only when the reference finds hits: of the 600, at least
    // the hundred or so of the one project that every store holds.
    EXPECT_GE(compared, 100) << projects.size() << " project names";
  }
}

}  // namespace search_hook_test
}  // namespace velto::search
