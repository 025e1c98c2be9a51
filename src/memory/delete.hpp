#pragma once
// Deleting memories: the soft mark, the hard removal with its traces, and the per-memory part of
// a bulk deletion. The calls taking a Db run inside the caller's write transaction.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::store {
class Store;
}

namespace velto::memory {

// Soft: marks the live memory deleted, at a time after its copy's, and journals the deleted copy.
// Hard: removes the row (soft-deleted or not) with its versions and vectors, orphans its relations
// and leaves a tombstone. Either way journaled.
std::expected<void, store::StoreError> delete_observation(store::Store& store, std::int64_t id,
                                                          std::optional<std::string_view> expected_project, bool hard);

// Inside the caller's transaction: removes the memory's versions and its pending journaled
// upserts, cuts its other journaled payloads down to the members that name it, and writes
// its tombstone at `deleted_at` (the deletion's own time, in the store's form; the current time
// when it is no time), keeping the later of two. Nothing for an empty sync id.
std::expected<void, store::StoreError> purge_observation_traces(store::Db& db, std::string_view sync_id,
                                                                std::string_view deleted_at);

// Inside the caller's write transaction, the per-memory part of a bulk deletion (a project's or
// a session's memories): a hard deletion orphans each memory's relations, purges its traces and
// journals it as deleted at `deleted_at`, its rows left to the caller's bulk statement; a soft one
// marks each live memory deleted at a time after its own copy's and journals it with that copy,
// passing over memories already soft-deleted. Returns how many memories were journaled.
std::expected<std::uint64_t, store::StoreError> journal_bulk_observation_deletes(store::Db& db,
                                                                                 const std::vector<std::int64_t>& ids,
                                                                                 bool hard,
                                                                                 const std::string& deleted_at);

// The row statements of a deletion, inside the caller's write transaction, one for each key: by
// id, by sync id (every row of it), and a session's or a project's memories (the project as
// stored, none as ""). A soft deletion sets deleted_at and updated_at both to `deleted_at`; a
// session's or a project's passes over memories deleted before. Nothing else is done: the
// traces, the relations and the journal are the caller's.
std::expected<void, store::StoreError> soft_delete_memory_row(store::Db& db, std::int64_t id,
                                                              std::string_view deleted_at);
std::expected<void, store::StoreError> soft_delete_memory_rows_of(store::Db& db, std::string_view sync_id,
                                                                  std::string_view deleted_at);
std::expected<void, store::StoreError> soft_delete_session_memories(store::Db& db, std::string_view session_id,
                                                                    std::string_view deleted_at);
std::expected<void, store::StoreError> soft_delete_project_memories(store::Db& db, std::string_view project,
                                                                    std::string_view deleted_at);
std::expected<void, store::StoreError> hard_delete_memory_row(store::Db& db, std::int64_t id);
std::expected<void, store::StoreError> hard_delete_session_memories(store::Db& db, std::string_view session_id);
std::expected<void, store::StoreError> hard_delete_project_memories(store::Db& db, std::string_view project);

// The payload members a purge keeps.
inline constexpr std::array<std::string_view, 8> kPurgeKeptMembers = {
    "sync_id", "project", "deleted", "revision", "session_id", "deleted_at", "replaced_at", "hard_delete"};

// A journaled payload cut down to the kept members, in their order, with `sync_id` appended
// when missing; a JSON string holding the payload is unwrapped once, anything unreadable
// counts as the empty object. Compact JSON.
std::string purged_payload(std::string_view payload, std::string_view sync_id);

}  // namespace velto::memory
