#pragma once
// The earlier texts of a memory (observation_versions), kept as a function of the copies this
// machine has seen, so that every machine that has seen the same copies shows the same history:
// one row for each title and content some copy held that the current copy does not, holding the
// revision count and the edit time of the last copy that held it (held_revision, replaced_at).
// The rows are ordered as their copies are (revision count, then time, then the text), only the
// kVersionsKept last are kept, and each is numbered (revision) by that order: its held revision
// count, or one above the row before it when that is higher, so that two texts held at the same
// count read one after the other. Every call runs inside the caller's write transaction.

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace velto::memory {

// A text some copy of the memory held, with that copy's revision count and edit time.
struct EarlierText {
  std::int64_t held_revision = 1;
  std::string_view held_at{};
  std::string_view title{};
  std::string_view content{};
};

// The memory's current title and content.
struct CurrentText {
  std::string_view title{};
  std::string_view content{};
};

// Records `seen` among the memory's earlier texts (or raises the copy a text already kept was last
// held by), unless it is the current text; drops the current text from them, should it be there;
// then orders, trims and numbers the rows. With no current text (the memory is not held here)
// every text seen is kept. A memory without a sync id keeps no history.
std::expected<void, store::StoreError> update_history(store::Db& db, std::string_view sync_id,
                                                      std::optional<EarlierText> seen,
                                                      std::optional<CurrentText> current);

// The same, with the current text read from the memory's row, when this machine holds one.
std::expected<void, store::StoreError> note_earlier_text(store::Db& db, std::string_view sync_id,
                                                         const EarlierText& seen);

}  // namespace velto::memory
