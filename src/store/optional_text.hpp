#pragma once
// An optional text bound as SQL NULL when it is absent.

#include <optional>
#include <string_view>

#include "store/rows.hpp"

namespace velto::store {

// Any text type that reads as a string_view; the value refers to the text, which must outlive it.
template <typename Text>
SqlValue optional_text(const std::optional<Text>& text) {
  return text ? SqlValue(std::string_view(*text)) : SqlValue(nullptr);
}

}  // namespace velto::store
