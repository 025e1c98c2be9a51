#include "search/search.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory/fts_query.hpp"
#include "search/stages.hpp"
#include "support/search_store.hpp"

namespace velto::search {
namespace {

using testing::Memory;
using testing::SearchStore;

std::vector<std::int64_t> ids_of(const std::vector<SearchHit>& hits) {
  std::vector<std::int64_t> out;
  for (const auto& h : hits) out.push_back(h.observation.id);
  return out;
}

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
       "Les tests de la base et les essais du serveur ne sont pas dans le même dossier pour les erreurs.",
       "échouer"},
      {"pl", "Książki leżały na półkach w magazynie",
       "Gdy serwer nie odpowiada, to zapytania są powtarzane i nie ma w tym błędu, ale jest przerwa.", "książka"},
      {"ca", "Els servidors treballaven amb les dades de la botiga",
       "Quan el procés no respon, les proves es repeteixen i els errors del servidor no són per a la base.",
       "treballar"},
  };
  std::vector<std::int64_t> ids;
  for (const auto& c : cases) {
    Memory m;
    m.title = c.title;
    m.content = c.content;
    ids.push_back(s.add(m));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    EXPECT_EQ(s.texts("SELECT language FROM observation_stems WHERE observation_id = ?1", {ids[i]}),
              std::vector<std::string>{c.language});
    // Neither index of the stored words matches the query form.
    auto use = s.store().use();
    SearchContext ctx{use.db(), std::nullopt};
    const auto terms = memory::query_terms(c.query);
    const std::string expr = memory::fts_match_expression(terms, false);
    EXPECT_TRUE(bm25_query(ctx, FtsIndex::Porter, expr, {}, 10, false)->empty()) << c.query;
    EXPECT_TRUE(bm25_query(ctx, FtsIndex::Exact, expr, {}, 10, false)->empty()) << c.query;
    const auto snowball = stemmed_stage(ctx, terms, MatchMode::All, {}, 10, false);
    ASSERT_EQ(snowball.size(), 1u) << c.query;
    EXPECT_EQ(snowball[0].id, ids[i]);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto out = must_search(s, cases[i].query);
    ASSERT_EQ(ids_of(out.hits), std::vector<std::int64_t>{ids[i]}) << cases[i].query;
    EXPECT_FALSE(out.hits[0].partial);
    EXPECT_TRUE(out.corrections.empty());
  }
}

TEST(SearchStemming, EnglishThroughPorterAndGalicianWithoutStems) {
  SearchStore s;
  const auto english = s.add("Connections were retried after the timeout",
                             "The client retries connections when the server is slow to answer.");
  // Galician has no stop-word list; only a configured language stores it.
  {
    store::StoreOptions o;
    o.database_path = s.dir() / "velto.db";
    o.language = settings::Language::Gl;
    auto gl = store::open_store(o);
    ASSERT_TRUE(gl);
    auto use = gl->use();
    ASSERT_TRUE(store::execute(use.db(),
                               "INSERT INTO observations (sync_id, session_id, type, title, content, project) "
                               "VALUES ('obs-gl', 's-1', 'decision', 'As casas estaban pechadas', 'O servidor non "
                               "responde e as probas repítense cando hai un erro na base de datos.', 'velto')"));
  }
  const auto galician = s.integer("SELECT id FROM observations WHERE sync_id = 'obs-gl'");
  {
    auto use = s.store().use();
    SearchContext ctx{use.db(), std::nullopt};
    const auto terms = memory::query_terms("connecting");
    EXPECT_TRUE(bm25_query(ctx, FtsIndex::Exact, memory::fts_match_expression(terms, false), {}, 10, false)->empty());
  }
  EXPECT_EQ(ids_of(must_search(s, "connecting").hits), std::vector<std::int64_t>{english});
  EXPECT_EQ(s.texts("SELECT language || '|' || title || '|' || content FROM observation_stems WHERE observation_id = ?1",
                    {galician}),
            std::vector<std::string>{"gl||"});
  // Found by its words as written; no Snowball language is in the store, so no Snowball query runs.
  EXPECT_EQ(ids_of(must_search(s, "pechadas").hits), std::vector<std::int64_t>{galician});
}

}  // namespace
}  // namespace velto::search
