#pragma once
// The memory search: a query checked, its filters normalised, a topic key answered directly,
// then the stages tried in a fixed order until one finds something; and the hook's narrower
// search for the few memories a prompt clearly calls up. Searches only read.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/fts_query.hpp"
#include "search/records.hpp"
#include "store/error.hpp"
#include "store/store.hpp"

namespace velto::search {

inline constexpr std::size_t kMaxQueryBytes = 8192;
inline constexpr std::uint64_t kDefaultSearchLimit = 10;
inline constexpr double kTopicHitRank = -1000.0;

// The requested limit, 10 when absent, at least 1 and at most the store's maximum.
std::uint64_t effective_search_limit(const store::Store& store, std::optional<std::uint64_t> requested);

// A query read once, where it comes in: checked, then parsed into its terms, and handed as it is
// to every search of the call.
class SearchQuery {
 public:
  // EmptySearch for a blank text, QueryTooLong for one over 8192 bytes; neither touches a store.
  static std::expected<SearchQuery, store::StoreError> read(std::string_view text);

  const rules::ParsedQuery& parsed() const { return parsed_; }
  // Nothing but white space once the NULs were dropped: the search refuses it as EmptySearch.
  bool blank_when_parsed() const { return blank_when_parsed_; }
  // No letter or digit ("*", "("): nothing the full-text indexes hold, so only a topic key can
  // answer it; the stages that look for near words would otherwise answer with any short one.
  bool holds_no_word() const { return holds_no_word_; }

 private:
  explicit SearchQuery(rules::ParsedQuery parsed);
  rules::ParsedQuery parsed_;
  bool blank_when_parsed_ = false;
  bool holds_no_word_ = false;
};

// At most `limit` hits, an effective limit (effective_search_limit); `truncated` when more matched.
std::expected<SearchOutcome, store::StoreError> search_memories(store::Store& store, const SearchQuery& query,
                                                                const SearchOptions& options, std::uint64_t limit);
// The same for a query text and the effective limit of `options.limit`.
std::expected<SearchOutcome, store::StoreError> search_memories(store::Store& store, std::string_view query,
                                                                const SearchOptions& options);

// The hits alone, without the truncation flag or the corrections.
std::expected<std::vector<SearchHit>, store::StoreError> search_hits(store::Store& store, const SearchQuery& query,
                                                                     const SearchOptions& options, std::uint64_t limit);
std::expected<std::vector<SearchHit>, store::StoreError> search_hits(store::Store& store, std::string_view query,
                                                                     const SearchOptions& options);

struct SearchLimit {
  std::string query;
  std::size_t hits = 0;
  std::uint64_t limit = 0;
};
// What a second search that is only counted keeps of its hits.
SearchLimit search_limit_for(const store::Store& store, std::string_view query, std::optional<std::uint64_t> requested,
                             std::vector<SearchHit> hits);

struct SearchResult {
  std::vector<SearchHit> hits;
  std::vector<Correction> corrections;
};
// The engine: up to `limit` hits, topic-key hits first. A query blank once parsed is EmptySearch,
// before the store is touched.
std::expected<SearchResult, store::StoreError> search_observations(store::Store& store, const SearchQuery& query,
                                                                   const SearchOptions& options, std::uint64_t limit);

// One memory a prompt calls up.
struct HookHit {
  std::int64_t id = 0;
  std::string sync_id;  // empty when the memory has none
  std::string type;
  std::string title;

  bool operator==(const HookHit&) const = default;
};

// The memories of the project that the prompt's words clearly call up, best first, at most
// `limit`; nothing unless at least 3 candidates match and some stand out from the median.
std::expected<std::vector<HookHit>, store::StoreError> hook_memory_search(store::Store& store, std::string_view prompt,
                                                                          const rules::ProjectName& project,
                                                                          std::size_t limit);

}  // namespace velto::search
