#pragma once
// Project renames and merges in the sync journal: moving the rows of old project names to
// a new one, journaling the rename itself, and handing the old names' enrolment and
// pending journal rows to the new name.
//
// Every call runs inside the caller's write transaction and leaves its partial work there
// on failure; the caller's rollback undoes it. Sets of old names hold trimmed, lower-case
// names and never the new name; they are walked in ascending byte order.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::sync {

struct RenamedRows {
  std::uint64_t observations = 0;
  std::uint64_t sessions = 0;
  std::uint64_t prompts = 0;

  bool operator==(const RenamedRows&) const = default;
};

// Moves every memory (in any state), session and prompt whose trimmed, lower-cased project
// is one of `names` to `project`, each memory keeping its edit time; the journal is not touched.
std::expected<RenamedRows, store::StoreError> rename_project_rows(store::Db& db, const std::set<std::string>& names,
                                                                  std::string_view project);

// Journals one "project_rename" change with a fresh "rename-<32 hex>" sync id, filed under
// `project` (so only when it is enrolled).
std::expected<void, store::StoreError> enqueue_project_rename(store::Db& db, const std::set<std::string>& names,
                                                              std::string_view project);

// Hands the pending journal rows of `old_name` to `new_name`. When the new name is not
// enrolled they are dropped. Otherwise upserts the caller has journaled afresh under the
// new name are dropped, the rest move in their old order with their payload's "project"
// rewritten, and deletions that were the last word on their row are journaled again
// behind everything else. A last deletion whose payload is not JSON fails the call.
std::expected<void, store::StoreError> retarget_pending_mutations(store::Db& db, std::string_view old_name,
                                                                  std::string_view new_name);

// Each old name loses its enrolment, then its pending rows are retargeted to `project`.
std::expected<void, store::StoreError> retarget_project_sync(store::Db& db, const std::set<std::string>& names,
                                                             std::string_view project);

// The renames this store has made or taken, remembered (sync_project_renames) so that a change
// another machine filed under an old name before it took the rename still lands under the new one
// here: a memory edited, a memory or a prompt deleted there in the meantime.

// Each old name now goes by `project`; the names that went by an old name follow it, and `project`
// itself, in use again, goes by no other name.
std::expected<void, store::StoreError> remember_renames(store::Db& db, const std::set<std::string>& names,
                                                        std::string_view project);
// Every old name that goes by another here, with that name, leaving out the names enrolled here
// (a project enrolled again under its old name is synced as itself).
std::expected<std::map<std::string, std::string>, store::StoreError> renamed_projects(store::Db& db);
// The name `project` (canonical) goes by here, itself when it was not renamed.
std::expected<std::string, store::StoreError> current_project_name(store::Db& db, const std::string& project);

// The rows a pulled rename moved were written on this machine, or pulled here, under an old
// name, and the machine that made the rename may never have seen them: they are journaled
// again under the new name as "carried" rows. A pulled change of the same row under that name
// shows that the server holds it there, and drops the carried row; what is left goes out
// with the next push once it is released.

// Journals again under `project` the deletions this machine sent under each old name, the last
// word it journaled on each row there: a machine that syncs only the new name, or took the rename
// before it pulled them, would never apply them otherwise. Run after retarget_project_sync, which
// has moved the ones still pending already.
std::expected<void, store::StoreError> journal_sent_deletions(store::Db& db, const std::set<std::string>& names,
                                                              std::string_view project);

// The highest seq of the journal, 0 when it is empty.
std::expected<std::int64_t, store::StoreError> last_journal_seq(store::Db& db);

// Marks the pending rows journaled after `after_seq` as carried, and drops those a pending
// local row of the same row under the same project (for a version, of the same revision)
// already sends.
std::expected<void, store::StoreError> hold_back_carried(store::Db& db, std::int64_t after_seq);

// Drops the carried rows of one row (entity and key) under `project`: every one, or its upserts
// alone (a pulled upsert is no word on a deletion carried).
std::expected<void, store::StoreError> drop_carried(store::Db& db, std::string_view project, std::string_view entity,
                                                    std::string_view entity_key, bool deletions_too);

// One pending carried row.
struct CarriedRow {
  std::int64_t seq = 0;
  std::string payload;
};
// The pending carried rows of one row (entity and key) under `project`, in journal order.
std::expected<std::vector<CarriedRow>, store::StoreError> carried_rows(store::Db& db, std::string_view project,
                                                                       std::string_view entity,
                                                                       std::string_view entity_key);
// Drops the journal row of that seq.
std::expected<void, store::StoreError> drop_journal_row(store::Db& db, std::int64_t seq);

// Whether a carried row of the entity and key under `project` is pending.
std::expected<bool, store::StoreError> holds_carried(store::Db& db, std::string_view project, std::string_view entity,
                                                     std::string_view entity_key);

// The projects of pending carried rows, ascending.
std::expected<std::vector<std::string>, store::StoreError> carried_projects(store::Db& db);

// The carried rows of `project` become ordinary pending local rows, sent by the next push.
std::expected<void, store::StoreError> release_carried(store::Db& db, std::string_view project);

}  // namespace velto::sync
