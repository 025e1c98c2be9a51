// The rows candidate discovery ranks outside SQL against the plain joined query they replace, over
// seeded stores of several projects and scopes with common and rare words, exact ties, deleted
// memories, session summaries, memories without sync ids and relations in both directions: the
// same rows in the same order with the same scores to the bit; and the same rows again from what a
// server keeps of the index between saves, after every kind of change to the index.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "relations/candidates.hpp"
#include "search/posting_cache.hpp"
#include "search/store_open.hpp"
#include "support/search_store.hpp"

namespace velto::relations {
namespace candidates_equivalence_test {

using testing::SearchMemory;
using testing::SearchStore;

// "note" and "fix" are in most memories, so their IDF is floored; the rest run from a few dozen
// memories down to one.
const char* const kCommonWords[] = {"note", "fix"};
const char* const kMiddleWords[] = {"cache", "sqlite", "index", "merge", "token", "search", "recall", "vector"};
const char* const kRareWords[] = {"branch", "commit", "schema", "limit",  "slice", "rank",  "query",
                                  "filter", "wal",    "vacuum", "pragma", "fts5",  "bm25",  "tokenizer",
                                  "porter", "stem",   "lease",  "cursor", "batch", "retry", "backoff"};

std::string candidate_words(std::mt19937& rng, int n, bool common) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out += ' ';
    const auto pick = rng() % 10;
    if (common && pick < 3) {
      out += kCommonWords[rng() % std::size(kCommonWords)];
    } else if (pick < 7) {
      out += kMiddleWords[rng() % std::size(kMiddleWords)];
    } else {
      out += kRareWords[rng() % std::size(kRareWords)];
    }
  }
  return out;
}

// `projects` are drawn from in turn; with one, every memory is of that project.
struct CandidateEquivalenceStore : SearchStore {
  explicit CandidateEquivalenceStore(std::vector<std::optional<std::string>> projects, int count = 420) {
    std::mt19937 rng(53);
    static const char* const kScopes[] = {"project", "project", "project", "project", "personal", "global"};
    static const char* const kTypes[] = {"decision", "bugfix", "pattern", "discovery", "session_summary"};
    for (int i = 0; i < count; ++i) {
      SearchMemory m;
      if (i % 17 == 0) {
        // Exact copies: equal ranks, which keep the order the database gave them.
        m.title = "cache merge";
        m.content = "note slice rank";
      } else if (i % 11 == 0) {
        m.title = "note";  // one common word alone
        m.content = "note " + candidate_words(rng, 3 + static_cast<int>(rng() % 20), true);
      } else {
        m.title = candidate_words(rng, 1 + static_cast<int>(rng() % 6), rng() % 3 == 0);
        // Most bodies hold the common words, so they are in more than half the memories.
        m.content =
            std::string(rng() % 5 ? "note fix " : "") + candidate_words(rng, 2 + static_cast<int>(rng() % 40), true);
      }
      if (i % 29 == 3) m.title += " \"quoted\" wo\"rd foo-bar";
      m.project = projects[i % projects.size()];
      m.scope = kScopes[rng() % std::size(kScopes)];
      m.type = kTypes[rng() % std::size(kTypes)];
      if (rng() % 9 == 0) m.topic_key = "topic/" + std::to_string(i % 5);
      m.session = "s-" + std::to_string(i % 4);
      ids.push_back(add(m));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i % 23 == 7) soft_delete(ids[i]);
      if (i % 31 == 5) exec("UPDATE observations SET sync_id = NULL WHERE id = ?1", {ids[i]});
      if (i % 37 == 6) exec("UPDATE observations SET sync_id = '' WHERE id = ?1", {ids[i]});
      // Relations of every status, in both directions, some between memories of a close title.
      if (i % 7 == 2) {
        static const char* const kStatuses[] = {"pending", "judged", "orphaned"};
        relate(ids[i], ids[(i * 13 + 1) % ids.size()], "related", kStatuses[i % 3]);
        relate(ids[(i * 5 + 3) % ids.size()], ids[i], "pending", "pending");
      }
    }
  }
  std::vector<std::int64_t> ids;
};

// The search as it ran before: bm25 in SQL over every match.
std::vector<RelationCandidate> plain_candidate_rows(SearchStore& s, std::int64_t id,
                                                    const RelationCandidateOptions& options) {
  auto rows = detail::plain_candidate_rows(s.store(), id, options);
  EXPECT_TRUE(rows) << rows.error().debug();
  return rows.value_or(std::vector<RelationCandidate>{});
}

// Scores compared by their bits, so that two rounding paths that happen to print alike still differ.
void expect_same_candidate_rows(const std::vector<RelationCandidate>& got, const std::vector<RelationCandidate>& want,
                                const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].id) << what << " row " << i;
    EXPECT_EQ(got[i].sync_id, want[i].sync_id) << what << " row " << i;
    EXPECT_EQ(got[i].title, want[i].title) << what << " row " << i;
    EXPECT_EQ(got[i].type, want[i].type) << what << " row " << i;
    EXPECT_EQ(got[i].topic_key, want[i].topic_key) << what << " row " << i;
    EXPECT_EQ(std::memcmp(&got[i].score, &want[i].score, sizeof(double)), 0)
        << what << " row " << i << ": " << got[i].score << " against " << want[i].score;
    EXPECT_EQ(got[i].judgment_id, "") << what;
  }
}

std::size_t compare_every_memory(CandidateEquivalenceStore& s, const std::vector<RelationCandidateOptions>& variants) {
  std::size_t rows = 0;
  for (const std::int64_t id : s.ids) {
    for (std::size_t v = 0; v < variants.size(); ++v) {
      const auto want = plain_candidate_rows(s, id, variants[v]);
      auto got = detail::candidate_rows(s.store(), id, variants[v]);
      EXPECT_TRUE(got) << got.error().debug();
      if (!got) continue;
      expect_same_candidate_rows(*got, want, "memory " + std::to_string(id) + ", variant " + std::to_string(v));
      rows += want.size();
    }
  }
  return rows;
}

RelationCandidateOptions candidate_variant(bool report_only, std::optional<std::string> project = std::nullopt,
                                           std::optional<std::string> scope = std::nullopt) {
  RelationCandidateOptions o;
  o.report_only = report_only;
  if (project) o.project = rules::ProjectName::normalize(*project);
  o.scope = std::move(scope);
  return o;
}

TEST(CandidateEquivalence, SeveralProjectsAndScopesGiveThePlainQuerysRows) {
  CandidateEquivalenceStore s({"app", "my-app", "other", "", std::nullopt, "App"});
  const std::size_t rows = compare_every_memory(
      s, {candidate_variant(false), candidate_variant(true), candidate_variant(true, "app", "personal"),
          candidate_variant(false, "my-app", "nonsense")});
  // Enough full lists that the limit, the ties and the common words all had their say.
  EXPECT_GT(rows, 12000u);
}

TEST(CandidateEquivalence, AStoreOfOneProjectGivesThePlainQuerysRows) {
  CandidateEquivalenceStore s({"app"});
  EXPECT_GT(compare_every_memory(s, {candidate_variant(false), candidate_variant(true, std::nullopt, "global")}),
            10000u);
  // A project asked for that holds no memory finds nothing, as the plain query does.
  EXPECT_EQ(compare_every_memory(s, {candidate_variant(true, "elsewhere")}), 0u);
}

RelationCandidateOptions cached(RelationCandidateOptions o, search::PostingCache& cache) {
  o.postings = &cache;
  return o;
}

TEST(CandidateEquivalence, TheRankingKeptBetweenSearchesGivesThePlainQuerysRows) {
  CandidateEquivalenceStore s({"app", "my-app", "other", "", std::nullopt, "App"});
  search::PostingCache cache;
  const std::size_t rows = compare_every_memory(
      s, {cached(candidate_variant(false), cache), cached(candidate_variant(true, "app", "personal"), cache)});
  EXPECT_GT(rows, 6000u);
  if (!search::PostingCache::built_in()) return;
  // The index was read once, and its lists served again and again.
  const auto figures = cache.figures();
  EXPECT_EQ(figures.bases, 1u);
  EXPECT_GT(figures.lists_kept, 10 * figures.lists_read);
}

// Common phrases below the floor, in long lists, beside rare ones: "gamma" in some 40% of the
// memories of "app" and a few of "lib", "delta" and "epsilon" in some 40% of all, short memories of
// only those that pass the default threshold, exact copies whose equal ranks straddle the query's
// limit, and a rare word beside them.
struct CommonWordsStore : SearchStore {
  CommonWordsStore() {
    std::mt19937 rng(71);
    for (int i = 0; i < 640; ++i) {
      SearchMemory m;
      const bool app = i % 5 != 0;
      m.project = app ? "app" : "lib";
      std::string words;
      const auto add_word = [&](const char* w) { words += (words.empty() ? "" : " ") + std::string(w); };
      if (i % 53 == 0 || (i > 300 && i < 330)) {
        // Copies: equal ranks, which keep the order the database gave them.
        m.title = "gamma delta orbit";
        m.content = "copy";
      } else if (i % 9 == 0) {
        // Only the commoner phrases, in a short memory: a score past the threshold.
        m.title = i % 2 ? "gamma delta epsilon" : "delta epsilon";
        m.content = "x";
      } else {
        if (rng() % 10 < (app ? 4u : 1u)) add_word("gamma");
        if (rng() % 10 < 4) add_word("delta");
        if (rng() % 10 < 4) add_word("epsilon");
        const std::string rare = "k" + std::to_string(rng() % 60);
        add_word(rare.c_str());
        m.title = words;
        m.content = "filler " + std::string(rng() % 2 ? "gamma " : "") + std::to_string(i);
        for (unsigned k = rng() % 30; k > 0; --k) m.content += " w" + std::to_string(rng() % 400);
      }
      m.scope = rng() % 7 == 0 ? "personal" : "project";
      m.session = "s-" + std::to_string(i % 3);
      ids.push_back(add(m));
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
      if (i % 41 == 9) soft_delete(ids[i]);
      if (i % 13 == 4) relate(ids[i], ids[(i * 7 + 2) % ids.size()], "related", "pending");
    }
  }
  std::vector<std::int64_t> ids;
};

// The kept ranking against the plain query, and the candidates found from it against those found
// without it, at most one and three, under the default threshold and one that lets every row by.
TEST(CandidateEquivalence, TheKeptRankingOfCommonAndRarePhrasesGivesThePlainQuerysRows) {
  CommonWordsStore s;
  search::PostingCache cache;
  std::size_t rows = 0;
  std::size_t found = 0;
  for (std::size_t i = 0; i < s.ids.size(); i += 2) {
    const std::int64_t id = s.ids[i];
    for (const RelationCandidateOptions& o :
         {candidate_variant(true), candidate_variant(false, "lib"), candidate_variant(true, "app", "personal")}) {
      const auto want = plain_candidate_rows(s, id, o);
      auto got = detail::candidate_rows(s.store(), id, cached(o, cache));
      ASSERT_TRUE(got) << got.error().debug();
      expect_same_candidate_rows(*got, want, "memory " + std::to_string(id));
      rows += want.size();
      if (i % 4 != 0) continue;
      for (const std::uint64_t most : {1u, 3u}) {
        for (const double threshold : {-2.0, 1.0}) {
          RelationCandidateOptions cut = o;
          cut.report_only = true;
          cut.max_candidates = most;
          cut.score_threshold = threshold;
          auto plain = find_relation_candidates(s.store(), id, cut);
          auto kept = find_relation_candidates(s.store(), id, cached(cut, cache));
          ASSERT_TRUE(plain) << plain.error().debug();
          ASSERT_TRUE(kept) << kept.error().debug();
          expect_same_candidate_rows(*kept, *plain,
                                     "memory " + std::to_string(id) + ", at most " + std::to_string(most) +
                                         ", threshold " + std::to_string(threshold));
          found += plain->size();
        }
      }
    }
  }
  EXPECT_GT(rows, 10000u);
  EXPECT_GT(found, 1000u);
}

// Reads ahead until nothing is left, in steps that end at once, as a server's idle moments do.
std::size_t read_ahead_to_the_end(SearchStore& s, search::PostingCache& cache) {
  std::size_t steps = 0;
  for (;;) {
    ++steps;
    auto more = read_candidate_lists_ahead(s.store(), cache, std::chrono::steady_clock::now());
    EXPECT_TRUE(more) << more.error().debug();
    if (!more || !*more || steps > 100000) return steps;
  }
}

// The lists read ahead, whole or cut short by the postings kept, give the plain query's rows, and
// a word's forms ("Cache", "caching", "CACHED") read one list between them.
TEST(CandidateEquivalence, TheListsReadAheadGiveThePlainQuerysRows) {
  CandidateEquivalenceStore s({"app", "other", std::nullopt}, 300);
  for (const char* title : {"Caching merge", "CACHED index", "cache caches", "Cache\u00e9 sqlite"}) {
    SearchMemory m;
    m.title = title;
    m.content = "caching note";
    m.project = "app";
    s.ids.push_back(s.add(m));
  }
  for (const std::size_t most : {search::PostingCache::kDefaultMostPostings, std::size_t{3000}}) {
    search::PostingCache cache(most);
    const std::size_t steps = read_ahead_to_the_end(s, cache);
    const auto ahead = cache.figures();
    if (search::PostingCache::reads_ahead()) {
      EXPECT_GT(steps, 1u);
      EXPECT_GT(ahead.lists_read_ahead, 0u);
      EXPECT_EQ(ahead.lists_read, ahead.lists_read_ahead);
    }
    const std::size_t rows =
        compare_every_memory(s, {cached(candidate_variant(false), cache), cached(candidate_variant(true), cache)});
    EXPECT_GT(rows, 3000u);
    // Read ahead again, after the searches: nothing new, or only what the searches let go.
    read_ahead_to_the_end(s, cache);
    EXPECT_EQ(cache.figures().bases, search::PostingCache::built_in() ? 1u : 0u);
  }
  if (!search::PostingCache::reads_ahead()) return;
  // A search of each form alone: the first reads the word's list, the others find it kept.
  search::PostingCache cache;
  std::uint64_t read = 0;
  for (const std::int64_t id : {s.ids[s.ids.size() - 4], s.ids[s.ids.size() - 3], s.ids[s.ids.size() - 2]}) {
    const auto want = plain_candidate_rows(s, id, candidate_variant(true));
    auto got = detail::candidate_rows(s.store(), id, cached(candidate_variant(true), cache));
    ASSERT_TRUE(got) << got.error().debug();
    expect_same_candidate_rows(*got, want, "memory " + std::to_string(id));
    if (read == 0) {
      read = cache.figures().lists_read;
    }
  }
  // The second title brought one word of its own ("index"), the third none: "cache caches" is
  // "cach" twice.
  EXPECT_EQ(cache.figures().lists_read, read + 1);

  // Memories this connection adds join the kept lists from their own text, with NULL and odd
  // columns, and the rows stay the plain query's.
  for (const char* title : {"Cached merge index", "index \"quoted\" caching", "merge"}) {
    SearchMemory m;
    m.title = title;
    m.content = "caching index merge caches";
    m.project = "app";
    m.topic_key = std::string("topic/cache");
    s.ids.push_back(s.add(m));
    for (std::size_t i = s.ids.size() - 8; i < s.ids.size(); ++i) {
      const auto want = plain_candidate_rows(s, s.ids[i], candidate_variant(true));
      auto got = detail::candidate_rows(s.store(), s.ids[i], cached(candidate_variant(true), cache));
      ASSERT_TRUE(got) << got.error().debug();
      expect_same_candidate_rows(*got, want, std::string("after adding ") + title);
    }
  }
  EXPECT_GT(cache.figures().extended_by_text, 0u);
}

// One cache handed a store, then another in its place: what it kept of the first is not the
// second's.
TEST(CandidateEquivalence, TheRankingKeptForOneStoreIsNotTheNextOnes) {
  search::PostingCache cache;
  for (int k = 0; k < 2; ++k) {
    CandidateEquivalenceStore s(k == 0 ? std::vector<std::optional<std::string>>{"app"}
                                       : std::vector<std::optional<std::string>>{"app", "other", std::nullopt},
                                150 + 40 * k);
    for (std::size_t i = 0; i < s.ids.size(); i += 3) {
      const RelationCandidateOptions o = candidate_variant(true);
      const auto want = plain_candidate_rows(s, s.ids[i], o);
      auto got = detail::candidate_rows(s.store(), s.ids[i], cached(o, cache));
      ASSERT_TRUE(got) << got.error().debug();
      expect_same_candidate_rows(*got, want, "store " + std::to_string(k) + ", memory " + std::to_string(s.ids[i]));
    }
  }
  if (search::PostingCache::built_in()) {
    EXPECT_EQ(cache.figures().bases, 2u);
  }
}

// After each change, by this connection or another, to the memories or to the index itself: the
// rows of a sample of memories from the cache equal the plain query's, and the cache reads the
// index again only when it cannot account for the change.
TEST(CandidateEquivalence, TheRankingKeptBetweenSearchesFollowsEveryChangeToTheIndex) {
  CandidateEquivalenceStore s({"app", "other", std::nullopt}, 260);
  // Titles holding the projects' and types' own words, which the ranking weighs at nothing in
  // the project column.
  for (const char* title : {"app cache", "other decision merge", "app", "bugfix other sqlite"}) {
    SearchMemory m;
    m.title = title;
    m.project = "app";
    s.ids.push_back(s.add(m));
  }
  store::StoreOptions other_options;
  other_options.database_path = s.dir() / "velto.db";
  auto other = search::open_store(std::move(other_options));
  ASSERT_TRUE(other) << other.error().debug();
  const auto other_exec = [&](std::string_view sql) {
    auto use = other->use();
    auto ran = store::execute(use.db(), sql);
    ASSERT_TRUE(ran) << sql << ": " << ran.error().debug();
  };

  search::PostingCache cache;
  const auto compare_sample = [&](const std::string& what) {
    for (std::size_t i = 0; i < s.ids.size(); ++i) {
      if (i % 6 != 0 && i + 6 < s.ids.size()) continue;
      for (const RelationCandidateOptions& o :
           {candidate_variant(true), candidate_variant(true, "app", "project"), candidate_variant(true, "")}) {
        const auto want = plain_candidate_rows(s, s.ids[i], o);
        auto got = detail::candidate_rows(s.store(), s.ids[i], cached(o, cache));
        ASSERT_TRUE(got) << got.error().debug();
        expect_same_candidate_rows(*got, want, what + ", memory " + std::to_string(s.ids[i]));
      }
    }
  };
  compare_sample("at first");
  const bool built_in = search::PostingCache::built_in();
  if (built_in) {
    ASSERT_EQ(cache.figures().bases, 1u);
  }

  const std::int64_t revised = s.ids[10];
  std::int64_t taken_again = 0;
  // Whether the cache follows the change from what it knows, or reads the whole index again.
  enum class Follows { Kept, ReadAgain, Either };
  struct Change {
    const char* what;
    std::function<void()> make;
    Follows follows;
  };
  const std::vector<Change> changes = {
      {"a memory added", [&] { s.ids.push_back(s.add("cache merge tokenizer porter", "note fix slice")); },
       Follows::Kept},
      {"a memory's text revised",
       [&] { s.exec("UPDATE observations SET content = content || ' cache vacuum' WHERE id = ?1", {revised}); },
       Follows::Kept},
      {"a title cut to one word",
       [&] { s.exec("UPDATE observations SET title = 'sqlite' WHERE id = ?1", {s.ids[20]}); }, Follows::Kept},
      {"the same memory revised again",
       [&] { s.exec("UPDATE observations SET title = 'sqlite index wal' WHERE id = ?1", {s.ids[20]}); }, Follows::Kept},
      {"a column outside the index changed",
       [&] { s.exec("UPDATE observations SET pinned = 1 WHERE id = ?1", {s.ids[30]}); }, Follows::Kept},
      {"a memory soft-deleted", [&] { s.soft_delete(s.ids[40]); }, Follows::Kept},
      {"a memory deleted",
       [&] {
         taken_again = s.ids[50];
         s.exec("DELETE FROM observations WHERE id = ?1", {s.ids[50]});
         s.ids.erase(s.ids.begin() + 50);
       },
       Follows::Kept},
      // The kept lists let a deleted row go when each is next used: a row written again under
      // the same id, after a search or before one, must not leave with it.
      {"the deleted memory's id taken again",
       [&] {
         s.exec(
             "INSERT INTO observations (id, session_id, type, title, content, project, scope, sync_id) "
             "VALUES (?1, 's-1', 'decision', 'cache merge sqlite', 'again', 'app', 'project', 'obs-again-1')",
             {taken_again});
         s.ids.push_back(taken_again);
       },
       Follows::Kept},
      {"a memory deleted and its id taken again at once",
       [&] {
         const std::int64_t id = s.ids[55];
         s.exec("DELETE FROM observations WHERE id = ?1", {id});
         s.exec(
             "INSERT INTO observations (id, session_id, type, title, content, project, scope, sync_id) "
             "VALUES (?1, 's-1', 'bugfix', 'merge porter cache', 'again', 'app', 'project', 'obs-again-2')",
             {id});
       },
       Follows::Kept},
      {"the newest memory deleted",
       [&] {
         s.exec("DELETE FROM observations WHERE id = ?1", {s.ids.back()});
         s.ids.pop_back();
       },
       Follows::Kept},
      {"a memory added in a write rolled back",
       [&] {
         s.exec("BEGIN");
         s.exec("UPDATE observations SET title = 'rolled back cache' WHERE id = ?1", {s.ids[60]});
         s.add("merge merge merge cache", "rolled back");
         s.exec("ROLLBACK");
       },
       Follows::Kept},
      {"the index merged whole", [&] { s.exec("INSERT INTO observations_fts (observations_fts) VALUES ('optimize')"); },
       Follows::Kept},
      {"another process wrote a prompt",
       [&] { other_exec("INSERT INTO prompts (session_id, content, project) VALUES ('s-1', 'cache merge', 'app')"); },
       Follows::Kept},
      {"another process added a memory",
       [&] {
         other_exec(
             "INSERT INTO observations (session_id, type, title, content, project, scope, sync_id) "
             "VALUES ('s-1', 'decision', 'cache sqlite merge', 'note', 'app', 'project', 'obs-foreign')");
       },
       Follows::ReadAgain},
      {"another process revised a memory",
       [&] { other_exec("UPDATE observations SET title = 'vector recall' WHERE id = 70"); }, Follows::ReadAgain},
      {"the index rebuilt", [&] { s.exec("INSERT INTO observations_fts (observations_fts) VALUES ('rebuild')"); },
       Follows::Either},
      {"many memories revised at once",
       [&] { s.exec("UPDATE observations SET content = content || ' merge' WHERE id % 3 = 0"); }, Follows::Either},
  };
  for (const Change& change : changes) {
    const std::uint64_t bases = cache.figures().bases;
    change.make();
    // Twice: a change it cannot account for is ranked in SQL first, and the index read again after.
    compare_sample(change.what);
    compare_sample(std::string(change.what) + ", again");
    if (built_in && change.follows != Follows::Either) {
      EXPECT_EQ(cache.figures().bases > bases, change.follows == Follows::ReadAgain) << change.what;
    }
  }
}

}  // namespace candidates_equivalence_test
}  // namespace velto::relations
