#pragma once

// A table of texts with no pointer in it: one block of characters and the offsets into it, packed
// at compile time. A table of string_views holds an address per text, which the loader must patch
// on every start of every process, page by page; this one is read-only data that a process touches
// only where it reads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "util/named_rows.hpp"

namespace velto::util {

template <std::size_t Bytes, std::size_t Rows, std::size_t Columns>
struct PackedTexts {
  static_assert(Bytes <= UINT32_MAX, "the offsets are 32-bit");
  std::array<char, Bytes> chars{};
  std::array<std::uint32_t, Rows * Columns + 1> starts{};

  constexpr std::string_view at(std::size_t row, std::size_t column) const {
    const std::size_t i = row * Columns + column;
    return {chars.data() + starts[i], starts[i + 1] - starts[i]};
  }
  // The text of the row a name stands for; empty for a name past the last row.
  template <typename Name>
  constexpr std::string_view named(Name name, std::size_t column) const {
    const auto row = static_cast<std::size_t>(name);
    return row < Rows ? at(row, column) : std::string_view();
  }
};

// A row is either an array of texts or a NamedRow.
template <std::size_t Columns>
constexpr const std::string_view (&texts_of(const std::string_view (&row)[Columns]))[Columns] {
  return row;
}
template <typename Row>
constexpr const auto& texts_of(const Row& row) {
  return row.texts;
}
template <typename Row>
inline constexpr std::size_t kColumnsOf = std::extent_v<std::remove_cvref_t<decltype(texts_of(std::declval<Row>()))>>;

template <typename Row, std::size_t Rows>
consteval std::size_t packed_bytes(const Row (&rows)[Rows]) {
  std::size_t bytes = 0;
  for (const auto& row : rows) {
    for (const std::string_view text : texts_of(row)) bytes += text.size();
  }
  return bytes;
}

// Use as `pack_texts<packed_bytes(kTable)>(kTable)`, the table left unused at run time.
template <std::size_t Bytes, typename Row, std::size_t Rows>
consteval PackedTexts<Bytes, Rows, kColumnsOf<Row>> pack_texts(const Row (&rows)[Rows]) {
  PackedTexts<Bytes, Rows, kColumnsOf<Row>> packed;
  std::size_t at = 0;
  std::size_t i = 0;
  for (const auto& row : rows) {
    for (const std::string_view text : texts_of(row)) {
      packed.starts[i++] = static_cast<std::uint32_t>(at);
      std::char_traits<char>::copy(packed.chars.data() + at, text.data(), text.size());
      at += text.size();
    }
  }
  packed.starts[i] = static_cast<std::uint32_t>(at);
  return packed;
}

}  // namespace velto::util
