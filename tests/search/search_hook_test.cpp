#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "search/search.hpp"
#include "support/search_store.hpp"

namespace velto::search {
namespace {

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

}  // namespace
}  // namespace velto::search
