/*
 * Answers a search with the memories filed under the query's topic key, then the full-text matches
 * of its words; when both are empty, an all-words search walks looser stages until one finds
 * something. The stages hand on light ranked hits, whose memories are read only after the list is
 * cut to the limit. One read snapshot and one context serve all steps of a search, so both are set
 * up before the first query. The hook's search skips these stages: it ranks a prompt's matches
 * within one project and keeps those well ahead of the median.
 */
#include "search/search.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "rules/fts_query.hpp"
#include "rules/normalize.hpp"
#include "search/lexical_stages.hpp"
#include "search/ranked_query.hpp"
#include "search/semantic_stage.hpp"
#include "search/spelling.hpp"
#include "search/title_stage.hpp"
#include "search/total_order.hpp"
#include "store/optional_text.hpp"
#include "store/rows.hpp"
#include "store/sql_filter.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::search {
namespace {

using store::SqlValue;
using store::StoreError;

// The size of the sample the median is taken from, not the number of hits given back; the caller's
// limit applies later.
constexpr std::size_t kHookCandidates = 24;
// Ranks are negative and lower is better, so multiplying the median by this sets a stricter bar: a
// median of -5 asks for -8 or less.
constexpr double kHookFactor = 1.6;
// A match of the prompt that is a candidate, with its memory's columns and the match's rank (?3):
// live, of the project, titled, not a session summary and not superseded by a judged relation
// from a live memory.
constexpr std::string_view kHookCandidateSql =
    "SELECT o.id AS id, ifnull(o.sync_id, '') AS sync_id, o.type AS type, o.title AS title, ?3 AS rank\n"
    "FROM observations o\n"
    "WHERE o.id = ?1\n"
    "  AND o.deleted_at IS NULL\n"
    "  AND LOWER(o.project) = ?2\n"
    "  AND o.type <> 'session_summary'\n"
    "  AND trim(ifnull(o.title, '')) <> ''\n"
    "  AND " VELTO_NOT_SUPERSEDED_SQL;

// Whether every memory in the store is of this project. Matching the project in the index then
// filters nothing and only costs; otherwise it spares scoring each match of the prompt's words in
// the other projects, slice after slice until enough of this project's turn up. The project's
// column weighs nothing in the rank, so the hits are the same either way.
constexpr std::string_view kOneProjectSql =
    "SELECT ifnull((SELECT min(project) FROM observations) = (SELECT max(project) FROM observations)\n"
    "  AND LOWER((SELECT min(project) FROM observations)) = ?1, 0)";

// Equal min and max mean a single project spelling. Both skip NULL projects, and an empty table
// compares NULLs, which ifnull turns into false. Only the column's side is lowercased, so
// `project` must arrive in lower case. Two spellings that differ in case also give false, which
// merely adds the project match to the query.
std::expected<bool, StoreError> store_holds_one_project(store::Db& db, std::string_view project) {
  return store::query_required_row(db, kOneProjectSql, {SqlValue(project)},
                                   [](const store::Row& r) { return r.flag(0); });
}

// The first `limit` candidates of the prompt's matches, best first, with the ranks of every
// search, over the Porter index.
std::expected<std::vector<store::HookHitRow>, StoreError> hook_candidates(store::Db& db, std::string_view match,
                                                                          std::string_view project, std::size_t limit) {
  std::vector<store::HookHitRow> rows;
  if (limit == 0) return rows;
  auto matches = RankedMatches::query(db, FtsIndex::Porter, match);
  if (!matches) return std::unexpected(std::move(matches.error()));
  // The limit counts rows that passed the candidate SQL, not matches read, so the loop pulls
  // further matches until enough pass or none are left.
  while (rows.size() < limit) {
    auto next = matches->next();
    if (!next) return std::unexpected(std::move(next.error()));
    if (!*next) break;
    // The rank goes in as ?3 and comes back as a column, so one row holds all that the hit is
    // built from. A match that fails the conditions yields no row and is passed over.
    auto hit =
        store::query_row(db, kHookCandidateSql, {SqlValue((*next)->rowid), SqlValue(project), SqlValue((*next)->rank)},
                         store::hook_hit_from_row);
    if (!hit) return std::unexpected(std::move(hit.error()));
    if (*hit) rows.push_back(std::move(**hit));
  }
  return rows;
}

// A blank filter means none; the others take their canonical form.
std::optional<std::string> normalized_filter(const std::optional<std::string>& value,
                                             std::string (*normalize)(std::string_view)) {
  if (!value) return std::nullopt;
  // Trimming comes before normalising, so a filter of only spaces becomes absent and admits
  // everything instead of matching nothing.
  const std::string_view trimmed = util::trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return normalize(trimmed);
}

SearchOptions normalized_options(const SearchOptions& given) {
  SearchOptions options = given;
  options.scope = normalized_filter(given.scope, &rules::normalize_scope);
  options.type = normalized_filter(given.type, &rules::normalize_type);
  return options;
}

std::expected<std::vector<store::Observation>, StoreError> read_observations(store::Stmt stmt) {
  return store::read_rows(std::move(stmt), [](const store::Row& r) { return store::observation_from_row(r); });
}

std::expected<std::vector<SearchHit>, StoreError> topic_hits(SearchContext& ctx, std::string_view query,
                                                             const SearchOptions& options, std::uint64_t limit) {
  const auto key = rules::normalize_topic_key(query);
  // Only a key with a slash counts as a topic key: a query whose key has none returns here without
  // running any SQL, and the later stages answer it.
  if (!key || key->find('/') == std::string::npos) return std::vector<SearchHit>{};
  std::string sql = "SELECT ";
  sql.append(store::OBSERVATION_COLUMNS);
  sql.append(" FROM observations o\n                 WHERE o.topic_key = ?1 AND ");
  // These numbers must agree with the binding order below: the key is ?1, type ?2, project ?3,
  // scope ?4 and the limit ?5.
  sql.append(observation_filter_sql(2, 3, 4));
  sql.append("\n                 ORDER BY o.updated_at DESC LIMIT ?5");
  auto stmt = store::prepare_bound(
      ctx.db, sql,
      {SqlValue(std::string_view(*key)), store::optional_text(options.type), store::optional_text(options.project),
       store::optional_text(options.scope), SqlValue(static_cast<std::int64_t>(limit))});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto rows = read_observations(std::move(*stmt));
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<SearchHit> hits;
  hits.reserve(rows->size());
  // Topic hits share one fixed rank; their order comes from the SQL, latest update first.
  for (auto& o : *rows) hits.push_back(SearchHit{std::move(o), kTopicHitRank, false, false});
  return hits;
}

std::expected<std::vector<SearchHit>, StoreError> fetch_hits(SearchContext& ctx, const std::vector<RankedHit>& ranked) {
  if (ranked.empty()) return std::vector<SearchHit>{};
  std::string sql = "SELECT ";
  sql.append(store::OBSERVATION_COLUMNS);
  sql.append(" FROM observations\n             WHERE id IN (");
  std::vector<SqlValue> ids;
  ids.reserve(ranked.size());
  // One placeholder is written per id, in step with `ids`, so three hits give "(?, ?, ?)" and the
  // counts agree when bound.
  for (std::size_t i = 0; i < ranked.size(); ++i) {
    sql.append(i == 0 ? "?" : ", ?");
    ids.emplace_back(ranked[i].id);
  }
  sql.append(") AND deleted_at IS NULL");
  auto stmt = store::prepare_bound(ctx.db, sql, ids);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto rows = read_observations(std::move(*stmt));
  if (!rows) return std::unexpected(std::move(rows.error()));
  // IN returns rows in no promised order, so they are keyed by id and then put back in ranked
  // order. A memory that is deleted has no row here and drops out of the results.
  std::map<std::int64_t, store::Observation> loaded;
  for (auto& o : *rows) {
    const std::int64_t id = o.id;
    loaded.emplace(id, std::move(o));
  }
  return ranked_search_hits(ranked, loaded);
}

// The fallback chain of an all-words search that neither the topic key nor the exact stage answered.
std::expected<std::vector<RankedHit>, StoreError> fallback_hits(SearchContext& ctx, const store::Store& store,
                                                                const rules::ParsedQuery& query,
                                                                const SearchOptions& options, std::uint64_t limit,
                                                                std::vector<Correction>& corrections) {
  // Each stage ends the chain in two cases: an error, or at least one hit. Only a stage that
  // succeeded with nothing lets the next one run.
  auto prefix = prefix_stage(ctx, query, options, limit);
  if (!prefix || !prefix->empty()) return prefix;
  auto title = title_substring_stage(ctx, query, options, limit);
  if (!title || !title->empty()) return title;
  auto correction = correct_query_spelling(ctx, query);
  if (!correction) return std::unexpected(std::move(correction.error()));
  if (*correction) {
    auto corrected = lexical_stage(ctx, (*correction)->terms, MatchMode::All, options, limit);
    if (!corrected) return corrected;
    // The corrections are handed out only along with hits of the corrected query. If it finds
    // nothing, `corrections` stays untouched and the chain goes on with the words as typed.
    if (!corrected->empty()) {
      corrections = std::move((*correction)->corrections);
      return corrected;
    }
  }
  auto subsets = term_subset_stage(ctx, query, options, limit);
  if (!subsets || !subsets->empty()) return subsets;
  auto any = any_terms_stage(ctx, query, options, limit);
  if (!any || !options.semantic) return any;
  // Read before the call below, because `any` is moved from there and the order in which arguments
  // are evaluated is not fixed.
  const bool found = !any->empty();
  SemanticSource source;
  source.data_dir = store.data_dir();
  if (source.data_dir.empty()) source.data_dir = ".";
  source.model_dir = store.options().model_dir;
  return semantic_stage(ctx, source, query.text, options, limit, std::move(*any), found);
}

}  // namespace

std::uint64_t effective_search_limit(const store::Store& store, std::optional<std::uint64_t> requested) {
  // std::clamp needs its lower bound not to exceed the upper one, so a configured maximum of 0 is
  // raised to 1. With a maximum of 20, a request for 50 gives 20 and a request for 0 gives 1.
  const std::uint64_t maximum = std::max<std::uint64_t>(store.options().max_search_results, 1);
  return std::clamp<std::uint64_t>(requested.value_or(kDefaultSearchLimit), 1, maximum);
}

namespace {

bool holds_letter_or_digit(std::string_view text) {
  // The loop has no step of its own: next_code_point moves `pos` on past each character it reads.
  for (std::size_t pos = 0; pos < text.size();)
    if (util::is_letter_or_digit(util::next_code_point(text, pos))) return true;
  return false;
}

}  // namespace

// The flags read `parsed_`, not the moved-from parameter. This relies on `parsed_` being declared
// before them in the class, since members are initialised in declaration order.
SearchQuery::SearchQuery(rules::ParsedQuery parsed)
    : parsed_(std::move(parsed)),
      blank_when_parsed_(util::is_blank(parsed_.text)),
      holds_no_word_(!holds_letter_or_digit(parsed_.text)) {}

std::expected<SearchQuery, StoreError> SearchQuery::read(std::string_view text) {
  if (util::is_blank(text)) return std::unexpected(StoreError::empty_search());
  // The length is measured in bytes, before parsing, so text in multi-byte characters reaches the
  // limit with fewer characters.
  if (text.size() > kMaxQueryBytes) return std::unexpected(StoreError::query_too_long(text.size(), kMaxQueryBytes));
  // FTS5 reads a query text only up to a NUL, so a NUL inside a quoted term left it unclosed
  // and failed the search; NULs are dropped, as the hook's search drops them. The query is read
  // into its terms here, once, for every stage of every search it is handed to.
  return SearchQuery(rules::parse_query(text));
}

std::expected<SearchResult, StoreError> search_observations(store::Store& store, const SearchQuery& query,
                                                            const SearchOptions& given, std::uint64_t limit) {
  if (query.blank_when_parsed()) return std::unexpected(StoreError::empty_search());
  const rules::ParsedQuery& parsed = query.parsed();
  const SearchOptions options = normalized_options(given);

  // Taken before the first query, so that the stages and the final read of the memories see the
  // same state of the store.
  const store::ReadSnapshot snapshot(store);
  auto use = store.use();
  SearchContext ctx(use.db());
  auto topics = topic_hits(ctx, parsed.text, options, limit);
  if (!topics) return std::unexpected(std::move(topics.error()));
  if (query.holds_no_word()) {
    SearchResult only_topics;
    only_topics.hits = std::move(*topics);
    return only_topics;
  }

  auto exact = lexical_stage(ctx, parsed.terms, options.match_mode, options, limit);
  if (!exact) return std::unexpected(std::move(exact.error()));

  SearchResult result;
  std::vector<RankedHit> stage_hits;
  if (!exact->empty()) {
    // Topic hits that also match by words are removed before the cut below, so they take up no
    // room. With a limit of 10, 2 topic hits and 10 exact hits including both, 8 remain and fill
    // the list to 10.
    std::set<std::int64_t> topic_ids;
    for (const auto& h : *topics) topic_ids.insert(h.observation.id);
    stage_hits = std::move(*exact);
    std::erase_if(stage_hits, [&](const RankedHit& h) { return topic_ids.contains(h.id); });
  } else if (topics->empty() && options.match_mode == MatchMode::All) {
    auto fallback = fallback_hits(ctx, store, parsed, options, limit, result.corrections);
    if (!fallback) return std::unexpected(std::move(fallback.error()));
    stage_hits = std::move(*fallback);
  }

  // The sizes are unsigned, so the comparison keeps the subtraction from wrapping. A full list of
  // topic hits leaves no room, and fetch_hits then returns early on an empty list.
  const std::uint64_t room = limit > topics->size() ? limit - topics->size() : 0;
  if (stage_hits.size() > room) stage_hits.resize(room);
  auto fetched = fetch_hits(ctx, stage_hits);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  result.hits = std::move(*topics);
  for (auto& hit : *fetched) result.hits.push_back(std::move(hit));
  return result;
}

std::expected<SearchOutcome, StoreError> search_memories(store::Store& store, const SearchQuery& query,
                                                         const SearchOptions& options, std::uint64_t limit) {
  // One hit beyond the limit is asked for, just to learn whether more exist: with a limit of 10,
  // an eleventh hit sets `truncated` and is dropped.
  auto found = search_observations(store, query, options, limit + 1);
  if (!found) return std::unexpected(std::move(found.error()));
  SearchOutcome outcome;
  outcome.hits = std::move(found->hits);
  if (outcome.hits.size() > limit) {
    outcome.hits.resize(limit);
    outcome.truncated = true;
  }
  outcome.corrections = std::move(found->corrections);
  return outcome;
}

std::expected<SearchOutcome, StoreError> search_memories(store::Store& store, std::string_view query,
                                                         const SearchOptions& options) {
  auto read = SearchQuery::read(query);
  if (!read) return std::unexpected(std::move(read.error()));
  return search_memories(store, *read, options, effective_search_limit(store, options.limit));
}

std::expected<std::vector<SearchHit>, StoreError> search_hits(store::Store& store, const SearchQuery& query,
                                                              const SearchOptions& options, std::uint64_t limit) {
  // Asks for exactly `limit`, without the extra hit search_memories uses, so a full list does not
  // tell whether more matched.
  auto found = search_observations(store, query, options, limit);
  if (!found) return std::unexpected(std::move(found.error()));
  return std::move(found->hits);
}

std::expected<std::vector<SearchHit>, StoreError> search_hits(store::Store& store, std::string_view query,
                                                              const SearchOptions& options) {
  auto read = SearchQuery::read(query);
  if (!read) return std::unexpected(std::move(read.error()));
  return search_hits(store, *read, options, effective_search_limit(store, options.limit));
}

// Works out the limit by the same rule the search itself uses, and keeps only the number of hits,
// not their memories.
SearchLimit search_limit_for(const store::Store& store, std::string_view query, std::optional<std::uint64_t> requested,
                             std::vector<SearchHit> hits) {
  return SearchLimit{std::string(query), hits.size(), effective_search_limit(store, requested)};
}

std::expected<std::vector<HookHit>, StoreError> hook_memory_search(store::Store& store, std::string_view prompt,
                                                                   const rules::ProjectName& project,
                                                                   std::size_t limit) {
  // A prompt that yields no terms returns here, before the store is used.
  const auto words = rules::distinct_terms(prompt);
  if (words.empty()) return std::vector<HookHit>{};
  std::string match = rules::fts_or_query(words);
  // The ranks and the candidates' columns come from several statements: one snapshot for all.
  const store::ReadSnapshot snapshot(store);
  auto use = store.use();
  auto alone = store_holds_one_project(use.db(), project);
  if (!alone) return std::unexpected(std::move(alone.error()));
  if (!*alone) {
    // When no wrapped expression comes back, the plain one is used. The hits are still of the
    // right project, since the candidate SQL tests it for each match.
    if (auto wrapped = rules::fts_project_match(match, project.view())) match = std::move(*wrapped);
  }
  auto candidates = hook_candidates(use.db(), match, project, kHookCandidates);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  std::vector<store::HookHitRow>& rows = *candidates;
  // With one or two rows the median says little about what is usual, so nothing is returned.
  if (rows.size() < 3) return std::vector<HookHit>{};

  std::vector<double> ranks;
  ranks.reserve(rows.size());
  for (const auto& r : rows) ranks.push_back(r.rank);
  // Only this copy is sorted; `rows` stays best first for the loop below.
  std::sort(ranks.begin(), ranks.end(), [](double a, double b) { return total_order_compare(a, b) < 0; });
  // For ranks -9, -5, -4 and -3 the element at index 2 is -4, so the threshold is -6.4 and only
  // the first passes. Four equal ranks of -4 give the same threshold, and none passes.
  const double threshold = ranks[ranks.size() / 2] * kHookFactor;
  std::vector<HookHit> out;
  for (auto& r : rows) {
    // The limit is applied after the median was taken from the whole sample, so a small limit does
    // not change which hits qualify.
    if (out.size() >= limit) break;
    if (r.rank <= threshold) out.push_back(HookHit{r.id, std::move(r.sync_id), std::move(r.type), std::move(r.title)});
  }
  return out;
}

}  // namespace velto::search
