#pragma once
// The plain records through which every subsystem sees the store's rows, their
// shared select lists and their JSON forms (export file, command reports).

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json_reader.hpp"

namespace velto::store {

class Row;
class StoreError;

// The member list of a memory, in column order: the one declaration of the struct below, of the
// timeline neighbour, and of their row readers, JSON writers and export reader (records.cpp).
// M(type, name, initial value, rule); the rules are the export reader's and writer's: Required
// members must be given, ArrayDefault ones may be left off the end of an array form,
// OnlyWhenTrue booleans are written only as true. The lists split where a memory has columns a
// timeline neighbour does not.
#define VELTO_MEMORY_LEADING_MEMBERS(M)                                     \
  M(std::int64_t, id, 0, Required)                                          \
  M(std::string, sync_id, , Required) /* empty when the row carries none */ \
  M(std::string, session_id, , Required)                                    \
  M(std::string, type, , Required)                                          \
  M(std::string, title, , Required)                                         \
  M(std::string, content, , Required)                                       \
  M(std::optional<std::string>, tool_name, , Plain)                         \
  M(std::optional<std::string>, project, , Plain)                           \
  M(std::string, scope, , Required)                                         \
  M(std::optional<std::string>, topic_key, , Plain)                         \
  M(std::int64_t, revision_count, 0, Required)                              \
  M(std::int64_t, duplicate_count, 0, Required)                             \
  M(std::optional<std::string>, last_seen_at, , Plain)
#define VELTO_OBSERVATION_OWN_MEMBERS(M)                   \
  M(std::optional<std::string>, review_after, , Plain)     \
  M(std::optional<std::string>, prompt_sync_id, , Plain)   \
  M(std::optional<std::string>, directory, , ArrayDefault) \
  M(bool, pinned, false, OnlyWhenTrue | ArrayDefault)
#define VELTO_MEMORY_TIME_MEMBERS(M)     \
  M(std::string, created_at, , Required) \
  M(std::string, updated_at, , Required) \
  M(std::optional<std::string>, deleted_at, , Plain)
#define VELTO_OBSERVATION_MEMBERS(M) \
  VELTO_MEMORY_LEADING_MEMBERS(M) VELTO_OBSERVATION_OWN_MEMBERS(M) VELTO_MEMORY_TIME_MEMBERS(M)

#define VELTO_RECORD_MEMBER(Type, name, initial, rule) Type name{initial};

// One memory: twenty columns of the observations table.
struct Observation {
  VELTO_OBSERVATION_MEMBERS(VELTO_RECORD_MEMBER)

  bool operator==(const Observation&) const = default;
};

struct Session {
  std::string id;
  std::string project;
  std::string directory;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> summary;

  bool operator==(const Session&) const = default;
};

struct Prompt {
  std::int64_t id = 0;
  std::string sync_id;  // empty when the row carries none
  std::string session_id;
  std::string content;
  std::string project;  // empty when the prompt has none
  std::string created_at;

  bool operator==(const Prompt&) const = default;
};

// One row of memory_relations (without its superseded_* columns).
struct Relation {
  std::int64_t id = 0;
  std::string sync_id;
  std::string source_id;
  std::string target_id;
  std::string relation;  // "pending" until judged
  std::optional<std::string> reason;
  std::optional<std::string> evidence;
  std::optional<double> confidence;
  std::string judgment_status;
  std::optional<std::string> marked_by_actor;
  std::optional<std::string> marked_by_kind;
  std::optional<std::string> marked_by_model;
  std::optional<std::string> session_id;
  std::string created_at;
  std::string updated_at;

  bool operator==(const Relation&) const = default;
};

// An earlier text of a memory. No JSON form.
struct ObservationVersion {
  std::int64_t revision = 0;
  std::string title;
  std::string content;
  std::string replaced_at;

  bool operator==(const ObservationVersion&) const = default;
};

// A pulled sync change parked for a later retry.
struct DeferredMutation {
  std::string sync_id;
  std::string entity;
  std::string payload;  // verbatim, even when it is not JSON
  bool payload_valid = false;
  std::string apply_status;  // "deferred" or "dead"
  std::int64_t retry_count = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> last_attempted_at;
  std::string first_seen_at;

  bool operator==(const DeferredMutation&) const = default;
};

// A memory beside the focus of a timeline: a memory's columns but its own.
struct TimelineEntry {
  VELTO_MEMORY_LEADING_MEMBERS(VELTO_RECORD_MEMBER)
  VELTO_MEMORY_TIME_MEMBERS(VELTO_RECORD_MEMBER)
  bool is_focus = false;

  bool operator==(const TimelineEntry&) const = default;
};

// A relation with the titles of both memories; the listing supplies "" for a missing side.
struct RelationListItem {
  std::int64_t id = 0;
  std::string sync_id;
  std::string relation;
  std::string judgment_status;
  std::string source_id;
  std::string source_title;
  std::string target_id;
  std::string target_title;
  std::string created_at;
  std::string updated_at;

  bool operator==(const RelationListItem&) const = default;
};

// One memory of a pair offered to the relation judge.
struct PairMemory {
  std::int64_t id = 0;
  std::string type;
  std::string title;
  std::optional<std::string> topic_key;

  bool operator==(const PairMemory&) const = default;
};

struct Counts {
  std::int64_t sessions = 0;
  std::int64_t observations = 0;
  std::int64_t prompts = 0;
  std::int64_t relations = 0;

  bool operator==(const Counts&) const = default;
};

// "Counts { sessions: 3, observations: 120, prompts: 45, relations: 2 }"
std::string counts_text(const Counts& counts);

// One project of the store with its counts, as the project listing and the health report give it.
struct ProjectEntry {
  std::string name;                    // as stored
  std::int64_t observation_count = 0;  // live memories
  std::int64_t session_count = 0;
  std::int64_t prompt_count = 0;
  // The latest live memory, session end (start when open) or prompt, "%Y-%m-%d %H:%M:%S".
  std::optional<std::string> last_activity;
  // Distinct non-empty session directories, ascending; only the full listing fills them.
  std::vector<std::string> directories;

  bool operator==(const ProjectEntry&) const = default;
};

// Select lists whose result names are the field names the mappers read.
inline constexpr std::string_view OBSERVATION_COLUMNS =
    "id, ifnull(sync_id, '') AS sync_id, session_id, type, title, content, tool_name, project, scope, topic_key, "
    "revision_count, duplicate_count, last_seen_at, review_after, prompt_sync_id, directory, pinned, created_at, "
    "updated_at, deleted_at";
// The same list for a query that joins observations under the alias o.
inline constexpr std::string_view kObservationColumnsOfO =
    "o.id, ifnull(o.sync_id, '') AS sync_id, o.session_id, o.type, o.title, o.content, o.tool_name, o.project, "
    "o.scope, o.topic_key, o.revision_count, o.duplicate_count, o.last_seen_at, o.review_after, o.prompt_sync_id, "
    "o.directory, o.pinned, o.created_at, o.updated_at, o.deleted_at";
inline constexpr std::string_view PROMPT_COLUMNS =
    "id, ifnull(sync_id, '') AS sync_id, session_id, content, ifnull(project, '') AS project, created_at";
inline constexpr std::string_view RELATION_COLUMNS =
    "id, sync_id, ifnull(source_id, '') AS source_id, ifnull(target_id, '') AS target_id, relation, reason, "
    "evidence, confidence, judgment_status, marked_by_actor, marked_by_kind, marked_by_model, session_id, "
    "created_at, updated_at";
inline constexpr std::string_view kSessionColumns = "id, project, directory, started_at, ended_at, summary";

// Row mappers: one current result row to a record, or the first column error
// (a Database error). By name unless noted; none reads beyond the row.
std::expected<Observation, StoreError> observation_from_row(const Row& row);
std::expected<Session, StoreError> session_from_row(const Row& row);
std::expected<Prompt, StoreError> prompt_from_row(const Row& row);
std::expected<Relation, StoreError> relation_from_row(const Row& row);
// By name: revision, title, content, replaced_at.
std::expected<ObservationVersion, StoreError> observation_version_from_row(const Row& row);
// By name: the timeline query's sixteen columns; is_focus is false.
std::expected<TimelineEntry, StoreError> timeline_entry_from_row(const Row& row);
// By position 0..7: sync_id, entity, payload, apply_status, retry_count, last_error,
// last_attempted_at, first_seen_at. A payload that is not JSON only clears payload_valid.
std::expected<DeferredMutation, StoreError> deferred_mutation_from_row(const Row& row);
// By position 0..9 in field order.
std::expected<RelationListItem, StoreError> relation_listing_from_row(const Row& row);
// By position k..k+3; absent as a whole when the id at k is NULL (no live memory on that side).
std::expected<std::optional<PairMemory>, StoreError> pair_memory_from_row(const Row& row, int k);

// A deferred payload is valid when it is one JSON document nested at most 127 deep.
inline constexpr std::size_t kDeferredPayloadMaxDepth = 127;
bool deferred_payload_valid(std::string_view payload);

// JSON forms: members in field order; an absent optional is left out, `pinned` is
// written only when true. Text that is not valid UTF-8 is written with U+FFFD.
nlohmann::ordered_json observation_json(const Observation& o);
nlohmann::ordered_json session_json(const Session& s);
nlohmann::ordered_json prompt_json(const Prompt& p);
nlohmann::ordered_json relation_json(const Relation& r);
nlohmann::ordered_json deferred_mutation_json(const DeferredMutation& d);
nlohmann::ordered_json timeline_entry_json(const TimelineEntry& t);
// Relations and timeline entries are only ever written as arrays.
nlohmann::ordered_json relations_json(std::span<const Relation> relations);
nlohmann::ordered_json timeline_entries_json(std::span<const TimelineEntry> entries);

// How every record of the export file is read: an object, or an array of the values
// in field order; unknown members skipped; type errors say "invalid type: …" and
// leave it to the position to show which member is wrong.
util::JsonRecordShape export_record_shape(std::string_view expected);

// Readers of the export form: required members, defaults, null for an optional
// member as absent, a repeated member refused, unknown members skipped.
std::expected<Observation, util::JsonError> read_observation(util::JsonCursor& in);
std::expected<Session, util::JsonError> read_session(util::JsonCursor& in);
std::expected<Prompt, util::JsonError> read_prompt(util::JsonCursor& in);
std::expected<Relation, util::JsonError> read_relation(util::JsonCursor& in);

// The same over a whole JSON text.
std::expected<Observation, util::JsonError> observation_from_json(std::string_view text);
std::expected<Session, util::JsonError> session_from_json(std::string_view text);
std::expected<Prompt, util::JsonError> prompt_from_json(std::string_view text);
std::expected<Relation, util::JsonError> relation_from_json(std::string_view text);

}  // namespace velto::store
