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
#include "store/sqlite.hpp"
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
//
// `server_seqs`, when it holds one value for each of `seqs` (the push answer's accepted_seqs, in
// the same order), is the server's seq of each row: kept beside the row it acknowledges (above 0
// only, and never over a row held to be applied), so that a pull can tell the change when the
// server hands it back (`sent_changes`). Any other count keeps none.
std::expected<void, store::StoreError> ack_pushed_mutations(store::Store& store, std::string_view target_key,
                                                            std::span<const std::int64_t> seqs,
                                                            std::span<const std::int64_t> server_seqs = {});

// A change this machine pushed, as the server acknowledged it: its seq there and what was sent.
struct SentChange {
  std::int64_t server_seq = 0;
  std::string entity, entity_key, op, project, payload;
  // No later row of its entity and key is in the journal: what it holds is what this machine
  // last wrote of that row.
  bool newest = false;
};

// The "local" rows of the target that the server acknowledged under seqs from `first` to `last`,
// by seq; none when VELTO_OWN_CHANGES_SKIP is off. Rows held to be applied are not among them.
std::expected<std::vector<SentChange>, store::StoreError> sent_changes(store::Db& db, std::string_view target_key,
                                                                       std::int64_t first, std::int64_t last);

// Whether the pulled change is `sent` as it was sent: under its seq, with its entity, entity_key,
// op, project and payload byte for byte. A server that gives a seq of another machine's change, or
// hands back under it anything but what was sent, gets false.
bool sent_as(const SentChange& sent, const store::SyncMutationRow& change);

// After the pull wrote a change of `entity_key` (server seq `seq`): the rows of these entities
// and that key which the server has not handed back yet (pending, or acknowledged under a later
// seq) are held to be applied, not passed over, when it does. Applying them puts back what the
// pull's write may have changed, as it does on every other machine. Every key when `entity_key`
// is none (a pulled rename moves rows of any key). Runs in the pull's transaction, whatever
// VELTO_OWN_CHANGES_SKIP says: a store a build with it on pushed from may be pulled by one without.
std::expected<void, store::StoreError> hold_own_changes_for_apply(store::Db& db, std::string_view target_key,
                                                                  std::span<const std::string_view> entities,
                                                                  std::optional<std::string_view> entity_key,
                                                                  std::int64_t seq);

// Pending rows of the target, every source and project.
std::expected<std::int64_t, store::StoreError> count_pending_mutations(store::Store& store,
                                                                       std::string_view target_key);
// occurred_at of the oldest pending row; none when the queue is empty.
std::expected<std::optional<std::string>, store::StoreError> oldest_pending_mutation_at(store::Store& store,
                                                                                        std::string_view target_key);

}  // namespace velto::sync
