#pragma once
// sync_deferred_mutations, written and read here alone (sync/target.hpp and relations/, below,
// only count its rows). It stands below the route, which parks a relation through it, and routes
// no change itself: the replay of what it keeps is pull/deferred.hpp. Its rows are of two kinds,
// by apply_status:
// - "deferred": a pulled relation whose memories have not both arrived, parked under its sync id
//   and applied once both are here; each retry pass that still misses one counts it.
// - "dead": a change given up, with its error: a relation after five passes without its memories,
//   or a pulled change of any kind that failed for good, kept with its entity and op under the
//   key of the row it names (else under its server seq).
// A relation given up waiting is applied again as soon as both of its memories exist; anything
// set aside for an error of its own is tried again only on the user's replay, and nothing is
// ever dropped without it having been applied or superseded.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/records.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace velto::pull {

inline constexpr std::string_view kRelationPayloadRequired =
    "relation sync payload requires sync_id, source_id, and target_id";
inline constexpr std::string_view kMemoriesStillMissing = "referenced observations are still missing";
// A pulled relation whose time does not read as one: the member, the text.
inline constexpr std::string_view kRelationTimeNotATime = "a pulled relation's {} is not a time: {}";
inline constexpr std::size_t kRetryPassRows = 50;
// The apply_status of a parked row.
inline constexpr std::string_view kStatusDeferred = "deferred";
inline constexpr std::string_view kStatusDead = "dead";
inline constexpr std::int64_t kRetriesBeforeDead = 5;

// A failure the next cycle may not meet again (the store busy, an I/O or disk problem): the
// change is retried later, never parked. Every other failure is the change's own.
bool is_transient_failure(const store::StoreError& error);

// Inside the pulled change's transaction: applies the relation, or parks it when either memory is
// missing here. Of two copies of a relation, or two verdicts on one pair, the one later by its
// edit time (then by sync id and its other fields) is the one every machine keeps, whole; a
// relation of a memory hard-deleted here is kept orphaned; a time that is no time fails with
// kRelationTimeNotATime. Unless every project
// syncs here, both memories must be of projects enrolled here: a memory that came in another way
// after the relation was parked is out of the server's reach, and the relation fails with why.
std::expected<void, store::StoreError> apply_relation_payload(store::Db& db, const store::SyncMutationRow& change,
                                                              std::size_t max_text_bytes, bool every_project);

// Inside the pulled change's transaction: every parked "deferred" relation is tried
// again, then every one given up waiting whose memories both exist now. One that fails for
// good turns (or stays) dead with its error; a transient failure is returned.
std::expected<void, store::StoreError> reapply_deferred_relations(store::Db& db, std::size_t max_text_bytes,
                                                                  bool every_project);
// Whether reapply_deferred_relations has any relation to try.
std::expected<bool, store::StoreError> relations_waiting(store::Db& db);

struct DeferredRetryOutcome {
  std::uint64_t retried = 0;
  std::uint64_t succeeded = 0;
  std::uint64_t failed = 0;  // still deferred
  std::uint64_t dead = 0;    // turned dead in this pass

  bool operator==(const DeferredRetryOutcome&) const = default;
};

// The oldest 50 deferred relations, one write transaction each: applied, or counted a miss
// (dead at the fifth), or dead at once when the apply fails.
std::expected<DeferredRetryOutcome, store::StoreError> retry_deferred_relations(store::Store& store,
                                                                                bool every_project);

std::expected<void, store::StoreError> update_deferred_mutation(store::Db& db, std::string_view sync_id,
                                                                std::int64_t retry_count, bool dead,
                                                                std::string_view last_error);

// RelationNotFound for an unknown sync id.
std::expected<store::DeferredMutation, store::StoreError> get_deferred_mutation(store::Store& store,
                                                                                std::string_view sync_id);

// Keeps a change that failed for good, with its error. A row of another kind already kept under
// the same key is never overwritten: the new one goes under its seq.
std::expected<void, store::StoreError> park_dead(store::Db& db, const store::SyncMutationRow& change,
                                                 const std::string& error);
// After a change of one row is applied: what was set aside for that row before it is superseded,
// and goes.
std::expected<void, store::StoreError> drop_superseded(store::Db& db, const store::SyncMutationRow& change);

// The change a set-aside row was kept for, as it was pulled (its seq aside): its entity, op and
// entity key, and its payload.
store::SyncMutationRow change_of(const store::DeferredMutation& row);
// Whether the row read is still kept, dead and unchanged: a pull may have applied or replaced it
// since.
std::expected<bool, store::StoreError> still_dead_as_read(store::Db& db, const store::DeferredMutation& row);
// The apply_status of the row kept under the key, if any.
std::expected<std::optional<std::string>, store::StoreError> parked_status(store::Db& db, std::string_view sync_id);
// The row kept under the key goes, whatever its kind.
std::expected<void, store::StoreError> drop_parked(store::Db& db, std::string_view sync_id);

struct DeferredListFilter {
  std::optional<std::string> status;  // none: every status
  std::optional<std::uint64_t> limit;
  std::uint64_t offset = 0;
};
// Oldest first by first_seen_at, then sync id.
std::expected<std::vector<store::DeferredMutation>, store::StoreError> list_deferred_mutations(
    store::Store& store, const DeferredListFilter& filter);

}  // namespace velto::pull
