// The fast forms of the search queries against the plain joined forms they replace, over a seeded
// store of several projects with deleted, superseded and pinned memories and many tied ranks.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "rules/fts_query.hpp"
#include "rules/normalize.hpp"
#include "search/lexical_stages.hpp"
#include "search/rank_weights.hpp"
#include "search/ranked_query.hpp"
#include "search/search.hpp"
#include "search/stemming.hpp"
#include "search/title_stage.hpp"
#include "store/rows.hpp"
#include "support/search_store.hpp"

namespace velto::search {
namespace search_equivalence_test {

using testing::SearchMemory;
using testing::SearchStore;

const char* const kWords[] = {"cache",  "sqlite", "index",  "merge", "token", "search", "recall", "vector",
                              "branch", "commit", "schema", "limit", "slice", "rank",   "query",  "filter"};
const char* const kProjects[] = {"velto", "Velto", "alpha", "beta"};
const char* const kTypes[] = {"decision", "bugfix", "pattern", "session_summary"};
const char* const kScopes[] = {"project", "personal"};
const FtsIndex kIndexes[] = {FtsIndex::Porter, FtsIndex::Exact, FtsIndex::Stemmed};

std::string words(std::mt19937& rng, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

struct SeededStore : SearchStore {
  SeededStore() {
    std::mt19937 rng(29);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 260; ++i) {
      SearchMemory m;
      // A few texts repeat exactly, so equal ranks are common.
      m.title = (i % 7 == 0) ? "cache slice" : words(rng, 1 + static_cast<int>(rng() % 3));
      if (i % 23 == 5) m.title = i % 2 ? "" : "   ";
      m.content = (i % 7 == 0) ? "rank filter" : words(rng, 2 + static_cast<int>(rng() % 8));
      // Some memories in Spanish or German, so the Snowball index holds stems too.
      if (i % 4 == 2) m.content += " el la de que los las del se por";
      if (i % 4 == 3) m.content += " der die und nicht das mit ist auf den";
      m.type = kTypes[rng() % std::size(kTypes)];
      m.project = kProjects[rng() % std::size(kProjects)];
      m.scope = kScopes[rng() % std::size(kScopes)];
      m.session = "s-" + std::to_string(rng() % 5);
      m.pinned = rng() % 6 == 0;
      ids.push_back(add(m));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i % 9 == 4) soft_delete(ids[i]);
      // Judged supersessions, some by deleted sources (which leave the target visible), some pending.
      if (i % 5 == 1) relate(ids[(i * 7) % ids.size()], ids[i], "supersedes", i % 3 ? "judged" : "pending");
    }
  }
};

TEST(SearchEquivalence, RankedSlicesGiveTheJoinedQuerysAnswers) {
  SeededStore s;
  std::mt19937 rng(7);
  auto use = s.store().use();
  SearchContext ctx(use.db());
  int found[std::size(kIndexes)] = {};
  for (int round = 0; round < 150; ++round) {
    const FtsIndex index = kIndexes[round % std::size(kIndexes)];
    const bool any = rng() % 2;
    std::string typed = words(rng, 1 + static_cast<int>(rng() % 2));
    // The Snowball index holds stems, so it is asked for the stems of the words.
    if (index == FtsIndex::Stemmed)
      typed = stem_text(typed, round % 2 ? settings::Language::Es : settings::Language::De);
    const std::vector<std::string> terms = rules::query_terms(typed);
    const std::string expression = rules::fts_match_expression(terms, any);
    SearchOptions o;
    if (rng() % 3 == 0) o.type = kTypes[rng() % std::size(kTypes)];
    if (rng() % 2 == 0) o.project = rules::ProjectName::normalize(rng() % 2 ? "velto" : "alpha");
    if (rng() % 4 == 0) o.scope = kScopes[rng() % std::size(kScopes)];
    const std::uint64_t limit = rng() % 3 == 0 ? 1 + rng() % 4 : 1 + rng() % 60;

    std::string match = expression;
    if (o.project) {
      if (auto wrapped = rules::fts_project_match(expression, *o.project)) match = *wrapped;
    }
    const std::string name(fts_index_name(index));
    const std::string joined = "SELECT o.id, o.type, bm25(" + name + ", " VELTO_RANK_WEIGHTS_SQL ") AS rank FROM " +
                               name + " fts CROSS JOIN observations o ON o.id = fts.rowid WHERE " + name +
                               " MATCH ?1 AND " + observation_filter_sql(2, 3, 4) + " ORDER BY rank LIMIT ?5";
    auto opt = [](const auto& v) { return v ? store::SqlValue(std::string_view(*v)) : store::SqlValue(nullptr); };
    auto stmt = store::prepare_bound(use.db(), joined,
                                     {store::SqlValue(std::string_view(match)), opt(o.type), opt(o.project),
                                      opt(o.scope), store::SqlValue(static_cast<std::int64_t>(limit))});
    ASSERT_TRUE(stmt) << stmt.error().debug();
    auto want = store::read_rows(
        std::move(*stmt),
        [](const store::Row& r) -> std::expected<std::tuple<std::int64_t, std::string, double>, store::StoreError> {
          return std::tuple{r.integer(0).value(), r.text(1).value(), r.real(2).value()};
        });
    ASSERT_TRUE(want) << want.error().debug();
    auto got = bm25_query(ctx, index, expression, o, limit, false);
    ASSERT_TRUE(got) << got.error().debug();
    std::vector<std::tuple<std::int64_t, std::string, double>> fast;
    for (const auto& h : *got) fast.emplace_back(h.id, h.type, h.rank);
    EXPECT_EQ(fast, *want) << name << " " << match << " limit " << limit;
    found[static_cast<int>(index)] += !want->empty();
    // Asked again within the same search (as languages with the same stems ask), the kept answer.
    auto again = bm25_query(ctx, index, expression, o, limit, false);
    ASSERT_TRUE(again) << again.error().debug();
    std::vector<std::tuple<std::int64_t, std::string, double>> repeated;
    for (const auto& h : *again) repeated.emplace_back(h.id, h.type, h.rank);
    EXPECT_EQ(repeated, *want) << name << " " << match << " limit " << limit << " asked again";
  }
  for (int n : found) EXPECT_GT(n, 10);
}

TEST(SearchEquivalence, TitleScanGivesTheFilteredQuerysAnswers) {
  SeededStore s;
  std::mt19937 rng(11);
  auto use = s.store().use();
  SearchContext ctx(use.db());
  // The second pass runs on a store that lacks the index the scan reads the titles from.
  for (int round = 0; round < 120; ++round) {
    if (round == 80) {
      ASSERT_TRUE(store::execute(use.db(), "DROP INDEX idx_obs_dedupe", {}));
    }
    // Pieces of words too, since the title test is a substring test.
    std::string query = words(rng, 1 + static_cast<int>(rng() % 2));
    if (rng() % 3 == 0) query = query.substr(1);
    SearchOptions o;
    if (rng() % 3 == 0) o.type = kTypes[rng() % std::size(kTypes)];
    if (rng() % 2 == 0) o.project = rules::ProjectName::normalize(rng() % 2 ? "velto" : "alpha");
    if (rng() % 4 == 0) o.scope = kScopes[rng() % std::size(kScopes)];
    const std::uint64_t limit = 1 + rng() % 40;
    const auto title_words = rules::distinct_terms(query);
    std::string sql = "SELECT o.id, o.type FROM observations o WHERE " + observation_filter_sql(1, 2, 3);
    std::vector<store::SqlValue> values;
    auto opt = [](const auto& v) { return v ? store::SqlValue(std::string_view(*v)) : store::SqlValue(nullptr); };
    values = {opt(o.type), opt(o.project), opt(o.scope)};
    for (std::size_t i = 0; i < title_words.size(); ++i) {
      sql += " AND instr(lower(o.title), ?" + std::to_string(i + 4) + ") > 0";
      values.emplace_back(std::string_view(title_words[i]));
    }
    sql += " ORDER BY datetime(o.created_at) DESC, o.id DESC LIMIT ?" + std::to_string(title_words.size() + 4);
    values.emplace_back(static_cast<std::int64_t>(limit));
    std::vector<std::int64_t> want;
    if (!title_words.empty()) {
      auto stmt = store::prepare_bound(use.db(), sql, values);
      ASSERT_TRUE(stmt) << stmt.error().debug();
      auto rows = store::recent_hit_rows(std::move(*stmt));
      ASSERT_TRUE(rows) << rows.error().debug();
      for (const auto& r : *rows) {
        if (r.type != "session_summary" || (o.type && *o.type == "session_summary")) want.push_back(r.id);
      }
    }
    auto got = title_substring_stage(ctx, rules::parse_query(query), o, limit);
    ASSERT_TRUE(got) << got.error().debug();
    std::vector<std::int64_t> fast;
    for (const auto& h : *got) fast.push_back(h.id);
    EXPECT_EQ(fast, want) << query << " limit " << limit;
  }
}

// The prompt search: candidates by the joined query over the index and the table, then the median
// rule, against the search that takes its candidates from the index alone.
TEST(SearchEquivalence, HookCandidatesGiveTheJoinedQuerysAnswers) {
  SeededStore s;
  std::mt19937 rng(23);
  const char* const projects[] = {"velto", "Velto", "alpha", "gamma", "--"};
  for (int round = 0; round < 120; ++round) {
    std::string prompt = words(rng, 1 + static_cast<int>(rng() % 6));
    if (rng() % 4 == 0) prompt += " is it ok";  // words under three characters
    const std::string project = projects[rng() % std::size(projects)];
    const std::size_t limit = 1 + rng() % 4;

    const std::string canonical = rules::normalize_project_name(project);
    std::string match = rules::fts_or_query(rules::distinct_terms(prompt));
    if (auto wrapped = rules::fts_project_match(match, canonical)) match = *wrapped;
    std::vector<HookHit> want;
    {
      auto use = s.store().use();
      auto stmt = store::prepare_bound(
          use.db(),
          "SELECT o.id, ifnull(o.sync_id, '') AS sync_id, o.type, o.title, "
          "bm25(observations_fts, " VELTO_RANK_WEIGHTS_SQL
          ") AS rank "
          "FROM observations_fts fts CROSS JOIN observations o ON o.id = fts.rowid "
          "WHERE observations_fts MATCH ?1 AND o.deleted_at IS NULL AND LOWER(o.project) = ?2 "
          "AND o.type <> 'session_summary' AND trim(ifnull(o.title, '')) <> '' "
          "AND NOT EXISTS (SELECT 1 FROM memory_relations r WHERE r.judgment_status = 'judged' AND r.relation = "
          "'supersedes' AND r.target_id = o.sync_id AND EXISTS (SELECT 1 FROM observations src WHERE src.sync_id = "
          "r.source_id AND src.deleted_at IS NULL)) ORDER BY rank LIMIT 24",
          {store::SqlValue(std::string_view(match)), store::SqlValue(std::string_view(canonical))});
      ASSERT_TRUE(stmt) << stmt.error().debug();
      auto rows = store::hook_hit_rows(std::move(*stmt));
      ASSERT_TRUE(rows) << rows.error().debug();
      if (rows->size() >= 3) {
        std::vector<double> ranks;
        for (const auto& r : *rows) ranks.push_back(r.rank);
        std::sort(ranks.begin(), ranks.end());
        const double threshold = ranks[ranks.size() / 2] * 1.6;
        for (const auto& r : *rows) {
          if (want.size() < limit && r.rank <= threshold) want.push_back(HookHit{r.id, r.sync_id, r.type, r.title});
        }
      }
    }
    auto got = hook_memory_search(s.store(), prompt, rules::ProjectName::normalize(project), limit);
    ASSERT_TRUE(got) << got.error().debug();
    EXPECT_EQ(*got, want) << prompt << " in " << project << " limit " << limit;
  }
}

}  // namespace search_equivalence_test
}  // namespace velto::search
