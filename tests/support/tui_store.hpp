#pragma once
// A temporary store with one session, memories saved in one line each, and the interface's
// state prepared from it and drawn into a cell buffer of any size.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "memory/save.hpp"
#include "memory/sessions.hpp"
#include "support/temp_store.hpp"
#include "tui/app.hpp"
#include "tui/draw.hpp"
#include "tui/run.hpp"

namespace velto::testing {

class TuiStore : public ::testing::Test {
 protected:
  TuiStore() {
    EXPECT_TRUE(memory::ensure_session(store.store(), "s1", rules::ProjectName::normalize("web"), "", false));
  }

  std::int64_t save(std::string title, std::string content, std::string project = "web", std::string session = "s1") {
    memory::ObservationDraft d;
    d.session_id = std::move(session);
    d.type = "bugfix";
    d.title = std::move(title);
    d.content = std::move(content);
    d.scope = "project";
    d.project = rules::ProjectName::normalize(project);
    auto r = memory::save_observation(store.store(), d, std::nullopt);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? r->observation.id : 0;
  }

  tui::TuiApp prepared() {
    auto app = tui::prepare_tui(store.store());
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error());
    if (!app) return {};
    // The tests read English unless they pick a language; the machine's own must not leak in.
    app->language = app->voice_language = settings::Language::En;
    return std::move(*app);
  }

  static tui::Frame draw(tui::TuiApp& app, std::uint16_t w, std::uint16_t h) {
    tui::Frame f{tui::CellBuffer(w, h), std::nullopt};
    tui::draw_tui(f, app);
    return f;
  }

  static std::string screen(const tui::Frame& f) {
    std::string out;
    for (std::uint16_t y = 0; y < f.buffer.height(); ++y) out += f.buffer.row_text(y) + "\n";
    return out;
  }

  // The symbols of `count` columns of row y from column x, a wide character once.
  static std::string cells(const tui::Frame& f, std::uint16_t x, std::uint16_t y, std::uint16_t count) {
    std::string out;
    for (std::uint16_t i = x; i < x + count && i < f.buffer.width(); ++i)
      if (f.buffer.at(i, y).width != 0) out += f.buffer.at(i, y).symbol;
    return out;
  }

  // The first row at or below `from` whose text holds `needle`, or -1.
  static int row_of(const tui::Frame& f, std::string_view needle, std::uint16_t from = 0) {
    for (std::uint16_t y = from; y < f.buffer.height(); ++y)
      if (f.buffer.row_text(y).find(needle) != std::string::npos) return y;
    return -1;
  }

  TempStore store;
};

}  // namespace velto::testing
