#pragma once
// Display widths of text in terminal columns, and text made safe to print.

#include <cstddef>
#include <string>
#include <string_view>

namespace velto::term {

// Columns one code point takes: 2 for East Asian wide and fullwidth characters, 0 for combining
// marks, format characters, Hangul medial and final jamo and control characters, 1 otherwise
// (ambiguous characters such as box drawing included).
int char_width(char32_t cp);

// Sum of char_width over the text (invalid UTF-8 bytes count as one column each).
std::size_t display_width(std::string_view text);

// Replaces C0 controls, DEL and C1 controls with U+FFFD and tabs with a space, so text from
// outside can never reach the terminal as an escape sequence. Invalid UTF-8 becomes U+FFFD too.
std::string printable(std::string_view text);

}  // namespace velto::term
