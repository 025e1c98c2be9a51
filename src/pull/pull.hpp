#pragma once
// Applying the changes pulled from the sync server, each exactly once and in order.
//
// A pull: `plan_pull` says where its first page starts and which projects it covers; per page,
// renew the lease, fetch the page, read it (`read_stored_mutations` of sync/pulled_record.hpp),
// check the order, and hand every change above the cursor that `pulled_before` does not rule out,
// as `pulled_change_row(record)` with its `payload_tokens`, to `apply_pulled_page` in one go; the cursor then moves to
// the last change's seq whatever the outcomes. Only an error stops the pull; the next cycle pulls that change again. A
// pull that reached the end of the server's log, or the bound of its run, calls `finish_pull`. Before the first page
// the pull runs `retry_deferred_relations` (pull/parked.hpp).
//
// Each project keeps a pull position of its own (the "<target>:<project>" row's
// last_pulled_seq): how far its changes have been taken here. A project enrolled later starts at
// 0, so the next pass goes back for its history while the changes of the other projects, already
// taken, are passed over.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pull/scope.hpp"
#include "store/error.hpp"
#include "store/rows.hpp"
#include "store/store.hpp"
#include "util/json_reader.hpp"

namespace velto::pull {

inline constexpr std::string_view kPulledSeqNotPositive = "pulled mutation sequence must be positive";
inline constexpr std::string_view kPageTokensMismatch = "a pulled page's payload tokens must match its changes";
// The debug event of each change passed over as this machine's own.
inline constexpr std::string_view kPassedOverOwn = "a pulled change this machine sent was passed over";
// The position of every project that is not enrolled, when every project syncs.
inline constexpr std::string_view kEveryProjectPosition = "*";

enum class PulledOutcome {
  Applied,
  // Its project's position was already past it: nothing written.
  AlreadyApplied,
  // Not ours: its project is not synced here, or the row it names belongs to a project
  // this machine does not sync. The watermark moves past it.
  Skipped,
  // It failed for good (unreadable, invalid, unsupported, refused by a constraint): set aside as
  // a dead row (pull/parked.hpp) with its error, and the watermark moves past it.
  Parked,
  // A change of a memory that this machine pushed itself, handed back exactly as it was sent
  // (sync::sent_changes, sync::sent_as), the last it wrote of the memory, with no pulled write to
  // the memory since: passed over, as applying it would leave the memory as it is. The watermark
  // moves past it.
  Own,
};

// The scope of whatever is enrolled at each change, for callers outside a planned pull.
PullScope pull_scope(std::span<const std::string> allowed_projects);

struct PullPlan {
  PullScope scope;
  // The since_seq of the first page: the target's watermark, or the lowest position of a
  // project in scope when that is further back.
  std::int64_t cursor = 0;
  // The position of each project in scope (and kEveryProjectPosition when every project syncs).
  std::map<std::string, std::int64_t> positions;
  // The old project names renamed here, with the names their changes land under now.
  std::map<std::string, std::string> renamed;
};

// Ensures the target's row and reads the positions of the projects enrolled now.
std::expected<PullPlan, store::StoreError> plan_pull(store::Store& store, std::string_view target_key,
                                                     std::span<const std::string> allowed_projects);

// True when the change needs no store work: its project (as the change names it, or the name it
// was renamed to here) was pulled past it, or is outside the plan's scope. Renames and changes
// without a project are never ruled out here.
bool pulled_before(const PullPlan& plan, const store::SyncMutationRow& change);

// One pulled change in its own write transaction: applied, skipped or parked, its project's
// position and the target's watermark raised to its seq (lifecycle "pulling"), and the parked
// relations tried again. Blank key and seq below 1 are refused before anything is written; a
// transient failure (see is_transient_failure) rolls everything back and is returned.
std::expected<PulledOutcome, store::StoreError> apply_pulled_change(store::Store& store, std::string_view target_key,
                                                                    const store::SyncMutationRow& change,
                                                                    const PullScope& scope);

// A page of pulled changes in one write transaction, each in order as apply_pulled_change would
// apply it alone; the outcomes in order. Every seq is checked before anything is written. When a
// change fails, the ones before it stay applied and its error is returned. `payloads`, when given,
// holds one entry for each change: the page's tokens at its payload (StoredMutation's
// payload_tokens), read in the place of its text, or null. `counts`, when given, is raised by what
// was committed.
std::expected<std::vector<PulledOutcome>, store::StoreError> apply_pulled_page(
    store::Store& store, std::string_view target_key, std::span<const store::SyncMutationRow> changes,
    const PullScope& scope, std::span<const util::JsonCursor* const> payloads = {}, PulledCounts* counts = nullptr);

// After a pull that walked the server's log to `cursor`: the watermark and the position of every
// project of the plan that is still enrolled are raised to it and, when the pull reached the log's
// end (`at_end`) rather than the bound of its run, the rows a pulled rename carried
// (sync/rename.hpp) for a project the plan walked are released to the push.
std::expected<void, store::StoreError> finish_pull(store::Store& store, std::string_view target_key,
                                                   const PullPlan& plan, std::int64_t cursor, bool at_end = true);

}  // namespace velto::pull
