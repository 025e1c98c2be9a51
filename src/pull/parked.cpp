/*
 * Applies pulled relations, and keeps pulled changes that could not be applied in
 * sync_deferred_mutations. A relation goes through apply_relation_payload, which writes it, lets a
 * higher verdict on the pair stand, or parks it as 'deferred' while its memories are missing.
 * retry_deferred_relations and reapply_deferred_relations feed parked rows back through that
 * function and mark them 'dead' when they fail for good; the first also does so after too many
 * misses. Failed changes enter through park_dead, and change_of turns such a row back into a
 * change. The Db functions work inside the caller's transaction, while retry_deferred_relations
 * opens its own.
 */
#include "pull/parked.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <limits>
#include <tuple>

#include "memory/copy_order.hpp"
#include "memory/review.hpp"
#include "platform/log.hpp"
#include "pull/reach.hpp"
#include "pull/savepoint.hpp"
#include "pull/upserts.hpp"
#include "relations/relation_rows.hpp"
#include "relations/relations.hpp"
#include "rules/normalize.hpp"
#include "sync/enrollment.hpp"
#include "sync/journal.hpp"
#include "util/expected.hpp"
#include "util/text.hpp"

namespace velto::pull {

using store::Db;
using store::Row;
using store::SqlValue;
using store::StoreError;
using store::SyncMutationRow;

namespace {

// For the messages on parked relations; park_dead names detail::kLogTarget instead.
constexpr std::string_view kLogTarget = "velto::sync::deferred";

constexpr std::string_view kCountMemories = "SELECT COUNT(*) FROM observations WHERE sync_id IN (?1, ?2)";
// A memory's project: its own, else its session's.
constexpr std::string_view kMemoryProject =
    "SELECT coalesce(nullif(o.project, ''), s.project, '') FROM observations o "
    "LEFT JOIN sessions s ON s.id = o.session_id WHERE o.sync_id = ?1 ORDER BY o.id DESC LIMIT 1";
// The relation held under a sync id, and the first (by id) other one joining the same two memories
// in either direction.
#define VELTO_RELATION_SELECT \
  "SELECT id, sync_id, ifnull(source_id, '') AS source_id, ifnull(target_id, '') AS target_id, relation, reason, evidence, confidence, judgment_status, marked_by_actor, marked_by_kind, marked_by_model, session_id, created_at, updated_at FROM memory_relations "
constexpr std::string_view kHeldRelation = VELTO_RELATION_SELECT "WHERE sync_id = ?1";
constexpr std::string_view kOtherRelationOfPair = VELTO_RELATION_SELECT
    "WHERE sync_id <> ?1 AND ((source_id = ?2 AND target_id = ?3) OR (source_id = ?3 AND target_id = ?2)) "
    "ORDER BY id LIMIT 1";
#undef VELTO_RELATION_SELECT
constexpr std::string_view kHardDeletedOfPair =
    "SELECT EXISTS(SELECT 1 FROM observation_deletions WHERE sync_id IN (?1, ?2))";
// Only relations: a change of another kind set aside under the same key stays.
constexpr std::string_view kUnpark =
    "DELETE FROM sync_deferred_mutations WHERE sync_id = ?1 AND (entity = 'relation' OR substr(entity, 1, 9) = 'relation/')";
// On a conflict retry_count and first_seen_at are left alone: parking again during a retry does
// not reset the misses counted so far, and the relation keeps its place in the order. A dead row
// parked again turns back into a deferred one.
constexpr std::string_view kPark =
    "INSERT INTO sync_deferred_mutations (sync_id, entity, payload, apply_status, retry_count, first_seen_at, "
    "last_attempted_at) VALUES (?1, 'relation', ?2, 'deferred', 0, datetime('now'), datetime('now')) "
    "ON CONFLICT(sync_id) DO UPDATE SET entity = 'relation', payload = excluded.payload, apply_status = 'deferred', "
    "last_attempted_at = datetime('now')";
constexpr std::string_view kDeferredForReplay =
    "SELECT sync_id, payload, retry_count FROM sync_deferred_mutations WHERE entity = 'relation' "
    "AND apply_status = 'deferred' ORDER BY first_seen_at, sync_id";
// Only the ones given up waiting for their memories: a relation set aside for an error of its
// own is tried again only when the user asks (conflicts deferred --replay).
constexpr std::string_view kDeadRelations =
    "SELECT sync_id, payload, retry_count FROM sync_deferred_mutations WHERE entity = 'relation' "
    "AND apply_status = 'dead' AND last_error = ?1 ORDER BY first_seen_at, sync_id";
// Either of the two above holding a row.
constexpr std::string_view kRelationsWaiting =
    "SELECT EXISTS(SELECT 1 FROM sync_deferred_mutations WHERE apply_status = 'deferred' AND entity = 'relation') "
    "OR EXISTS(SELECT 1 FROM sync_deferred_mutations WHERE apply_status = 'dead' AND entity = 'relation' "
    "AND last_error = ?1)";
// Oldest first and cut to a limit, so that one retry pass has a bounded amount of work; the sync
// id settles ties.
constexpr std::string_view kRetryBatch =
    "SELECT sync_id, payload, retry_count FROM sync_deferred_mutations WHERE entity = 'relation' "
    "AND apply_status = 'deferred' ORDER BY datetime(first_seen_at), sync_id LIMIT ?1";
constexpr std::string_view kStillParked = "SELECT EXISTS(SELECT 1 FROM sync_deferred_mutations WHERE sync_id = ?1)";
// Sets retry_count to the value given rather than adding to it, so the caller does the counting.
// kParkDead, in contrast, adds one itself.
constexpr std::string_view kUpdateParked =
    "UPDATE sync_deferred_mutations SET retry_count = ?2, apply_status = ?3, last_error = ?4, "
    "last_attempted_at = datetime('now') WHERE sync_id = ?1";
constexpr std::string_view kDeferredColumns =
    "SELECT sync_id, entity, payload, apply_status, retry_count, last_error, last_attempted_at, first_seen_at "
    "FROM sync_deferred_mutations ";
// The first failure is stored with a count of 1, and a further one under the same key adds 1 and
// takes over the new entity, payload and error. first_seen_at stays that of the first.
constexpr std::string_view kParkDead =
    "INSERT INTO sync_deferred_mutations (sync_id, entity, payload, apply_status, retry_count, last_error, "
    "last_attempted_at, first_seen_at) VALUES (?1, ?2, ?3, 'dead', 1, ?4, datetime('now'), datetime('now')) "
    "ON CONFLICT(sync_id) DO UPDATE SET entity = excluded.entity, payload = excluded.payload, apply_status = 'dead', "
    "retry_count = sync_deferred_mutations.retry_count + 1, last_error = excluded.last_error, "
    "last_attempted_at = datetime('now')";
constexpr std::string_view kParkedEntity = "SELECT entity FROM sync_deferred_mutations WHERE sync_id = ?1";
// A change applied here supersedes what was set aside for the same row before it.
constexpr std::string_view kDropSuperseded =
    "DELETE FROM sync_deferred_mutations WHERE sync_id = ?1 AND apply_status = 'dead' AND "
    "(entity = ?2 OR substr(entity, 1, length(?2) + 1) = ?2 || '/')";
// Has to keep the same condition as kDropSuperseded, since drop_superseded lets this answer decide
// whether the delete runs. With ?2 = 'prompt' both match 'prompt' and also 'prompt/delete', whose
// first 7 characters are 'prompt/'.
constexpr std::string_view kHoldsSuperseded =
    "SELECT EXISTS(SELECT 1 FROM sync_deferred_mutations WHERE sync_id = ?1 AND apply_status = 'dead' AND "
    "(entity = ?2 OR substr(entity, 1, length(?2) + 1) = ?2 || '/'))";
constexpr std::string_view kDeadRowUnchanged =
    "SELECT EXISTS(SELECT 1 FROM sync_deferred_mutations WHERE sync_id = ?1 AND apply_status = 'dead' "
    "AND entity = ?2 AND payload = ?3)";
constexpr std::string_view kDropParked = "DELETE FROM sync_deferred_mutations WHERE sync_id = ?1";
constexpr std::string_view kParkedStatus = "SELECT apply_status FROM sync_deferred_mutations WHERE sync_id = ?1";

// Set-aside changes that do not stand for one row, or whose key is blank, are kept apart by
// their server seq: "pulled-<seq>", then ":" and the entity key when there is one.
constexpr std::string_view kSeqKeyPrefix = "pulled-";

// Reason and evidence: redacted and cut; nothing but white space is no text.
std::optional<std::string> kept_note(const std::optional<std::string>& text, std::size_t max_bytes) {
  // Redacted before it is cut, because a cut made first could split a private passage so that it
  // is no longer recognised. The blank test comes last and so also catches a note of which
  // redaction left nothing but white space.
  if (!text) return std::nullopt;
  std::string kept = rules::truncate_with_marker(rules::redact_private(*text), max_bytes);
  if (util::is_blank(kept)) return std::nullopt;
  return kept;
}

// The order of two verdicts on a pair, computed from the relations alone, so that every machine
// keeps the same one: the later edit time (read as UTC), then the sync id, then every other field.
auto relation_key(const relations::RelationRow& r) {
  // With equal edit times the greater sync id wins: of "rel-a" and "rel-b", "rel-b" is kept on
  // both machines, whichever arrived first. Changing the order of the fields here changes which
  // verdict wins, and machines that order differently would no longer agree.
  return std::make_tuple(memory::comparable_time(r.updated_at), r.sync_id, r.source_id, r.target_id, r.relation,
                         r.reason, r.evidence, r.confidence, r.judgment_status, r.marked_by_actor, r.marked_by_kind,
                         r.marked_by_model, r.session_id, r.created_at, r.updated_at);
}

// The optional texts are views into `r`, so the relation has to outlive the row and a key made
// from it.
relations::RelationRow row_of(const store::Relation& r) {
  return relations::RelationRow{.sync_id = r.sync_id,
                                .source_id = r.source_id,
                                .target_id = r.target_id,
                                .relation = r.relation,
                                .reason = util::view_of(r.reason),
                                .evidence = util::view_of(r.evidence),
                                .confidence = r.confidence,
                                .judgment_status = r.judgment_status,
                                .marked_by_actor = util::view_of(r.marked_by_actor),
                                .marked_by_kind = util::view_of(r.marked_by_kind),
                                .marked_by_model = util::view_of(r.marked_by_model),
                                .session_id = util::view_of(r.session_id),
                                .created_at = r.created_at,
                                .updated_at = r.updated_at};
}

// The op is not read from the row: the queries that feed this take rows whose entity is exactly
// 'relation', which parked_entity writes for an upsert. The row's key becomes the entity key,
// which apply_relation_payload falls back to when the payload has no sync id.
store::SyncMutationRow parked_change(const store::DeferredRelationRow& row) {
  store::SyncMutationRow change;
  change.entity = std::string(sync::kEntityRelation);
  change.entity_key = row.sync_id;
  change.op = std::string(sync::kOpUpsert);
  change.payload = row.payload;
  change.source = std::string(sync::kSourceRemote);
  return change;
}

std::expected<std::vector<store::DeferredRelationRow>, StoreError> parked_rows(Db& db, std::string_view sql,
                                                                               std::initializer_list<SqlValue> values) {
  auto stmt = store::prepare_bound(db, sql, values);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::deferred_relation_rows(std::move(*stmt));
}

// One parked relation inside the caller's transaction, undone alone when it fails for
// good. True when it failed that way (and `error` says why).
std::expected<bool, StoreError> try_parked(Db& db, const store::DeferredRelationRow& row, std::size_t max_text_bytes,
                                           bool every_project, std::string& error) {
  // The savepoint lets one failing relation be undone without losing what the caller's transaction
  // has already written.
  auto savepoint = detail::Savepoint::open(db);
  if (!savepoint) return std::unexpected(std::move(savepoint.error()));
  auto applied = apply_relation_payload(db, parked_change(row), max_text_bytes, every_project);
  // False covers more than a written relation: one that lost to a higher verdict, or was parked
  // again because its memories are missing, ends here too.
  if (applied) {
    VELTO_CHECK(savepoint->release());
    return false;
  }
  // Passed up as an error instead of being reported as true, so the caller does not mark the
  // relation dead for a fault of the store.
  if (is_transient_failure(applied.error())) return std::unexpected(std::move(applied.error()));
  savepoint->rollback();
  error = applied.error().message();
  return true;
}

// The entity as a set-aside row records it: the word, and "/" with the op unless that is
// "upsert", so that a replay routes it as it came and an unsupported pair stays unsupported.
std::string parked_entity(const SyncMutationRow& change) {
  // An "observation" with op "upsert" is recorded as "observation", with op "delete" as
  // "observation/delete".
  std::string entity(util::trim(change.entity));
  const std::string_view op = util::trim(change.op);
  if (op != sync::kOpUpsert) {
    entity += '/';
    entity += op;
  }
  return entity;
}

std::string_view entity_word(std::string_view parked) { return parked.substr(0, parked.find('/')); }

// Rows of these stand for one row each, so a later change of the same row takes the place of
// an earlier one set aside.
bool keyed_by_row(std::string_view entity) {
  return entity == sync::kEntityObservation || entity == sync::kEntityPrompt || entity == sync::kEntitySession ||
         entity == sync::kEntityRelation;
}

// Seq 41 with entity key "m1" gives "pulled-41:m1", and with a blank key "pulled-41". The seq
// keeps two such changes from replacing each other.
std::string seq_key(const SyncMutationRow& change) {
  std::string key = std::string(kSeqKeyPrefix) + std::to_string(change.seq);
  const std::string_view entity_key = util::trim(change.entity_key);
  if (!entity_key.empty()) {
    key += ':';
    key += entity_key;
  }
  return key;
}

// The entity key a set-aside row was pulled with.
std::string entity_key_of(std::string_view parked_key) {
  // Undoes seq_key. The split is at the first colon, so a key with colons of its own comes back
  // whole: "pulled-41:a:b" gives "a:b", and "pulled-41" gives an empty key.
  if (!parked_key.starts_with(kSeqKeyPrefix)) return std::string(parked_key);
  const auto colon = parked_key.find(':');
  return colon == std::string_view::npos ? std::string() : std::string(parked_key.substr(colon + 1));
}

}  // namespace

// Tells a failure of the store or the machine from one of the change itself. The callers here pass
// a transient one up and leave the parked row's status as it was, while any other marks the
// relation dead. Moving a code from one side to the other therefore decides whether a relation
// waits or is given up.
bool is_transient_failure(const StoreError& error) {
  if (error.kind() == StoreError::Kind::Io) return true;
  const store::SqliteError* sqlite = error.sqlite();
  // An error that did not come from SQLite and is not Io, such as a payload refused for a missing
  // field, counts against the change.
  if (sqlite == nullptr || sqlite->code == store::SqliteError::kNotSqlite) return false;
  // The low byte is SQLite's primary result code, so extended codes are covered as well:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY.
  switch (sqlite->code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_NOMEM:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_PROTOCOL:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return true;
    default:
      return false;
  }
}

// The checks go from the payload itself to the memories it joins, then to their projects, and last
// to the verdicts already held. Success does not mean that the relation was written: it may have
// lost to another verdict or been parked. A caller that has to know looks for the parked row
// afterwards, as retry_deferred_relations does.
std::expected<void, StoreError> apply_relation_payload(Db& db, const store::SyncMutationRow& change,
                                                       std::size_t max_text_bytes, bool every_project) {
  sync::SyncRelationPayload p;
  VELTO_TRY(p, decode_relation_payload(change.payload));
  // The payload's own sync id goes first. The entity key stands in when that is blank, and for a
  // parked relation it is the key of its row.
  const std::string sync_id = util::is_blank(p.sync_id) ? std::string(util::trim(change.entity_key)) : p.sync_id;
  if (util::is_blank(sync_id) || util::is_blank(p.source_id) || util::is_blank(p.target_id))
    return std::unexpected(store::invalid_parameter(std::string(kRelationPayloadRequired)));

  // Its time orders it against another verdict on the pair: one that is no time is set aside.
  for (const auto& [member, text] : {std::pair{"created_at", &p.created_at}, std::pair{"updated_at", &p.updated_at}})
    if (!util::is_blank(*text) && !memory::is_time(*text))
      return std::unexpected(store::invalid_parameter(fmt::format(kRelationTimeNotATime, member, *text)));
  // A relation of a memory gone for good here is held orphaned, as the deletion left the others:
  // it waits for nothing and joins no memory of this machine's.
  bool orphaned = false;
  VELTO_TRY(orphaned, store::query_required_row(db, kHardDeletedOfPair, {p.source_id, p.target_id},
                                                [](const Row& r) { return r.flag(0); }));
  std::int64_t present = 0;
  VELTO_TRY(present, store::query_required_row(db, kCountMemories, {p.source_id, p.target_id},
                                               [](const Row& r) { return r.integer(0); }));
  // Parking is reported as success, so a pull goes on past a relation that arrives before its
  // memories. An orphaned relation skips this, since the memory that is gone would keep it
  // waiting.
  if (present < 2 && !orphaned) return store::execute(db, kPark, {sync_id, change.payload});
  // Both memories have to be in enrolled projects. The refusal is not a transient failure, so a
  // parked relation that meets it turns dead with this text as its error. An orphaned relation is
  // exempt, as it joins no memory here whose project could matter.
  if (!every_project && !orphaned) {
    for (const std::string& id : {p.source_id, p.target_id}) {
      std::optional<std::string> stored;
      VELTO_TRY(stored, store::query_row(db, kMemoryProject, {id}, [](const Row& r) { return r.text(0); }));
      const std::string project = rules::normalize_project_name(stored.value_or(std::string()));
      bool enrolled = false;
      if (!project.empty()) VELTO_TRY(enrolled, sync::is_project_enrolled(db, project));
      if (!enrolled)
        return std::unexpected(
            store::invalid_parameter("the relation's memory " + id + " is in " +
                                     (project.empty() ? std::string("no project") : "project " + project) +
                                     ", which is not synced here; enrol it and replay"));
    }
  }

  // A confidence outside 0 to 1 is dropped and the relation kept: 1.0 stays, 1.2 becomes none. NaN
  // fails both comparisons and is dropped too.
  std::optional<double> confidence;
  if (p.confidence && *p.confidence >= 0.0 && *p.confidence <= 1.0) confidence = p.confidence;
  // A blank created_at becomes the time of receipt, and a blank updated_at takes created_at, so
  // the order of verdicts has a time to compare in either case.
  std::string created_at(util::trim(p.created_at));
  if (created_at.empty()) created_at = memory::store_time_now();
  const std::string updated_at = util::is_blank(p.updated_at) ? created_at : p.updated_at;
  const std::optional<std::string> reason = kept_note(p.reason, max_text_bytes);
  const std::optional<std::string> evidence = kept_note(p.evidence, max_text_bytes);
  // The row holds views into `p` and the locals above, which therefore have to live until the
  // writes below are done.
  const relations::RelationRow row{
      .sync_id = sync_id,
      .source_id = p.source_id,
      .target_id = p.target_id,
      .relation = p.relation,
      .reason = util::view_of(reason),
      .evidence = util::view_of(evidence),
      .confidence = confidence,
      .judgment_status = orphaned ? relations::kStatusOrphaned : std::string_view(p.judgment_status),
      .marked_by_actor = util::view_of(p.marked_by_actor),
      .marked_by_kind = util::view_of(p.marked_by_kind),
      .marked_by_model = util::view_of(p.marked_by_model),
      .session_id = util::view_of(p.session_id),
      .created_at = created_at,
      .updated_at = updated_at};

  // The relation held under the same sync id, or else another verdict on the same pair, gives way
  // only to one that comes above it; the pair then holds the winner whole, its sync id too, so
  // that two machines judging one pair end with one verdict.
  std::optional<store::Relation> held;
  VELTO_TRY(held, store::query_row(db, kHeldRelation, {sync_id}, store::relation_from_row));
  if (held) {
    // The comparison is strict, so the same relation pulled a second time is not written again.
    // The parked row goes whether the pulled verdict won or lost, since nothing is left to wait
    // for.
    if (relation_key(row) > relation_key(row_of(*held))) VELTO_CHECK(relations::upsert_relation_row(db, row));
    return store::execute(db, kUnpark, {sync_id});
  }
  std::optional<store::Relation> other;
  VELTO_TRY(other,
            store::query_row(db, kOtherRelationOfPair, {sync_id, p.source_id, p.target_id}, store::relation_from_row));
  if (!other) {
    VELTO_CHECK(relations::upsert_relation_row(db, row));
  } else if (relation_key(row) > relation_key(row_of(*other))) {
    // The loser has a different sync id, so it has to be named here: writing the winner under its
    // own id alone would leave two verdicts on the pair.
    VELTO_CHECK(relations::replace_relation_row(db, other->sync_id, row));
  }
  // Reached by a relation that lost as well, so that it is not tried again in each later pass.
  return store::execute(db, kUnpark, {sync_id});
}

// Runs in the caller's transaction and takes the deferred relations first, then the dead ones that
// were waiting for memories. Neither loop removes a row that succeeds, because
// apply_relation_payload does that itself. A deferred relation whose memories are still missing is
// parked again without a miss being counted; misses are counted in retry_deferred_relations.
std::expected<void, StoreError> reapply_deferred_relations(Db& db, std::size_t max_text_bytes, bool every_project) {
  std::vector<store::DeferredRelationRow> waiting;
  // Read to the end before the loop starts, as the loop changes the same table.
  VELTO_TRY(waiting, parked_rows(db, kDeferredForReplay, {}));
  for (const auto& row : waiting) {
    std::string error;
    bool failed = false;
    VELTO_TRY(failed, try_parked(db, row, max_text_bytes, every_project, error));
    // One bad parked relation must not hold back every later pulled change.
    if (failed) {
      platform::log_event(platform::LogLevel::Warn, kLogTarget, "a parked relation failed and was given up",
                          {{"sync_id", row.sync_id}, {"error", error}});
      VELTO_CHECK(update_deferred_mutation(db, row.sync_id, row.retry_count + 1, true, error));
    }
  }

  // A relation given up before its memories came is not lost: the server will not send it
  // again, since the pull cursor is already past it.
  std::vector<store::DeferredRelationRow> dead;
  // The filter is the error text itself, so it finds the rows that retry_deferred_relations gave
  // up with kMemoriesStillMissing and passes over those that failed for another reason.
  VELTO_TRY(dead, parked_rows(db, kDeadRelations, {kMemoriesStillMissing}));
  for (const auto& row : dead) {
    auto p = decode_relation_payload(row.payload);
    // A dead row that cannot be decoded or lacks a memory id is passed over as it is; failing here
    // would stop the relations behind it.
    if (!p || util::is_blank(p->source_id) || util::is_blank(p->target_id)) continue;
    std::int64_t present = 0;
    VELTO_TRY(present, store::query_required_row(db, kCountMemories, {p->source_id, p->target_id},
                                                 [](const Row& r) { return r.integer(0); }));
    // Checked before the attempt, because apply_relation_payload would park the relation again and
    // kPark would turn the dead row back into a deferred one.
    if (present < 2) continue;
    std::string error;
    bool failed = false;
    VELTO_TRY(failed, try_parked(db, row, max_text_bytes, every_project, error));
    // The count stays, but the new error replaces kMemoriesStillMissing, so the next call no
    // longer picks this row up by itself.
    if (failed) VELTO_CHECK(update_deferred_mutation(db, row.sync_id, row.retry_count, true, error));
  }
  return {};
}

// True when reapply_deferred_relations has a row to look at, not that one can be applied: the
// memories of a dead relation may still be missing. The query repeats the conditions of
// kDeferredForReplay and kDeadRelations and has to change with them.
std::expected<bool, StoreError> relations_waiting(Db& db) {
  return store::query_required_row(db, kRelationsWaiting, {kMemoriesStillMissing},
                                   [](const Row& r) { return r.flag(0); });
}

// Takes at most kRetryPassRows relations, each in a write transaction of its own, so what was
// committed before an error stays. When an error ends the pass, the counts gathered so far are not
// returned.
std::expected<DeferredRetryOutcome, StoreError> retry_deferred_relations(store::Store& store, bool every_project) {
  const std::size_t max_text_bytes = store.options().max_text_bytes;
  std::vector<store::DeferredRelationRow> batch;
  {
    // The block ends this use of the store before the loop opens its first write transaction.
    auto use = store.use();
    VELTO_TRY(batch, parked_rows(use.db(), kRetryBatch, {static_cast<std::int64_t>(kRetryPassRows)}));
  }
  DeferredRetryOutcome outcome;
  for (const auto& row : batch) {
    auto tx = store::begin_write(store);
    if (!tx) return std::unexpected(std::move(tx.error()));
    auto applied = apply_relation_payload(tx->db(), parked_change(row), max_text_bytes, every_project);
    ++outcome.retried;
    if (applied) {
      bool parked = false;
      // Success alone does not tell a settled relation from one parked again, so the table is
      // asked inside the same transaction.
      VELTO_TRY(parked, store::query_required_row(tx->db(), kStillParked, {row.sync_id},
                                                  [](const Row& r) { return r.flag(0); }));
      if (!parked) {
        VELTO_CHECK(store::commit_transaction(std::move(*tx)));
        ++outcome.succeeded;
        continue;
      }
      // The miss just met is counted before the comparison: a row that came in with
      // kRetriesBeforeDead - 1 misses turns dead now, and one with fewer stays deferred.
      const std::int64_t misses = row.retry_count + 1;
      const bool dead = misses >= kRetriesBeforeDead;
      // The error has to be exactly this constant, since kDeadRelations matches on it to bring the
      // relation back once its memories are here.
      VELTO_CHECK(update_deferred_mutation(tx->db(), row.sync_id, misses, dead, kMemoriesStillMissing));
      VELTO_CHECK(store::commit_transaction(std::move(*tx)));
      ++(dead ? outcome.dead : outcome.failed);
      continue;
    }
    // A failure the next pass may not meet again gives nothing up.
    if (is_transient_failure(applied.error())) return std::unexpected(std::move(applied.error()));
    const std::string error = applied.error().message();
    { auto dropped = std::move(*tx); }  // rolled back
    // The status needs a second transaction: written in the first, it would be rolled back
    // together with the failed attempt.
    auto again = store::begin_write(store);
    if (!again) return std::unexpected(std::move(again.error()));
    VELTO_CHECK(update_deferred_mutation(again->db(), row.sync_id, row.retry_count + 1, true, error));
    VELTO_CHECK(store::commit_transaction(std::move(*again)));
    ++outcome.dead;
  }
  return outcome;
}

std::expected<void, StoreError> update_deferred_mutation(Db& db, std::string_view sync_id, std::int64_t retry_count,
                                                         bool dead, std::string_view last_error) {
  return store::execute(db, kUpdateParked, {sync_id, retry_count, dead ? kStatusDead : kStatusDeferred, last_error});
}

std::expected<store::DeferredMutation, StoreError> get_deferred_mutation(store::Store& store,
                                                                         std::string_view sync_id) {
  auto use = store.use();
  const std::string sql = std::string(kDeferredColumns) + "WHERE sync_id = ?1";
  std::optional<store::DeferredMutation> row;
  VELTO_TRY(row, store::query_row(use.db(), sql, {sync_id}, store::deferred_mutation_from_row));
  if (!row) return std::unexpected(StoreError::relation_not_found(std::string(sync_id)));
  return std::move(*row);
}

std::expected<std::vector<store::DeferredMutation>, StoreError> list_deferred_mutations(
    store::Store& store, const DeferredListFilter& filter) {
  // The filter's numbers are unsigned but SQLite's integers are signed 64-bit. Without the cap a
  // limit of 2^63 would turn negative, which SQLite reads as no limit at all. An absent limit
  // becomes the largest value.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto limit = static_cast<std::int64_t>(filter.limit ? std::min(*filter.limit, kMax) : kMax);
  const auto offset = static_cast<std::int64_t>(std::min(filter.offset, kMax));
  // An absent status becomes '', which the query takes as no filter, so an empty status given by
  // the caller lists all rows as well.
  const std::string status = filter.status.value_or(std::string());
  const std::string sql = std::string(kDeferredColumns) +
                          "WHERE ?1 = '' OR apply_status = ?1 ORDER BY datetime(first_seen_at), sync_id "
                          "LIMIT ?2 OFFSET ?3";
  auto use = store.use();
  auto stmt = store::prepare_bound(use.db(), sql, {status, limit, offset});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), store::deferred_mutation_from_row);
}

// Sets a failed change aside as dead, with its error, in the caller's transaction. That
// transaction must no longer hold the failed attempt's writes, or they would be committed along
// with this row.
std::expected<void, StoreError> park_dead(Db& db, const SyncMutationRow& change, const std::string& error) {
  const std::string entity = parked_entity(change);
  const std::string_view key = util::trim(change.entity_key);
  // A change that stands for one row is kept under that row's key, so a later failure replaces the
  // earlier one. Others go under their seq and pile up side by side.
  std::string parked_key = key.empty() || !keyed_by_row(entity_word(entity)) ? seq_key(change) : std::string(key);
  std::optional<std::string> held;
  VELTO_TRY(held, store::query_row(db, kParkedEntity, {parked_key}, [](const Row& r) { return r.text(0); }));
  // The table holds one row per key, and a prompt and a memory may share one. If
  // "observation/delete" is held under "x1", a failed "prompt" of "x1" with seq 41 goes under
  // "pulled-41:x1", while a failed "observation" of "x1" takes the held row's place.
  if (held && entity_word(*held) != entity_word(entity)) parked_key = seq_key(change);
  platform::log_event(platform::LogLevel::Warn, detail::kLogTarget, "a pulled change failed and was set aside",
                      {{"entity", entity}, {"entity_key", parked_key}, {"error", error}});
  return store::execute(db, kParkDead, {parked_key, entity, change.payload, error});
}

std::expected<void, StoreError> drop_superseded(Db& db, const SyncMutationRow& change) {
  const std::string_view entity = util::trim(change.entity);
  const std::string_view key = util::trim(change.entity_key);
  // Relations are left out because apply_relation_payload already removes or rewrites their parked
  // row. Kinds kept under a seq key have no row that a later change could supersede.
  if (!key.empty() && keyed_by_row(entity) && entity != sync::kEntityRelation) {
    // Looked for first: a write, even of no row, costs a sync of the full-text indexes.
    bool superseded = false;
    VELTO_TRY(superseded,
              store::query_required_row(db, kHoldsSuperseded, {key, entity}, [](const Row& r) { return r.flag(0); }));
    if (superseded) VELTO_CHECK(store::execute(db, kDropSuperseded, {key, entity}));
  }
  return {};
}

// Undoes parked_entity and the key chosen by park_dead: "observation/delete" under "pulled-41:m1"
// becomes entity "observation", op "delete" and key "m1". Without a slash the op is upsert.
SyncMutationRow change_of(const store::DeferredMutation& row) {
  SyncMutationRow change;
  const auto slash = row.entity.find('/');
  change.entity = row.entity.substr(0, slash);
  change.op = slash == std::string::npos ? std::string(sync::kOpUpsert) : row.entity.substr(slash + 1);
  change.entity_key = entity_key_of(row.sync_id);
  change.payload = row.payload;
  change.source = std::string(sync::kSourceRemote);
  return change;
}

// Compares entity and payload as well as the key, because a later failure may have put a different
// change under the same key since the row was read. The answer holds for the transaction it is
// asked in.
std::expected<bool, StoreError> still_dead_as_read(Db& db, const store::DeferredMutation& row) {
  return store::query_required_row(db, kDeadRowUnchanged, {row.sync_id, row.entity, row.payload},
                                   [](const Row& r) { return r.flag(0); });
}

// Empty when no row is held under the key, which after an attempt means that the change is no
// longer set aside.
std::expected<std::optional<std::string>, StoreError> parked_status(Db& db, std::string_view sync_id) {
  return store::query_row(db, kParkedStatus, {sync_id}, [](const Row& r) { return r.text(0); });
}

// Deletes by key alone, whatever the entity or status, unlike kUnpark and kDropSuperseded. The
// caller has to know that the row is still the one it means.
std::expected<void, StoreError> drop_parked(Db& db, std::string_view sync_id) {
  return store::execute(db, kDropParked, {sync_id});
}

}  // namespace velto::pull
