#pragma once
// Small pieces the memory-record writers share; not for other modules.

#include <optional>
#include <string>
#include <string_view>

#include "store/rows.hpp"

namespace velto::memory::detail {

// An optional text as a bound value: NULL when absent.
inline store::SqlValue nullable(const std::optional<std::string>& text) {
  if (!text) return store::SqlValue(nullptr);
  return store::SqlValue(std::string_view(*text));
}
inline store::SqlValue nullable(std::optional<std::string_view> text) {
  if (!text) return store::SqlValue(nullptr);
  return store::SqlValue(*text);
}

inline std::string_view text_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

}  // namespace velto::memory::detail

// Returns the error of an expected<void|T, StoreError> expression from the enclosing function.
#define VELTO_TRY(expr)                                             \
  do {                                                              \
    auto velto_try_ = (expr);                                       \
    if (!velto_try_) return std::unexpected(std::move(velto_try_.error())); \
  } while (0)

// Declares `name` holding the value of an expected expression, or returns its error.
#define VELTO_TRY_ASSIGN(name, expr)                                \
  auto name##_result_ = (expr);                                     \
  if (!name##_result_) return std::unexpected(std::move(name##_result_.error())); \
  auto name = std::move(*name##_result_)
