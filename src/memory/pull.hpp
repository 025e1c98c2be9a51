#pragma once
// Applying the changes pulled from the sync server, each exactly once and in order.
//
// A pull, per page: renew the lease, fetch the page, read it (`read_stored_mutations` of
// sync/pulled_record.hpp), check the order, and for every change above the cursor call
// `apply_pulled_change` with `pulled_change_row(record)`; the cursor then moves to the
// change's seq whatever the outcome. Only an error stops the pull; the next cycle pulls that change again. Before
// the first page the pull runs `retry_deferred_relations` (memory/deferred.hpp), and the
// cursor starts at `ensure_sync_target(...).last_pulled_seq` (sync/target.hpp).

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "store/error.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace velto::memory {

inline constexpr std::string_view kPulledSeqNotPositive = "pulled mutation sequence must be positive";
inline constexpr std::string_view kRenamePayloadRequired = "project rename sync payload requires sync_id and project";

enum class PulledOutcome {
  Applied,
  // The watermark was already past it: nothing written.
  AlreadyApplied,
  // Not ours: its project is not synced here, or the row it names belongs to a project
  // this machine does not sync. The watermark moves past it.
  Skipped,
  // It failed for good (unreadable, invalid, refused by a constraint): kept as a dead row
  // of sync_deferred_mutations with its error, and the watermark moves past it.
  Parked,
};

// Which projects a pulled change may touch: the ones enrolled here, or every project when
// `allowed_projects` holds "*" (the same list the push filters with).
struct PullScope {
  bool every_project = false;
};
PullScope pull_scope(std::span<const std::string> allowed_projects);

// One pulled change in its own write transaction, with the target's watermark: applied,
// skipped or parked, then the watermark raised to its seq (lifecycle "pulling"), and the
// parked relations tried again. Blank key and seq below 1 are refused before anything is
// written; a transient failure (see is_transient_failure) rolls everything back and is
// returned.
std::expected<PulledOutcome, store::StoreError> apply_pulled_change(store::Store& store, std::string_view target_key,
                                                                    const store::SyncMutationRow& change,
                                                                    PullScope scope);

// Routes one change by entity and op inside the caller's transaction, without the scope
// checks of apply_pulled_change; journals nothing.
std::expected<void, store::StoreError> apply_pulled_mutation(store::Db& db, const store::SyncMutationRow& change,
                                                             std::size_t max_text_bytes);

}  // namespace velto::memory
