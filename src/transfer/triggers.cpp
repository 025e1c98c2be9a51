/*
 * Wraps a bulk copy: the triggers go before the rows, the indexes are rebuilt once from the
 * finished rows, and the returned names tell the second call what to bring back.
 */
#include "transfer/triggers.hpp"

#include <string>

#include "store/collectors.hpp"
#include "store/schema.hpp"
#include "store/title_grams.hpp"

namespace velto::transfer {

std::vector<std::string_view> drop_fulltext_triggers(store::Db& db) {
  std::vector<std::string_view> dropped = store::drop_index_triggers(db);
  // The index of the titles' pieces goes with them when the store has all of it, and is made anew
  // after the rows.
  if (auto whole = store::title_grams::present(db); whole && *whole) {
    bool all = true;
    // exec stands left of &&, so one failed drop does not keep the others from being tried.
    for (std::string_view name : store::title_grams::kTriggers)
      all = db.exec("DROP TRIGGER IF EXISTS " + std::string(name) + ";").has_value() && all;
    // The table's name stands for the whole set, so it is listed only when each of its triggers
    // went.
    if (all) dropped.push_back(store::title_grams::kTable);
  }
  return dropped;
}

std::expected<void, store::StoreError> rebuild_and_recreate(store::Db& db,
                                                            const std::vector<std::string_view>& dropped) {
  if (auto r = store::schema::rebuild_fts_index(db); !r) return r;
  for (std::string_view name : dropped) {
    if (name == store::title_grams::kTable) {
      if (auto r = store::title_grams::make_anew(db); !r) return r;
      continue;
    }
    auto sql = store::schema::trigger_sql(name);
    // A name the schema has no text for is passed over.
    if (!sql) continue;
    if (auto r = db.exec(*sql); !r) return std::unexpected(store::StoreError::database(std::move(r.error())));
  }
  return {};
}

}  // namespace velto::transfer
