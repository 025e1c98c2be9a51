// The search entry: any query text, in both match modes and under a project filter, against
// a small seeded store. The search never fails on the query's content, and every full-text
// query it builds, its own stages' included, is one FTS5 accepts.

#include "search/search.hpp"

#include "rules/fts_query.hpp"
#include "search/ranked_query.hpp"
#include "store/rows.hpp"
#include "support.hpp"
#include "util/text.hpp"

namespace {

using namespace velto;

// An empty expression means the text had no words; every caller checks for it first.
void check_match(store::Db& db, std::string_view expression, std::string_view builder) {
  if (expression.empty()) return;
  for (auto index : {search::FtsIndex::Porter, search::FtsIndex::Exact, search::FtsIndex::Stemmed}) {
    const std::string sql = "SELECT count(*) FROM " + std::string(search::fts_index_name(index)) + " WHERE " +
                            std::string(search::fts_index_name(index)) + " MATCH ?1";
    auto n = store::query_required_row(db, sql, {expression}, [](const store::Row& r) { return r.integer(0); });
    fuzz::check(n.has_value(), builder, std::string(expression) + ": " + (n ? "" : n.error().debug()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velto::fuzz::take_fts_errors();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  store::Store& s = fuzz::seeded_search_store();
  const std::string_view query = fuzz::as_text(data, size);
  (void)fuzz::take_fts_errors();

  for (auto mode : {search::MatchMode::All, search::MatchMode::Any}) {
    for (const char* project : {static_cast<const char*>(nullptr), "velto"}) {
      search::SearchOptions options;
      options.match_mode = mode;
      if (project) options.project = velto::rules::ProjectName::normalize(project);
      auto found = search::search_memories(s, query, options);
      if (!found) {
        const auto& e = found.error();
        std::string words(query);
        std::erase(words, '\0');
        const bool refused = util::is_blank(words) || query.size() > search::kMaxQueryBytes;
        fuzz::check(refused, "a search fails only on a blank or too long query", e.debug());
      }
    }
  }
  auto hook = search::hook_memory_search(s, query, velto::rules::ProjectName::normalize("velto"), 3);
  fuzz::check(hook.has_value(), "the hook's search never fails", hook ? "" : hook.error().debug());
  std::string first;
  fuzz::check(fuzz::take_fts_errors(&first) == 0, "every MATCH text the search builds is accepted", first);

  if (query.size() > search::kMaxQueryBytes) return 0;
  auto use = s.use();
  check_match(use.db(), rules::fts_all_terms_query(query), "fts_all_terms_query");
  check_match(use.db(), rules::fts_prefix_query(query), "fts_prefix_query");
  const auto terms = rules::query_terms(query);
  check_match(use.db(), rules::fts_match_expression(terms, true), "fts_match_expression any");
  check_match(use.db(), rules::fts_match_expression(terms, false), "fts_match_expression all");
  check_match(use.db(), rules::fts_or_query(rules::distinct_terms(query)), "fts_or_query");
  if (auto scoped = rules::fts_project_match(rules::fts_all_terms_query(query), query)) {
    check_match(use.db(), *scoped, "fts_project_match");
  }
  return 0;
}
