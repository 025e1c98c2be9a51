// The search entry: any query text against a small seeded store, in the match mode and under
// the project filter the input's first byte picks (bit 0: any word, bit 1: the project), the
// rest being the query. The search never fails on the query's content, and every full-text
// query it builds, its own stages' included, is one FTS5 accepts.

#include "search/search.hpp"

#include "support.hpp"
#include "util/text.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velto::fuzz::take_fts_errors();
  velto::fuzz::seeded_search_store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  if (size == 0) return 0;
  store::Store& s = fuzz::seeded_search_store();
  const std::string_view query = fuzz::as_text(data + 1, size - 1);
  (void)fuzz::take_fts_errors();

  search::SearchOptions options;
  options.match_mode = (data[0] & 1) != 0 ? search::MatchMode::Any : search::MatchMode::All;
  if ((data[0] & 2) != 0) options.project = rules::ProjectName::normalize("velto");
  auto found = search::search_memories(s, query, options);
  if (!found) {
    std::string words(query);
    std::erase(words, '\0');
    const bool refused = util::is_blank(words) || query.size() > search::kMaxQueryBytes;
    fuzz::check(refused, "a search fails only on a blank or too long query", found.error().debug());
  }
  std::string first;
  fuzz::check(fuzz::take_fts_errors(&first) == 0, "every MATCH text the search builds is accepted", first);
  return 0;
}
