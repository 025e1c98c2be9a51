/*
 * Puts a default registrar into its own by-value copy of the options before the store opens,
 * leaving the caller's object unchanged.
 */
#include "search/store_open.hpp"

#include <utility>

#include "search/stemming.hpp"

namespace velto::search {

std::expected<store::Store, store::StoreError> open_store(store::StoreOptions options) {
  if (options.sql_functions == nullptr) options.sql_functions = register_sql_functions;
  return store::open_store(std::move(options));
}

}  // namespace velto::search
