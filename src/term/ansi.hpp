/*
 * Supplies terminal control sequences as plain strings: constants where the text is fixed,
 * functions where it carries numbers. Nothing is written or remembered here, so the caller sends
 * each string and undoes each mode it turns on.
 */
#pragma once
// The escape sequences velto writes to a terminal.

#include <cstdint>
#include <string>
#include <string_view>

namespace velto::term::ansi {

// Erases the whole line but leaves the cursor in its column.
inline constexpr std::string_view kClearLine = "\x1b[2K";
inline constexpr std::string_view kClearToEnd = "\x1b[J";
inline constexpr std::string_view kReset = "\x1b[0m";
inline constexpr std::string_view kBold = "\x1b[1m";
inline constexpr std::string_view kAltScreenOn = "\x1b[?1049h";
inline constexpr std::string_view kAltScreenOff = "\x1b[?1049l";
inline constexpr std::string_view kCursorShow = "\x1b[?25h";
inline constexpr std::string_view kCursorHide = "\x1b[?25l";
// Makes the terminal wrap pasted text in ESC[200~ and ESC[201~, the markers KeyDecoder looks for.
inline constexpr std::string_view kPasteOn = "\x1b[?2004h";
inline constexpr std::string_view kPasteOff = "\x1b[?2004l";

std::string cursor_up(unsigned n);
// 1-based row and column.
std::string cursor_to(unsigned row, unsigned column);
std::string fg_256(std::uint8_t index);
std::string bg_256(std::uint8_t index);
std::string fg_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);
std::string bg_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);

}  // namespace velto::term::ansi
