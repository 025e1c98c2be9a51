/*
 * Copies text one code point at a time, spelling out the control characters it meets in hex, so
 * the result can be longer than the input.
 */
#include "util/escape.hpp"

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::util {

std::string escape_control_characters(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t cp = next_code_point(text, pos);
    if (cp != U'\n' && cp != U'\t' && is_control(cp)) {
      out += "\\u{";
      if (cp >= 0x10) out += kHex[(cp >> 4) & 0xF];
      out += kHex[cp & 0xF];
      out += '}';
    } else {
      append_utf8(out, cp);
    }
  }
  return out;
}

}  // namespace velto::util
