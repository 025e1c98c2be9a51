/*
 * Grows a statement's optional conditions and their values in step, so placeholder numbers match.
 */
#include "store/sql_filter.hpp"

namespace velto::store {

void SqlFilter::add_equals_filter(SqlColumn column, std::optional<std::string_view> value) {
  if (!value) return;
  const int n = add_value(*value);
  clause_ += " AND ";
  clause_ += column.text();
  clause_ += " = ?";
  clause_ += std::to_string(n);
}

void SqlFilter::add_scope_filter(std::optional<std::string_view> value) { add_equals_filter("scope", value); }

// The size after the push is the 1-based number: the first value gets ?1.
int SqlFilter::add_value(SqlValue value) {
  values_.push_back(value);
  return static_cast<int>(values_.size());
}

}  // namespace velto::store
