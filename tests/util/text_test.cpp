/*
 * Pins how the text helpers treat Unicode: white space, lower case, UTF-8 and UTF-16 conversion,
 * character classes and ASCII-only comparison. Many inputs are written as raw bytes so that
 * malformed sequences can stand beside good ones. The cases are independent and share no state.
 */
#include "util/text.hpp"

#include <gtest/gtest.h>

namespace velto::util {
namespace text_test {

TEST(WhiteSpace, EveryMemberOfTheSetAndNeighboursThatAreNot) {
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028, 0x2029,
                      0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Many of these sit just outside a member or range, such as 0x200B right after 0x200A.
  for (char32_t cp : {0x08, 0x0E, 0x1F, 0x21, 0x84, 0x200B, 0x180E, 0xFEFF, 0x3001}) {
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(WhiteSpace, TrimAndSplitUseTheUnicodeSet) {
  // NBSP, ideographic space, NEL and line separator around and inside.
  const std::string text =
      "\xC2\xA0\xE3\x80\x80 a\xC2\x85"
      "b\xE2\x80\xA8\tc \xE2\x80\xAF";
  EXPECT_EQ(trim(text),
            "a\xC2\x85"
            "b\xE2\x80\xA8\tc");
  // Runs of white space count as one gap and the outer ones give no empty pieces, so the line
  // separator and tab before c still leave three pieces.
  const auto pieces = split_white_space(text);
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0], "a");
  EXPECT_EQ(pieces[1], "b");
  EXPECT_EQ(pieces[2], "c");
  // A zero-width space is not white space, and neither are invalid bytes.
  EXPECT_EQ(trim("\xE2\x80\x8B x \xFF"), "\xE2\x80\x8B x \xFF");
  EXPECT_TRUE(is_blank(" \t\xE2\x80\x80"));
  // A lone lead byte is content, so the text is not blank.
  EXPECT_FALSE(is_blank(" \xC2"));
  EXPECT_TRUE(split_white_space("  ").empty());
}

TEST(Lowercase, FullMappingsAndFinalSigma) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"HeLLo", "hello"},
      {"ΟΔΟΣ", "οδο\xCF\x82"},  // final sigma at the end of the word
      {"ΣΑΣ ΟΔΟΣ.", "\xCF\x83\xCE\xB1\xCF\x82 \xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82."},  // and before punctuation
      {"İstanbul", "i\xCC\x87stanbul"},
      {"ÀÉÎÕÜ", "àéîõü"},
      {"Straße", "straße"},
      {"a\xFF", "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  // Twenty dotted capitals lengthen the text by twenty units, past the first guess of its room.
  std::string capitals, lowered;
  // Each capital is one UTF-16 unit and two bytes; its lower case is i plus a combining dot, two
  // units and three bytes.
  for (int i = 0; i < 20; ++i) {
    capitals += "\xC4\xB0";
    lowered += "i\xCC\x87";
  }
  EXPECT_EQ(to_lower(capitals), lowered);
}

TEST(Utf16, RoundTripsAndReplacesWhatIsNotUnicode) {
  EXPECT_EQ(utf16_from_utf8("a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), u"a\u00E9\u4E2D\U0001F600");
  EXPECT_EQ(utf8_from_utf16(u"a\u00E9\u4E2D\U0001F600"), "a\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(utf16_from_utf8("a\xFF\xE4\xB8"), u"a\uFFFD\uFFFD");  // a bad byte, a cut-off sequence
  EXPECT_EQ(utf16_from_utf8(""), u"");
  // A high surrogate followed by b, then a low one with no high before it; the final 0 ends the
  // string.
  const char16_t lone[] = {u'a', 0xD800, u'b', 0xDC00, 0};
  EXPECT_EQ(utf8_from_utf16(lone),
            "a\xEF\xBF\xBD"
            "b\xEF\xBF\xBD");
  // Lowering UTF-16 keeps lone surrogates as they are, while the UTF-8 form above turns a bad byte
  // into U+FFFD.
  EXPECT_EQ(to_lower(std::u16string_view(lone)), std::u16string(lone));
}

TEST(LetterOrDigit, AlphabeticAndNumericCategories) {
  // Numbers that are not decimal digits count too: a Roman numeral, a fraction and a superscript.
  for (char32_t cp : {U'a', U'Z', U'7', U'é', U'ß', U'ж', U'中', U'٣', U'Ⅻ', U'½', U'²'}) {
    EXPECT_TRUE(is_letter_or_digit(cp)) << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {U'_', U'-', U' ', U'\'', U'!', U'€', U'\uFFFD'}) {
    EXPECT_FALSE(is_letter_or_digit(cp)) << static_cast<unsigned>(cp);
  }
}

TEST(TextHelpers, AsciiCaseAndReplace) {
  EXPECT_TRUE(ascii_iequals("C:/Work", "c:/wORK"));
  EXPECT_FALSE(ascii_iequals("É", "é"));
  // Inserted quotes are not scanned again: three quotes become six.
  EXPECT_EQ(replace_all("a\"b\"\"", "\"", "\"\""), "a\"\"b\"\"\"\"");
  EXPECT_TRUE(is_control(0x7F));
  EXPECT_TRUE(is_control(0x9F));
  // 0xA0 is the first code point past the upper control range.
  EXPECT_FALSE(is_control(0xA0));
}

}  // namespace text_test
}  // namespace velto::util
