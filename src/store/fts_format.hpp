#pragma once
// The records FTS5 keeps in its shadow tables, read as FTS5 itself reads them, for the few
// places that must look at them directly: the segment count of the structure record and a
// memory's size in tokens.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::store {

// SQLite's own varint at `at` (big-endian groups of seven bits, the ninth byte whole), moving
// `at` past it; false when the bytes end inside it.
bool read_sqlite_varint(std::string_view bytes, std::size_t& at, std::uint64_t& value);

// A row's size in tokens from its _docsize record: one varint per column and nothing after,
// added up in an int as FTS5 adds them; nothing when the record does not read so (FTS5 reads such
// a record as damaged).
std::optional<int> fts_document_length(std::string_view record, int columns);

}  // namespace velto::store
