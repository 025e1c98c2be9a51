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

// Each word has at least four letters, so one that loses its first letter in the title test still
// has three. The fixed texts "cache slice" and "rank filter" are made of these words too, so that
// random queries reach the repeated memories.
const char* const kWords[] = {"cache",  "sqlite", "index",  "merge", "token", "search", "recall", "vector",
                              "branch", "commit", "schema", "limit", "slice", "rank",   "query",  "filter"};
// The first two differ only in case, so the comparisons also meet one project name spelt two ways.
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

// The fixed seed gives the same store on every run. All memories draw from one sequence, so a draw
// added or taken away changes every memory after it, and with them the answers the tests compare.
struct SeededStore : SearchStore {
  SeededStore() {
    std::mt19937 rng(29);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 260; ++i) {
      SearchMemory m;
      // A few texts repeat exactly, so equal ranks are common.
      m.title = (i % 7 == 0) ? "cache slice" : words(rng, 1 + static_cast<int>(rng() % 3));
      // Overrides either kind of title above: i = 5 gets an empty title, and i = 28, which would
      // have been "cache slice", gets three spaces. The prompt search has to leave out both kinds.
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
    // Runs once all memories exist, since a source may come later than its target. For i = 16 the
    // source is ids[112] and the relation is judged, but 112 % 9 == 4 deletes that source, so
    // ids[16] stays visible. For i = 6 the relation is only pending. No memory is its own source.
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i % 9 == 4) soft_delete(ids[i]);
      // Judged supersessions, some by deleted sources (which leave the target visible), some pending.
      if (i % 5 == 1) relate(ids[(i * 7) % ids.size()], ids[i], "supersedes", i % 3 ? "judged" : "pending");
    }
  }
};

// Each round asks one random query twice over, as a single SQL join of index and table and through
// bm25_query, and wants the same ids, types and ranks in the same order. The ranks are compared as
// exact doubles, with no tolerance.
TEST(SearchEquivalence, RankedSlicesGiveTheJoinedQuerysAnswers) {
  SeededStore s;
  std::mt19937 rng(7);
  auto use = s.store().use();
  // One context serves all the rounds, so an answer kept for one query and wrongly given to
  // another shows up as a difference.
  SearchContext ctx(use.db());
  // Counted by the enumerator's own value, not by its place in kIndexes, so the values of FtsIndex
  // used here must stay below the size of that array.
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
    // About a third of the rounds take only 1 to 4 rows, where the cut often falls among the best
    // ranks, and the others up to 60. The limit is never zero.
    const std::uint64_t limit = rng() % 3 == 0 ? 1 + rng() % 4 : 1 + rng() % 60;

    std::string match = expression;
    // Only the joined form needs the project put into its match here; bm25_query is given the bare
    // expression and the options and does its own narrowing. When fts_project_match gives nothing,
    // the project is left to the SQL filter alone.
    if (o.project) {
      if (auto wrapped = rules::fts_project_match(expression, *o.project)) match = *wrapped;
    }
    const std::string name(fts_index_name(index));
    // A table name cannot be a bound parameter, so it goes into the text, while the values stay
    // bound: ?1 the match, ?2 to ?4 the filters, ?5 the limit. CROSS JOIN keeps SQLite from
    // reordering the tables, so the index is the outer loop. ORDER BY names no tie-breaker, so
    // among equal ranks the fast form is held to the order SQLite gives here.
    const std::string joined = "SELECT o.id, o.type, bm25(" + name + ", " VELTO_RANK_WEIGHTS_SQL ") AS rank FROM " +
                               name + " fts CROSS JOIN observations o ON o.id = fts.rowid WHERE " + name +
                               " MATCH ?1 AND " + observation_filter_sql(2, 3, 4) + " ORDER BY rank LIMIT ?5";
    // An unset option is bound as NULL, so one SQL text serves every combination of filters.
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
  // Two empty answers are equal as well, so the comparison proves little unless queries find
  // something. Each index has 50 of the 150 rounds, and more than 10 of them must have had rows.
  for (int n : found) EXPECT_GT(n, 10);
}

// The title stage's answer as the plain filtered query gives it: every title test an instr() of
// the ASCII-lowered title, every row read, session summaries left out after the LIMIT.
std::vector<std::int64_t> plain_title_hits(store::Db& db, std::string_view query, const SearchOptions& o,
                                           std::uint64_t limit) {
  const auto title_words = rules::distinct_terms(query);
  if (title_words.empty()) return {};
  // NOT INDEXED keeps SQLite from using an index on the table, so this reference does not change
  // when the test drops one. Parameters 1 to 3 are the filters.
  std::string sql = "SELECT o.id, o.type FROM observations o NOT INDEXED WHERE " + observation_filter_sql(1, 2, 3);
  auto opt = [](const auto& v) { return v ? store::SqlValue(std::string_view(*v)) : store::SqlValue(nullptr); };
  std::vector<store::SqlValue> values = {opt(o.type), opt(o.project), opt(o.scope)};
  // The words are numbered from ?4 and the limit follows them: two words take ?4 and ?5, and the
  // limit ?6. Every word must be in the title. instr() takes its text literally, so the underscore
  // in "_test.cpp" is no wildcard, as it would be under LIKE.
  for (std::size_t i = 0; i < title_words.size(); ++i) {
    sql += " AND instr(lower(o.title), ?" + std::to_string(i + 4) + ") > 0";
    values.emplace_back(std::string_view(title_words[i]));
  }
  // Memories written within the same second tie on created_at, and the id then puts the newer one
  // first.
  sql += " ORDER BY datetime(o.created_at) DESC, o.id DESC LIMIT ?" + std::to_string(title_words.size() + 4);
  values.emplace_back(static_cast<std::int64_t>(limit));
  auto stmt = store::prepare_bound(db, sql, values);
  // ASSERT_TRUE returns without a value and so cannot be used in a function that gives one back;
  // hence the check followed by a return of its own.
  EXPECT_TRUE(stmt) << stmt.error().debug();
  if (!stmt) return {};
  auto rows = store::recent_hit_rows(std::move(*stmt));
  EXPECT_TRUE(rows) << rows.error().debug();
  std::vector<std::int64_t> want;
  for (const auto& r : rows.value_or(std::vector<store::RecentHitRow>{})) {
    // Since the LIMIT has already been applied, a dropped summary is not replaced: with limit 5
    // and two summaries among the five newest matches, three ids come back even if older titles
    // match. Summaries stay when the type filter asks for them.
    if (r.type != "session_summary" || (o.type && *o.type == "session_summary")) want.push_back(r.id);
  }
  return want;
}

// Compares only the ids and their order. A failed ASSERT_TRUE leaves this helper but not the test
// that called it, so the later queries are still compared.
void expect_plain_title_hits(SearchContext& ctx, std::string_view query, const SearchOptions& o, std::uint64_t limit,
                             const std::string& what) {
  const auto want = plain_title_hits(ctx.db, query, o, limit);
  auto got = title_substring_stage(ctx, rules::parse_query(query), o, limit);
  ASSERT_TRUE(got) << got.error().debug();
  std::vector<std::int64_t> fast;
  for (const auto& h : *got) fast.push_back(h.id);
  EXPECT_EQ(fast, want) << what << ": " << query << " limit " << limit;
}

// Each filter is drawn on its own, and about a quarter of the calls set none: 2/3 * 1/2 * 3/4.
SearchOptions random_filters(std::mt19937& rng) {
  SearchOptions o;
  if (rng() % 3 == 0) o.type = kTypes[rng() % std::size(kTypes)];
  if (rng() % 2 == 0) o.project = rules::ProjectName::normalize(rng() % 2 ? "velto" : "alpha");
  if (rng() % 4 == 0) o.scope = kScopes[rng() % std::size(kScopes)];
  return o;
}

TEST(SearchEquivalence, TitleScanGivesTheFilteredQuerysAnswers) {
  SeededStore s;
  std::mt19937 rng(11);
  auto use = s.store().use();
  SearchContext ctx(use.db());
  // The later passes run on a store that lacks the kept index of the titles' pieces, then the
  // index the scan reads the titles from as well.
  for (int round = 0; round < 160; ++round) {
    if (round == 80) {
      ASSERT_TRUE(store::execute(use.db(), "DROP TRIGGER IF EXISTS kept_title_grams_insert", {}));
    }
    if (round == 120) {
      // Without IF EXISTS the drop fails if the index goes by another name, so the last 40 rounds
      // cannot quietly repeat the pass before them.
      ASSERT_TRUE(store::execute(use.db(), "DROP INDEX idx_obs_dedupe", {}));
    }
    // Pieces of words too, since the title test is a substring test.
    std::string query = words(rng, 1 + static_cast<int>(rng() % 2));
    // Only the first word loses a letter: "cache slice" becomes "ache slice", which a match on
    // whole words would miss.
    if (rng() % 3 == 0) query = query.substr(1);
    expect_plain_title_hits(ctx, query, random_filters(rng), 1 + rng() % 40, "round " + std::to_string(round));
  }
}

// Titles the kept index of their pieces must not misread: letters in either case, letters beyond
// ASCII (which lower() leaves as they are), quotes, punctuation, words inside longer words; and
// words it holds no piece of, which it answers with no memory at all. Through writes of every
// kind, which its triggers follow.
TEST(SearchEquivalence, TitlesFoundThroughTheirPiecesAreTheScansAnswers) {
  SearchStore s;
  std::mt19937 rng(43);
  // The literals are split after \x9C and \xBC because a hex escape takes in every hex digit that
  // follows, and the b and e of "ber" are hex digits. Joined up, they would be read as one escape
  // too large for a char.
  const char* const titles[] = {"Rotate the API key",
                                "apiKeyHelper",
                                "\xC3\x9C"
                                "ber Config",
                                "\xC3\xBC"
                                "ber config",
                                "Caf\xC3\xA9 NOTES",
                                "a \"quoted\" title",
                                "checkpoint the WAL",
                                "Checkpointing: why?",
                                "x-ray/e2e_test.cpp",
                                "MIXED case CheckPoint",
                                "na\xC3\xAFve \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
                                "ab"};
  // "checkpont" and "chekpoint" share most of their pieces with "checkpoint", yet no title holds
  // them. "heckpoin" lies inside a word, "case checkpoint mixed" has its words in another order
  // than the title, and "rotate zzz" must find nothing although one of its words matches.
  const char* const queries[] = {"api key",
                                 "API",
                                 "key",
                                 "apikeyhelper",
                                 "\xC3\xBC"
                                 "ber",
                                 "ber",
                                 "\xC3\x9C"
                                 "ber",
                                 "caf\xC3\xA9",
                                 "notes",
                                 "\"quoted\"",
                                 "quoted\"",
                                 "checkpoint",
                                 "checkpont",
                                 "chekpoint",
                                 "heckpoin",
                                 "point the",
                                 "ing:",
                                 "x-ray",
                                 "e2e_test",
                                 "_test.cpp",
                                 "na\xC3\xAFve",
                                 "\xE6\x97\xA5\xE6\x9C\xAC",
                                 "ab",
                                 "abc",
                                 "zzz",
                                 "the wal",
                                 "rotate zzz",
                                 "case checkpoint mixed"};
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 120; ++i) {
    SearchMemory m;
    m.title = titles[rng() % std::size(titles)];
    m.type = kTypes[rng() % std::size(kTypes)];
    m.project = kProjects[rng() % std::size(kProjects)];
    m.scope = kScopes[rng() % std::size(kScopes)];
    ids.push_back(s.add(m));
  }
  // Takes a new context on each call, so nothing kept from before the writes can answer. It draws
  // from the same generator as the writes, so changing the list of queries also changes which
  // writes follow.
  const auto compare_all = [&](const std::string& what) {
    auto use = s.store().use();
    SearchContext ctx(use.db());
    for (const char* q : queries) {
      expect_plain_title_hits(ctx, q, SearchOptions{}, 1 + rng() % 30, what);
      expect_plain_title_hits(ctx, q, random_filters(rng), 1 + rng() % 30, what);
    }
    expect_plain_title_hits(ctx, "apis", SearchOptions{}, 10, what);
  };
  compare_all("as written");
  // Writes of every kind the triggers see: a new title, another column, a new memory, a delete, a
  // soft delete, an upsert, and a write undone.
  for (int step = 0; step < 60; ++step) {
    // Deleted ids stay in the list and may be drawn again. The updates of cases 0 and 1 then
    // change no row, and the upsert of case 5 inserts the memory anew.
    const std::int64_t id = ids[rng() % ids.size()];
    switch (rng() % 7) {
      case 0:
        s.exec("UPDATE observations SET title = ?1 WHERE id = ?2", {titles[rng() % std::size(titles)], id});
        break;
      case 1:
        // Leaves the title and created_at alone, so the answers to the title queries must stay as
        // they were.
        s.exec("UPDATE observations SET content = content || ' more', updated_at = datetime('now') WHERE id = ?1",
               {id});
        break;
      case 2:
        ids.push_back(s.add(titles[rng() % std::size(titles)]));
        break;
      case 3:
        s.exec("DELETE FROM observations WHERE id = ?1", {id});
        break;
      case 4:
        s.soft_delete(id);
        break;
      case 5:
        // An id still in the table takes the conflict branch, which changes only the title; its
        // type and content stay. An id deleted earlier takes the insert branch, so both ways of
        // the upsert come up.
        s.exec(
            "INSERT INTO observations (id, session_id, type, title, content) VALUES (?1, 's-1', 'decision', ?2, "
            "'body') ON CONFLICT (id) DO UPDATE SET title = excluded.title",
            {id, titles[rng() % std::size(titles)]});
        break;
      // ROLLBACK TO undoes the new titles along with whatever the triggers wrote for them, and
      // COMMIT then ends the transaction with nothing changed. A piece lost or left behind would
      // show in the next comparison. The braces end this use of the store before compare_all takes
      // its own.
      default: {
        auto use = s.store().use();
        ASSERT_TRUE(use.db().exec("BEGIN"));
        ASSERT_TRUE(use.db().exec("SAVEPOINT one"));
        ASSERT_TRUE(use.db().exec("UPDATE observations SET title = 'gone again' WHERE id % 3 = 0"));
        ASSERT_TRUE(use.db().exec("ROLLBACK TO one"));
        ASSERT_TRUE(use.db().exec("COMMIT"));
        break;
      }
    }
    if (step % 10 == 9) compare_all("after " + std::to_string(step + 1) + " writes");
  }
}

// The prompt search: candidates by the joined query over the index and the table, then the median
// rule, against the search that takes its candidates from the index alone.
TEST(SearchEquivalence, HookCandidatesGiveTheJoinedQuerysAnswers) {
  SeededStore s;
  std::mt19937 rng(23);
  // No seeded memory belongs to "gamma" or "--", so both must give no hits. "Velto" and "velto"
  // come to the same project, because the SQL compares the lowercased name.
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
      // The block ends this use of the store before hook_memory_search, which is handed the store
      // itself.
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
      // With fewer than three candidates there is no median worth standing out from, and the
      // expected answer stays empty.
      if (rows->size() >= 3) {
        std::vector<double> ranks;
        for (const auto& r : *rows) ranks.push_back(r.rank);
        std::sort(ranks.begin(), ranks.end());
        // bm25 ranks are negative and the better match is the lower one, so 1.6 times the median
        // is a stricter bound. For ranks -8, -2, -1.5 and -1 the middle element is -1.5 and the
        // bound -2.4, which only -8 passes. When all ranks are equal none passes.
        const double threshold = ranks[ranks.size() / 2] * 1.6;
        // Goes through the rows in the query's order, not the sorted copy of the ranks, so the
        // best hits come first and the limit cuts the weakest.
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
