#pragma once
// A sync target's row in sync_state: its lifecycle, watermarks, health and lease.
//
// The lease keeps two processes on one database file from syncing a target at once. A
// cycle takes it with `acquire_sync_lease`, renews it (the same call, same owner) before
// every push batch and every pull page, and gives it back with `release_sync_lease`; when
// a renewal returns false another process holds the target and the cycle stops as idle.
// A cycle's outcome is recorded with `record_sync_success` or `record_sync_failure`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace velto::sync {

inline constexpr std::string_view kTargetKeyRequired = "sync target key is required";
inline constexpr std::string_view kLeaseOwnerRequired = "sync lease owner is required";
inline constexpr std::string_view kLeaseDurationTooLarge = "sync lease duration is too large";

// Lifecycle words of the row.
inline constexpr std::string_view kLifecycleIdle = "idle";
inline constexpr std::string_view kLifecyclePending = "pending";
inline constexpr std::string_view kLifecyclePulling = "pulling";
inline constexpr std::string_view kLifecycleHealthy = "healthy";
inline constexpr std::string_view kLifecycleBackoff = "backoff";

struct SyncTargetState {
  std::string target_key;
  std::string lifecycle;
  std::int64_t last_enqueued_seq = 0;
  std::int64_t last_acked_seq = 0;
  std::int64_t last_pulled_seq = 0;  // the pull cursor
  std::int64_t consecutive_failures = 0;
  std::optional<std::string> backoff_until;  // RFC 3339
  std::optional<std::string> lease_owner;
  std::optional<std::string> lease_until;  // RFC 3339
  std::optional<std::string> reason_code;
  std::optional<std::string> reason_message;
  std::optional<std::string> last_error;
  std::string updated_at;

  bool operator==(const SyncTargetState&) const = default;
};

// The members in field order; absent optionals left out.
nlohmann::ordered_json sync_target_state_json(const SyncTargetState& state);

// The row of exactly `target_key` (not trimmed). No row is a Database error; a column of
// another storage class than the row's layout gives fails the read.
std::expected<SyncTargetState, store::StoreError> read_sync_state(store::Db& db, std::string_view target_key);

// The key trimmed; blank is InvalidParameter "sync target key is required".
std::expected<std::string, store::StoreError> checked_target_key(std::string_view target_key);

// The row, created idle first when missing.
std::expected<SyncTargetState, store::StoreError> ensure_sync_target(store::Store& store, std::string_view target_key);
// The row, or none; never creates it.
std::expected<std::optional<SyncTargetState>, store::StoreError> get_sync_target_state(store::Store& store,
                                                                                       std::string_view target_key);

// Healthy: failures 0, backoff, reasons and last error cleared; watermarks and lease untouched.
std::expected<void, store::StoreError> record_sync_success(store::Store& store, std::string_view target_key);
// Backoff until `backoff_until`, failures counted up, the trimmed error kept.
std::expected<void, store::StoreError> record_sync_failure(store::Store& store, std::string_view target_key,
                                                           std::string_view error,
                                                           std::chrono::system_clock::time_point backoff_until);

// True when `owner` holds the lease afterwards: it was free, expired or already the
// owner's (then extended to now + duration). A duration below a second counts as one.
std::expected<bool, store::StoreError> acquire_sync_lease(store::Store& store, std::string_view target_key,
                                                          std::string_view owner, std::chrono::nanoseconds duration,
                                                          std::chrono::system_clock::time_point now);
// Frees the lease when `owner` holds it; otherwise changes nothing.
std::expected<void, store::StoreError> release_sync_lease(store::Store& store, std::string_view target_key,
                                                          std::string_view owner);

// ---- Inside the caller's write transaction ----

// Creates the row, idle, when it is missing.
std::expected<void, store::StoreError> ensure_target_row(store::Db& db, std::string_view target_key);
// A change journaled at `seq`: the row turns "pending" with that last_enqueued_seq.
std::expected<void, store::StoreError> mark_target_pending(store::Db& db, std::string_view target_key,
                                                           std::int64_t seq);
// Changes moved under `project`: the row turns "pending", its last_enqueued_seq raised to the
// newest seq journaled for that project.
std::expected<void, store::StoreError> raise_enqueued_to_project(store::Db& db, std::string_view target_key,
                                                                 std::string_view project);
// Pushed changes acknowledged up to `seq`: last_acked_seq raised to it, the row idle.
std::expected<void, store::StoreError> raise_acked_seq(store::Db& db, std::string_view target_key, std::int64_t seq);

// The row's last_pulled_seq; 0 without a row.
std::expected<std::int64_t, store::StoreError> pulled_seq(store::Db& db, std::string_view target_key);
// A pulled change at `seq`: the watermark raised to it, never lowered (a pull that went back
// for a project's history walks changes below it again), and the row "pulling".
std::expected<void, store::StoreError> raise_pull_watermark(store::Db& db, std::string_view target_key,
                                                            std::int64_t seq);
// A pull that reached the end of the server's log at `cursor`: the watermark moved up to it.
std::expected<void, store::StoreError> finish_pull_watermark(store::Db& db, std::string_view target_key,
                                                             std::int64_t cursor);
// A project's pull position (its "<target>:<project>" row) raised to `seq`, the row made
// idle at it when missing.
std::expected<void, store::StoreError> raise_pull_position(store::Db& db, std::string_view position_key,
                                                           std::int64_t seq);

struct DeferredCounts {
  std::int64_t deferred = 0;
  std::int64_t dead = 0;  // given-up relations and pulled changes that failed for good

  bool operator==(const DeferredCounts&) const = default;
};
std::expected<DeferredCounts, store::StoreError> count_deferred_mutations(store::Store& store);
// The same on an open connection, for a caller inside its own read.
std::expected<DeferredCounts, store::StoreError> count_deferred_mutations(store::Db& db);
// The dead count alone, on an open connection.
std::expected<std::int64_t, store::StoreError> count_set_aside_mutations(store::Db& db);

// What the user is told while `count` (at least one) pulled changes are set aside: what
// happened, and where to look and retry. Shown by cloud sync, cloud status and the doctor.
std::string set_aside_notice(std::int64_t count);

}  // namespace velto::sync
