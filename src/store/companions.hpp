#pragma once
// The files the store keeps beside itself, told by their names (said in store/file_names.hpp) and
// what they hold, and the count of its live memories: what a caller that removes a store without
// opening it needs to know.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/fs.hpp"

namespace velto::store {

// Whether the regular file `name` inside `dir` is one that velto or SQLite writes for the store
// file named `store_name` there: the store itself, its journal, write-ahead log and shared-memory
// index, its upgrade and in-use locks, the copies a schema upgrade takes (and the partial copy it
// is writing) and an adoption's snapshot. A name alone is not enough: the file must hold what
// SQLite writes under it, or be empty (created and not yet written). A link is never one.
bool is_store_file(const platform::Directory& dir, std::string_view store_name, std::string_view name);

// The live memories of the store at `database`, read through a read-only connection closed at
// once; none when there is no file, it is no velto store (no schema version) or cannot be read.
std::optional<std::int64_t> count_live_memories(const std::filesystem::path& database);

}  // namespace velto::store
