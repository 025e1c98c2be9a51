#pragma once
// The relation graph between memories: the rows of memory_relations, their listings
// for the conflicts command and the hooks, the judged writes (an agent's verdict on a
// candidate, a verdict on a pair, consolidation's "supersedes" links) and the upkeep
// that orphans relations when a memory goes away or moves to another project.
//
// Readers run plain statements on the connection they are given. The operations marked
// "caller's transaction" never begin, commit or roll back: they run inside the write
// transaction of the change that caused them, so both commit or roll back together.

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relations/relation_rows.hpp"
#include "rules/project_name.hpp"
#include "store/error.hpp"
#include "store/records.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"

namespace velto::relations {

using store::Db;
using store::PairMemory;
using store::Relation;
using store::RelationListItem;
using store::StoreError;

// The statuses and the pending word are the row's (relations/relation_rows.hpp).
inline constexpr std::string_view kRelationSupersedes = "supersedes";
inline constexpr std::string_view kRelationConflictsWith = "conflicts_with";
inline constexpr std::string_view kRelationNotConflict = "not_conflict";
// The stamps of verdicts the program stores itself.
inline constexpr std::string_view kProgramActor = "velto";
inline constexpr std::string_view kProgramKind = "system";
// Prefix of relation sync ids ("rel-" and 16 hex digits).
inline constexpr std::string_view kRelationIdPrefix = "rel";

// ---- Rows and listings ----

struct RelationFilter {
  // Relations of which at least one live memory belongs to this project.
  std::optional<rules::ProjectName> project = std::nullopt;
  // Exactly this judgment_status; absent or empty keeps every status.
  std::optional<std::string> status = std::nullopt;
  // Created at or after this time (any text SQLite's datetime() reads; unreadable keeps nothing).
  std::optional<std::string> since = std::nullopt;
  std::optional<std::uint64_t> limit = std::nullopt;
  std::uint64_t offset = 0;
};

// A pending relation offered for a verdict; a side is absent when its memory is soft-deleted.
struct JudgeablePair {
  std::string sync_id;
  std::string created_at;
  std::optional<PairMemory> source;
  std::optional<PairMemory> target;

  bool operator==(const JudgeablePair&) const = default;
};

struct RelationStats {
  std::string project;  // empty for the whole store
  std::map<std::string, std::int64_t> by_relation;
  std::map<std::string, std::int64_t> by_judgment_status;
  // Parked pulled changes of the whole store.
  std::int64_t deferred = 0;
  std::int64_t dead = 0;

  bool operator==(const RelationStats&) const = default;
};

// Maps one row of the Relation columns (store::RELATION_COLUMNS names) into a Relation.

// The relation with that sync id, or RelationNotFound naming it.
std::expected<Relation, StoreError> read_relation_row(Db& db, std::string_view sync_id);
// The same contract under the name the judgment writers use.
inline std::expected<Relation, StoreError> relation_by_sync_id(Db& db, std::string_view sync_id) {
  return read_relation_row(db, sync_id);
}
// The relation with that sync id, if any.
std::expected<std::optional<Relation>, StoreError> find_relation_by_sync_id(Db& db, std::string_view sync_id);

// Newest first (creation time, then the higher row id).
std::expected<std::vector<RelationListItem>, StoreError> list_relations(Db& db, const RelationFilter& filter);
// How many relations the filter keeps; its limit and offset do not count.
std::expected<std::int64_t, StoreError> count_relations(Db& db, const RelationFilter& filter);
// One relation by row id, with the titles of its live memories; RelationNotFound names the id.
std::expected<RelationListItem, StoreError> read_relation_detail(Db& db, std::int64_t id);
std::expected<RelationStats, StoreError> relation_stats(Db& db, const std::optional<rules::ProjectName>& project);

// Pending relations whose two memories exist and do not lie in two projects, oldest first.
// An empty project means every project.
std::expected<std::vector<JudgeablePair>, StoreError> list_judgeable_pairs(Db& db, const rules::ProjectName& project,
                                                                           std::uint64_t limit);
std::expected<std::int64_t, StoreError> count_judgeable_pairs(Db& db, const rules::ProjectName& project);

// What the session-start hook shows of the project's pending relations, read in one pass over
// them with each memory they name looked up once: the first `limit` of list_judgeable_pairs, the
// count of count_judgeable_pairs, and the count of count_relations with status pending. Nothing
// when a value is of a kind the pass does not read (the caller asks the three statements then).
struct PendingPairs {
  std::vector<JudgeablePair> oldest;
  std::int64_t judgeable = 0;
  std::int64_t pending = 0;
};
std::expected<std::optional<PendingPairs>, StoreError> read_pending_pairs(Db& db, const rules::ProjectName& project,
                                                                          std::uint64_t limit);

// The same figures from the counts kept beside the relations (store/pending_counts.hpp), in a
// few lookups however many relations wait. Nothing when the store lacks the kept tables (the
// caller reads them another way then).
std::expected<std::optional<PendingPairs>, StoreError> read_kept_pending_pairs(Db& db,
                                                                               const rules::ProjectName& project,
                                                                               std::uint64_t limit);

// True when a judged relation joins the two memories in either direction.
std::expected<bool, StoreError> pair_already_judged(Db& db, std::string_view first_sync_id,
                                                    std::string_view second_sync_id);

// The listing as the conflicts command prints it: one object per item, every member present.
nlohmann::ordered_json relation_list_json(std::span<const RelationListItem> items);

// ---- Judgments ----

struct JudgmentInput {
  std::string judgment_id;  // the relation's sync id
  std::string relation;
  std::optional<std::string> reason;
  std::optional<std::string> evidence;
  std::optional<double> confidence;
  // Local id of the memory that supersedes the other; read only with "supersedes".
  std::optional<std::int64_t> superseding_id;
  std::optional<std::string> session_id;
  std::string marked_by_actor;
  std::string marked_by_kind;
  std::optional<std::string> marked_by_model;
};

struct SemanticVerdictInput {
  std::string source_id;
  std::string target_id;
  std::string relation;
  std::optional<double> confidence;
  std::optional<std::string> reason;
  std::optional<std::string> model;
};

// The effective projects of a relation's two memories (own project, else the session's, else "").
struct EndpointProjects {
  std::string source;
  std::string target;
};

struct Orientation {
  std::string source_id;
  std::string target_id;
};

// The judged row as stored, with the length the reason and the evidence had once redacted and
// before the cut to the store's limit (none for a text not given).
struct RecordedJudgment : Relation {
  std::optional<std::uint64_t> reason_redacted_bytes;
  std::optional<std::uint64_t> evidence_redacted_bytes;
};

// An agent's verdict on the relation named by judgment_id, in a transaction of its own;
// the judged row is journaled in it. Returns the row as stored; on any failure the store
// is unchanged.
std::expected<RecordedJudgment, StoreError> record_judgment(store::Store& store, const JudgmentInput& input);

// A verdict on two memories, with or without a relation row between them, in a transaction
// of its own. "not_conflict" writes nothing and returns "". Returns the relation's sync id.
std::expected<std::string, StoreError> record_semantic_verdict(store::Store& store, const SemanticVerdictInput& input);

// Caller's transaction. Writes the pair's judged row (the oldest row of the pair in either
// direction, else a new one) stamped velto/system and journals it. "supersedes" takes the
// given orientation; any other word keeps a stored row's orientation.
std::expected<Relation, StoreError> upsert_judged_relation(Db& db, std::string_view source_id,
                                                           std::string_view target_id, std::string_view relation,
                                                           std::optional<double> confidence,
                                                           const std::optional<std::string>& reason,
                                                           const std::optional<std::string>& model);

// Both memories must have a row (deleted or not), be two different memories, and not lie in
// two different non-empty projects.
std::expected<EndpointProjects, StoreError> check_relation_endpoints(Db& db, std::string_view source_id,
                                                                     std::string_view target_id);

// The orientation a "supersedes" verdict gives the row: the superseding memory becomes the source.
std::expected<Orientation, StoreError> check_supersedes_verdict(Db& db, const Relation& relation,
                                                                std::optional<std::int64_t> superseding_id);

std::expected<std::optional<std::int64_t>, StoreError> observation_id_by_sync_id(Db& db, std::string_view sync_id);
// "" when no memory has that sync id.
std::expected<std::string, StoreError> observation_project_by_sync_id(Db& db, std::string_view sync_id);

// ---- Upkeep (caller's transaction; nothing journaled) ----

// The orphaning of a memory's relations: orphan_relations_of and orphan_cross_project_pending,
// forms of the row's writer (relations/relation_rows.hpp).

// After a consolidation: the pending relations naming one of the `replaced` memories, which no
// longer show, are settled rather than left waiting for a verdict on a memory nobody sees. One
// whose other end is a memory outside `replaced` that `replacement` may be related to (it exists,
// no two different projects, no relation joins the two yet) is carried to `replacement`, keeping
// its age; every other one becomes orphaned.
struct SettledPending {
  std::uint64_t carried = 0;
  std::uint64_t dropped = 0;

  bool operator==(const SettledPending&) const = default;
};
std::expected<SettledPending, StoreError> settle_pending_of_replaced(Db& db, std::span<const std::string> replaced,
                                                                     std::string_view replacement);

}  // namespace velto::relations
