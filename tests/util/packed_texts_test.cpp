/*
 * Checks, partly while compiling, that a table of texts packs into one run of characters and reads
 * back by row and column. The size measured by packed_bytes is the template argument with which
 * pack_texts packs the same table. Rows keyed by an enum must stand in enum order to be looked up
 * by name.
 */
#include "util/packed_texts.hpp"

#include <gtest/gtest.h>

TEST(PackedTexts, EveryTextReadsBackWholeAndInPlace) {
  // Empty texts at either end of a row, multi-byte characters, an embedded NUL and line breaks.
  static constexpr std::string_view kTable[3][3] = {
      {"", "a", "bc"},
      {"caf\xC3\xA9", "", "\xE2\x80\xA6"},
      {std::string_view("x\0y", 3), "line one\nline two", ""},
  };
  static constexpr auto kPacked = velto::util::pack_texts<velto::util::packed_bytes(kTable)>(kTable);
  // Only the texts' own bytes count, with no terminators: 3 + 8 + 20 for the three rows.
  static_assert(kPacked.chars.size() == 31);
  for (std::size_t row = 0; row < 3; ++row) {
    for (std::size_t column = 0; column < 3; ++column) {
      EXPECT_EQ(kPacked.at(row, column), kTable[row][column]) << row << ", " << column;
    }
  }
}

TEST(PackedTexts, NamedRowsStandAtTheirNames) {
  enum class Name : std::size_t { First, Second };
  using Row = velto::util::NamedRow<Name, 2>;
  static constexpr Row kInOrder[] = {{Name::First, {"a", "b"}}, {Name::Second, {"c", ""}}};
  static constexpr Row kSwapped[] = {{Name::Second, {"c", ""}}, {Name::First, {"a", "b"}}};
  // The row count is right here, but row 1 carries First, whose value is 0.
  static constexpr Row kTwice[] = {{Name::First, {"a", "b"}}, {Name::First, {"c", ""}}};
  static_assert(velto::util::rows_stand_at_their_names(kInOrder));
  static_assert(!velto::util::rows_stand_at_their_names(kSwapped));
  static_assert(!velto::util::rows_stand_at_their_names(kTwice));
  static constexpr auto kPacked = velto::util::pack_texts<velto::util::packed_bytes(kInOrder)>(kInOrder);
  EXPECT_EQ(kPacked.named(Name::Second, 0), "c");
  EXPECT_EQ(kPacked.named(Name::First, 1), "b");
  // One past the last name reads as an empty text.
  EXPECT_EQ(kPacked.named(static_cast<Name>(2), 0), "");
}
