/*
 * Moves a project's rows, enrolment and journal entries from old names to a new one with fixed SQL
 * statements, sharing no state but the database passed in. The order of calls matters: fresh
 * upserts must be journaled before the pending rows are retargeted, and sent deletions are
 * journaled again only after that. For a pulled rename, the journal's last seq is noted first,
 * rows are journaled again, and everything past that mark then becomes carried rows, which later
 * calls inspect, drop or release. A separate table remembers which name each old one goes by now,
 * kept flat so that one lookup is enough.
 */
#include "sync/rename.hpp"

#include <nlohmann/json.hpp>
#include <vector>

#include "store/rows.hpp"
#include "sync/changes.hpp"
#include "sync/enrollment.hpp"
#include "sync/journal.hpp"
#include "sync/payloads.hpp"
#include "sync/target.hpp"
#include "util/expected.hpp"
#include "util/json_reader.hpp"

namespace velto::sync {

using store::Db;
using store::Row;
using store::StoreError;

namespace {

// A rename is no edit of the memories it moves: each keeps its edit time, on the machine that made
// the rename and on every one that takes it, so that the copy each of them then holds is the same.
constexpr std::string_view kRenameObservations =
    "UPDATE observations SET project = ?1 WHERE LOWER(TRIM(ifnull(project, ''))) = ?2";
// Without ifnull, a NULL project matches no name here, not even the empty one, whereas memories
// and prompts with a NULL project do move when the empty name is among the old ones.
constexpr std::string_view kRenameSessions = "UPDATE sessions SET project = ?1 WHERE LOWER(TRIM(project)) = ?2";
constexpr std::string_view kRenamePrompts =
    "UPDATE prompts SET project = ?1 WHERE LOWER(TRIM(ifnull(project, ''))) = ?2";

constexpr std::string_view kDrawRenameId = "SELECT 'rename-' || lower(hex(randomblob(16)))";

// No target_key or source is tested, so the name's pending rows leave the queue of every target at
// once. Acknowledged rows stay.
constexpr std::string_view kDropPending = "DELETE FROM sync_mutations WHERE project = ?1 AND acked_at IS NULL";

// An old upsert is obsolete once the caller has queued a newer upsert of the same row
// under the new name. The newest rows of the new name are grouped once and joined, so the
// cost grows with the rows of both names, not with their product. Kept, an old one would go out
// under the new name ahead of the rename: a machine that syncs every project would then hold the
// new name before the rename came, and refuse the rename as a merge into a project of its own.
constexpr std::string_view kDropSupersededUpserts =
    "DELETE FROM sync_mutations WHERE seq IN (SELECT o.seq FROM sync_mutations o JOIN "
    "(SELECT entity, entity_key, MAX(seq) AS top FROM sync_mutations WHERE project = ?2 AND acked_at IS NULL "
    "AND op = 'upsert' AND entity IN ('observation', 'prompt', 'session') GROUP BY entity, entity_key) n "
    "ON n.entity = o.entity AND n.entity_key = o.entity_key AND n.top > o.seq "
    "WHERE o.project = ?1 AND o.acked_at IS NULL AND o.op = 'upsert' "
    "AND o.entity IN ('observation', 'prompt', 'session'))";
// Revisions compare by their "revision" member; the CASE keeps json_extract away from a
// payload that is not JSON, which would otherwise fail the whole statement.
#define VELTO_REVISION_OF(table) \
  "(CASE WHEN json_valid(" table ".payload) THEN json_extract(" table ".payload, '$.revision') END)"
// A version is superseded only by a newer row of the same revision. If the old name has revisions
// 2 and 3 of a key pending at seq 8 and 9, and the new name has revision 3 at seq 20, only seq 9
// goes. The plain "=" never matches NULL, so a row whose revision can't be read is kept.
constexpr std::string_view kDropSupersededVersions =
    "DELETE FROM sync_mutations WHERE seq IN (SELECT o.seq FROM sync_mutations o JOIN "
    "(SELECT entity_key, " VELTO_REVISION_OF("sync_mutations") " AS revision, MAX(seq) AS top FROM sync_mutations "
    "WHERE project = ?2 AND acked_at IS NULL AND op = 'upsert' AND entity = 'observation_version' "
    "GROUP BY entity_key, revision) n "
    "ON n.entity_key = o.entity_key AND n.revision = " VELTO_REVISION_OF("o") " AND n.top > o.seq "
    "WHERE o.project = ?1 AND o.acked_at IS NULL AND o.op = 'upsert' AND o.entity = 'observation_version')";
#undef VELTO_REVISION_OF

// Deletions that are the newest pending row of their entity and key under the old name.
constexpr std::string_view kLastDeletes =
    "SELECT seq, entity, entity_key, payload FROM sync_mutations WHERE op = 'delete' AND seq IN "
    "(SELECT MAX(seq) FROM sync_mutations WHERE project = ?1 AND acked_at IS NULL GROUP BY entity, entity_key) "
    "ORDER BY seq";
constexpr std::string_view kDeleteBySeq = "DELETE FROM sync_mutations WHERE seq = ?1";

constexpr std::string_view kLastJournalSeq = "SELECT ifnull(MAX(seq), 0) FROM sync_mutations";
// Takes every pending local row past the mark, whatever its project or target, so nothing that
// should go out with the next push may be journaled between taking the mark and running this.
constexpr std::string_view kMarkCarried =
    "UPDATE sync_mutations SET source = 'carried' WHERE seq > ?1 AND source = 'local' AND acked_at IS NULL";
// The op is not compared, so a pending local deletion also displaces a carried upsert of its row.
// Revisions are compared with IS rather than "=", which makes two missing revisions count as the
// same one.
constexpr std::string_view kDropCarriedDuplicates =
    "DELETE FROM sync_mutations AS c WHERE c.seq > ?1 AND c.source = 'carried' AND c.acked_at IS NULL AND EXISTS "
    "(SELECT 1 FROM sync_mutations l WHERE l.target_key = c.target_key AND l.entity = c.entity "
    "AND l.entity_key = c.entity_key AND l.source = 'local' AND l.acked_at IS NULL AND l.project = c.project "
    "AND (c.entity <> 'observation_version' OR "
    "(CASE WHEN json_valid(l.payload) THEN json_extract(l.payload, '$.revision') END) IS "
    "json_extract(c.payload, '$.revision')))";
// With ?4 at 1 every op matches; at 0 the carried deletions stay.
constexpr std::string_view kDropCarried =
    "DELETE FROM sync_mutations WHERE target_key = 'cloud' AND entity = ?1 AND entity_key = ?2 "
    "AND source = 'carried' AND acked_at IS NULL AND project = ?3 AND (?4 OR op <> 'delete')";
// The deletions this machine sent under a name that are the last it journaled of their row there.
constexpr std::string_view kSentDeletions =
    "SELECT m.entity, m.entity_key, m.payload FROM sync_mutations m WHERE m.target_key = 'cloud' "
    "AND m.source = 'local' AND m.op = 'delete' AND m.project = ?1 AND m.seq = (SELECT MAX(n.seq) FROM "
    "sync_mutations n WHERE n.target_key = 'cloud' AND n.entity = m.entity AND n.entity_key = m.entity_key "
    "AND n.project = ?1 AND n.source = 'local') ORDER BY m.seq";
constexpr std::string_view kCarriedRows =
    "SELECT seq, payload FROM sync_mutations WHERE target_key = 'cloud' AND entity = ?1 AND entity_key = ?2 "
    "AND source = 'carried' AND acked_at IS NULL AND project = ?3 ORDER BY seq";
constexpr std::string_view kHoldsCarried =
    "SELECT EXISTS(SELECT 1 FROM sync_mutations WHERE target_key = 'cloud' AND entity = ?1 AND entity_key = ?2 "
    "AND source = 'carried' AND acked_at IS NULL AND project = ?3)";
constexpr std::string_view kCarriedProjects =
    "SELECT DISTINCT project FROM sync_mutations WHERE target_key = 'cloud' AND acked_at IS NULL "
    "AND source = 'carried' ORDER BY project";
// Only the source changes. The rows keep their seq, so a push, which takes the oldest first, sends
// them ahead of local rows journaled after them.
constexpr std::string_view kReleaseCarried =
    "UPDATE sync_mutations SET source = 'local' WHERE target_key = 'cloud' AND acked_at IS NULL "
    "AND source = 'carried' AND project = ?1";

// json_type gives SQL NULL only when the member is absent; a "project" that holds a JSON null
// gives the text 'null' and is rewritten too. A payload without the member, or one that is not
// JSON, moves unchanged. The seq is not touched, which keeps the old order.
constexpr std::string_view kMovePending =
    "UPDATE sync_mutations SET project = ?2, payload = CASE WHEN json_valid(payload) THEN "
    "(CASE WHEN json_type(payload, '$.project') IS NOT NULL THEN json_set(payload, '$.project', ?2) "
    "ELSE payload END) ELSE payload END WHERE project = ?1 AND acked_at IS NULL";

constexpr std::string_view kForgetRename = "DELETE FROM sync_project_renames WHERE old_name = ?1";
constexpr std::string_view kFollowRename = "UPDATE sync_project_renames SET new_name = ?2 WHERE new_name = ?1";
// An old name has one row at most: renaming it again overwrites the new name and refreshes the
// time.
constexpr std::string_view kRememberRename =
    "INSERT INTO sync_project_renames (old_name, new_name) VALUES (?1, ?2) ON CONFLICT(old_name) DO UPDATE SET "
    "new_name = excluded.new_name, renamed_at = datetime('now')";
// Enrolled old names are filtered out when reading, not deleted, so a remembered rename counts
// again once the enrolment of its old name is removed.
constexpr std::string_view kRenamedProjects =
    "SELECT r.old_name, r.new_name FROM sync_project_renames r "
    "WHERE NOT EXISTS (SELECT 1 FROM sync_enrolled_projects e WHERE e.project = r.old_name) ORDER BY r.old_name";
constexpr std::string_view kRenamedTo =
    "SELECT r.new_name FROM sync_project_renames r WHERE r.old_name = ?1 "
    "AND NOT EXISTS (SELECT 1 FROM sync_enrolled_projects e WHERE e.project = r.old_name)";

// A deletion read from the journal, to be queued again under the new name. The seq is filled only
// for pending ones, whose old row has to be removed; for sent ones it stays 0 and is not used.
struct PendingDelete {
  std::int64_t seq = 0;
  std::string entity;
  std::string entity_key;
  std::string payload;
};

// Runs one write and gives the number of rows it changed. The count is that of the latest write,
// so it is read before any other statement runs.
std::expected<std::uint64_t, StoreError> run_counted(Db& db, std::string_view sql,
                                                     std::initializer_list<store::SqlValue> values) {
  if (auto ok = store::execute(db, sql, values); !ok) return std::unexpected(std::move(ok.error()));
  return static_cast<std::uint64_t>(db.changes());
}

// The deletion's payload with its "project" member, where it has one, naming the new name
// in the same position.
std::expected<std::string, StoreError> retargeted_payload(std::string_view payload, std::string_view new_name) {
  auto value = util::parse_json(payload);
  if (!value) return std::unexpected(StoreError::json(value.error().message()));
  // Replaces an existing member only: a payload that never named a project must not gain one.
  if (value->is_object() && value->contains("project")) (*value)["project"] = util::json_string_value(new_name);
  return util::json_text(*value);
}

}  // namespace

// Runs three updates per old name and adds up their counts: two names with 2 and 3 memories give 5
// observations. As the set never holds the new name, a row moved for one name can't match a later
// one and be counted twice.
std::expected<RenamedRows, StoreError> rename_project_rows(Db& db, const std::set<std::string>& names,
                                                           std::string_view project) {
  RenamedRows moved;
  for (const std::string& name : names) {
    auto observations = run_counted(db, kRenameObservations, {project, name});
    if (!observations) return std::unexpected(std::move(observations.error()));
    auto sessions = run_counted(db, kRenameSessions, {project, name});
    if (!sessions) return std::unexpected(std::move(sessions.error()));
    auto prompts = run_counted(db, kRenamePrompts, {project, name});
    if (!prompts) return std::unexpected(std::move(prompts.error()));
    moved.observations += *observations;
    moved.sessions += *sessions;
    moved.prompts += *prompts;
  }
  return moved;
}

std::expected<void, StoreError> enqueue_project_rename(Db& db, const std::set<std::string>& names,
                                                       std::string_view project) {
  // Drawn once up front because the same id is both the journal row's key and part of the payload.
  auto sync_id = store::query_required_row(db, kDrawRenameId, {}, [](const Row& r) { return r.text(0); });
  if (!sync_id) return std::unexpected(std::move(sync_id.error()));
  const std::vector<std::string> sources(names.begin(), names.end());
  return enqueue_payload_mutation(db, kEntityProjectRename, *sync_id, kOpUpsert,
                                  project_rename_payload(*sync_id, sources, project), project);
}

// Works in a fixed order: drop what is superseded, lift out the last deletions, move the rest in
// place, then queue the deletions again. With a deletion of one row at seq 7 and an upsert of
// another at seq 9, the upsert stays at 9 under the new name and the deletion comes back with a
// seq above both.
std::expected<void, StoreError> retarget_pending_mutations(Db& db, std::string_view old_name,
                                                           std::string_view new_name) {
  auto enrolled = is_project_enrolled(db, new_name);
  if (!enrolled) return std::unexpected(std::move(enrolled.error()));
  if (!*enrolled) return store::execute(db, kDropPending, {old_name});

  // Both drops must come before the move: they tell old rows from fresh ones by project, and after
  // kMovePending all of them carry the new name.
  if (auto ok = store::execute(db, kDropSupersededUpserts, {old_name, new_name}); !ok) return ok;
  if (auto ok = store::execute(db, kDropSupersededVersions, {old_name, new_name}); !ok) return ok;

  auto stmt = store::prepare_bound(db, kLastDeletes, {old_name});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  auto deletes = store::read_rows(std::move(*stmt), [](const Row& r) -> std::expected<PendingDelete, StoreError> {
    PendingDelete d;
    auto seq = r.integer(0);
    if (!seq) return std::unexpected(std::move(seq.error()));
    d.seq = *seq;
    // Columns 1 to 3 of kLastDeletes fill these in the order listed, so the SELECT and this array
    // must change together. A missing value becomes an empty string.
    std::string* targets[] = {&d.entity, &d.entity_key, &d.payload};
    for (int column = 1; column <= 3; ++column) {
      auto text = r.lenient_text(column);
      if (!text) return std::unexpected(std::move(text.error()));
      *targets[column - 1] = std::move(*text).value_or(std::string());
    }
    return d;
  });
  if (!deletes) return std::unexpected(std::move(deletes.error()));
  // Read every payload before anything moves: one that is not JSON fails the whole call.
  std::vector<std::string> payloads;
  payloads.reserve(deletes->size());
  for (const PendingDelete& d : *deletes) {
    auto payload = retargeted_payload(d.payload, new_name);
    if (!payload) return std::unexpected(std::move(payload.error()));
    payloads.push_back(std::move(*payload));
  }
  // Removed before the move, or kMovePending would take them along and each deletion would be in
  // the journal twice.
  for (const PendingDelete& d : *deletes) {
    if (auto ok = store::execute(db, kDeleteBySeq, {d.seq}); !ok) return ok;
  }

  auto moved = run_counted(db, kMovePending, {old_name, new_name});
  if (!moved) return std::unexpected(std::move(moved.error()));
  // The move is a plain UPDATE that does not pass through enqueue_sync_mutation, so the cloud
  // target and the project's own target are brought up to date here. Each target's row is ensured
  // before it is raised.
  if (*moved > 0) {
    for (const std::string& key : {std::string(kCloudTarget), project_target_key(new_name)}) {
      if (auto ok = ensure_target_row(db, key); !ok) return ok;
      if (auto ok = raise_enqueued_to_project(db, key, new_name); !ok) return ok;
    }
  }

  // Walks the deletions in their old seq order, so they keep their order among themselves;
  // payloads[i] belongs to deletes[i].
  for (std::size_t i = 0; i < deletes->size(); ++i) {
    const PendingDelete& d = (*deletes)[i];
    if (auto ok = enqueue_sync_mutation(db, d.entity, d.entity_key, kOpDelete, payloads[i], new_name); !ok) return ok;
  }
  return {};
}

// Names are handled one after another, so rows moved for an earlier name already count as rows of
// the new name when a later one is retargeted. An older pending upsert of the same row under the
// later name is then dropped as superseded.
std::expected<void, StoreError> retarget_project_sync(Db& db, const std::set<std::string>& names,
                                                      std::string_view project) {
  for (const std::string& name : names) {
    if (auto removed = remove_enrolment(db, name); !removed) return std::unexpected(std::move(removed.error()));
    if (auto ok = retarget_pending_mutations(db, name, project); !ok) return ok;
  }
  return {};
}

// Keeps the table one step deep. With a to b stored, renaming b to c first turns that entry into a
// to c, then adds b to c.
std::expected<void, StoreError> remember_renames(Db& db, const std::set<std::string>& names, std::string_view project) {
  // Must come first. When b is renamed back to a, the stored a to b has to go, or the follow step
  // would turn it into a to a.
  VELTO_CHECK(store::execute(db, kForgetRename, {project}));
  for (const std::string& name : names) {
    // The empty name is not remembered, so changes filed under no project are not redirected.
    if (name.empty() || name == project) continue;
    VELTO_CHECK(store::execute(db, kFollowRename, {name, project}));
    VELTO_CHECK(store::execute(db, kRememberRename, {name, project}));
  }
  return {};
}

std::expected<std::map<std::string, std::string>, StoreError> renamed_projects(Db& db) {
  store::Stmt stmt;
  VELTO_TRY(stmt, store::prepare(db, kRenamedProjects));
  std::vector<std::pair<std::string, std::string>> pairs;
  VELTO_TRY(pairs, store::read_rows(std::move(stmt),
                                    [](const Row& r) -> std::expected<std::pair<std::string, std::string>, StoreError> {
                                      std::pair<std::string, std::string> pair;
                                      VELTO_TRY(pair.first, r.text(0));
                                      VELTO_TRY(pair.second, r.text(1));
                                      return pair;
                                    }));
  return std::map<std::string, std::string>(pairs.begin(), pairs.end());
}

// One lookup is enough because remember_renames points older entries straight at the newest name.
// An old name that is enrolled here finds no row and gives itself.
std::expected<std::string, StoreError> current_project_name(Db& db, const std::string& project) {
  if (project.empty()) return project;
  std::optional<std::string> renamed;
  VELTO_TRY(renamed, store::query_row(db, kRenamedTo, {project}, [](const Row& r) { return r.text(0); }));
  return renamed.value_or(project);
}

// Reads the journal, so a deletion that an acknowledgement has already trimmed is not found. The
// rows found stay as they are; each gets a new row beside it under the new name.
std::expected<void, StoreError> journal_sent_deletions(Db& db, const std::set<std::string>& names,
                                                       std::string_view project) {
  for (const std::string& name : names) {
    store::Stmt stmt;
    VELTO_TRY(stmt, store::prepare_bound(db, kSentDeletions, {name}));
    std::vector<PendingDelete> sent;
    VELTO_TRY(sent, store::read_rows(std::move(stmt), [](const Row& r) -> std::expected<PendingDelete, StoreError> {
                PendingDelete d;
                std::optional<std::string> text;
                VELTO_TRY(text, r.lenient_text(0));
                d.entity = std::move(text).value_or(std::string());
                VELTO_TRY(text, r.lenient_text(1));
                d.entity_key = std::move(text).value_or(std::string());
                VELTO_TRY(text, r.lenient_text(2));
                d.payload = std::move(text).value_or(std::string());
                return d;
              }));
    for (const PendingDelete& d : sent) {
      // This machine's own JSON; one that is not is no deletion another machine could read.
      auto payload = retargeted_payload(d.payload, project);
      // Skipped, where retarget_pending_mutations would fail the call, so one unreadable payload
      // does not hold up the other deletions.
      if (!payload) continue;
      VELTO_CHECK(enqueue_sync_mutation(db, d.entity, d.entity_key, kOpDelete, *payload, project));
    }
  }
  return {};
}

// Take this before journaling rows again and pass it to hold_back_carried, which treats every
// later local row as carried. An empty journal gives 0.
std::expected<std::int64_t, StoreError> last_journal_seq(Db& db) {
  return store::query_required_row(db, kLastJournalSeq, {}, [](const Row& r) { return r.integer(0); });
}

// Marks first, since the second statement looks for carried rows and compares them with the local
// ones left. With the mark at 40, a local row of a key pending at 38 and rows of that key and
// another journaled at 41 and 42, both new rows become carried, 41 is dropped because 38 sends
// that row, and 42 waits. A push loads local rows only, so a carried one stays behind until it is
// released.
std::expected<void, StoreError> hold_back_carried(Db& db, std::int64_t after_seq) {
  if (auto ok = store::execute(db, kMarkCarried, {after_seq}); !ok) return ok;
  return store::execute(db, kDropCarriedDuplicates, {after_seq});
}

std::expected<void, StoreError> drop_carried(Db& db, std::string_view project, std::string_view entity,
                                             std::string_view entity_key, bool deletions_too) {
  return store::execute(db, kDropCarried, {entity, entity_key, project, deletions_too ? 1 : 0});
}

std::expected<std::vector<CarriedRow>, StoreError> carried_rows(Db& db, std::string_view project,
                                                                std::string_view entity, std::string_view entity_key) {
  auto stmt = store::prepare_bound(db, kCarriedRows, {entity, entity_key, project});
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::read_rows(std::move(*stmt), [](const Row& r) -> std::expected<CarriedRow, StoreError> {
    CarriedRow row;
    auto seq = r.integer(0);
    if (!seq) return std::unexpected(std::move(seq.error()));
    row.seq = *seq;
    auto payload = r.lenient_text(1);
    if (!payload) return std::unexpected(std::move(payload.error()));
    row.payload = std::move(*payload).value_or(std::string());
    return row;
  });
}

// Deletes by seq alone, whatever the row's source or state, so the caller must pass a seq it has
// just read, as from carried_rows. A seq that is not in the journal changes nothing.
std::expected<void, StoreError> drop_journal_row(Db& db, std::int64_t seq) {
  return store::execute(db, kDeleteBySeq, {seq});
}

std::expected<bool, StoreError> holds_carried(Db& db, std::string_view project, std::string_view entity,
                                              std::string_view entity_key) {
  // SELECT EXISTS yields one row whether or not anything matches, so a required row is right here
  // and "none" comes back as false, not as an error.
  return store::query_required_row(db, kHoldsCarried, {entity, entity_key, project},
                                   [](const Row& r) { return r.flag(0); });
}

std::expected<std::vector<std::string>, StoreError> carried_projects(Db& db) {
  auto stmt = store::prepare(db, kCarriedProjects);
  if (!stmt) return std::unexpected(std::move(stmt.error()));
  return store::text_rows(std::move(*stmt));
}

std::expected<void, StoreError> release_carried(Db& db, std::string_view project) {
  return store::execute(db, kReleaseCarried, {project});
}

}  // namespace velto::sync
