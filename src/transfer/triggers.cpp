#include "transfer/triggers.hpp"

#include <string>

#include "store/schema.hpp"

namespace velto::transfer {

std::vector<std::string_view> drop_fulltext_triggers(store::Db& db) {
  std::vector<std::string_view> dropped;
  for (std::string_view name : store::schema::kFullTextTriggers) {
    if (db.exec("DROP TRIGGER IF EXISTS " + std::string(name) + ";")) dropped.push_back(name);
  }
  return dropped;
}

std::expected<void, store::StoreError> rebuild_and_recreate(store::Db& db,
                                                            const std::vector<std::string_view>& dropped) {
  if (auto r = store::schema::rebuild_fts_index(db); !r) return r;
  for (std::string_view name : dropped) {
    auto sql = store::schema::trigger_sql(name);
    if (!sql) continue;
    if (auto r = db.exec(*sql); !r) return std::unexpected(store::StoreError::database(std::move(r.error())));
  }
  return {};
}

}  // namespace velto::transfer
