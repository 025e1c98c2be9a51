/*
 * Tests the search as callers see it, mostly through search_memories: checks of the query text,
 * limits, filters, hidden memories, and which stage answers. A query first goes to topic keys and
 * the lexical stage, and the looser stages follow only if that finds nothing and all words are
 * required. The tests tell the stages apart by their traces, namely the partial mark, the rank and
 * the list of corrections. Where the final result could hide which index matched, a test also
 * calls the single stage or index through a SearchContext.
 */
#include "search/search.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "rules/fts_query.hpp"
#include "search/lexical_stages.hpp"
#include "search/spelling.hpp"
#include "search/store_open.hpp"
#include "search/title_stage.hpp"
#include "support/new_memory.hpp"
#include "support/search_store.hpp"

namespace velto::search {
namespace search_test {

using testing::SearchMemory;
using testing::SearchStore;

// Keeps the order of the hits, so that comparing ids also compares the ranking.
std::vector<std::int64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::int64_t> out;
  for (const auto& h : hits) out.push_back(h.observation.id);
  return out;
}

// A failed search is reported with its query and then becomes an empty outcome, so the test goes
// on to its other cases.
SearchOutcome must_search(SearchStore& s, std::string_view query, SearchOptions options = {}) {
  auto r = search_memories(s.store(), query, options);
  EXPECT_TRUE(r) << query << ": " << r.error().debug();
  return r.value_or(SearchOutcome{});
}

// Memories in five Snowball languages, each found by a form of a word its text does not hold, and
// which neither the Porter nor the unstemmed index can match.
TEST(SearchStemming, InflectedFormsFindMemoriesThroughTheirOwnLanguage) {
  SearchStore s;
  struct Case {
    // The code expected in observation_stems. It is never handed to the store, so the store has to
    // work it out from the text.
    std::string language;
    std::string title;
    std::string content;
    std::string query;
  };
  const std::vector<Case> cases = {
      {"es", "Los servidores fallaban cuando la base de datos estaba bloqueada",
       "Las pruebas de la tienda se repetían y el proceso no se cerraba con el error de los bloqueos.", "fallar"},
      {"de", "Die Häuser der Dienste waren nicht erreichbar",
       "Wenn der Server nicht antwortet, werden die Anfragen mit einer Pause und dem Fehler wiederholt.", "Haus"},
      {"fr", "Les migrations échouaient quand le fichier était verrouillé",
       "Les tests de la base et les essais du serveur ne sont pas dans le même dossier pour les erreurs.", "échouer"},
      {"pl", "Książki leżały na półkach w magazynie",
       "Gdy serwer nie odpowiada, to zapytania są powtarzane i nie ma w tym błędu, ale jest przerwa.", "książka"},
      {"ca", "Els servidors treballaven amb les dades de la botiga",
       "Quan el procés no respon, les proves es repeteixen i els errors del servidor no són per a la base.",
       "treballar"},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    SearchMemory m;
    m.title = c.title;
    m.content = c.content;
    // All five memories share one store, so each query also has four memories in other languages
    // that it must not find.
    ids.push_back(s.add(m));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Checked before the searches: with the wrong language the query form would be stemmed by
    // other rules and the failure below would be harder to explain.
    EXPECT_EQ(s.texts("SELECT language FROM observation_stems WHERE observation_id = ?1", {ids[i]}),
              std::vector<std::string>{c.language});
    // Neither index of the stored words matches the query form.
    auto use = s.store().use();
    SearchContext ctx(use.db());
    const auto terms = rules::query_terms(c.query);
    const std::string expr = rules::fts_match_expression(terms, false);
    // Both word indexes have to come up empty, otherwise a hit in the full search could be theirs
    // and would say nothing about the stems.
    EXPECT_TRUE(bm25_query(ctx, FtsIndex::Porter, expr, {}, 10, false)->empty()) << c.query;
    EXPECT_TRUE(bm25_query(ctx, FtsIndex::Exact, expr, {}, 10, false)->empty()) << c.query;
    const auto snowball = stemmed_stage(ctx, rules::parse_query(c.query).terms, MatchMode::All, {}, 10, false);
    // One hit, not at least one: a stem that also matched another language's memory would show up
    // here.
    ASSERT_EQ(snowball.size(), 1u) << c.query;
    EXPECT_EQ(snowball[0].id, ids[i]);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto out = must_search(s, cases[i].query);
    ASSERT_EQ(ids_of(out.hits), std::vector<std::int64_t>{ids[i]}) << cases[i].query;
    // Stem matches belong to the first stage, so they are full hits and not fallback results. No
    // correction is reported either, which rules out the spelling step as the source.
    EXPECT_FALSE(out.hits[0].partial);
    EXPECT_TRUE(out.corrections.empty());
  }
}

TEST(SearchStemming, EnglishThroughPorterAndGalicianWithoutStems) {
  SearchStore s;
  // The text has "connections" but not "connecting"; the two meet in the Porter stem "connect".
  const auto english = s.add("Connections were retried after the timeout",
                             "The client retries connections when the server is slow to answer.");
  // Galician has no stop-word list; only a configured language stores it.
  {
    store::StoreOptions o;
    // A second store on the same database file, differing in its configured language. It is closed
    // at the end of the block, before the first store searches again.
    o.database_path = s.dir() / "velto.db";
    o.language = settings::Language::Gl;
    auto gl = search::open_store(o);
    ASSERT_TRUE(gl);
    const std::int64_t id =
        testing::NewMemory()
            .sync_id("obs-gl")
            .session("s-1")
            .type("decision")
            .title("As casas estaban pechadas")
            .content("O servidor non responde e as probas repítense cando hai un erro na base de datos.")
            .project("velto")
            .insert(*gl);
    ASSERT_GT(id, 0);
  }
  // Looked up by sync_id through the first store, which also shows that it sees what the second
  // one wrote.
  const auto galician = s.integer("SELECT id FROM observations WHERE sync_id = 'obs-gl'");
  {
    auto use = s.store().use();
    SearchContext ctx(use.db());
    const auto terms = rules::query_terms("connecting");
    // Rules out a literal match, so the hit below can be put down to stemming.
    EXPECT_TRUE(bm25_query(ctx, FtsIndex::Exact, rules::fts_match_expression(terms, false), {}, 10, false)->empty());
  }
  EXPECT_EQ(ids_of(must_search(s, "connecting").hits), std::vector<std::int64_t>{english});
  // The row records the language but no stemmed title or content, so this memory can be found only
  // by the words as they were written.
  EXPECT_EQ(
      s.texts("SELECT language || '|' || title || '|' || content FROM observation_stems WHERE observation_id = ?1",
              {galician}),
      std::vector<std::string>{"gl||"});
  // Found by its words as written; no Snowball language is in the store, so no Snowball query runs.
  EXPECT_EQ(ids_of(must_search(s, "pechadas").hits), std::vector<std::int64_t>{galician});
}

TEST(SearchEntry, QueryChecksComeBeforeTheStore) {
  SearchStore s;
  s.add("padding check");
  struct Case {
    std::string query;
    std::string code;  // empty: searched
    std::string message;
  };
  // 10000 blanks are over the length limit too, yet the answer is "empty", so that check comes
  // first. The ideographic space U+3000 counts as blank. "padding " has 8 bytes, so 8184 more make
  // exactly 8192, which is allowed. In the last case 8 + 8182 + 2 + 1 = 8193 bytes, while trimmed
  // of its two blanks the query would fit.
  const std::vector<Case> cases = {
      {std::string(10000, ' '), "invalid_search", "search query cannot be empty"},
      {"\t\n\u3000", "invalid_search", "search query cannot be empty"},
      {"padding " + std::string(8192 - 8, 'x'), "", ""},
      {"padding " + std::string(8193 - 8, 'x'), "query_too_long",
       "search query is 8193 bytes, over the 8192-byte maximum"},
      // Blanks and multi-byte characters count their bytes.
      {" padding" + std::string(8192 - 8 - 2, 'y') + "é ", "query_too_long",
       "search query is 8193 bytes, over the 8192-byte maximum"},
  };
  for (const auto& c : cases) {
    auto r = search_memories(s.store(), c.query, {});
    // Here the search just has to succeed; whether it finds anything does not matter.
    if (c.code.empty()) {
      EXPECT_TRUE(r) << r.error().debug();
      continue;
    }
    ASSERT_FALSE(r) << c.code;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

TEST(SearchEntry, LimitsAndTruncation) {
  SearchStore s;
  for (int i = 0; i < 25; ++i) s.add("deploy note " + std::to_string(i));
  struct Case {
    std::optional<std::uint64_t> limit;
    std::size_t hits;
    bool truncated;
  };
  // No limit means 10, 0 is raised to 1, and 25 and 50 are cut to 20. With 25 matches every one of
  // these lists leaves something out.
  for (const auto& c : std::vector<Case>{{std::nullopt, 10, true}, {0, 1, true}, {50, 20, true}, {25, 20, true}}) {
    SearchOptions o;
    o.limit = c.limit;
    const auto out = must_search(s, "deploy", o);
    EXPECT_EQ(out.hits.size(), c.hits);
    EXPECT_EQ(out.truncated, c.truncated);
    // The limit reported on its own must be the one that the search really applies.
    EXPECT_EQ(effective_search_limit(s.store(), c.limit), c.hits);
  }
  // Ten matches for a limit of ten: a full page alone does not count as truncated, there has to be
  // a further match.
  SearchStore ten;
  for (int i = 0; i < 10; ++i) ten.add("deploy note " + std::to_string(i));
  const auto out = must_search(ten, "deploy");
  EXPECT_EQ(out.hits.size(), 10u);
  EXPECT_FALSE(out.truncated);
  auto hits = search_hits(ten.store(), "deploy", {});
  ASSERT_TRUE(hits);
  // The smaller limit of 3 is recorded next to the count of 10 hits, and does not reduce that
  // count.
  const auto kept = search_limit_for(ten.store(), "deploy", 3, std::move(*hits));
  EXPECT_EQ(kept.query, "deploy");
  EXPECT_EQ(kept.hits, 10u);
  EXPECT_EQ(kept.limit, 3u);
}

// Each fallback stage answers only when every stage before it found nothing, and marks its hits.
TEST(SearchEntry, FallbackStagesInOrderWithTheirMarks) {
  SearchStore s;
  const auto migration = s.add("Database migration order", "Run the schema steps in sequence.");
  const auto helper = s.add("apiKeyHelper settings", "Where the helper reads its token.");
  const auto sqlite = s.add("sqlite busy timeout", "Set before the pragmas run.");
  const auto rotate = s.add("Rotate the database password", "Every quarter.");
  // Holds "migration" and also "sequence", so it shows both sides: the first stage lists it, and
  // the prefix stage leaves it out of the answer to "sequen".
  SearchMemory summary;
  summary.title = "Session summary about migration";
  summary.content = "sequence of steps";
  summary.type = "session_summary";
  const auto summary_id = s.add(summary);

  struct Case {
    std::string query;
    std::vector<std::int64_t> ids;
    bool partial;
    double rank_if_known;  // NaN: any
    std::vector<Correction> corrections;
  };
  // NaN marks a rank that is not checked. It is unequal even to itself, so the loop has to ask
  // std::isnan.
  const double any = std::nan("");
  // Each query is chosen so that the stages before the intended one find nothing. A corrected
  // query is run again as a full search, which is why the "sqlte timeout" hit is not partial,
  // whereas the hits of the prefix, title and subset stages are.
  const std::vector<Case> cases = {
      // The exact stage returns session summaries too.
      {"migration", {summary_id, migration}, false, any, {}},
      // Prefix: "sequen" is no word, but a prefix of one.
      {"sequen", {migration}, true, any, {}},
      // Title: "api" and "key" both inside "apikeyhelper", which no word or prefix matches.
      {"api key", {helper}, true, 0.0, {}},
      // Spelling: "sqlte" is one edit from "sqlite".
      {"sqlte timeout", {sqlite}, false, any, {{"sqlte", "sqlite"}}},
      // Term subset: "zebraxq" has no near word, so the subsets without it answer.
      {"rotate password zebraxq", {rotate}, true, any, {}},
  };
  for (const auto& c : cases) {
    // The search options are left at their defaults, so all the words are required and the
    // fallback stages may run.
    const auto out = must_search(s, c.query);
    EXPECT_EQ(ids_of(out.hits), c.ids) << c.query;
    for (const auto& h : out.hits) {
      EXPECT_EQ(h.partial, c.partial) << c.query;
      EXPECT_FALSE(h.semantic);
      if (!std::isnan(c.rank_if_known)) {
        EXPECT_EQ(h.rank, c.rank_if_known);
      }
    }
    // Also checked when empty: a spelling attempt that led nowhere, as for "zebraxq", must not be
    // reported.
    EXPECT_EQ(out.corrections, c.corrections) << c.query;
  }
}

TEST(SearchEntry, AnyTermsStageNeedsThreeCandidatesAndKeepsStandouts) {
  SearchStore s;
  // 13 distinct words: the term-subset stage does not run for more than 12.
  const std::string query = "alpha bravo charlie delta echo foxtrot golf hotel india juliet kilo lima mike";
  // Holds eight of the thirteen words. That is too few for the stages that need them all, so the
  // any-terms stage is the one left to find it.
  const auto strong = s.add("alpha bravo charlie delta", "echo foxtrot golf hotel");
  EXPECT_TRUE(must_search(s, query).hits.empty());  // one candidate
  // Matches by a single word; its long body keeps its score weak.
  s.add("unrelated title", "mike appears once in a long body of other words about nothing much at all here");
  EXPECT_TRUE(must_search(s, query).hits.empty());  // two candidates
  s.add("another unrelated title", "lima appears once in a long body of other words about nothing much at all");
  // The fourth candidate. With this many there is a median to measure against, and three of the
  // four are weak, so the median is weak too.
  s.add("third unrelated title", "kilo appears once in a long body of other words about nothing much at all");
  const auto out = must_search(s, query);
  ASSERT_FALSE(out.hits.empty());
  EXPECT_EQ(out.hits[0].observation.id, strong);
  // The three memories with one matching word are near the median and are dropped; they served
  // only as the measure.
  EXPECT_EQ(out.hits.size(), 1u);
  EXPECT_TRUE(out.hits[0].partial);
}

TEST(SearchEntry, TopicKeyHitsComeFirstOnceEach) {
  SearchStore s;
  SearchMemory a;
  a.title = "Auth model chosen";
  a.topic_key = "architecture/auth-model";
  a.created_at = "2026-01-01 10:00:00";
  // Two memories may share a topic key; the later created_at decides which of them comes first.
  const auto older = s.add(a);
  a.title = "Auth model revised";
  a.created_at = "2026-01-02 10:00:00";
  const auto newer = s.add(a);
  // Has the words of the key but no topic key, so it can enter only as a word hit.
  const auto word_hit = s.add("architecture notes on the auth model", "architecture auth model");

  // Written with capitals while the stored key has none: keys are compared without regard to case.
  auto out = must_search(s, "Architecture/Auth-Model");
  ASSERT_EQ(ids_of(out.hits), (std::vector<std::int64_t>{newer, older, word_hit}));
  // A fixed rank marks a topic hit. Lower is better, and -1000 keeps these hits ahead of the word
  // hit.
  EXPECT_EQ(out.hits[0].rank, -1000.0);
  EXPECT_EQ(out.hits[1].rank, -1000.0);
  EXPECT_NE(out.hits[2].rank, -1000.0);

  SearchOptions two;
  two.limit = 2;
  // The topic hits use up the limit, so the word hit is the one that falls off.
  EXPECT_EQ(ids_of(must_search(s, "architecture/auth-model", two).hits), (std::vector<std::int64_t>{newer, older}));
  // Topic hits and no other word hits: no fallback runs, though the prefix stage would find one.
  SearchMemory flow;
  // The title shares no word with the query, so it cannot be what finds this memory.
  flow.title = "Zulu";
  flow.topic_key = "ops/deploy-flow";
  const auto topic_only = s.add(flow);
  s.add("ops deploy flowchart");
  EXPECT_EQ(ids_of(must_search(s, "ops/deploy-flow").hits), std::vector<std::int64_t>{topic_only});
}

TEST(SearchEntry, AnyModeRunsNoFallback) {
  SearchStore s;
  s.add("Database migration order", "steps in sequence");
  SearchOptions any;
  any.match_mode = MatchMode::Any;
  // "sequen" is the start of a stored word, but the prefix stage does not run in this mode.
  EXPECT_TRUE(must_search(s, "sequen", any).hits.empty());
  // One known word is enough in this mode, so "zzz" does no harm.
  EXPECT_EQ(must_search(s, "migration zzz", any).hits.size(), 1u);
  // The counter-check: the same query finds the memory once all words are required and the
  // fallbacks may run.
  EXPECT_EQ(must_search(s, "sequen").hits.size(), 1u);
}

TEST(SearchEntry, SupersededAndDeletedMemoriesAreHidden) {
  SearchStore s;
  const auto old_one = s.add("cache policy old", "cache eviction");
  const auto new_one = s.add("cache policy new", "cache eviction");
  EXPECT_EQ(must_search(s, "cache").hits.size(), 2u);
  // A relation that is still pending hides nothing.
  s.relate(new_one, old_one, "supersedes", "pending");
  EXPECT_EQ(must_search(s, "cache").hits.size(), 2u);
  // With the default arguments the relation counts, and the older memory disappears from the
  // results.
  s.relate(new_one, old_one);
  EXPECT_EQ(ids_of(must_search(s, "cache").hits), std::vector<std::int64_t>{new_one});
  s.soft_delete(new_one);
  // A deleted successor no longer hides what it replaced, so the old memory comes back and the
  // topic is not lost from the search.
  EXPECT_EQ(ids_of(must_search(s, "cache").hits), std::vector<std::int64_t>{old_one});
}

TEST(SearchEntry, FiltersAreNormalised) {
  SearchStore s;
  SearchMemory m;
  m.title = "shared helper";
  // Given in mixed case with a space, so that the project filter has to normalise to find it.
  m.project = "Web App";
  m.type = "bugfix";
  m.scope = "personal";
  const auto personal = s.add(m);
  m.project = "other";
  m.scope = "project";
  m.type = "decision";
  const auto other = s.add(m);
  struct Case {
    SearchOptions options;
    std::vector<std::int64_t> ids;
  };
  // An absent value sets no filter. The project is normalised here because the option holds a
  // ProjectName, while type and scope go in as typed and are left to the search.
  auto opts = [](std::optional<std::string> type, std::optional<std::string> project,
                 std::optional<std::string> scope) {
    SearchOptions o;
    o.type = std::move(type);
    if (project) o.project = rules::ProjectName::normalize(*project);
    o.scope = std::move(scope);
    return o;
  };
  // A blank type or scope filters nothing. "  WEB   App" equals "Web App" after case and runs of
  // spaces are evened out. "---" must not be taken for "no project", which would return both
  // memories.
  const std::vector<Case> cases = {
      {opts("  ", std::nullopt, ""), {personal, other}},
      {opts(" Bugfix ", std::nullopt, std::nullopt), {personal}},
      {opts(std::nullopt, "  WEB   App", std::nullopt), {personal}},
      {opts(std::nullopt, std::nullopt, " Personal "), {personal}},
      // An unknown scope means "project".
      {opts(std::nullopt, std::nullopt, "team"), {other}},
      // A project of punctuation only still filters in SQL.
      {opts(std::nullopt, "---", std::nullopt), {}},
  };
  for (const auto& c : cases) {
    auto ids = ids_of(must_search(s, "helper", c.options).hits);
    // The cases test membership and not ranking, so the order is evened out.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids);
  }
}

// FTS5 stops reading a query at a NUL: the entry drops NULs, so a query of NULs is an empty
// search and a NUL inside a word neither fails the search nor splits the word.
TEST(SearchEntry, NulCharactersAreDropped) {
  SearchStore s;
  const auto id = s.add("helper module");
  // The lengths are given because a NUL would otherwise end the literal and the strings would
  // arrive empty.
  for (const std::string& q : {std::string("\0", 1), std::string("\0\0 \0", 4)}) {
    auto r = search_memories(s.store(), q, {});
    ASSERT_FALSE(r) << "[" << q << "]";
    // The message is that of a blank query, so the NULs go before the check for emptiness.
    EXPECT_EQ(r.error().message(), store::StoreError::empty_search().message());
  }
  for (const std::string& q :
       {std::string("hel\0per", 7), std::string("\0helper", 7), std::string("\"\0\" helper", 10)}) {
    auto r = search_memories(s.store(), q, {});
    ASSERT_TRUE(r) << r.error().debug();
    // "hel" and "per" join up to "helper" again. In the last query the quotes enclose nothing once
    // the NUL is gone, and they must not spoil the word after them.
    EXPECT_EQ(ids_of(r->hits), std::vector<std::int64_t>{id});
  }
}

// Words that mean something to FTS5 are phrases in every stage: no stage fails on them.
TEST(SearchEntry, HostileWordsNeverRaiseAnFtsError) {
  SearchStore s;
  s.add("title x AND not NEAR a b", "quote a\"b inside");
  // Operators, a column filter, prefix and start marks, brackets, unbalanced quotes and a NUL:
  // bare in an FTS5 expression, many of these would be syntax and not text.
  const std::vector<std::string> words = {"\"",
                                          "\"\"",
                                          "a\"b",
                                          "AND",
                                          "OR",
                                          "NOT",
                                          "NEAR(a b)",
                                          "title:x",
                                          "*",
                                          "^x",
                                          "-x",
                                          "(",
                                          std::string("a\0b", 3),
                                          "x)",
                                          "\"unclosed",
                                          "col:"};
  for (const auto& w : words) {
    for (const bool with_project : {false, true}) {
      for (const MatchMode mode : {MatchMode::All, MatchMode::Any}) {
        SearchOptions o;
        o.match_mode = mode;
        if (with_project) o.project = rules::ProjectName::normalize("velto");
        // Turned on so that the semantic stage runs too.
        o.semantic = true;
        // The word alone, then with an unknown word so that a full match fails and later stages
        // get their turn, then twice between unknown words to cover repetition and the middle
        // position.
        for (const std::string& q : {w, w + " zzqx", "zzqx " + w + " yyqx " + w}) {
          auto r = search_memories(s.store(), q, o);
          EXPECT_TRUE(r) << "[" << q << "] " << (r ? "" : r.error().debug());
        }
      }
    }
    // The stages are also called directly, because in a full search a stage that finds something
    // keeps the later ones from running.
    auto use = s.store().use();
    SearchContext ctx(use.db());
    const auto parsed = rules::parse_query(w);
    const auto& terms = parsed.terms;
    for (const auto& mode : {MatchMode::All, MatchMode::Any}) {
      // Some of these strings may leave no words after parsing, and the lexical stages are not
      // called with an empty list.
      if (terms.words.empty()) continue;
      EXPECT_TRUE(lexical_stage(ctx, terms, mode, {}, 10)) << w;
      EXPECT_TRUE(lexical_terms_stage(ctx, terms, mode, {}, 10)) << w;
    }
    EXPECT_TRUE(prefix_stage(ctx, parsed, {}, 10)) << w;
    EXPECT_TRUE(title_substring_stage(ctx, parsed, {}, 10)) << w;
    EXPECT_TRUE(correct_query_spelling(ctx, parsed)) << w;
    // Dropping one word needs at least two, hence the added "other".
    EXPECT_TRUE(term_subset_stage(ctx, rules::parse_query(w + " other"), {}, 10)) << w;
    EXPECT_TRUE(any_terms_stage(ctx, parsed, {}, 10)) << w;
  }
  // Absence of an error is not enough: these words must still match as text. The phrase "NEAR a"
  // stands in the title, so the query "NEAR(a" finds it although it looks like an unfinished
  // operator.
  EXPECT_EQ(must_search(s, "a\"b").hits.size(), 1u);
  EXPECT_EQ(must_search(s, "NEAR(a").hits.size(), 1u);
}

TEST(SearchRecords, HitsAsJsonAndInRankOrder) {
  SearchStore s;
  const auto id = s.add("json shape", "body");
  const auto out = must_search(s, "json");
  ASSERT_EQ(out.hits.size(), 1u);
  const auto j = search_hit_json(out.hits[0]);
  // The order of the keys is part of the output, so they are collected as the object iterates over
  // them.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Guards the front() and end() - 3 below, which need enough keys to exist.
  ASSERT_GE(keys.size(), 6u);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(std::vector<std::string>(keys.end() - 3, keys.end()),
            (std::vector<std::string>{"rank", "partial", "semantic"}));
  EXPECT_EQ(j["id"].get<std::int64_t>(), id);

  // A candidate without a loaded memory yields nothing; one listed twice yields one hit.
  std::map<std::int64_t, store::Observation> loaded;
  // Memory 2 is loaded but not ranked, so it must not appear: the ranked list decides what is
  // returned, and the map only supplies the contents.
  for (std::int64_t i : {1, 2, 3}) loaded[i].id = i;
  const std::vector<RankedHit> ranked = {{"decision", 3, -1, false, false},
                                         {"decision", 9, -1, false, false},
                                         {"decision", 1, -1, true, false},
                                         {"decision", 3, -1, false, false}};
  const auto hits = ranked_search_hits(ranked, loaded);
  ASSERT_EQ(hits.size(), 2u);
  // 3 comes before 1 although the map is sorted by id, so the order follows the ranking.
  EXPECT_EQ(hits[0].observation.id, 3);
  EXPECT_EQ(hits[1].observation.id, 1);
  // The flag is carried over from the ranked hit; the loaded memory has none to offer.
  EXPECT_TRUE(hits[1].partial);
}

}  // namespace search_test
}  // namespace velto::search
