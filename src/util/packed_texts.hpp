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
};

template <std::size_t Rows, std::size_t Columns>
consteval std::size_t packed_bytes(const std::string_view (&texts)[Rows][Columns]) {
  std::size_t bytes = 0;
  for (const auto& row : texts) {
    for (const std::string_view text : row) bytes += text.size();
  }
  return bytes;
}

// Use as `pack_texts<packed_bytes(kTable)>(kTable)`, the table left unused at run time.
template <std::size_t Bytes, std::size_t Rows, std::size_t Columns>
consteval PackedTexts<Bytes, Rows, Columns> pack_texts(const std::string_view (&texts)[Rows][Columns]) {
  PackedTexts<Bytes, Rows, Columns> packed;
  std::size_t at = 0;
  std::size_t i = 0;
  for (const auto& row : texts) {
    for (const std::string_view text : row) {
      packed.starts[i++] = static_cast<std::uint32_t>(at);
      std::char_traits<char>::copy(packed.chars.data() + at, text.data(), text.size());
      at += text.size();
    }
  }
  packed.starts[i] = static_cast<std::uint32_t>(at);
  return packed;
}

}  // namespace velto::util
