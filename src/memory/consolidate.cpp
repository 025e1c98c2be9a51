// Consolidating memories: one new memory that supersedes its sources.

#include "memory/consolidate.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "memory/save.hpp"
#include "memory/write_support.hpp"
#include "relations/relations.hpp"
#include "semantic/semantic.hpp"
#include "store/lookups.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace velto::memory {
namespace {

using store::StoreError;

constexpr std::string_view kNoSources = "source_ids is empty; a merge needs at least one memory to replace";

}  // namespace

std::expected<void, StoreError> check_source_ids(const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return std::unexpected(StoreError::consolidation_sources(std::string(kNoSources)));
  std::unordered_set<std::int64_t> seen;
  for (std::int64_t id : ids) {
    // insert reports false for an id already in the set, so for 4, 7, 4 the third entry fails and
    // 4 is named.
    if (!seen.insert(id).second) {
      return std::unexpected(StoreError::consolidation_sources(fmt::format("source_ids repeats observation {}", id)));
    }
  }
  return {};
}

std::expected<ConsolidateOutcome, StoreError> consolidate_observations(store::Store& store,
                                                                       const ConsolidationDraft& draft,
                                                                       std::optional<std::string_view> directory) {
  // Runs before the write transaction opens, so a bad list never takes the store's write lock. It
  // also guarantees the first source that the project fallback below reads.
  VELTO_CHECK(check_source_ids(draft.source_ids));
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  store::Db& db = tx->db();
  VELTO_CHECK(session_exists(db, draft.session_id));

  std::vector<store::Observation> sources;
  sources.reserve(draft.source_ids.size());
  // Every source is loaded and checked before the first write. One that is not live, or fails the
  // project check, ends the call.
  for (std::int64_t id : draft.source_ids) {
    store::Observation source;
    VELTO_TRY(source, store::get_live_observation(db, id));
    VELTO_CHECK(check_expected_project(id, source.project, draft.expected_project));
    sources.push_back(std::move(source));
  }

  // Only an absent project falls back to the first source's. A draft holding an empty string
  // counts as given and is passed on as it is.
  const std::optional<std::string> project = draft.project ? draft.project : sources.front().project;
  const rules::NormalizedObservation n = rules::normalize_observation(
      draft.type, draft.title, draft.content, project, draft.scope, draft.topic_key, store.options().max_text_bytes);
  // Title and content are tested after normalization, because the normalized form is what gets
  // inserted.
  if (util::is_blank(n.title)) return std::unexpected(StoreError::invalid_parameter(std::string(kTitleRequired)));
  if (util::is_blank(n.content)) return std::unexpected(StoreError::invalid_parameter(std::string(kContentRequired)));

  store::Observation memory;
  // The new memory must exist first: the relations and the settling below both refer to its
  // sync_id.
  VELTO_TRY(memory, insert_observation(db, draft.session_id, draft.tool_name, std::nullopt, directory, n));
  std::vector<store::Relation> written;
  written.reserve(sources.size());
  // Walks the sources in the order of source_ids, which gives the outcome's relations that same
  // order. The new memory is the superseding side, the source the superseded one.
  for (const store::Observation& source : sources) {
    store::Relation relation;
    VELTO_TRY(relation,
              relations::upsert_judged_relation(db, memory.sync_id, source.sync_id, relations::kRelationSupersedes,
                                                std::nullopt, std::nullopt, std::nullopt));
    written.push_back(std::move(relation));
  }
  std::vector<std::string> replaced;
  replaced.reserve(sources.size());
  for (const store::Observation& source : sources) replaced.push_back(source.sync_id);
  relations::SettledPending settled;
  // Pending relations are settled for all sources in one call, with the full list of replaced sync
  // ids, and before the commit so that they stand or fall with the new memory.
  VELTO_TRY(settled, relations::settle_pending_of_replaced(db, replaced, memory.sync_id));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  // Comes after the commit, when the new memory can no longer be rolled back.
  semantic::embed_written_observations(store, memory.id);
  return ConsolidateOutcome{std::move(memory), std::move(written), draft.source_ids, settled.carried, settled.dropped};
}

}  // namespace velto::memory
