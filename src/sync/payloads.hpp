#pragma once
// The payload of every journaled or pulled sync change: one record per entity, the
// strict readers that turn a payload text into it, and the writers of the payloads
// the system journals (compact JSON, members in a fixed order).

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.hpp"
#include "util/json_reader.hpp"

namespace velto::sync {

// Every field may be absent and then keeps its default; the empty object is a valid
// payload of every record.

struct SyncObservationPayload {
  std::string sync_id;
  std::string session_id;
  std::string type;
  std::string title;
  std::string content;
  std::optional<std::string> tool_name;
  std::optional<std::string> project;
  std::string scope;
  std::optional<std::string> topic_key;
  std::optional<std::string> prompt_sync_id;
  std::optional<std::string> directory;
  std::int64_t revision_count = 0;  // 0 or less: not given
  std::int64_t duplicate_count = 0;
  std::optional<std::string> last_seen_at;
  std::string created_at;
  std::string updated_at;
  bool deleted = false;
  std::optional<std::string> deleted_at;
  bool hard_delete = false;

  bool operator==(const SyncObservationPayload&) const = default;
};

struct SyncObservationVersionPayload {
  std::string sync_id;  // the memory's
  std::int64_t revision = 0;
  std::string title;
  std::string content;
  std::string replaced_at;
  std::optional<std::string> project;

  bool operator==(const SyncObservationVersionPayload&) const = default;
};

struct SyncPromptPayload {
  std::string sync_id;
  std::string session_id;
  std::string content;
  std::optional<std::string> project;
  std::string created_at;
  bool deleted = false;
  std::optional<std::string> deleted_at;
  bool hard_delete = false;

  bool operator==(const SyncPromptPayload&) const = default;
};

struct SyncSessionPayload {
  std::string id;
  std::string project;
  std::string directory;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> summary;
  bool deleted = false;
  std::optional<std::string> deleted_at;
  bool hard_delete = false;

  bool operator==(const SyncSessionPayload&) const = default;
};

struct ProjectRenameMutationPayload {
  std::string sync_id;
  std::vector<std::string> sources;
  std::string project;

  bool operator==(const ProjectRenameMutationPayload&) const = default;
};

struct SyncRelationPayload {
  std::string sync_id;
  std::string source_id;
  std::string target_id;
  std::string relation;
  std::optional<std::string> reason;
  std::optional<std::string> evidence;
  std::optional<double> confidence;
  std::string judgment_status;
  std::optional<std::string> marked_by_actor;
  std::optional<std::string> marked_by_kind;
  std::optional<std::string> marked_by_model;
  std::optional<std::string> session_id;
  std::string project;
  std::string created_at;
  std::string updated_at;

  bool operator==(const SyncRelationPayload&) const = default;
};

// Readers of a whole payload text: the object form or the array form (values in
// declared order, fewer leaving defaults, more refused); undeclared members skipped
// however deep they nest; a repeated key refused; only white space after the value.
std::expected<SyncObservationPayload, util::JsonError> read_observation_payload(std::string_view text);
std::expected<SyncObservationVersionPayload, util::JsonError> read_observation_version_payload(std::string_view text);
std::expected<SyncPromptPayload, util::JsonError> read_prompt_payload(std::string_view text);
std::expected<SyncSessionPayload, util::JsonError> read_session_payload(std::string_view text);
std::expected<ProjectRenameMutationPayload, util::JsonError> read_project_rename_payload(std::string_view text);
std::expected<SyncRelationPayload, util::JsonError> read_relation_payload(std::string_view text);
// The same at a cursor: the payload as a value of a larger document (a pull page), read from its
// tokens; what follows it is left to the caller.
std::expected<SyncObservationPayload, util::JsonError> read_observation_payload(util::JsonCursor& in);
std::expected<SyncObservationVersionPayload, util::JsonError> read_observation_version_payload(util::JsonCursor& in);
std::expected<SyncPromptPayload, util::JsonError> read_prompt_payload(util::JsonCursor& in);
std::expected<SyncSessionPayload, util::JsonError> read_session_payload(util::JsonCursor& in);
std::expected<ProjectRenameMutationPayload, util::JsonError> read_project_rename_payload(util::JsonCursor& in);
std::expected<SyncRelationPayload, util::JsonError> read_relation_payload(util::JsonCursor& in);

// Writers. Each gives the payload object; `util::json_text` writes it compactly.
// Times written as "now" are passed in by the caller (see `sync_time_now`).

// observation upsert: the stored memory, `pinned` left out.
nlohmann::ordered_json observation_upsert_payload(const store::Observation& o);
// observation delete: `project` is null when the memory has none.
nlohmann::ordered_json observation_delete_payload(std::string_view sync_id, std::string_view session_id,
                                                  const std::optional<std::string>& project,
                                                  std::string_view deleted_at, bool hard_delete);
// observation soft delete: the delete members of a memory soft-deleted at its deleted_at, then the
// members of its upsert that carry its copy (type, title, content, tool_name*, scope, topic_key*,
// revision_count, duplicate_count, last_seen_at*, prompt_sync_id*, directory*, created_at,
// updated_at; * only when set).
nlohmann::ordered_json observation_soft_delete_payload(const store::Observation& o);
// observation_version upsert: the record's members in declared order, `project` only when set.
nlohmann::ordered_json observation_version_payload(const SyncObservationVersionPayload& v);
// prompt upsert: `project` left out when empty.
nlohmann::ordered_json prompt_upsert_payload(const store::Prompt& p);
// prompt delete: always a hard deletion.
nlohmann::ordered_json prompt_delete_payload(std::string_view sync_id, std::string_view session_id,
                                             std::string_view project, std::string_view deleted_at);
// session upsert: the session's JSON form.
nlohmann::ordered_json session_upsert_payload(const store::Session& s);
nlohmann::ordered_json session_delete_payload(std::string_view id, std::string_view project,
                                              std::string_view deleted_at);
// project_rename upsert: `sources` written once each, in ascending byte order.
nlohmann::ordered_json project_rename_payload(std::string_view sync_id, std::span<const std::string> sources,
                                              std::string_view project);
// relation upsert: all fifteen members; absent values and a non-finite confidence as null.
nlohmann::ordered_json relation_payload(const SyncRelationPayload& r);
// The relation payload of a stored relation, journaled under `project`.
SyncRelationPayload relation_payload_of(const store::Relation& r, std::string_view project);

// The current UTC time as the store writes it: "YYYY-MM-DD HH:MM:SS".
std::string sync_time_now();

}  // namespace velto::sync
