#pragma once
// By-id lookups of memories and sessions, and the readers of whole memory and version rows.

#include <cstdint>
#include <expected>
#include <string_view>

#include "store/error.hpp"
#include "store/records.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"

namespace velto::store {

// Every row through observation_from_row.
Rows<Observation> observation_rows(Stmt stmt);

// Every row through observation_version_from_row.
Rows<ObservationVersion> observation_version_rows(Stmt stmt);

// The memory whatever its state; ObservationNotFound when no row has the id.
std::expected<Observation, StoreError> load_observation(Db& db, std::int64_t id);

// The memory only while it is live: ObservationDeleted for a soft-deleted one,
// ObservationNotFound for a missing one.
std::expected<Observation, StoreError> get_live_observation(Db& db, std::int64_t id);

// Why an update guarded by "deleted_at IS NULL" changed nothing: ObservationDeleted when the
// row is there with deleted_at set, else ObservationNotFound (also when the lookup fails).
StoreError observation_missing_error(Db& db, std::int64_t id);

// SESSION_COLUMNS of sessions; SessionNotFound when no row has the id.
std::expected<Session, StoreError> get_session(Db& db, std::string_view session_id);

}  // namespace velto::store
