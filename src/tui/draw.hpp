#pragma once
// Painting one whole frame of the interface from its state into a cell buffer.

#include <optional>
#include <string>
#include <string_view>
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

// The cloud panel's hint: the command that makes replication runnable for the store at
// `database_path`, named as the command line names it and quoted for the shell. The token is
// left to VELTO_CLOUD_TOKEN, so it stays out of the shell's history and the process list.
std::string cloud_configure_hint(settings::Language language, std::string_view database_path);

}  // namespace velto::tui
