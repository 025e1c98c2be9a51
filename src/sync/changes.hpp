#pragma once
// The builders that turn a local change of a memory, an earlier revision, a prompt or a
// session into its compact payload text and file it in the journal under its project.
//
// Each runs inside the caller's write transaction, after the caller has changed its
// rows, and journals only for an enrolled project (or the empty one); any error means
// the caller rolls the change back together with whatever was journaled for it.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace velto::sync {

// Writes `payload` compactly and journals it under the project resolved from `project`
// and the payload. A delete whose entity key is empty (a row without a sync id) is not
// journaled: no machine could tell which row it removes.
std::expected<void, store::StoreError> enqueue_payload_mutation(store::Db& db, std::string_view entity,
                                                                std::string_view entity_key, std::string_view op,
                                                                const nlohmann::ordered_json& payload,
                                                                std::string_view project);

// A prompt upsert keyed by `sync_id`, with the prompt's JSON form as payload.
std::expected<void, store::StoreError> enqueue_prompt_upsert(store::Db& db, std::string_view sync_id,
                                                             const store::Prompt& prompt, std::string_view project);

// A session upsert keyed by `session_id`, with the session's JSON form as payload; a
// non-empty `project` decides the row's project, the payload keeps the session's own.
std::expected<void, store::StoreError> enqueue_session_upsert(store::Db& db, std::string_view session_id,
                                                              const store::Session& session, std::string_view project);

// Journals the session once more as an upsert filed under `project` when it holds a
// change of that enrolled project but belongs to another one, unless a session upsert
// under that project is in the journal already. Callers run it before journaling the
// memory or prompt, so the session's row comes first. A missing session is
// SessionNotFound.
std::expected<void, store::StoreError> enqueue_session_upsert_once(store::Db& db, std::string_view session_id,
                                                                   const rules::ProjectName& project);

// A memory as it now stands (saved, repeated, revised, edited, soft-deleted, moved), filed
// under `project`, its project as the caller holds it, after its session has been journaled
// under that project when needed.
std::expected<void, store::StoreError> enqueue_observation_upsert(store::Db& db, const store::Observation& memory,
                                                                  const rules::ProjectName& project);

// One earlier revision of the memory `sync_id`, filed under `project`; nothing for an
// empty sync id.
std::expected<void, store::StoreError> enqueue_observation_version_upsert(store::Db& db, std::string_view sync_id,
                                                                          std::int64_t revision, std::string_view title,
                                                                          std::string_view content,
                                                                          std::string_view replaced_at,
                                                                          std::string_view project);

// Every recorded revision of the memory, in revision order.
std::expected<void, store::StoreError> enqueue_observation_versions(store::Db& db, std::string_view sync_id,
                                                                    std::string_view project);

// The hard deletion of a memory, filed under its project; `deleted_at` is the time of the
// deletion in the store's form.
std::expected<void, store::StoreError> enqueue_observation_delete(store::Db& db, std::string_view sync_id,
                                                                  std::string_view session_id,
                                                                  const std::optional<std::string>& project,
                                                                  std::string_view deleted_at, bool hard_delete);
// The soft deletion of a memory as it now stands (its deleted_at set), filed under its project,
// carrying its whole copy (sync/payloads.hpp).
std::expected<void, store::StoreError> enqueue_observation_soft_delete(store::Db& db, const store::Observation& memory);

// The removal of a prompt, stamped now.
std::expected<void, store::StoreError> enqueue_prompt_delete(store::Db& db, const store::Prompt& prompt);

// The removal of a session: one row under its own project, then one under every other
// project a session upsert of it was journaled under, in ascending order.
std::expected<void, store::StoreError> enqueue_session_delete(store::Db& db, std::string_view session_id,
                                                              const rules::ProjectName& project);

// The projects other than `project` and '' under which an upsert of the
// session was journaled, acknowledged or not, each once in ascending byte order.
std::expected<std::vector<std::string>, store::StoreError> session_mutation_projects(store::Db& db,
                                                                                     std::string_view session_id,
                                                                                     const rules::ProjectName& project);

}  // namespace velto::sync
