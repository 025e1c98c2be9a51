// Placeholder until the stemming module lands: English only, no stems.
#include "search/stemming.hpp"

#include <sqlite3.h>

namespace velto::search {
namespace {

void stem_language(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_text(ctx, "en", 2, SQLITE_STATIC); }
void memory_language(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_text(ctx, "en", 2, SQLITE_STATIC); }
void stem(sqlite3_context* ctx, int, sqlite3_value**) { sqlite3_result_text(ctx, "", 0, SQLITE_STATIC); }

}  // namespace

std::expected<void, store::SqliteError> register_sql_functions(sqlite3* db, std::optional<settings::Language>) {
  const int flags = SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS;
  int rc = sqlite3_create_function_v2(db, "velto_stem_language", 0, flags, nullptr, stem_language, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK)
    rc = sqlite3_create_function_v2(db, "velto_memory_language", 2, flags, nullptr, memory_language, nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_create_function_v2(db, "velto_stem", 2, flags, nullptr, stem, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(store::SqliteError{rc, sqlite3_errmsg(db)});
  return {};
}

}  // namespace velto::search
