#pragma once
// Small pieces the memory-record writers share; included only by their .cpp files.

#include <optional>
#include <string>
#include <string_view>

#include "store/optional_text.hpp"
#include "store/rows.hpp"
#include "util/expected.hpp"

namespace velto::memory::detail {

// An optional text as a bound value: NULL when absent.
inline store::SqlValue nullable(const std::optional<std::string>& text) { return store::optional_text(text); }
inline store::SqlValue nullable(std::optional<std::string_view> text) { return store::optional_text(text); }

inline std::string_view text_or_empty(const std::optional<std::string>& text) {
  return text ? std::string_view(*text) : std::string_view();
}

}  // namespace velto::memory::detail
