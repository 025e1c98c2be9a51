/*
 * Measures and cleans text one code point at a time, after repairing its UTF-8 so that the
 * decoding loops always see valid input.
 */
#include "term/width.hpp"

#include <unicode/uchar.h>

#include "util/utf8.hpp"

namespace velto::term {

int char_width(char32_t cp) {
  auto c = static_cast<UChar32>(cp);
  if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0)) return 0;
  int type = u_charType(c);
  if (type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_FORMAT_CHAR) return 0;
  int jamo = u_getIntPropertyValue(c, UCHAR_HANGUL_SYLLABLE_TYPE);
  // These join the leading jamo before them into one syllable block: U+1100 followed by U+1161
  // takes 2 + 0 columns.
  if (jamo == U_HST_VOWEL_JAMO || jamo == U_HST_TRAILING_JAMO) return 0;
  int eaw = u_getIntPropertyValue(c, UCHAR_EAST_ASIAN_WIDTH);
  if (eaw == U_EA_WIDE || eaw == U_EA_FULLWIDTH) return 2;
  return 1;
}

std::size_t display_width(std::string_view text) {
  std::string clean = util::lossy_utf8(text);
  std::size_t width = 0;
  std::size_t pos = 0;
  while (pos < clean.size()) width += static_cast<std::size_t>(char_width(util::next_code_point(clean, pos)));
  return width;
}

std::string printable(std::string_view text) {
  std::string clean = util::lossy_utf8(text);
  std::string out;
  out.reserve(clean.size());
  std::size_t pos = 0;
  while (pos < clean.size()) {
    char32_t cp = util::next_code_point(clean, pos);
    // Tested before the control range, which includes tab. The space counts one column where
    // char_width gives a tab none, so measure the cleaned text.
    if (cp == U'\t')
      out.push_back(' ');
    else if (cp < 0x20 || (cp >= 0x7f && cp < 0xa0))
      util::append_utf8(out, U'\uFFFD');
    else
      util::append_utf8(out, cp);
  }
  return out;
}

}  // namespace velto::term
