// The spelling correction: any query against a small seeded vocabulary is corrected without
// failing (a runaway one is the fuzzer's hang), its corrected terms form a query FTS5
// accepts, and the bounded edit distance agrees with the plain one.

#include "search/spelling.hpp"

#include "rules/fts_query.hpp"
#include "search/close_terms.hpp"
#include "search/search.hpp"
#include "store/rows.hpp"
#include "support.hpp"
#include "util/utf8.hpp"

namespace {

using namespace velto;

std::size_t plain_levenshtein(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = up;
    }
  }
  return row[b.size()];
}

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) out.push_back(util::next_code_point(text, pos));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velto::fuzz::small_vocabulary_store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view query = fuzz::as_text(data, size);
  if (query.size() > search::kMaxQueryBytes) return 0;  // the search refuses these first

  // The edit distance on the two halves split at the first NUL, when short enough to check.
  if (const auto nul = query.find('\0'); nul != std::string_view::npos && query.size() < 200) {
    const auto a = code_points(query.substr(0, nul));
    const auto b = code_points(query.substr(nul + 1));
    const std::size_t plain = plain_levenshtein(a, b);
    for (std::size_t bound : {0u, 1u, 2u, 3u, 8u}) {
      fuzz::check(search::bounded_levenshtein(a, b, bound) == std::min(plain, bound + 1),
                  "the bounded edit distance is the plain one, capped");
    }
  }

  store::Store& s = fuzz::small_vocabulary_store();
  auto use = s.use();
  search::SearchContext ctx(use.db());
  auto corrected = search::correct_query_spelling(ctx, rules::parse_query(query));
  fuzz::check(corrected.has_value(), "the correction does not fail", corrected ? "" : corrected.error().debug());
  if (*corrected) {
    const std::string expression = rules::fts_terms_match((*corrected)->terms, false);
    auto n = store::query_required_row(
        use.db(),
        "SELECT count(*) FROM " + std::string(search::fts_index_name(search::FtsIndex::Exact)) + " WHERE " +
            std::string(search::fts_index_name(search::FtsIndex::Exact)) + " MATCH ?1",
        {std::string_view(expression)}, [](const store::Row& r) { return r.integer(0); });
    fuzz::check(n.has_value(), "corrected terms form a query FTS5 accepts", expression);
  }
  return 0;
}
