/*
 * Builds the escape sequences that carry numbers, writing each argument in decimal without a range
 * check: fg_rgb(255, 0, 10) gives ESC[38;2;255;0;10m.
 */
#include "term/ansi.hpp"

#include <fmt/format.h>

namespace velto::term::ansi {

// Terminals commonly read a count of 0 as 1, so skip the call for no movement.
std::string cursor_up(unsigned n) { return fmt::format("\x1b[{}A", n); }
std::string cursor_to(unsigned row, unsigned column) { return fmt::format("\x1b[{};{}H", row, column); }
std::string fg_256(std::uint8_t index) { return fmt::format("\x1b[38;5;{}m", index); }
std::string bg_256(std::uint8_t index) { return fmt::format("\x1b[48;5;{}m", index); }
std::string fg_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return fmt::format("\x1b[38;2;{};{};{}m", r, g, b);
}
std::string bg_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return fmt::format("\x1b[48;2;{};{};{}m", r, g, b);
}

}  // namespace velto::term::ansi
