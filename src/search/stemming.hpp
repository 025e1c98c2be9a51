#pragma once
// The stemming SQL functions every store connection carries; the stem triggers call them.

#include <expected>
#include <optional>

#include "settings/language.hpp"
#include "store/sqlite.hpp"

struct sqlite3;

namespace velto::search {

// Registers velto_stem_language(), velto_memory_language(title, content) and
// velto_stem(text, lang) on the connection (UTF-8, deterministic, innocuous).
// `language` is the configured stem language; none means English for
// velto_stem_language and detection for velto_memory_language.
std::expected<void, store::SqliteError> register_sql_functions(sqlite3* db,
                                                               std::optional<settings::Language> language);

}  // namespace velto::search
