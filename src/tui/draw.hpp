#pragma once
// Painting one whole frame of the interface from its state into a cell buffer.

#include <optional>
#include <utility>

#include "tui/app.hpp"
#include "tui/cells.hpp"

namespace velto::tui {

struct Frame {
  CellBuffer buffer;
  // Where the console's text cursor goes (column, row), or hidden.
  std::optional<std::pair<std::uint16_t, std::uint16_t>> cursor;
};

// Paints every screen; writes back only page_rows (list screens) and the frame's cursor.
void draw_tui(Frame& frame, TuiApp& app);

// " {position} of {total} " when the list is longer than what is visible, else "".
std::string position_text(settings::Language language, std::uint64_t offset, std::uint64_t selected,
                          std::uint64_t visible, std::int64_t total);

}  // namespace velto::tui
