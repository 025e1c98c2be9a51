#pragma once
// The push queue of a sync target: its pending journal rows, oldest first.
//
// A push runs, per batch: renew the lease, `load_push_batch`, post the rows (project,
// entity, entity_key, op and the payload read as JSON), and once the server has taken the
// whole batch, `ack_pushed_mutations` with the batch's seq values. A batch shorter than
// the limit is the last one.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"

namespace velto::sync {

inline constexpr std::uint64_t kMaxPushBatch = 100;
inline constexpr int kAckedRowsKeptDays = 7;

// True when an entry of the allowed projects is "*" (blanks around it allowed): every
// project syncs, the empty one included.
bool allows_every_project(std::span<const std::string> allowed_projects);

// The oldest pending "local" rows of the target whose project is allowed, at most `limit`
// (0 counts as 1, more than 100 as 100). Rows filed under the empty project are only
// pushed when "*" is allowed. An empty allowed list gives an empty batch.
std::expected<std::vector<store::SyncMutationRow>, store::StoreError> load_push_batch(
    store::Store& store, std::string_view target_key, std::span<const std::string> allowed_projects,
    std::uint64_t limit);

// Marks the still-pending rows of the target with these seq values acknowledged, raises
// last_acked_seq (lifecycle "idle") and deletes rows acknowledged more than 7 days ago,
// all in one transaction; an empty list does nothing. The newest session upsert of each
// (session, project) survives the trim, so a later deletion of the session still knows
// every project it was journaled under.
std::expected<void, store::StoreError> ack_pushed_mutations(store::Store& store, std::string_view target_key,
                                                            std::span<const std::int64_t> seqs);

// Pending rows of the target, every source and project.
std::expected<std::int64_t, store::StoreError> count_pending_mutations(store::Store& store,
                                                                       std::string_view target_key);
// occurred_at of the oldest pending row; none when the queue is empty.
std::expected<std::optional<std::string>, store::StoreError> oldest_pending_mutation_at(store::Store& store,
                                                                                        std::string_view target_key);

}  // namespace velto::sync
