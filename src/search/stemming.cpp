// Placeholder until the stemming module lands.
#include "search/stemming.hpp"

namespace velto::search {

std::expected<void, store::SqliteError> register_sql_functions(sqlite3*, std::optional<settings::Language>) {
  return {};
}

}  // namespace velto::search
