#pragma once
// The writes that make what the gate keeps beside the version's schema (the pending relations'
// counts, the index of the titles' pieces): each in one write transaction that waits for no other
// writer, since an open that waited would spend the deadline of what its caller came to do.

#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "store/sqlite.hpp"

namespace velto::store {

// The first column of the first row of `sql`, as an integer; an error when there is no row.
std::expected<std::int64_t, SqliteError> first_integer(Db& db, std::string_view sql);

// Calls `each` with the name of every object in the schema, read in one pass: a list of names in
// a statement would make SQLite build a temporary table for it, whose pages every start that asks
// would pay for.
std::expected<void, SqliteError> each_schema_name(Db& db, const std::function<void(std::string_view)>& each);

// Runs the batch `sql` in one write transaction with the busy timeout at nought, restored after;
// false when it did not commit (a busy store, or a failing statement, logged as "could not `what`",
// and then rolled back whole).
bool write_without_waiting(Db& db, std::string_view sql, std::string_view what);

}  // namespace velto::store
