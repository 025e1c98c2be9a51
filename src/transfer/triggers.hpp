#pragma once
// Bulk copies into the store run without the full-text triggers and rebuild the indexes once.

#include <expected>
#include <string_view>
#include <vector>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::transfer {

// Drops each full-text trigger; gives the names whose drop succeeded, in order. A failed
// drop is passed over and that trigger is not re-created later. The kept index of the titles'
// pieces, when the store has it whole, loses its triggers too and is named by its table.
std::vector<std::string_view> drop_fulltext_triggers(store::Db& db);

// Rebuilds the full-text indexes, then re-creates the named triggers from the schema texts, and the
// kept index of the titles' pieces whole when it was named.
std::expected<void, store::StoreError> rebuild_and_recreate(store::Db& db,
                                                            const std::vector<std::string_view>& dropped);

}  // namespace velto::transfer
