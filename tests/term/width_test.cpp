/*
 * Checks how many terminal columns text takes and how it is made fit to show. char_width answers
 * for one code point with 0, 1 or 2, display_width for a whole UTF-8 string, and printable returns
 * the string with control characters and invalid bytes replaced.
 */
#include "term/width.hpp"

#include <gtest/gtest.h>

namespace velto::term {
namespace width_test {

TEST(TermWidth, TableOfCharacters) {
  struct Row {
    char32_t cp;
    int width;
  };
  const Row rows[] = {
      {U'a', 1},          {U'\u00e9', 1},     {U'\u2014', 1},                  // letters, em dash
      {U'\u256d', 1},     {U'\u256e', 1},     {U'\u2570', 1}, {U'\u256f', 1},  // rounded corners
      {U'\u2502', 1},     {U'\u2500', 1},     {U'\u2554', 1}, {U'\u2550', 1},  // lines
      {U'\u2557', 1},     {U'\u2551', 1},     {U'\u255a', 1}, {U'\u255d', 1},
      {U'\u25b8', 1},     {U'\u25cf', 1},     {U'\u2713', 1}, {U'\u22ef', 1},  // marks
      {U'\u28ff', 1},                                                          // Braille
      {U'\U0001F440', 2}, {U'\U0001F63F', 2},                                  // persona emoji
      {U'\u4e2d', 2},     {U'\uff21', 2},                                      // CJK, fullwidth A
      {U'\u0301', 0},     {U'\u20dd', 0},     {U'\u200b', 0}, {U'\u1160', 0},
      {U'\u11a8', 0},     {U'\x1b', 0},       {U'\x7f', 0},   {U'\u0085', 0},
  };
  for (const auto& row : rows) EXPECT_EQ(char_width(row.cp), row.width) << std::hex << static_cast<unsigned>(row.cp);
}

TEST(TermWidth, TextWidthsAndPrintable) {
  EXPECT_EQ(display_width(""), 0u);
  EXPECT_EQ(display_width("V E L T O"), 9u);
  EXPECT_EQ(display_width("e\u0301"), 1u);
  // Two columns for the emoji, one for the space and five for the letters make 8.
  EXPECT_EQ(display_width("\U0001F440 Zubel"), 8u);
  // An invalid byte takes one column. The literal is in two parts because "\xffa" would be read as
  // one longer hex escape.
  EXPECT_EQ(display_width("\xff"
                          "a"),
            2u);

  EXPECT_EQ(printable("plain \u2713 text"), "plain \u2713 text");
  EXPECT_EQ(printable("a\tb"), "a b");
  EXPECT_EQ(printable("\x1b]52;c;eA==\x07x"), "\uFFFD]52;c;eA==\uFFFDx");
  // The two bytes encode the single control U+009B, so one replacement mark stands for both.
  EXPECT_EQ(printable("\xc2\x9b"
                      "31m"),
            "\uFFFD31m");
  EXPECT_EQ(printable("\xff"), "\uFFFD");
  EXPECT_EQ(printable("line\nnext\r"), "line\uFFFDnext\uFFFD");
}

}  // namespace width_test
}  // namespace velto::term
