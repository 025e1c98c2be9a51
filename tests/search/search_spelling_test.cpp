/*
 * Checks how a search recovers from misspelled words and from words that occur only inside longer
 * title words. The bounded edit distance is compared with a plain full-table version, and
 * correct() runs the spelling step alone on a parsed query. The title stage is tested for its
 * order and limits, and its SQL function is compared with the equivalent instr(lower()) expression
 * on the same connection. Vocabulary and word counts come from the memories that each test adds,
 * so adding one can change which correction wins.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "rules/fts_query.hpp"
#include "search/close_terms.hpp"
#include "search/search.hpp"
#include "search/spelling.hpp"
#include "search/title_stage.hpp"
#include "store/rows.hpp"
#include "support/search_store.hpp"

namespace velto::search {
namespace search_spelling_test {

using testing::SearchMemory;
using testing::SearchStore;

// The reference: d[i][j] is the number of edits between the first i characters of a and the first
// j of b. It fills the whole table without any shortcut, so it is slow but easy to check.
std::size_t full_levenshtein(std::u32string_view a, std::u32string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  // Against an empty string the distance is the length, which fills the first column and the first
  // row.
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j)
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
  return d[a.size()][b.size()];
}

TEST(SearchSpelling, BoundedDistanceAgreesWithTheFullTable) {
  // A fixed seed, so that a failing pair comes up again on the next run.
  std::mt19937 rng(7);
  // Four letters and short lengths make small distances frequent; with the whole alphabet most
  // pairs would lie beyond every bound. Length 0 covers empty strings.
  std::uniform_int_distribution<int> len(0, 9), letter(0, 3);
  for (int n = 0; n < 4000; ++n) {
    std::u32string a, b;
    for (int i = len(rng); i > 0; --i) a.push_back(U'a' + letter(rng));
    for (int i = len(rng); i > 0; --i) b.push_back(U'a' + letter(rng));
    const std::size_t full = full_levenshtein(a, b);
    for (std::size_t bound : {0u, 1u, 2u, 3u}) {
      const std::size_t got = bounded_levenshtein(a, b, bound);
      // Within the bound the distance is exact. Beyond it the answer is bound + 1 whatever the
      // real distance, so callers may compare it with the bound but not use it as a distance.
      if (full <= bound) {
        EXPECT_EQ(got, full);
      } else {
        EXPECT_EQ(got, bound + 1);
      }
    }
  }
  // One insertion. The capital in the next check adds a replacement, which makes 2, and "dtbse"
  // lacks three letters, one more than its bound.
  EXPECT_EQ(bounded_levenshtein(U"sqlte", U"sqlite", 1), 1u);
  EXPECT_EQ(bounded_levenshtein(U"Sqlte", U"sqlite", 1), 2u);
  EXPECT_EQ(bounded_levenshtein(U"dtbse", U"database", 2), 3u);
  // Characters, not bytes.
  EXPECT_EQ(bounded_levenshtein(U"caf\u00e9", U"cafe", 2), 1u);
}

// Gives no value both when the step fails and when there is nothing to correct; a failure is also
// reported as a test failure here, so the two are not confused.
std::optional<SpellingCorrection> correct(SearchStore& s, std::string_view query) {
  auto use = s.store().use();
  SearchContext ctx(use.db());
  auto r = correct_query_spelling(ctx, rules::parse_query(query));
  EXPECT_TRUE(r) << r.error().debug();
  return r ? *r : std::nullopt;
}

TEST(SearchSpelling, CorrectionsFollowTheAllowanceAndTieBreaks) {
  SearchStore s;
  s.add("sqlite busy timeout", "database pragmas");
  // Four memories with "cart" and nine with "card" set the counts that decide the "carx" case;
  // keep them unequal.
  for (int i = 0; i < 4; ++i) s.add("cart " + std::to_string(i), "plain");
  for (int i = 0; i < 9; ++i) s.add("card " + std::to_string(i), "plain");
  s.add("bolt", "plain");
  s.add("boat", "plain");
  struct Case {
    std::string query;
    std::vector<Correction> pairs;  // empty: no correction
    std::vector<std::string> terms;
  };
  const std::vector<Case> cases = {
      {"sqlte", {{"sqlte", "sqlite"}}, {"\"sqlite\""}},
      {"databse pragmas", {{"databse", "database"}}, {"\"database\"", "\"pragmas\""}},
      {"dtbse", {}, {}},
      // The typed case costs an edit: two edits for a five-letter word.
      {"Sqlte", {}, {}},
      // carx is one edit from cart (4 memories) and card (9): the commoner wins.
      {"carx", {{"carx", "card"}}, {"\"card\""}},
      // boxt is one edit from bolt and boat, both in one memory: byte order decides.
      {"boxt", {{"boxt", "boat"}}, {"\"boat\""}},
      // One unknown word without a candidate cancels the whole correction.
      {"sqlte qqqqqqqqq", {}, {}},
      // Known words that never occur together are not corrected.
      {"sqlite card", {}, {}},
  };
  for (const auto& c : cases) {
    const auto got = correct(s, c.query);
    // The step must give no value at all here, not a correction with an empty list.
    if (c.pairs.empty()) {
      EXPECT_FALSE(got) << c.query;
      continue;
    }
    ASSERT_TRUE(got) << c.query;
    EXPECT_EQ(got->corrections, c.pairs) << c.query;
    std::vector<std::string> quoted;
    // Compared in quoted form, as the words appear in an FTS5 expression.
    for (const auto& word : got->terms.words) quoted.push_back(rules::fts_quote_term(word));
    EXPECT_EQ(quoted, c.terms) << c.query;
  }
}

TEST(SearchSpelling, AWordOfOnlyDeletedMemoriesIsItsOwnCandidate) {
  SearchStore s;
  const auto gone = s.add("zephyr config", "plain");
  s.add("other memory", "plain");
  // Deleting hides the memory from searches, so "zephyr" counts as a word to be corrected although
  // the vocabulary still lists it.
  s.soft_delete(gone);
  // The unstemmed vocabulary still holds the soft-deleted memory's words.
  const auto got = correct(s, "zephyr");
  ASSERT_TRUE(got);
  // The nearest candidate is the word itself, at distance 0, so the correction changes nothing.
  EXPECT_EQ(got->corrections, (std::vector<Correction>{{"zephyr", "zephyr"}}));
  // The rerun finds nothing, so the search reports no correction.
  auto out = search_memories(s.store(), "zephyr", {});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->hits.empty());
  EXPECT_TRUE(out->corrections.empty());
}

TEST(SearchSpelling, TheVocabularyIsMadeOncePerConnection) {
  SearchStore s;
  s.add("sqlite busy timeout");
  // The second call must find the table of the first one and use it again; creating it twice would
  // fail.
  ASSERT_TRUE(correct(s, "sqlte"));
  ASSERT_TRUE(correct(s, "sqlte"));
  // The temp schema belongs to one connection, so this count covers the connection that it runs
  // on.
  EXPECT_EQ(s.integer("SELECT count(*) FROM temp.sqlite_master WHERE name = 'fts_vocab'"), 1);
  // A later memory's words are in the vocabulary at once.
  s.add("kubernetes rollout");
  // "rolout" is one insertion from a word that was added after the vocabulary was made, so the
  // vocabulary is no snapshot.
  const auto got = correct(s, "rolout");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->corrections, (std::vector<Correction>{{"rolout", "rollout"}}));
}

TEST(SearchTitle, TitleWordsAsSubstringsNewestFirst) {
  SearchStore s;
  SearchMemory m;
  m.title = "Rotate the api key";
  m.created_at = "2026-01-01 10:00:00";
  const auto rotate = s.add(m);
  m.title = "apiKeyHelper";
  m.created_at = "2026-01-02 10:00:00";
  const auto helper = s.add(m);
  m.title = "\u00dcber Config";
  const auto uber = s.add(m);

  // Runs the title stage alone and checks the marks its hits carry: rank 0, because a substring
  // match has no score, and partial.
  auto stage = [&](std::string_view q, SearchOptions o = {}, std::uint64_t limit = 10) {
    auto use = s.store().use();
    SearchContext ctx(use.db());
    auto r = title_substring_stage(ctx, rules::parse_query(q), o, limit);
    EXPECT_TRUE(r) << r.error().debug();
    std::vector<std::int64_t> ids;
    for (const auto& h : r.value_or(std::vector<RankedHit>{})) {
      ids.push_back(h.id);
      EXPECT_EQ(h.rank, 0.0);
      EXPECT_TRUE(h.partial);
      EXPECT_FALSE(h.semantic);
    }
    return ids;
  };
  // Both words lie inside "apikeyhelper" once the title is in lower case, and the later created_at
  // puts that memory first.
  EXPECT_EQ(stage("API key"), (std::vector<std::int64_t>{helper, rotate}));
  EXPECT_EQ(stage("a b"), std::vector<std::int64_t>{});
  // SQLite's lower() folds ASCII only.
  EXPECT_EQ(stage("\u00fcber"), std::vector<std::int64_t>{});
  // The capital C is ASCII and does fold, so the memory that the query above misses is found by
  // its other word.
  EXPECT_EQ(stage("config"), std::vector<std::int64_t>{uber});

  // Summaries are dropped after the LIMIT, so a page can come back short.
  SearchStore t;
  SearchMemory n;
  // One timestamp for all five, so the order has to come from the ids, highest first.
  n.created_at = "2026-02-01 10:00:00";
  std::vector<std::int64_t> same_second;
  for (int i = 0; i < 5; ++i) {
    n.title = "deploy window " + std::to_string(i);
    n.type = i < 2 ? "session_summary" : "decision";
    same_second.push_back(t.add(n));
  }
  auto stage_t = [&](SearchOptions o, std::uint64_t limit) {
    auto use = t.store().use();
    SearchContext ctx(use.db());
    std::vector<std::int64_t> ids;
    const auto hits = title_substring_stage(ctx, rules::parse_query("deploy window"), o, limit);
    for (const auto& h : *hits) ids.push_back(h.id);
    return ids;
  };
  // The limit of 5 takes in all five titles, then the two summaries go, leaving three. No further
  // rows are fetched to fill the page.
  EXPECT_EQ(stage_t({}, 5), (std::vector<std::int64_t>{same_second[4], same_second[3], same_second[2]}));
  SearchOptions summaries;
  summaries.type = "session_summary";
  EXPECT_EQ(stage_t(summaries, 5), (std::vector<std::int64_t>{same_second[1], same_second[0]}));
}

// The title scan tests titles with a function of its own; it must answer as instr(lower(title), w).
TEST(SearchTitle, TheTitleTestAnswersAsInstrOfLower) {
  SearchStore s;
  s.add("Rotate the api key");
  auto use = s.store().use();
  SearchContext ctx(use.db());
  // SQL functions belong to a connection, so the stage runs first on the very connection that the
  // queries below use.
  ASSERT_TRUE(title_substring_stage(ctx, rules::parse_query("rotate"), {}, 10));
  struct Case {
    std::optional<std::string> title;
    std::string word;
  };
  // Only the title is folded, so the word "ABC" is not found even in the title "ABC". A missing
  // title stands for NULL.
  const std::vector<Case> cases = {
      {"Rotate the API key", "api"},
      {"apiKeyHelper", "keyh"},
      {"ABC", "abc"},
      {"abc", "ABC"},
      {"abc", "aBc"},
      {"\u00dcber", "\u00fcber"},
      {"\u00dcber", "\u00dcber"},
      {"stra\u00dfe", "SSE"},
      {"abc", ""},
      {"ab", "abc"},
      {"xxabc", "abc"},
      {"aaab", "aab"},
      {"\u65e5\u672c\u8a9e", "\u672c"},
      {"caf\u00e9", "cafe"},
      {std::nullopt, "abc"},
      {"a\x01Zb", "\x01z"},
      {"[x]%_", "%_"},
  };
  auto value = [](const std::optional<std::string>& v) {
    // The view points into the case's own string, which outlives the query.
    return v ? store::SqlValue(std::string_view(*v)) : store::SqlValue(nullptr);
  };
  // Returns the single integer of a query, or -2 on failure, a value that neither expression can
  // produce: they give 0, 1, or -1 for NULL.
  auto one = [&](std::string_view sql, std::initializer_list<store::SqlValue> values) -> std::int64_t {
    auto stmt = store::prepare_bound(use.db(), sql, values);
    EXPECT_TRUE(stmt) << stmt.error().debug();
    if (!stmt) return -2;
    auto rows = store::integer_rows(std::move(*stmt));
    return rows && rows->size() == 1 ? rows->front() : -2;
  };
  // Only the first title holds "rotate", so with that second word it alone gives 1. The NULL title
  // must give NULL, not false, in both forms.
  for (const auto& c : cases) {
    const auto label = c.title.value_or("NULL") + " / " + c.word;
    EXPECT_EQ(one("SELECT ifnull(velto_title_holds(?1, ?2), -1)", {value(c.title), c.word}),
              one("SELECT ifnull(instr(lower(?1), ?2) > 0, -1)", {value(c.title), c.word}))
        << label;
    // Every word must be held.
    EXPECT_EQ(
        one("SELECT ifnull(velto_title_holds(?1, ?2, 'rotate'), -1)", {value(c.title), c.word}),
        one("SELECT ifnull(instr(lower(?1), ?2) > 0 AND instr(lower(?1), 'rotate') > 0, -1)", {value(c.title), c.word}))
        << label;
  }
}

}  // namespace search_spelling_test
}  // namespace velto::search
