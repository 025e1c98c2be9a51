#pragma once
// The rank the searches order full-text matches by: FTS5's bm25, to the bit, with an optional
// bound that spares the document-size read of a match that cannot reach the first rows.

#include <expected>

#include "store/sqlite.hpp"

struct sqlite3;

namespace velto::search {

// The FTS5 auxiliary function's name.
inline constexpr const char* kRankFunctionName = "velto_rank";

// Registers velto_rank(table, w0, ..., wN-1 [, keep]) on the connection's FTS5. With up to one
// weight per column it returns what bm25(table, w0, ...) returns, bit for bit. Given a weight for
// every column and then `keep` (an integer above 0), a match whose rank cannot be among the
// `keep` best of its query ranks +infinity instead of its bm25: `ORDER BY rank, rowid LIMIT l
// OFFSET o` with keep = l + o then reads the same rows, ranks and order as with bm25. A query
// that gives `keep` calls velto_rank once: its calls share one set of best ranks.
std::expected<void, store::SqliteError> register_rank_function(sqlite3* db);

}  // namespace velto::search
