#pragma once
// The records FTS5 keeps in its shadow tables, read as FTS5 itself reads them, for the few
// places that must look at them directly: the segment count of the structure record, the rows and
// tokens of the averages record and a memory's size in tokens.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velto::store {

// The rows of an index's _data table that hold its averages record (its rows, then its tokens by
// column) and its structure record (its segments by level).
inline constexpr std::int64_t kFtsAveragesRowid = 1;
inline constexpr std::int64_t kFtsStructureRowid = 10;

// SQLite's own varint at `at` (big-endian groups of seven bits, the ninth byte whole), moving
// `at` past it; false when the bytes end inside it.
bool read_sqlite_varint(std::string_view bytes, std::size_t& at, std::uint64_t& value);

// A row's size in tokens from its _docsize record: one varint per column and nothing after,
// added up in an int as FTS5 adds them; nothing when the record does not read so (FTS5 reads such
// a record as damaged).
std::optional<int> fts_document_length(std::string_view record, int columns);

// An index's rows and its tokens in all `columns`, from its averages record; nothing when the
// record does not read so.
struct FtsAverages {
  std::int64_t rows = 0;
  std::int64_t tokens = 0;
};
std::optional<FtsAverages> fts_averages(std::string_view record, int columns);

}  // namespace velto::store
