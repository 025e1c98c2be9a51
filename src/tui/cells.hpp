#pragma once
// The interface's drawing surface: a grid of cells painted from scratch every frame, and the
// writer that sends a terminal only the cells that differ from the frame before.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::tui {

// A colour as the console receives it: a 256-palette index or a 24-bit value.
struct Colour {
  bool rgb = false;
  std::uint8_t index = 0;
  std::uint8_t r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

inline constexpr Colour palette(std::uint8_t index) { return Colour{false, index, 0, 0, 0}; }
inline constexpr Colour rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) { return Colour{true, 0, r, g, b}; }

namespace colour {
inline constexpr Colour kBlack = palette(0);
inline constexpr Colour kRed = palette(1);
inline constexpr Colour kGreen = palette(2);
inline constexpr Colour kYellow = palette(3);
inline constexpr Colour kMagenta = palette(5);
inline constexpr Colour kCyan = palette(6);
inline constexpr Colour kGray = palette(7);
inline constexpr Colour kDarkGray = palette(8);
inline constexpr Colour kWhite = palette(15);
}  // namespace colour

struct Style {
  std::optional<Colour> fg;  // none: the console's own colour
  std::optional<Colour> bg;
  bool bold = false;
  bool operator==(const Style&) const = default;
};

struct Cell {
  std::string symbol = " ";
  // 0 marks the second column of a wide character.
  std::uint8_t width = 1;
  Style style;
  bool operator==(const Cell&) const = default;
};

struct Rect {
  std::uint16_t x = 0, y = 0, width = 0, height = 0;
  std::uint16_t right() const { return static_cast<std::uint16_t>(x + width); }
  std::uint16_t bottom() const { return static_cast<std::uint16_t>(y + height); }
  Rect inner() const;  // one cell in from every side
  bool operator==(const Rect&) const = default;
};

// Columns a code point takes on the console.
int char_columns(char32_t cp);
// Columns a text takes, after control characters became placeholders.
std::size_t text_columns(std::string_view text);
// Every C0 control, DEL and C1 control as U+FFFD and a tab as a space, so stored text can never
// move the cursor, change colours or speak to the terminal; invalid UTF-8 becomes U+FFFD too.
std::string visible_text(std::string_view text);

class CellBuffer {
 public:
  CellBuffer() = default;
  CellBuffer(std::uint16_t width, std::uint16_t height);

  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  Rect area() const { return Rect{0, 0, width_, height_}; }

  const Cell& at(std::uint16_t x, std::uint16_t y) const { return cells_[index(x, y)]; }
  Cell& at(std::uint16_t x, std::uint16_t y) { return cells_[index(x, y)]; }

  // Writes the text from (x, y) without wrapping, clipped at `right` (exclusive) and the buffer's
  // edge; a wide character that would not fit whole is left out. Returns the next free column.
  std::uint16_t put(std::uint16_t x, std::uint16_t y, std::string_view text, const Style& style,
                    std::uint16_t right = 0xFFFF);
  // Sets the style of every cell in the rectangle, keeping their symbols.
  void set_style(Rect rect, const Style& style);
  // Every cell of the rectangle back to a blank in the default colours.
  void clear(Rect rect);

  // One row's symbols as text, wide characters once (for tests and the benchmark).
  std::string row_text(std::uint16_t y) const;

 private:
  std::size_t index(std::uint16_t x, std::uint16_t y) const { return std::size_t{y} * width_ + x; }
  std::uint16_t width_ = 0;
  std::uint16_t height_ = 0;
  std::vector<Cell> cells_;
};

// The bytes that turn the console showing `before` into `after`: cursor moves and style changes
// only where cells differ, ending with the style reset. A size change repaints everything after
// clearing the screen. The cursor is left wherever the last cell was written.
std::string diff_frames(const CellBuffer& before, const CellBuffer& after);

}  // namespace velto::tui
