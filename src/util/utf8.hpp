#pragma once
// UTF-8 primitives shared by every module that cuts, checks or decodes text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velto::util {

// True when the bytes are well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Decodes the bytes, replacing each maximal invalid subpart with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The largest index <= limit that does not fall inside a multi-byte character.
std::size_t floor_char_boundary(std::string_view text, std::size_t limit);

// True when index is 0, text.size(), or the start of a character.
bool is_char_boundary(std::string_view text, std::size_t index);

// Decodes the code point starting at `pos` in valid UTF-8 and advances `pos`.
// Returns U+FFFD and advances one byte on a malformed sequence.
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Appends the UTF-8 encoding of a code point.
void append_utf8(std::string& out, char32_t cp);

// Number of code points in valid UTF-8.
std::size_t char_count(std::string_view text);

}  // namespace velto::util
