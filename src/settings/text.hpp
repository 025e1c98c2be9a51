#pragma once
// The text rules the settings and language readers share: Unicode White_Space trimming and
// full Unicode lower-casing.

#include <string>
#include <string_view>

namespace velto::settings {

// True for the 25 code points with the Unicode White_Space property.
bool is_white_space(char32_t cp);

// The text without leading and trailing White_Space characters; a view into `text`.
std::string_view trim_white_space(std::string_view text);

// Full Unicode lower-casing (ESPAÑOL -> español, one code point may become several).
// Invalid UTF-8 comes back with U+FFFD in place of the bad bytes.
std::string lowercase_full(std::string_view text);

// Lower-cases A to Z only; every other byte stays as it is.
std::string lowercase_ascii(std::string_view text);

}  // namespace velto::settings
