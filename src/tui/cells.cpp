/*
 * Fills a grid of cells with styled text and turns two successive grids into the bytes a terminal
 * needs. Measuring and writing share one decoder and one width function, so a layout computed from
 * measured columns matches what lands in the grid. A wide character takes two cells, the second
 * with width 0 and no symbol, and the frame writer relies on that mark to step over it. Control
 * characters other than tab, and broken UTF-8, become a placeholder before they reach a cell.
 */
#include "tui/cells.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

#include "term/width.hpp"
#include "util/utf8.hpp"

namespace velto::tui {

namespace {

constexpr std::string_view kPlaceholder = "\xEF\xBF\xBD";  // U+FFFD

bool is_control_point(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

// Decodes one code point, U+FFFD for a byte that starts no valid sequence.
char32_t next_point(std::string_view text, std::size_t& pos) {
  const std::size_t start = pos;
  const auto lead = static_cast<unsigned char>(text[pos]);
  // The lead byte's high bits give the length: 0xE2 >> 4 is 14, so three bytes. 0 marks a byte
  // that can't start a sequence, such as a continuation byte.
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : (lead >> 3) == 30 ? 4 : 0;
  if (len == 0 || start + len > text.size() || !util::is_valid_utf8(text.substr(start, len))) {
    // Just one byte is skipped, so decoding picks up again at the next byte and the caller's loop
    // still advances.
    pos = start + 1;
    return 0xFFFD;
  }
  std::size_t p = start;
  char32_t cp = util::next_code_point(text, p);
  pos = p;
  return cp;
}

void sgr(std::string& out, const Style& style) {
  // Starting from a reset makes each sequence complete: bold or a colour left by the previous
  // style can't leak into this one.
  out += "\x1b[0";
  if (style.bold) out += ";1";
  auto colour = [&](const std::optional<Colour>& c, int base) {
    if (!c) return;
    if (c->rgb)
      out += fmt::format(";{};2;{};{};{}", base, c->r, c->g, c->b);
    else
      out += fmt::format(";{};5;{}", base, c->index);
  };
  colour(style.fg, 38);
  colour(style.bg, 48);
  out += 'm';
}

}  // namespace

Rect Rect::inner() const {
  // Too small for an interior: the result has zero width and height, so drawing clipped to it
  // writes nothing.
  if (width < 2 || height < 2)
    return Rect{static_cast<std::uint16_t>(x + (width ? 1 : 0)), static_cast<std::uint16_t>(y + (height ? 1 : 0)), 0,
                0};
  return Rect{static_cast<std::uint16_t>(x + 1), static_cast<std::uint16_t>(y + 1),
              static_cast<std::uint16_t>(width - 2), static_cast<std::uint16_t>(height - 2)};
}

int char_columns(char32_t cp) {
  if (is_control_point(cp)) return 1;  // drawn as the placeholder
  return term::char_width(cp);
}

std::string visible_text(std::string_view text) { return term::printable(text); }

std::size_t text_columns(std::string_view text) {
  std::size_t columns = 0;
  std::size_t pos = 0;
  while (pos < text.size()) columns += static_cast<std::size_t>(char_columns(next_point(text, pos)));
  return columns;
}

CellBuffer::CellBuffer(std::uint16_t width, std::uint16_t height)
    : width_(width), height_(height), cells_(std::size_t{width} * height) {}

std::uint16_t CellBuffer::put(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                              std::uint16_t right) {
  if (y >= height_) return x;
  const std::uint16_t limit = std::min(right, width_);
  std::size_t pos = 0;
  while (pos < text.size() && x < limit) {
    const std::size_t start = pos;
    char32_t cp = next_point(text, pos);
    std::string symbol;
    if (cp == U'\t')
      symbol = " ";
    else if (is_control_point(cp) || cp == 0xFFFD)
      symbol = std::string(kPlaceholder);
    else
      symbol = std::string(text.substr(start, pos - start));
    const int w = char_columns(cp);
    if (w == 0) {
      // A combining mark joins the character before it.
      if (x > 0) at(static_cast<std::uint16_t>(x - 1), y).symbol += symbol;
      continue;
    }
    // Characters go in whole: at the last free column a wide one ends the text there.
    if (x + w > limit) break;
    Cell& cell = at(x, y);
    cell.symbol = std::move(symbol);
    cell.width = static_cast<std::uint8_t>(w);
    cell.style = style;
    if (w == 2) {
      Cell& rest = at(static_cast<std::uint16_t>(x + 1), y);
      rest.symbol.clear();
      rest.width = 0;
      rest.style = style;
    }
    x = static_cast<std::uint16_t>(x + w);
  }
  return x;
}

void CellBuffer::set_style(Rect rect, const Style& style) {
  for (std::uint16_t y = rect.y; y < std::min(rect.bottom(), height_); ++y)
    for (std::uint16_t x = rect.x; x < std::min(rect.right(), width_); ++x) at(x, y).style = style;
}

void CellBuffer::clear(Rect rect) {
  for (std::uint16_t y = rect.y; y < std::min(rect.bottom(), height_); ++y)
    for (std::uint16_t x = rect.x; x < std::min(rect.right(), width_); ++x) at(x, y) = Cell{};
}

std::string CellBuffer::row_text(std::uint16_t y) const {
  std::string out;
  for (std::uint16_t x = 0; x < width_; ++x) out += at(x, y).symbol;
  return out;
}

std::string diff_frames(const CellBuffer& before, const CellBuffer& after) {
  std::string out;
  const bool repaint = before.width() != after.width() || before.height() != after.height();
  if (repaint) out += "\x1b[0m\x1b[2J";
  std::optional<Style> current;
  int cursor_x = -1, cursor_y = -1;
  for (std::uint16_t y = 0; y < after.height(); ++y) {
    for (std::uint16_t x = 0; x < after.width(); ++x) {
      const Cell& cell = after.at(x, y);
      if (cell.width == 0) continue;
      // When the sizes differ, `repaint` short-circuits the lookup, so `before` isn't indexed with
      // a position outside it.
      bool changed = repaint || !(before.at(x, y) == cell);
      // A wide character's second column changing counts for the character itself.
      if (!changed && cell.width == 2 && x + 1 < after.width()) changed = !(before.at(x + 1, y) == after.at(x + 1, y));
      if (!changed) continue;
      // Adjacent changed cells need no move, as writing one leaves the cursor at the next.
      // Terminal positions count from 1, so x 3 on row 0 is sent as 1;4.
      if (cursor_x != x || cursor_y != y) out += fmt::format("\x1b[{};{}H", y + 1, x + 1);
      if (!current || !(*current == cell.style)) {
        sgr(out, cell.style);
        current = cell.style;
      }
      out += cell.symbol.empty() ? std::string(" ") : cell.symbol;
      cursor_x = x + cell.width;
      cursor_y = y;
    }
  }
  if (current) out += "\x1b[0m";
  return out;
}

}  // namespace velto::tui
