/*
 * Stores and changes the per-target row of sync_state, with the SQL fixed in the constants below
 * and a thin function around each statement. Functions that take a Store clean the key with
 * checked_target_key and then use their own connection; those that take a Db run on the caller's
 * connection and bind the key exactly as given. Statements that start with UPDATE do nothing when
 * the row is missing and still succeed, so a caller that needs the change to stick has to run
 * ensure_target_row first. Sequence numbers are mostly raised through MAX, which makes repeated or
 * late reports harmless.
 */
#include "sync/target.hpp"

#include <nlohmann/json.hpp>

#include "store/rows.hpp"
#include "util/expected.hpp"
#include "util/json_reader.hpp"
#include "util/rfc3339.hpp"
#include "util/text.hpp"

namespace velto::sync {

using store::Db;
using store::Row;
using store::StoreError;

namespace {

// state_from_row looks these columns up by name, so a column renamed or dropped here has to change
// there as well; their order is free.
constexpr std::string_view kReadState =
    "SELECT target_key, lifecycle, last_enqueued_seq, last_acked_seq, last_pulled_seq, consecutive_failures, "
    "backoff_until, lease_owner, lease_until, reason_code, reason_message, last_error, updated_at "
    "FROM sync_state WHERE target_key = ?1";
// OR IGNORE leaves an existing row wholly alone, updated_at included, so this can run before any
// other statement without resetting progress.
constexpr std::string_view kEnsureTarget =
    "INSERT OR IGNORE INTO sync_state (target_key, lifecycle, updated_at) VALUES (?1, 'idle', datetime('now'))";
constexpr std::string_view kRecordSuccess =
    "INSERT INTO sync_state (target_key, lifecycle, updated_at) VALUES (?1, 'healthy', datetime('now')) "
    "ON CONFLICT(target_key) DO UPDATE SET lifecycle = 'healthy', consecutive_failures = 0, backoff_until = NULL, "
    "reason_code = NULL, reason_message = NULL, last_error = NULL, updated_at = datetime('now')";
// A first failure inserts the count 1; later ones add to the stored count, so 2 becomes 3. Inside
// DO UPDATE a bare column name is the stored value and excluded.* is the value the INSERT offered.
constexpr std::string_view kRecordFailure =
    "INSERT INTO sync_state (target_key, lifecycle, consecutive_failures, backoff_until, last_error, updated_at) "
    "VALUES (?1, 'backoff', 1, ?2, ?3, datetime('now')) "
    "ON CONFLICT(target_key) DO UPDATE SET lifecycle = 'backoff', consecutive_failures = consecutive_failures + 1, "
    "backoff_until = excluded.backoff_until, last_error = excluded.last_error, updated_at = datetime('now')";
// Test and take are one statement, so two processes cannot both find the lease free. datetime()
// brings both times to one text form in whole seconds, which makes them comparable as text: an end
// of 10:00:05 counts as expired once now is 10:00:05. An end that SQLite cannot parse gives NULL,
// and then only the present owner can take the lease.
constexpr std::string_view kTakeLease =
    "UPDATE sync_state SET lease_owner = ?2, lease_until = ?3, updated_at = datetime('now') "
    "WHERE target_key = ?1 AND (lease_owner IS NULL OR lease_owner = ?2 OR lease_until IS NULL "
    "OR datetime(lease_until) <= datetime(?4))";
// Matching the owner keeps a process whose lease ran out from freeing the one another process has
// taken since.
constexpr std::string_view kReleaseLease =
    "UPDATE sync_state SET lease_owner = NULL, lease_until = NULL, updated_at = datetime('now') "
    "WHERE target_key = ?1 AND lease_owner = ?2";
// The seq is stored as given, not as a maximum, so a lower one would move last_enqueued_seq back.
constexpr std::string_view kMarkPending =
    "UPDATE sync_state SET lifecycle = 'pending', last_enqueued_seq = ?1, updated_at = datetime('now') "
    "WHERE target_key = ?2";
// The outer MAX is SQLite's two-argument scalar, which returns NULL if either side is NULL; ifnull
// turns a project without mutations into 0 to prevent that. With 40 stored, a newest seq of 37
// keeps 40 and one of 52 gives 52.
constexpr std::string_view kRaiseEnqueuedToProject =
    "UPDATE sync_state SET lifecycle = 'pending', updated_at = datetime('now'), last_enqueued_seq = "
    "MAX(last_enqueued_seq, (SELECT ifnull(MAX(seq), 0) FROM sync_mutations WHERE project = ?2)) "
    "WHERE target_key = ?1";
// A late acknowledgement cannot move the mark back: with 30 stored, 25 leaves 30. The lifecycle
// turns idle in either case.
constexpr std::string_view kRaiseAcked =
    "UPDATE sync_state SET last_acked_seq = MAX(last_acked_seq, ?2), lifecycle = 'idle', updated_at = datetime('now') "
    "WHERE target_key = ?1";
constexpr std::string_view kPulledSeq = "SELECT last_pulled_seq FROM sync_state WHERE target_key = ?1";
constexpr std::string_view kRaiseWatermark =
    "UPDATE sync_state SET last_pulled_seq = MAX(last_pulled_seq, ?2), lifecycle = 'pulling', "
    "updated_at = datetime('now') WHERE target_key = ?1";
// The guard in WHERE does the work of MAX here and also skips the write when nothing moves: a
// cursor of 80 on a row at 80 leaves updated_at as it was. The lifecycle is left to other
// statements.
constexpr std::string_view kFinishWatermark =
    "UPDATE sync_state SET last_pulled_seq = ?2, updated_at = datetime('now') "
    "WHERE target_key = ?1 AND last_pulled_seq < ?2";
// On an existing row only last_pulled_seq can change; lifecycle and updated_at are set just when
// the row is first inserted.
constexpr std::string_view kRaisePosition =
    "INSERT INTO sync_state (target_key, lifecycle, last_pulled_seq, updated_at) "
    "VALUES (?1, 'idle', ?2, datetime('now')) ON CONFLICT(target_key) DO UPDATE SET "
    "last_pulled_seq = MAX(last_pulled_seq, excluded.last_pulled_seq)";
constexpr std::string_view kCountDeferred =
    "SELECT COUNT(*) FROM sync_deferred_mutations WHERE apply_status = 'deferred'";
constexpr std::string_view kCountDead = "SELECT COUNT(*) FROM sync_deferred_mutations WHERE apply_status = 'dead'";

// Serves as the row callback for both find_state and read_sync_state. Columns that may be NULL go
// through optional_text; the others have to hold a value.
std::expected<SyncTargetState, StoreError> state_from_row(const Row& r) {
  SyncTargetState s;
  VELTO_TRY(s.target_key, r.text("target_key"));
  VELTO_TRY(s.lifecycle, r.text("lifecycle"));
  VELTO_TRY(s.last_enqueued_seq, r.integer("last_enqueued_seq"));
  VELTO_TRY(s.last_acked_seq, r.integer("last_acked_seq"));
  VELTO_TRY(s.last_pulled_seq, r.integer("last_pulled_seq"));
  VELTO_TRY(s.consecutive_failures, r.integer("consecutive_failures"));
  VELTO_TRY(s.backoff_until, r.optional_text("backoff_until"));
  VELTO_TRY(s.lease_owner, r.optional_text("lease_owner"));
  VELTO_TRY(s.lease_until, r.optional_text("lease_until"));
  VELTO_TRY(s.reason_code, r.optional_text("reason_code"));
  VELTO_TRY(s.reason_message, r.optional_text("reason_message"));
  VELTO_TRY(s.last_error, r.optional_text("last_error"));
  VELTO_TRY(s.updated_at, r.text("updated_at"));
  return s;
}

// A missing row is an empty optional here, where read_sync_state reports an error.
std::expected<std::optional<SyncTargetState>, StoreError> find_state(Db& db, std::string_view key) {
  return store::query_row(db, kReadState, {key}, state_from_row);
}

}  // namespace

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output.
nlohmann::ordered_json sync_target_state_json(const SyncTargetState& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto text_if = [&out](const char* name, const std::optional<std::string>& v) {
    if (v) out[name] = util::json_string_value(*v);
  };
  out["target_key"] = util::json_string_value(s.target_key);
  out["lifecycle"] = util::json_string_value(s.lifecycle);
  out["last_enqueued_seq"] = s.last_enqueued_seq;
  out["last_acked_seq"] = s.last_acked_seq;
  out["last_pulled_seq"] = s.last_pulled_seq;
  out["consecutive_failures"] = s.consecutive_failures;
  text_if("backoff_until", s.backoff_until);
  text_if("lease_owner", s.lease_owner);
  text_if("lease_until", s.lease_until);
  text_if("reason_code", s.reason_code);
  text_if("reason_message", s.reason_message);
  text_if("last_error", s.last_error);
  out["updated_at"] = util::json_string_value(s.updated_at);
  return out;
}

std::expected<SyncTargetState, StoreError> read_sync_state(Db& db, std::string_view target_key) {
  return store::query_required_row(db, kReadState, {target_key}, state_from_row);
}

// Trimming gives every spelling of a key the same row: " main " and "main" are one target. The
// result is an owned string, so it does not depend on the caller's buffer.
std::expected<std::string, StoreError> checked_target_key(std::string_view target_key) {
  const std::string_view key = util::trim(target_key);
  if (key.empty()) return std::unexpected(store::invalid_parameter(std::string(kTargetKeyRequired)));
  return std::string(key);
}

std::expected<SyncTargetState, StoreError> ensure_sync_target(store::Store& store, std::string_view target_key) {
  std::string key;
  VELTO_TRY(key, checked_target_key(target_key));
  auto use = store.use();
  // The insert has to come first, because read_sync_state treats a missing row as an error.
  VELTO_CHECK(ensure_target_row(use.db(), key));
  return read_sync_state(use.db(), key);
}

std::expected<std::optional<SyncTargetState>, StoreError> get_sync_target_state(store::Store& store,
                                                                                std::string_view target_key) {
  std::string key;
  VELTO_TRY(key, checked_target_key(target_key));
  auto use = store.use();
  return find_state(use.db(), key);
}

std::expected<void, StoreError> record_sync_success(store::Store& store, std::string_view target_key) {
  std::string key;
  VELTO_TRY(key, checked_target_key(target_key));
  auto use = store.use();
  return store::execute(use.db(), kRecordSuccess, {key});
}

std::expected<void, StoreError> record_sync_failure(store::Store& store, std::string_view target_key,
                                                    std::string_view error,
                                                    std::chrono::system_clock::time_point backoff_until) {
  std::string key;
  VELTO_TRY(key, checked_target_key(target_key));
  const std::string until = util::format_rfc3339_utc(backoff_until);
  auto use = store.use();
  // The error text is trimmed but not checked, so a blank one is stored as an empty string rather
  // than NULL.
  return store::execute(use.db(), kRecordFailure, {key, until, util::trim(error)});
}

std::expected<bool, StoreError> acquire_sync_lease(store::Store& store, std::string_view target_key,
                                                   std::string_view owner, std::chrono::nanoseconds duration,
                                                   std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  std::string key;
  VELTO_TRY(key, checked_target_key(target_key));
  const std::string_view who = util::trim(owner);
  if (who.empty()) return std::unexpected(store::invalid_parameter(std::string(kLeaseOwnerRequired)));
  // Zero and negative durations are raised too, so a granted lease always ends after now; 200 ms
  // becomes 1 s.
  if (duration < seconds(1)) duration = seconds(1);
  // The end must stay a time the clock can hold; past that it is no lease at all.
  const auto reference = time_point_cast<nanoseconds>(now);
  // The duration is compared with the room left before the clock's maximum, since adding first
  // could overflow the very sum being tested.
  if (duration > system_clock::time_point::max() - reference)
    return std::unexpected(store::invalid_parameter(std::string(kLeaseDurationTooLarge)));
  const std::string now_text = util::format_rfc3339_utc(reference);
  const std::string until = util::format_rfc3339_utc(reference + duration);

  // One write transaction covers creating the row, taking the lease and reading the change count,
  // so no other writer can step in between.
  auto tx = store::begin_write(store);
  if (!tx) return std::unexpected(std::move(tx.error()));
  VELTO_CHECK(ensure_target_row(tx->db(), key));
  VELTO_CHECK(store::execute(tx->db(), kTakeLease, {key, who, until, now_text}));
  // changes() reports on the latest INSERT, UPDATE or DELETE of this connection, so it must be
  // read before another statement runs. The key is unique, so the count is 1 when the lease was
  // taken and 0 when another owner still holds it.
  const bool taken = tx->db().changes() == 1;
  // Commits even when the lease was refused, which keeps a newly created row. A failed commit
  // returns its error, so true is never reported for a lease that was not stored.
  VELTO_CHECK(store::commit_transaction(std::move(*tx)));
  return taken;
}

std::expected<void, StoreError> release_sync_lease(store::Store& store, std::string_view target_key,
                                                   std::string_view owner) {
  std::string key;
  VELTO_TRY(key, checked_target_key(target_key));
  auto use = store.use();
  // Success means only that the statement ran; the caller is not told whether a lease was actually
  // freed.
  return store::execute(use.db(), kReleaseLease, {key, util::trim(owner)});
}

std::expected<void, StoreError> ensure_target_row(Db& db, std::string_view target_key) {
  return store::execute(db, kEnsureTarget, {target_key});
}

std::expected<void, StoreError> mark_target_pending(Db& db, std::string_view target_key, std::int64_t seq) {
  // kMarkPending numbers its parameters the other way round from its neighbours: seq is ?1 and the
  // key is ?2.
  return store::execute(db, kMarkPending, {seq, target_key});
}

std::expected<void, StoreError> raise_enqueued_to_project(Db& db, std::string_view target_key,
                                                          std::string_view project) {
  return store::execute(db, kRaiseEnqueuedToProject, {target_key, project});
}

std::expected<void, StoreError> raise_acked_seq(Db& db, std::string_view target_key, std::int64_t seq) {
  return store::execute(db, kRaiseAcked, {target_key, seq});
}

std::expected<std::int64_t, StoreError> pulled_seq(Db& db, std::string_view target_key) {
  std::optional<std::int64_t> seq;
  // query_row yields an empty optional when no row matches, which is kept apart from a failed read
  // until value_or turns it into 0.
  VELTO_TRY(seq, store::query_row(db, kPulledSeq, {target_key}, [](const Row& r) { return r.integer(0); }));
  return seq.value_or(0);
}

std::expected<void, StoreError> raise_pull_watermark(Db& db, std::string_view target_key, std::int64_t seq) {
  return store::execute(db, kRaiseWatermark, {target_key, seq});
}

std::expected<void, StoreError> finish_pull_watermark(Db& db, std::string_view target_key, std::int64_t cursor) {
  return store::execute(db, kFinishWatermark, {target_key, cursor});
}

std::expected<void, StoreError> raise_pull_position(Db& db, std::string_view position_key, std::int64_t seq) {
  return store::execute(db, kRaisePosition, {position_key, seq});
}

std::expected<DeferredCounts, StoreError> count_deferred_mutations(store::Store& store) {
  // The connection stays in use until the overload below has returned, so both counts are read
  // over it.
  auto use = store.use();
  return count_deferred_mutations(use.db());
}

// Runs two separate SELECTs, so the counts are sure to describe the same moment only when the
// caller has a transaction open.
std::expected<DeferredCounts, StoreError> count_deferred_mutations(Db& db) {
  DeferredCounts c;
  VELTO_TRY(c.deferred, store::query_required_row(db, kCountDeferred, {}, [](const Row& r) { return r.integer(0); }));
  VELTO_TRY(c.dead, count_set_aside_mutations(db));
  return c;
}

std::expected<std::int64_t, StoreError> count_set_aside_mutations(Db& db) {
  return store::query_required_row(db, kCountDead, {}, [](const Row& r) { return r.integer(0); });
}

// Only exactly 1 takes the singular wording; 3 gives "3 changes could not be applied and are set
// aside".
std::string set_aside_notice(std::int64_t count) {
  if (count == 1)
    return "1 change could not be applied and is set aside; see `velto conflicts deferred`, and `--replay` to try it "
           "again";
  return std::to_string(count) +
         " changes could not be applied and are set aside; see `velto conflicts deferred`, and `--replay` to try "
         "them again";
}

}  // namespace velto::sync
