#pragma once
// Relations in the sync journal: the one-relation change written after a judged relation
// is stored, and the changes of every live relation of a project being enrolled. Both run
// inside the caller's write transaction and journal only upserts.

#include <expected>
#include <string_view>

#include "store/error.hpp"
#include "store/records.hpp"
#include "store/sqlite.hpp"

namespace velto::sync {

// Journals the relation (as read back after the caller's write) under the source memory's
// project when the source's project, or else the target's, is enrolled; otherwise writes
// nothing and succeeds. The projects are each memory's own, else its session's, else "".
std::expected<void, store::StoreError> enqueue_relation_upsert(store::Db& db, const store::Relation& relation,
                                                               std::string_view source_project,
                                                               std::string_view target_project);

}  // namespace velto::sync
