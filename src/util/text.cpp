/*
 * Finds white space in UTF-8, trims and splits on it, and maps text to lower case. Trimming,
 * splitting and the blank test rest on `white_space_at`, which matches encoded bytes without
 * decoding them, and `WordCursor` keeps its place between calls so that splitting and counting
 * share one scan. Lower-casing takes a plain ASCII path where it can; other text goes through
 * UTF-16 and ICU and back. The views returned point into the caller's text, which must outlive
 * them.
 */
#include "util/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

namespace velto::util {
namespace {

// Byte length of the White_Space character encoded at `i`, or 0. Matching the
// encodings directly keeps trimming a byte scan and leaves invalid bytes alone.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  // Reads with no bounds check of its own, so `i` must lie inside the text, and each length test
  // on `left` below comes before the bytes it guards.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const std::size_t left = s.size() - i;
  const unsigned char b0 = b(0);
  if (b0 == 0x20 || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
  if (b0 == 0xC2 && left >= 2) return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
  if (left < 3) return 0;
  if (b0 == 0xE1) return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
  if (b0 == 0xE2) {
    if (b(1) == 0x80) {
      const unsigned char c = b(2);
      return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
    }
    return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
  }
  if (b0 == 0xE3) return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
  return 0;
}

// Byte length of the White_Space character that ends the text, or 0.
std::size_t white_space_before(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    // The length must match exactly, so that the character ends where the text does. For a text
    // ending in E3 80 80, n = 1 and n = 2 start on 0x80 and give 0, and n = 3 gives 3.
    if (white_space_at(s, s.size() - n) == n) return n;
  }
  return 0;
}

bool all_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

bool is_letter_or_digit(char32_t cp) {
  // ASCII is settled here without a call into ICU.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_control(char32_t cp) { return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F); }

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t n = white_space_at(text, i);
    if (n == 0) break;
    i += n;
  }
  return text.substr(i);
}

std::string_view trim_end(std::string_view text) {
  while (!text.empty()) {
    const std::size_t n = white_space_before(text);
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

bool is_blank(std::string_view text) { return trim_start(text).empty(); }

std::optional<std::string> unless_blank(const std::optional<std::string>& text) {
  if (!text || is_blank(*text)) return std::nullopt;
  return text;
}

std::optional<std::string_view> WordCursor::next() {
  while (pos_ < text_.size()) {
    const std::size_t n = white_space_at(text_, pos_);
    if (n == 0) break;
    pos_ += n;
  }
  if (pos_ >= text_.size()) return std::nullopt;
  const std::size_t start = pos_;
  while (pos_ < text_.size() && white_space_at(text_, pos_) == 0) ++pos_;
  // Cut from the text itself, with no copy; `pos_` now stands on the white space after the piece
  // or at the end.
  return text_.substr(start, pos_ - start);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  WordCursor words(text);
  while (auto piece = words.next()) pieces.push_back(*piece);
  return pieces;
}

std::size_t count_words(std::string_view text, std::size_t limit) {
  std::size_t n = 0;
  // `limit` is tested before the next word is read, so a limit of 0 reads nothing and a long text
  // is scanned only as far as needed.
  WordCursor words(text);
  while (n < limit && words.next()) ++n;
  return n;
}

bool contains_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Stepping by single bytes finds nothing false inside a character: a match begins with an
    // ASCII byte or a lead byte, never a continuation byte.
    if (white_space_at(text, i) != 0) return true;
  }
  return false;
}

std::string to_lower(std::string_view text) {
  if (all_ascii(text)) {
    std::string out(text);
    lower_in_place(out);
    return out;
  }
  return utf8_from_utf16(to_lower(std::u16string_view(utf16_from_utf8(text))));
}

void lower_in_place(std::string& text) {
  if (!all_ascii(text)) {
    // The two functions cannot call each other endlessly: `to_lower` calls back here only for
    // ASCII text, and this branch runs only for text that is not.
    text = to_lower(std::string_view(text));
    return;
  }
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

// ICU's C functions only: its C++ classes would tie velto to ICU's data (vtables), which a library
// loaded at its first call cannot lend.
std::u16string to_lower(std::u16string_view text) {
  // The root locale ("") gives the language-neutral mapping: full mappings (İ becomes i and a
  // combining dot) and the final-sigma rule, never the Turkish or Lithuanian tailorings.
  const auto length = static_cast<int32_t>(text.size());
  // Lower-casing can lengthen a text, so 16 spare units let a little growth fit in the first call.
  std::u16string out(text.size() + 16, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t written = u_strToLower(out.data(), static_cast<int32_t>(out.size()), text.data(), length, "", &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // After an overflow `written` holds the full length needed, so the second call fits exactly.
    // The status is reset first because ICU functions return at once when handed a failure.
    status = U_ZERO_ERROR;
    out.assign(static_cast<std::size_t>(written), u'\0');
    written = u_strToLower(out.data(), written, text.data(), length, "", &status);
  }
  // On failure the text comes back unmapped rather than empty, unlike in the two converters below.
  if (U_FAILURE(status)) return std::u16string(text);
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::u16string utf16_from_utf8(std::string_view text) {
  // Never more UTF-16 units than UTF-8 bytes: an invalid subpart is one byte or more.
  std::u16string out(text.size(), u'\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, text.data(),
                       static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string utf8_from_utf16(std::u16string_view text) {
  // At most three bytes a unit: a pair of units makes four, U+FFFD for an unpaired one three.
  std::string out(3 * text.size(), '\0');
  int32_t written = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &written, text.data(),
                     static_cast<int32_t>(text.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) return {};
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out.append(to);
    // Resumes after the match in the source, so what `to` put in is never searched again: "aaa"
    // with "aa" replaced by "b" gives "ba". An empty `from` would leave `pos` where it was, hence
    // the rule that it is non-empty.
    pos = hit + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace velto::util
