// The full-text query builders: for any query text, every MATCH expression they build is
// one FTS5 accepts, in each of the memories' three indexes (their tokenizers and columns
// differ). An empty expression means the text had no words; every caller checks for it first.

#include "rules/fts_query.hpp"

#include <algorithm>

#include "search/ranked_query.hpp"
#include "search/search.hpp"
#include "store/rows.hpp"
#include "support.hpp"

namespace {

using namespace velto;

// Checks each expression once per input: several builders often make the same text.
class MatchChecks {
 public:
  explicit MatchChecks(store::Db& db) : db_(db) {}

  void check(std::string_view expression, std::string_view builder) {
    static const auto statements = [] {
      std::vector<std::string> sql;
      for (auto index : {search::FtsIndex::Porter, search::FtsIndex::Exact, search::FtsIndex::Stemmed}) {
        const std::string name(search::fts_index_name(index));
        sql.push_back("SELECT count(*) FROM " + name + " WHERE " + name + " MATCH ?1");
      }
      return sql;
    }();
    if (expression.empty() || std::find(checked_.begin(), checked_.end(), expression) != checked_.end()) return;
    checked_.emplace_back(expression);
    for (const std::string& sql : statements) {
      auto n = store::query_required_row(db_, sql, {expression}, [](const store::Row& r) { return r.integer(0); });
      fuzz::check(n.has_value(), builder, std::string(expression) + ": " + (n ? "" : n.error().debug()));
    }
  }

 private:
  store::Db& db_;
  std::vector<std::string> checked_;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velto::fuzz::seeded_search_store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query = fuzz::as_text(data, size);
  if (query.size() > search::kMaxQueryBytes) return 0;  // the search refuses these first
  store::Store& s = fuzz::seeded_search_store();
  auto use = s.use();
  MatchChecks match(use.db());
  const std::string all_terms = rules::fts_all_terms_query(query);
  match.check(all_terms, "fts_all_terms_query");
  match.check(rules::fts_prefix_query(query), "fts_prefix_query");
  const auto terms = rules::query_terms(query);
  match.check(rules::fts_match_expression(terms, true), "fts_match_expression any");
  match.check(rules::fts_match_expression(terms, false), "fts_match_expression all");
  match.check(rules::fts_or_query(rules::distinct_terms(query)), "fts_or_query");
  if (auto scoped = rules::fts_project_match(all_terms, query)) match.check(*scoped, "fts_project_match");
  return 0;
}
