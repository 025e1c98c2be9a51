#pragma once
// Fetching one record by its identifier. None begins or ends a transaction: given the
// connection of a caller's write transaction they read within it. A lookup that finds no row
// fails with the not-found variant of its kind; everything else is a Database error.

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/records.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace velto::store {

// Every row through observation_from_row.
Rows<Observation> observation_rows(Stmt stmt);
// Every row through observation_version_from_row.
Rows<ObservationVersion> observation_version_rows(Stmt stmt);

// Compared exactly: an id differing only in letter case is not found.
std::expected<Session, StoreError> get_session(Db& db, std::string_view session_id);
std::expected<Prompt, StoreError> load_prompt(Db& db, std::int64_t id);
// Prompts whose project (NULL as "") equals `project` exactly, in id order.
std::expected<std::vector<Prompt>, StoreError> prompts_of_project(Db& db, std::string_view project);
// In id order.
std::expected<std::vector<Prompt>, StoreError> prompts_of_session(Db& db, std::string_view session_id);
// The memory whatever its state, deleted ones included.
std::expected<Observation, StoreError> load_observation(Db& db, std::int64_t id);
// Only a memory whose deleted_at is NULL; otherwise why there is none (observation_missing_error).
std::expected<Observation, StoreError> get_live_observation(Db& db, std::int64_t id);

// Why `id` names no live memory: ObservationDeleted with the stored deleted_at text (unchanged,
// even when empty), else ObservationNotFound. When its own query fails, that Database error is
// the answer, so a busy store is never reported as a missing memory.
StoreError observation_missing_error(Db& db, std::int64_t id);

// The same on the store's own connection, for callers outside any transaction.
std::expected<Session, StoreError> get_session(Store& store, std::string_view session_id);
std::expected<Prompt, StoreError> load_prompt(Store& store, std::int64_t id);
std::expected<std::vector<Prompt>, StoreError> prompts_of_project(Store& store, std::string_view project);
std::expected<std::vector<Prompt>, StoreError> prompts_of_session(Store& store, std::string_view session_id);
std::expected<Observation, StoreError> load_observation(Store& store, std::int64_t id);
std::expected<Observation, StoreError> get_live_observation(Store& store, std::int64_t id);
StoreError observation_missing_error(Store& store, std::int64_t id);

}  // namespace velto::store
