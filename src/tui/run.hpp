#pragma once
// The `tui` command's loop: prepare the state from the settings and the store, take over the
// console, draw, react to one event at a time, and give the console back on every way out.

#include <expected>
#include <string>

#include "tui/app.hpp"
#include "tui/cells.hpp"
#include "tui/draw.hpp"

namespace velto::store {
class Store;
}

namespace velto::tui {

struct ConsoleEvent {
  // Redraw: the screen may have been changed behind our back (after a stop and continue).
  enum class Type : std::uint8_t { Key, Paste, Redraw, Other };
  Type type = Type::Other;
  Key key;
  std::string paste;
};

// What the loop needs of a console; the real one is the terminal, tests give a scripted one.
class Console {
 public:
  virtual ~Console() = default;
  virtual std::expected<ConsoleEvent, std::string> read_event() = 0;
  virtual std::expected<void, std::string> write(std::string_view bytes) = 0;
  // Columns and rows; nothing when the size cannot be read.
  virtual std::optional<std::pair<std::uint16_t, std::uint16_t>> size() = 0;
};

// Start-up before the console is touched: settings, languages and the first refresh, which
// counts. The state reads the stem languages from `store` when a wizard opens, so it must not
// outlive it.
std::expected<TuiApp, std::string> prepare_tui(store::Store& store);

// Draws, reads and acts until Quit or Uninstall, or until the console fails. Returns whether
// the user asked to have velto removed.
std::expected<bool, std::string> run_tui_loop(TuiApp& app, store::Store& store, Console& console);

// The bytes that bring the console from the last frame to this one, with the cursor shown
// at its place or hidden.
std::string frame_bytes(const CellBuffer& before, const Frame& frame);

// prepare_tui, its Setup screen given `setup_options`, then the terminal in raw mode on the
// alternate screen with bracketed paste, the loop, and the restore.
std::expected<bool, std::string> run_tui(store::Store& store, setup::SetupOptions setup_options = {});

}  // namespace velto::tui
