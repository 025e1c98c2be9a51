/*
 * Prepares UTF-8 text for comparison: trims white space at both ends and lower-cases, either by
 * the full Unicode rules or for A to Z only. Trimming decodes one code point at a time from each
 * end, asks is_white_space about it, and copies nothing, so its result lives only as long as the
 * caller's bytes. The two lower-casing functions build new strings and leave their input alone. No
 * state is kept between calls, and the functions can be used in any order.
 */
#include "settings/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "util/utf8.hpp"

namespace velto::settings {

// The switch holds the 14 scattered code points and the default branch tests the one contiguous
// run, U+2000 to U+200A, which adds the other 11. The zero width space U+200B lies just past that
// run and does not count as white space.
bool is_white_space(char32_t cp) {
  switch (cp) {
    case 0x0009: case 0x000A: case 0x000B: case 0x000C: case 0x000D:
    case 0x0020: case 0x0085: case 0x00A0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

// Moves begin forward and then end backward over the same bytes, and cuts the view only once both
// have stopped. White space inside the text stays: " a b " gives "a b".
std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    // Decoding moves next past the character, while begin follows only after the character proved
    // to be white space. On a break begin therefore still points at the first byte to keep.
    if (!is_white_space(util::next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  // Text of nothing but white space has already brought begin to text.size(), so this loop does
  // not run and the result is an empty view. The bound also keeps end from passing begin.
  while (end > begin) {
    // Step back to the start of the last character; at most three continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // Decodes forward again from the start that was found. With "a" followed by U+00A0 (bytes C2
    // A0), end is 3, start goes from 2 to 1, and decoding ends at 3 with a white space character,
    // so end becomes 1 and "a" is left.
    std::size_t pos = start;
    const char32_t cp = util::next_code_point(text, pos);
    // The decoded character must finish exactly at end. When it does not, the tail bytes are not
    // one whole character, so trimming stops there and keeps them.
    if (pos != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// Goes through ICU's UTF-16 string and back, because full lower-casing can change the length of
// the text and cannot be done byte by byte in place.
std::string lowercase_full(std::string_view text) {
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale makes the result the same on every machine. Under a Turkish locale "I" would
  // become a dotless i, and a word such as "SLIM" would no longer match "slim".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Works on single bytes without decoding: every byte of a multi-byte UTF-8 character is 0x80 or
// above, outside A to Z, so such characters pass through unchanged. "ALL" becomes "all", while "É"
// stays "É".
std::string lowercase_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace velto::settings
