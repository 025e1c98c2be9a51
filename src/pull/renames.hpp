#pragma once
// A pulled project rename, inside the pulled change's write transaction: the old names enrolled
// here, in the pull's scope and not pulled past it, move with their rows to the new name, which
// is enrolled; a name kept only on this machine is neither moved nor merged into.

#include <expected>
#include <string_view>

#include "pull/reach.hpp"
#include "store/error.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"

namespace velto::pull {

inline constexpr std::string_view kRenamePayloadRequired = "project rename sync payload requires sync_id and project";

// This machine's own rename coming back is Applied with nothing moved; AlreadyApplied when no old
// name is left to move and one was pulled past it already. `pulled`, when given, raises the
// positions of the names moved to its seq.
std::expected<detail::Routed, store::StoreError> apply_rename(store::Db& db, const store::SyncMutationRow& change,
                                                              const detail::Pulled* pulled);

}  // namespace velto::pull
