/*
 * Searches memories and explains the result. The query and project are read before the store lock;
 * the search, the caveat lookup and an optional second search across all projects then run under
 * it. The hits become previews that omit what the envelope already tells, and a single main hint
 * is chosen by how the hits were found, with any caveat warning appended.
 */
#include <fmt/format.h>

#include "mcp/handlers/helpers.hpp"
#include "mcp/tool_error.hpp"
#include "search/search.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace velto::mcp::handlers {

namespace {

constexpr std::string_view kNoMatchHint =
    "No memory matched those words. Full-text search matches words, not meanings: try identifiers, paths, numbers "
    "or error strings, which carry across languages unchanged, or the same idea in the language the memories are "
    "written in - the session context says which. mem_context lists recent work without needing a query.";
constexpr std::string_view kPartialMatchHint =
    "No memory matched every word, so these matched some of them \u2014 check each one against the question before "
    "relying on it. Fewer, more distinctive words usually match exactly.";
constexpr std::string_view kSemanticMatchHint =
    "No memory matched every word. A result marked semantic was found by meaning rather than by your words and may "
    "contain none of them; any other matched only some of them. Check each one against the question before relying "
    "on it.";
constexpr std::string_view kMoreMatchedHint =
    "More matched than were returned. Ask again with a higher limit for the rest, or narrow the query - by type or "
    "project - to see the ones that matter first.";

// An unset setting counts as allowed; only an explicit false turns semantic search off.
bool semantic_allowed(const store::Store& store) { return store.settings().semantic_search.value_or(true); }

// Goes through the shared observation preview first, so content is shortened there and the
// truncated flag matches the text. The hit is only read, which lets the caller keep using it.
output::SearchResultOutput search_result(const search::SearchHit& hit, const output::ProjectEnvelope& envelope,
                                         std::vector<output::CaveatOutput> caveats) {
  output::ObservationOutput o = preview_observation_output(observation_output(hit.observation));
  output::SearchResultOutput out;
  auto& m = out.memory;
  m.id = o.id;
  m.type = std::move(o.type);
  m.title = std::move(o.title);
  m.content = std::move(o.content);
  m.tool_name = std::move(o.tool_name);
  // The project is shown only when it differs from the envelope's, and the scope below only when
  // it isn't "project". A missing field therefore means the common value, not an unknown one.
  if (o.project && *o.project != envelope.project) m.project = std::move(o.project);
  if (o.scope != "project") m.scope = std::move(o.scope);
  m.topic_key = std::move(o.topic_key);
  m.revision_count = o.revision_count;
  m.duplicate_count = o.duplicate_count;
  m.last_seen_at = std::move(o.last_seen_at);
  m.review_after = std::move(o.review_after);
  m.prompt_sync_id = std::move(o.prompt_sync_id);
  m.state = std::move(o.state);
  m.pinned = o.pinned;
  m.created_at = std::move(o.created_at);
  m.updated_at = std::move(o.updated_at);
  m.deleted_at = std::move(o.deleted_at);
  m.content_truncated = o.content_truncated;
  m.caveats = std::move(caveats);
  out.partial = hit.partial;
  out.semantic = hit.semantic;
  return out;
}

}  // namespace

BodyResult<output::SearchOutput> handle_mem_search(MemoryServer& server, const params::SearchParams& params) {
  // The query is checked and read into its terms once, before the store is taken, so a refused
  // call waits for nothing; both searches below are handed it as read.
  auto query = search::SearchQuery::read(params.query);
  if (!query) return std::unexpected(store_error_result(query.error()));
  const ReadProject read = read_project(server, params.project, params.all_projects);
  const output::ProjectEnvelope& envelope = read.envelope;

  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  store::Store& store = lock->store();

  search::SearchOptions options;
  options.limit = params.limit;
  options.type = params.type;
  options.project = read.filter;
  options.scope = params.scope;
  // Every mode other than Any is searched as All.
  options.match_mode = params.match_mode == params::MatchMode::Any ? search::MatchMode::Any : search::MatchMode::All;
  // Looked at on every call: the settings may change under a running server.
  options.semantic = semantic_allowed(store);
  // Worked out once and used for both searches, so the count from the wider one is held to the
  // same limit.
  const std::uint64_t effective_limit = search::effective_search_limit(store, params.limit);
  auto outcome = search::search_memories(store, *query, options, effective_limit);
  if (!outcome) return std::unexpected(store_error_result(outcome.error()));

  // Tells a page filled to the store's maximum from one cut by the caller's limit. With a maximum
  // of 50, 50 hits can't be extended by a higher limit, while 10 hits under a limit of 10 can.
  const bool at_maximum = outcome->hits.size() >= store.options().max_search_results;

  std::vector<std::string> sync_ids;
  sync_ids.reserve(outcome->hits.size());
  for (const auto& hit : outcome->hits) sync_ids.push_back(hit.observation.sync_id);
  CaveatOutputs caveats = caveat_outputs(store, sync_ids);

  std::optional<std::uint64_t> elsewhere;
  // The wider search runs only when the caller named no project, one was resolved, nothing was
  // found there and the query holds a word. It changes just the project filter. If it fails,
  // elsewhere stays unset and the ordinary no-match hint is used.
  if (!read.requested && outcome->hits.empty() && !params.all_projects && read.resolved && !query->holds_no_word()) {
    search::SearchOptions wide = options;
    wide.project.reset();
    if (auto hits = search::search_hits(store, *query, wide, effective_limit)) elsewhere = hits->size();
  }

  output::SearchOutput out;
  out.envelope = envelope;
  bool any_semantic = false, any_partial = false;
  // Partial and semantic marks are collected over all hits, because one such hit is enough to
  // choose the matching hint below.
  for (const auto& hit : outcome->hits) {
    std::vector<output::CaveatOutput> hit_caveats;
    if (auto found = caveats.by_sync_id.find(hit.observation.sync_id); found != caveats.by_sync_id.end())
      hit_caveats = found->second;
    any_semantic = any_semantic || hit.semantic;
    any_partial = any_partial || hit.partial;
    out.results.push_back(search_result(hit, envelope, std::move(hit_caveats)));
  }
  out.count = out.results.size();

  // The order decides which hint wins. Corrected terms come before semantic matches, those before
  // partial ones, and truncation is mentioned last. A page that is both partial and truncated gets
  // the partial hint alone.
  if (out.results.empty()) {
    if (query->holds_no_word())
      out.hint = search::no_word_notice(params.query);
    else if (elsewhere && *elsewhere > 0)
      out.hint = more_results_note(read.resolved->project, *elsewhere, effective_limit, "all_projects");
    else
      out.hint = std::string(kNoMatchHint);
  } else if (!outcome->corrections.empty()) {
    out.hint = corrected_terms_hint(outcome->corrections);
  } else if (any_semantic) {
    out.hint = std::string(kSemanticMatchHint);
  } else if (any_partial) {
    out.hint = std::string(kPartialMatchHint);
  } else if (outcome->truncated && at_maximum) {
    out.hint = fmt::format(
        "This is the most a single search returns ({}), not everything that matched. Narrow the query, or filter by "
        "type or project, to see the rest.",
        out.results.size());
  } else if (outcome->truncated) {
    out.hint = std::string(kMoreMatchedHint);
  }
  // Added after the choice above, so the warning joins the main hint instead of competing with it.
  append_hint(out.hint, caveats.warning);
  return out;
}

}  // namespace velto::mcp::handlers
