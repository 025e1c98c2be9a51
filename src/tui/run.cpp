/*
 * Runs the interface as a loop: paint a whole frame, write what changed, wait for one event,
 * react. Before the loop starts, the app state is built from the settings and the store. The loop
 * works only against the Console interface, and a small adapter maps the real terminal onto it.
 * Errors travel up as strings, while a successful result carries a flag saying whether uninstall
 * was requested.
 */
#include "tui/run.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "settings/language.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"
#include "term/ansi.hpp"
#include "term/terminal.hpp"

namespace velto::tui {

std::expected<TuiApp, std::string> prepare_tui(store::Store& store) {
  const std::filesystem::path database = store.options().database_path;
  const settings::Settings loaded = settings::load_settings_for_database(database);
  const std::optional<std::string> system = settings::detect_system_language();
  TuiApp app;
  app.database_path = database.string();
  app.language = settings::screen_language(loaded, system);
  app.voice_language = settings::persona_language(loaded, system);
  // The callback holds the store by reference, so the returned app must not outlive it. A failed
  // count becomes nullopt and its error text is dropped.
  app.read_stem_language_counts = [&store]() -> std::optional<std::vector<store::TextCount>> {
    auto stems = doctor::stem_language_counts(store);
    if (!stems) return std::nullopt;
    return std::move(*stems);
  };
  // The refresh counts first, so a store that cannot be read fails before the console is touched.
  if (auto r = refresh_tui_data(app, store); !r) return std::unexpected(r.error().message());
  return app;
}

std::string frame_bytes(const CellBuffer& before, const Frame& frame) {
  std::string out = diff_frames(before, frame.buffer);
  if (frame.cursor) {
    out += "\x1b[?25h";
    // The pair is zero-based with the column first, but the escape sequence takes a one-based row
    // first: cursor (4, 9) is sent as row 10, column 5. It follows the cell changes because
    // writing those moves the cursor too.
    out += fmt::format("\x1b[{};{}H", frame.cursor->second + 1, frame.cursor->first + 1);
  } else {
    out += "\x1b[?25l";
  }
  return out;
}

std::expected<bool, std::string> run_tui_loop(TuiApp& app, store::Store& store, Console& console) {
  CellBuffer last;
  for (;;) {
    // Reading the size on each turn lets a resized window get a frame of its new dimensions after
    // the next event.
    const auto size = console.size();
    if (!size) return std::unexpected(std::string("could not read the console size"));
    Frame frame{CellBuffer(size->first, size->second), std::nullopt};
    draw_tui(frame, app);
    if (auto w = console.write(frame_bytes(last, frame)); !w) return std::unexpected(w.error());
    // The written frame becomes the baseline for the next difference, so it must match what the
    // console shows.
    last = std::move(frame.buffer);

    auto event = console.read_event();
    if (!event) return std::unexpected(event.error());
    if (event->type == ConsoleEvent::Type::Key) {
      TuiAction action = handle_tui_key(app, event->key);
      // The clipboard request goes through the same console as the frames.
      const ClipboardWriter writer = [&console](std::string_view bytes) { return console.write(bytes); };
      // A true return ends the loop, and this is its only exit without an error.
      if (perform_tui_action(app, store, std::move(action), writer)) return app.uninstall_requested;
    } else if (event->type == ConsoleEvent::Type::Paste) {
      handle_tui_paste(app, event->paste);
    } else if (event->type == ConsoleEvent::Type::Redraw) {
      last = CellBuffer();  // an empty last frame repaints every cell
    }
  }
}

namespace {

class TerminalConsole final : public Console {
 public:
  explicit TerminalConsole(term::Terminal& terminal) : terminal_(terminal) {}
  std::expected<ConsoleEvent, std::string> read_event() override {
    auto event = terminal_.read_event();
    if (!event) return std::unexpected(event.error());
    switch (event->type) {
      case term::EventType::Key:
        return ConsoleEvent{ConsoleEvent::Type::Key, event->key, {}};
      case term::EventType::Paste:
        return ConsoleEvent{ConsoleEvent::Type::Paste, {}, std::move(event->paste)};
      case term::EventType::Resume:
        // After a resume the screen may no longer hold the last frame, so the loop is told to
        // forget it.
        return ConsoleEvent{ConsoleEvent::Type::Redraw, {}, {}};
      default:
        // Other events are still returned rather than waited past, which gives the loop a turn to
        // measure the console again.
        return ConsoleEvent{};
    }
  }
  std::expected<void, std::string> write(std::string_view bytes) override { return terminal_.write(bytes); }
  std::optional<std::pair<std::uint16_t, std::uint16_t>> size() override {
    auto s = terminal_.size();
    if (!s) return std::nullopt;
    return std::pair{s->columns, s->rows};
  }

 private:
  // Borrowed, so the terminal must outlive this adapter.
  term::Terminal& terminal_;
};

}  // namespace

std::expected<bool, std::string> run_tui(store::Store& store, setup::SetupOptions setup_options) {
  auto app = prepare_tui(store);
  if (!app) return std::unexpected(app.error());
  app->setup_options = std::move(setup_options);
  // Bracketed paste, so a pasted text arrives as one event and never runs as keys; the guard
  // switches it off again with the alternate screen on every way out.
  term::Modes modes{std::string(term::ansi::kAltScreenOn) + std::string(term::ansi::kPasteOn),
                    std::string(term::ansi::kPasteOff) + "\x1b[0m" + std::string(term::ansi::kAltScreenOff) +
                        std::string(term::ansi::kCursorShow)};
  auto terminal = term::Terminal::open(STDIN_FILENO, STDOUT_FILENO, std::move(modes));
  if (!terminal) return std::unexpected(terminal.error());
  TerminalConsole console(**terminal);
  // The result is kept rather than returned directly, so the terminal is restored before the
  // caller acts on it, on errors as well.
  auto result = run_tui_loop(*app, store, console);
  (void)(*terminal)->restore();  // failures while restoring are ignored
  return result;
}

}  // namespace velto::tui
