// The hook's search: any prompt against a small seeded store never fails, finds no more than
// its limit, and builds only full-text queries FTS5 accepts.

#include "search/search.hpp"
#include "support.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  velto::fuzz::take_fts_errors();
  velto::fuzz::seeded_search_store();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  store::Store& s = fuzz::seeded_search_store();
  static const rules::ProjectName project = rules::ProjectName::normalize("velto");
  constexpr std::size_t kLimit = 3;
  (void)fuzz::take_fts_errors();

  auto hook = search::hook_memory_search(s, fuzz::as_text(data, size), project, kLimit);
  fuzz::check(hook.has_value(), "the hook's search never fails", hook ? "" : hook.error().debug());
  fuzz::check(hook->size() <= kLimit, "the hook's search keeps to its limit");
  std::string first;
  fuzz::check(fuzz::take_fts_errors(&first) == 0, "every MATCH text the hook's search builds is accepted", first);
  return 0;
}
