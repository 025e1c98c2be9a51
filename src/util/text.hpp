#pragma once
// Text conventions every content rule shares: Unicode white space, full lower-casing,
// and the letter-or-digit test. Inputs are UTF-8; invalid bytes are never white space,
// letters or digits.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::util {

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// Unicode Alphabetic, or general category Nd, Nl or No.
bool is_letter_or_digit(char32_t cp);

// General category Cc: U+0000 to U+001F and U+007F to U+009F.
bool is_control(char32_t cp);

// Without white space at both ends / at the start / at the end.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// True when the text is empty after trimming.
bool is_blank(std::string_view text);
// The text, or nothing when it is absent or blank: a blank optional text counts as absent.
std::optional<std::string> unless_blank(const std::optional<std::string>& text);
// The text as a view of the optional string, which must outlive it.
inline std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  return text ? std::optional<std::string_view>(*text) : std::nullopt;
}

// The pieces between runs of white space; never an empty piece.
std::vector<std::string_view> split_white_space(std::string_view text);

// The same pieces one at a time, for a scan that needs no list of them all.
class WordCursor {
 public:
  explicit WordCursor(std::string_view text) : text_(text) {}
  // The next piece, or nothing past the last.
  std::optional<std::string_view> next();

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// How many pieces split_white_space gives, counted no further than `limit`.
std::size_t count_words(std::string_view text, std::size_t limit);

// True when the text holds a white-space character.
bool contains_white_space(std::string_view text);

// The Unicode default lower-case mapping, full mappings and final sigma included.
// Invalid bytes come back as U+FFFD.
std::string to_lower(std::string_view text);

// to_lower on the text where it lies, for one that is large; only ASCII text is mapped in place.
void lower_in_place(std::string& text);

// The same mapping on UTF-16 text; an unpaired surrogate stays as it is.
std::u16string to_lower(std::u16string_view text);

// UTF-8 to UTF-16, each maximal invalid subpart becoming U+FFFD.
std::u16string utf16_from_utf8(std::string_view text);

// UTF-16 to UTF-8, each unpaired surrogate becoming U+FFFD.
std::string utf8_from_utf16(std::u16string_view text);

// Lower-cases A to Z only; every other byte stays as it is.
std::string to_lower_ascii(std::string_view text);

// ASCII letters compared without regard to case; every other byte exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// Every occurrence of `from` (non-empty) replaced by `to`, left to right.
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

}  // namespace velto::util
