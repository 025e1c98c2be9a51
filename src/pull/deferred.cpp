#include "pull/deferred.hpp"

#include "pull/parked.hpp"
#include "pull/reach.hpp"
#include "pull/route.hpp"
#include "store/records.hpp"
#include "sync/journal.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::pull {

using detail::change_project;
using detail::Reach;
using detail::route;
using detail::Routed;
using detail::supported;
using detail::synced_here;
using detail::unsupported;
using store::Db;
using store::StoreError;
using store::SyncMutationRow;

namespace {

enum class Replayed { Applied, StillDeferred, Dead };

// One set-aside change once more, in the caller's transaction. A relation goes the way of
// parked relations; anything else is routed as the pull would, within what syncs here now.
std::expected<Replayed, StoreError> replay_one(Db& db, const store::DeferredMutation& row,
                                               const SyncMutationRow& change, std::size_t max_text_bytes,
                                               std::string& error) {
  const std::string_view entity = util::trim(change.entity);
  const std::string_view op = util::trim(change.op);
  if (!supported(entity, op)) {
    error = unsupported(entity, op).message();
    return Replayed::Dead;
  }
  if (entity == sync::kEntityRelation) {
    VELTO_CHECK(apply_relation_payload(db, change, max_text_bytes, false));
    // Parked again when its memories are still missing; a row left dead was kept under a key
    // other than the relation's own, and the relation is in all the same.
    std::optional<std::string> status;
    VELTO_TRY(status, parked_status(db, row.sync_id));
    if (status == kStatusDeferred) {
      error = std::string(kMemoriesStillMissing);
      return Replayed::StillDeferred;
    }
    if (status) VELTO_CHECK(drop_parked(db, row.sync_id));
    return Replayed::Applied;
  }
  Reach reach;
  if (entity != sync::kEntityProjectRename) {
    VELTO_TRY(reach.project, change_project(db, change));
    bool ours = false;
    VELTO_TRY(ours, synced_here(db, reach.project, false));
    if (!ours) {
      error = "its project " + (reach.project.empty() ? std::string("(none)") : reach.project) +
              " is not synced here; enrol it and replay again";
      return Replayed::Dead;
    }
  }
  Routed routed = Routed::Applied;
  VELTO_TRY(routed,
            route(db, change, max_text_bytes, entity == sync::kEntityProjectRename ? nullptr : &reach, nullptr));
  if (routed == Routed::Skipped) {
    error = "the row it names belongs to a project that is not synced here";
    return Replayed::Dead;
  }
  VELTO_CHECK(drop_parked(db, row.sync_id));
  return Replayed::Applied;
}

// One set-aside row tried again: true when it applied, false when it stays set aside with its new
// error, none when a pull applied or replaced it since it was read.
std::expected<std::optional<bool>, StoreError> replay_row(store::Store& store, const store::DeferredMutation& row,
                                                          std::size_t max_text_bytes) {
  std::string error;
  {
    auto tx = store::begin_write(store);
    if (!tx) return std::unexpected(std::move(tx.error()));
    bool unchanged = false;
    VELTO_TRY(unchanged, still_dead_as_read(tx->db(), row));
    if (!unchanged) return std::nullopt;
    auto replayed = replay_one(tx->db(), row, change_of(row), max_text_bytes, error);
    if (replayed && *replayed == Replayed::Applied) {
      VELTO_CHECK(store::commit_transaction(std::move(*tx)));
      return true;
    }
    if (!replayed) {
      if (is_transient_failure(replayed.error())) return std::unexpected(std::move(replayed.error()));
      error = replayed.error().message();
    }
  }
  // Whatever the attempt wrote went with its transaction; the row records the new error.
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  VELTO_CHECK(update_deferred_mutation(tx->db(), row.sync_id, row.retry_count + 1, true, error));
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return false;
}

}  // namespace

std::expected<DeferredRetryOutcome, StoreError> replay_deferred_mutations(store::Store& store) {
  // Read first, so a relation the retry pass below gives up is not tried twice.
  std::vector<store::DeferredMutation> dead;
  VELTO_TRY(dead, list_deferred_mutations(store, {std::string(kStatusDead), std::nullopt, 0}));
  DeferredRetryOutcome outcome;
  VELTO_TRY(outcome, retry_deferred_relations(store, false));
  const std::size_t max_text_bytes = store.options().max_text_bytes;
  for (const store::DeferredMutation& row : dead) {
    std::optional<bool> applied;
    VELTO_TRY(applied, replay_row(store, row, max_text_bytes));
    if (!applied) continue;
    ++outcome.retried;
    ++(*applied ? outcome.succeeded : outcome.dead);
  }
  return outcome;
}

}  // namespace velto::pull
