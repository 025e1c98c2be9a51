#pragma once
// Relations in the sync journal: the change written after a judged relation is stored, and
// the changes of every live relation of a project being enrolled, or of the memories a rename
// moved into it. All run inside the caller's write transaction and journal only upserts;
// pending and orphaned relations are not journaled when they are written, only by an
// enrolment or a rename as they then stand.

#include <expected>
#include <set>
#include <string>
#include <string_view>

#include "store/error.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace velto::sync {

// Journals the relation (as read back after the caller's write) when the source memory's
// project, or else the target's, is enrolled: filed under the source's project as given,
// which is also the payload's "project", even when it is empty. Otherwise writes nothing
// and succeeds. The projects are each memory's own, else its session's, else "".
std::expected<void, store::StoreError> enqueue_relation_upsert(store::Db& db, const store::Relation& relation,
                                                               std::string_view source_project,
                                                               std::string_view target_project);

// For an enrolled project (its canonical name): journals every relation that is not orphaned
// and whose two memories are alive and belong to the project (compared lower-cased; a memory
// without a project counts under its session's), oldest first, then by sync id. Nothing for
// a project that is not enrolled or is empty.
std::expected<void, store::StoreError> enqueue_project_relations(store::Db& db, std::string_view project);

// Of the relations an enrolment of `project` would journal, those with an end among the
// memories `sync_ids`: what a rename moved into the project goes out with its relations.
std::expected<void, store::StoreError> enqueue_relations_touching(store::Db& db, std::string_view project,
                                                                  const std::set<std::string>& sync_ids);

}  // namespace velto::sync
