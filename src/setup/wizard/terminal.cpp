/*
 * Runs the setup wizard as a loop over one WizardState: draw the current screen, read a key, let
 * it change the state, and draw again only if it did. The row count of each frame is carried into
 * the next, which moves the cursor up by that many rows and draws over the old one. The loop ends
 * on Done, Cancelled or a console error; the terminal is restored before the choices are applied.
 */
#include "setup/wizard/terminal.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/process.hpp"
#include "term/ansi.hpp"
#include "term/width.hpp"

namespace velto::setup::wizard {
namespace {

namespace ansi = term::ansi;
using term::KeyCode;

std::string style_of(WizardLineKind kind) {
  switch (kind) {
    case WizardLineKind::Title:
      return ansi::fg_rgb(148, 226, 213) + std::string(ansi::kBold);
    case WizardLineKind::Question:
      return std::string(ansi::kBold);
    case WizardLineKind::Note:
    case WizardLineKind::Hint:
      return ansi::fg_256(8);
    case WizardLineKind::Highlighted:
      return ansi::fg_256(14) + std::string(ansi::kBold);
    case WizardLineKind::Choice:
      break;
  }
  return {};
}

// Bounds the count handed to the next frame, so that its cast to unsigned for the cursor movement
// loses nothing.
constexpr std::size_t kMaxRows = 65535;

}  // namespace

bool wizard_key(WizardState& state, const term::Key& key) {
  const bool is_char = key.code == KeyCode::Char;
  if (is_char && key.ch == U' ') return wizard_select(state);
  if (key.code == KeyCode::Enter) return wizard_advance(state);
  if (key.code == KeyCode::Backspace) return wizard_back(state);
  if (key.code == KeyCode::Down || (is_char && key.ch == U'j')) return wizard_move(state, Direction::Down);
  if (key.code == KeyCode::Up || (is_char && key.ch == U'k')) return wizard_move(state, Direction::Up);
  if (key.code == KeyCode::Esc || (is_char && key.ch == U'q')) {
    // With only preferences to change, leaving means one step back, and wizard_back decides
    // whether anything changed.
    if (state.preferences_only) return wizard_back(state);
    state.step = WizardStep::Cancelled;
    return true;
  }
  return false;
}

std::string wizard_frame(const std::vector<WizardLine>& lines, std::size_t printed_rows, std::uint16_t columns,
                         std::size_t& rows_drawn) {
  std::string out;
  if (printed_rows > 0) out += ansi::cursor_up(static_cast<unsigned>(printed_rows));
  std::size_t rows = 0;
  for (const auto& line : lines) {
    // Paths and the memory language come from outside: no control may reach the terminal.
    const std::string text = term::printable(line.text);
    out += ansi::kClearLine;
    out += style_of(line.kind);
    out += text;
    out += ansi::kReset;
    out += "\r\n";
    // A line wider than the console wraps; going back up must cover every row it took.
    const std::size_t width = term::display_width(text);
    // Rounds up: 170 cells at 80 columns give (170 + 79) / 80 = 3 rows, while exactly 80 cells, or
    // an empty line, take one.
    rows += columns == 0 || width <= columns ? 1 : (width + columns - 1) / columns;
  }
  // A shorter frame would otherwise leave the last rows of a taller one below it.
  out += ansi::kClearToEnd;
  rows_drawn = std::min(rows, kMaxRows);
  return out;
}

std::expected<ApplyOutcome, std::string> run_setup_wizard(WizardModel model, int in_fd, int out_fd) {
  // The screens may go to a pipe: a reader that went away must end the wizard with an error,
  // with the terminal restored, not end the process in raw mode.
  platform::block_sigpipe_on_this_thread();
  WizardState state = new_wizard_state(std::move(model));
  auto opened = term::Terminal::open(in_fd, out_fd);
  if (!opened) return std::unexpected(opened.error());
  term::Terminal& terminal = **opened;

  std::optional<std::string> console_error;
  bool redraw = true;
  std::size_t printed = 0;
  for (;;) {
    if (redraw) {
      std::size_t height = kUnlimitedHeight;
      std::uint16_t columns = 0;
      if (const auto size = terminal.size()) {
        // Each line ends with a line break, so the cursor rests one row below the frame; a frame
        // of full height would scroll its top out of reach. The test for zero keeps the
        // subtraction from wrapping around.
        height = size->rows > 0 ? size->rows - 1u : 0u;
        columns = size->columns;
      }
      std::size_t rows = 0;
      const std::string frame = wizard_frame(run_wizard_screen(state, height), printed, columns, rows);
      if (auto written = terminal.write(frame); !written) {
        console_error = written.error();
        break;
      }
      printed = rows;
      redraw = false;
    }
    // Tested after the drawing, so the screen of the final step is shown before the loop ends.
    if (state.step == WizardStep::Done || state.step == WizardStep::Cancelled) break;
    auto event = terminal.read_event();
    if (!event) {
      console_error = event.error();
      break;
    }
    if (event->type != term::EventType::Key || event->key.kind != term::KeyKind::Press) continue;
    redraw = wizard_key(state, event->key);
  }
  // Comes before any error is returned, so a failed read or write also leaves raw mode; a failure
  // here is reported in place of the earlier one.
  if (auto restored = terminal.restore(); !restored) return std::unexpected(restored.error());
  if (console_error) return std::unexpected(*console_error);

  const LineSink out = [out_fd](std::string_view text) -> std::expected<void, std::string> {
    if (!platform::write_all(out_fd, text))
      return std::unexpected(std::string("write to the console: ") + std::strerror(errno));
    return {};
  };
  if (auto newline = out("\n"); !newline) return std::unexpected(newline.error());
  // Reached after Cancelled as well as Done; state.step still tells them apart.
  return apply_setup_choices(state, out);
}

}  // namespace velto::setup::wizard
