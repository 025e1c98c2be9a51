#pragma once
// Shared by the modules of pull/ only: the route of one pulled change by its entity and op,
// with the checks of what it may touch, for the page (pull.hpp) and the replay of the changes
// set aside (deferred.hpp), which stand above it. Nothing outside pull/ includes it.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pull/reach.hpp"
#include "store/error.hpp"
#include "store/rows.hpp"
#include "store/sqlite.hpp"

namespace velto::pull::detail {

bool supported(std::string_view entity, std::string_view op);
store::StoreError unsupported(std::string_view entity, std::string_view op);
// Whether a payload's op and flags make the change a deletion.
bool is_delete(std::string_view op, bool hard_delete, bool deleted, const std::optional<std::string>& deleted_at);
// The debug event of a change left alone as not this machine's.
void log_skip(std::string_view why, const store::SyncMutationRow& change, std::string_view project);

// Routes the change; Skipped when a row it names is out of its reach and it was left alone.
std::expected<Routed, store::StoreError> route(store::Db& db, const store::SyncMutationRow& change,
                                               std::size_t max_text_bytes, const Reach* reach, const Pulled* pulled);

}  // namespace velto::pull::detail
