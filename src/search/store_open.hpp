#pragma once
// Opening a store with the search layer's SQL functions (the stem triggers call them).

#include <expected>

#include "store/error.hpp"
#include "store/store.hpp"

namespace velto::search {

// store::open_store with register_sql_functions as the options' registrar, unless one is given.
std::expected<store::Store, store::StoreError> open_store(store::StoreOptions options);

}  // namespace velto::search
