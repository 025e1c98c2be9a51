#include "tui/run.hpp"

#include <fmt/format.h>

#include "settings/language.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"

namespace velto::tui {

std::expected<TuiApp, std::string> prepare_tui(store::Store& store) {
  const std::filesystem::path database = store.options().database_path;
  const settings::Settings loaded = settings::load_settings_for_database(database);
  const std::optional<std::string> system = settings::detect_system_language();
  TuiApp app;
  app.database_path = database.string();
  app.language = settings::screen_language(loaded, system);
  app.voice_language = settings::persona_language(loaded, system);
  // Counts first, so a store that cannot be read fails before the console is touched.
  auto counts = store::store_counts(store);
  if (!counts) return std::unexpected(counts.error().message());
  app.counts = std::move(*counts);
  if (auto stems = store::stem_language_counts(store)) app.stem_language_counts = std::move(*stems);
  if (auto r = refresh_tui_data(app, store); !r) return std::unexpected(r.error().message());
  return app;
}

std::string frame_bytes(const CellBuffer& before, const Frame& frame) {
  std::string out = diff_frames(before, frame.buffer);
  if (frame.cursor) {
    out += "\x1b[?25h";
    out += fmt::format("\x1b[{};{}H", frame.cursor->second + 1, frame.cursor->first + 1);
  } else {
    out += "\x1b[?25l";
  }
  return out;
}

std::expected<bool, std::string> run_tui_loop(TuiApp& app, store::Store& store, Console& console) {
  CellBuffer last;
  for (;;) {
    const auto size = console.size();
    if (!size) return std::unexpected(std::string("could not read the console size"));
    Frame frame{CellBuffer(size->first, size->second), std::nullopt};
    draw_tui(frame, app);
    if (auto w = console.write(frame_bytes(last, frame)); !w) return std::unexpected(w.error());
    last = std::move(frame.buffer);

    auto event = console.read_event();
    if (!event) return std::unexpected(event.error());
    if (event->type == ConsoleEvent::Type::Key) {
      TuiAction action = handle_tui_key(app, event->key);
      // The clipboard request goes through the same console as the frames.
      const ClipboardWriter writer = [&console](std::string_view bytes) { return console.write(bytes); };
      if (perform_tui_action(app, store, std::move(action), writer)) return app.uninstall_requested;
    } else if (event->type == ConsoleEvent::Type::Paste) {
      handle_tui_paste(app, event->paste);
    }
  }
}

}  // namespace velto::tui
