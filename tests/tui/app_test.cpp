#include <gtest/gtest.h>

#include <string>

#include "support/tui_store.hpp"

namespace velto::tui {
namespace {

class TuiTest : public testing::TuiStore {};

struct Size {
  std::uint16_t w, h;
};

class TuiSizes : public TuiTest, public ::testing::WithParamInterface<Size> {};

// Every screen drawn at the size: frame rows, header, footer hint and the screen's own marks.
TEST_P(TuiSizes, EveryScreenKeepsTheFrame) {
  const auto [w, h] = GetParam();
  for (int i = 0; i < 30; ++i) save("note " + std::to_string(i), "text of note " + std::to_string(i));
  TuiApp app = prepared();
  struct Case {
    TuiScreen screen;
    std::string header, hint;
  } cases[] = {{TuiScreen::Home, "HOME", "j/k navigate"},       {TuiScreen::Dashboard, "DASHBOARD", "j/k select"},
               {TuiScreen::Detail, "DETAIL", "j/k scroll"},    {TuiScreen::Session, "SESSION", "j/k select"},
               {TuiScreen::Timeline, "TIMELINE", "j/k select"}, {TuiScreen::Cloud, "CLOUD", "R refresh"},
               {TuiScreen::Help, "HELP", "Enter/Esc back"},     {TuiScreen::Setup, "SETUP", "j/k select"}};
  for (const Case& c : cases) {
    app.screen = c.screen;
    Frame f = draw(app, w, h);
    const std::string top = f.buffer.row_text(0), name = f.buffer.row_text(1);
    EXPECT_EQ(top.rfind("╭", 0), 0u) << c.header;
    EXPECT_NE(name.find(" VELTO   " + c.header), std::string::npos) << name;
    EXPECT_EQ(f.buffer.row_text(static_cast<std::uint16_t>(h - 2)).rfind(c.hint.substr(0, std::min<std::size_t>(c.hint.size(), w)), 0), 0u)
        << screen(f);
    EXPECT_NE(f.buffer.row_text(static_cast<std::uint16_t>(h - 1)).find("velto"), std::string::npos) << c.header;
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, TuiSizes, ::testing::Values(Size{80, 24}, Size{120, 40}, Size{40, 12}));

TEST_F(TuiTest, DashboardLayoutAt120x40) {
  for (int i = 0; i < 30; ++i) save("note " + std::to_string(i), "text");
  TuiApp app = prepared();
  app.screen = TuiScreen::Dashboard;
  Frame f = draw(app, 120, 40);
  // Cards on rows 3..7 in four columns of 30, the search row 8, the list from row 9 to 37.
  EXPECT_EQ(f.buffer.row_text(3).substr(0, 3 + 12), "╭OBSERVATIONS");
  EXPECT_EQ(f.buffer.at(30, 3).symbol, "╭");
  EXPECT_NE(f.buffer.row_text(4).find("30"), std::string::npos);
  EXPECT_EQ(f.buffer.row_text(8).substr(0, 18), " / search memories");
  EXPECT_EQ(f.buffer.row_text(9).rfind("╭ Observations ", 0), 0u);
  EXPECT_EQ(app.page_rows, 27u);
  // The cursor row: "> " in black on cyan, bold; the next row indented by two.
  EXPECT_EQ(f.buffer.row_text(10).substr(3, 13), "> #30  bugfix");
  EXPECT_EQ(f.buffer.at(1, 10).style.bg, colour::cyan);
  EXPECT_TRUE(f.buffer.at(1, 10).style.bold);
  EXPECT_EQ(f.buffer.row_text(11).substr(3, 13), "  #29  bugfix");
  // 30 rows on 27 visible: the position in the bottom border.
  EXPECT_NE(f.buffer.row_text(37).find(" 1 of 30 ╯"), std::string::npos) << f.buffer.row_text(37);
}

TEST_F(TuiTest, StoredEscapeSequencesAreDrawnAsPlaceholders) {
  const std::int64_t id = save("evil \x1b]52;c;aGk=\x07 title", "line\x1b[2J\x1b[31mred\xc2\x9b tab\there");
  TuiApp app = prepared();
  perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::OpenDetail, id});
  ASSERT_EQ(app.screen, TuiScreen::Detail);
  Frame f = draw(app, 80, 24);
  const std::string bytes = frame_bytes(CellBuffer(), f);
  // Only our own sequences reach the console: none of the stored ones survive.
  EXPECT_EQ(bytes.find("\x1b]52"), std::string::npos);
  EXPECT_EQ(bytes.find("\x1b[2J\x1b[31m"), std::string::npos);
  EXPECT_EQ(bytes.find('\x07'), std::string::npos);
  EXPECT_EQ(bytes.find("\xc2\x9b"), std::string::npos);
  EXPECT_NE(screen(f).find("line\xEF\xBF\xBD[2J\xEF\xBF\xBD[31mred"), std::string::npos) << screen(f);
  EXPECT_NE(screen(f).find("tab here"), std::string::npos);
}

TEST_F(TuiTest, DiffWritesOnlyChangedCells) {
  CellBuffer a(10, 2), b(10, 2);
  a.put(0, 0, "hello", {});
  b.put(0, 0, "hellO", {});
  EXPECT_EQ(diff_frames(a, b), "\x1b[1;5H\x1b[0mO\x1b[0m");
  EXPECT_EQ(diff_frames(a, a), "");
}

TEST_F(TuiTest, SearchPageOpenDeleteWithConfirmation) {
  for (int i = 0; i < 450; ++i) save("note " + std::to_string(i), i == 7 ? "the needle" : "hay");
  TuiApp app = prepared();
  ASSERT_EQ(app.observations.size(), 400u);
  app.screen = TuiScreen::Dashboard;
  // Paging past the loaded window moves it: offset 381, cursor 19.
  app.observation_selected = 399;
  EXPECT_EQ(handle_tui_key(app, code_key(KeyCode::Down)).kind, TuiAction::Kind::Refresh);
  EXPECT_EQ(app.observation_offset, 381u);
  EXPECT_EQ(app.observation_selected, 19u);
  EXPECT_EQ(handle_tui_key(app, code_key(KeyCode::Home)).kind, TuiAction::Kind::Refresh);
  EXPECT_EQ(app.observation_offset + app.observation_selected, 0u);
  perform_tui_action(app, store.store(), TuiAction::of(TuiAction::Kind::Refresh));

  handle_tui_key(app, char_key(U'/'));
  ASSERT_EQ(app.mode, DashboardMode::SearchInput);
  for (char32_t ch : std::u32string(U"needle q")) handle_tui_key(app, char_key(ch));
  EXPECT_EQ(app.search_text, "needle q");  // q types, it does not quit
  handle_tui_key(app, code_key(KeyCode::Backspace));
  handle_tui_key(app, code_key(KeyCode::Backspace));
  EXPECT_EQ(handle_tui_key(app, code_key(KeyCode::Backspace)).kind, TuiAction::Kind::ReloadLists);
  perform_tui_action(app, store.store(), TuiAction::of(TuiAction::Kind::ReloadLists));
  ASSERT_EQ(app.observation_total, 1);
  handle_tui_key(app, code_key(KeyCode::Enter));
  TuiAction open = handle_tui_key(app, code_key(KeyCode::Enter));
  ASSERT_EQ(open.kind, TuiAction::Kind::OpenDetail);
  perform_tui_action(app, store.store(), open);
  ASSERT_EQ(app.screen, TuiScreen::Detail);
  const std::int64_t id = app.detail->id;

  TuiAction ask = handle_tui_key(app, char_key(U'd'));
  perform_tui_action(app, store.store(), ask);
  ASSERT_TRUE(app.pending);
  EXPECT_EQ(app.pending->title, "Delete memory #" + std::to_string(id) + "?");
  EXPECT_EQ(app.pending->lines.back(), "This can be recovered from the store.");
  // q answers the question (cancelled), it does not quit.
  EXPECT_EQ(handle_tui_key(app, char_key(U'q')).kind, TuiAction::Kind::Nothing);
  EXPECT_EQ(app.status, "Cancelled");
  perform_tui_action(app, store.store(), handle_tui_key(app, char_key(U'd')));
  TuiAction confirm = handle_tui_key(app, char_key(U'Y', kControl));
  ASSERT_EQ(confirm.kind, TuiAction::Kind::Delete);
  perform_tui_action(app, store.store(), confirm);
  EXPECT_EQ(app.status, "Memory #" + std::to_string(id) + " deleted");
  EXPECT_EQ(app.screen, TuiScreen::Dashboard);  // back from that memory's own detail
  EXPECT_FALSE(app.detail);
  EXPECT_EQ(app.counts.observations, 449);
  EXPECT_TRUE(perform_tui_action(app, store.store(), handle_tui_key(app, char_key(U'q'))));
}

TEST_F(TuiTest, DeleteElsewhereDropsAStaleDetailWithoutGoingBack) {
  const std::int64_t a = save("first", "a");
  save("second", "b");
  TuiApp app = prepared();
  app.screen = TuiScreen::Dashboard;
  perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::OpenDetail, a});
  handle_tui_key(app, code_key(KeyCode::Esc));
  ASSERT_EQ(app.screen, TuiScreen::Dashboard);
  perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::Delete, 0, {}, {DeleteTarget::Kind::Memory, a, {}}, true});
  EXPECT_EQ(app.screen, TuiScreen::Dashboard);
  EXPECT_FALSE(app.detail);
  EXPECT_EQ(app.status, "Memory #" + std::to_string(a) + " permanently deleted");
}

TEST_F(TuiTest, KeyTable) {
  save("one", "x");
  TuiApp app = prepared();
  struct Row {
    Key key;
    TuiScreen screen;
    TuiAction::Kind action;
  } rows[] = {
      {char_key(U'g'), TuiScreen::Dashboard, TuiAction::Kind::Nothing},
      {char_key(U's'), TuiScreen::Dashboard, TuiAction::Kind::Nothing},
      {char_key(U'c', kControl), TuiScreen::Cloud, TuiAction::Kind::Nothing},  // no modifier is looked at
      {char_key(U'?'), TuiScreen::Help, TuiAction::Kind::Nothing},
      {char_key(U'R'), TuiScreen::Help, TuiAction::Kind::Refresh},
      {char_key(U'u'), TuiScreen::Help, TuiAction::Kind::Nothing},
      {code_key(KeyCode::Esc), TuiScreen::Cloud, TuiAction::Kind::Nothing},
      {code_key(KeyCode::Tab), TuiScreen::Cloud, TuiAction::Kind::Nothing},
      {char_key(U'q'), TuiScreen::Cloud, TuiAction::Kind::Quit},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(handle_tui_key(app, r.key).kind, r.action) << static_cast<int>(r.key.ch);
    EXPECT_EQ(app.screen, r.screen) << static_cast<int>(r.key.ch);
  }
  Key release = char_key(U'q');
  release.kind = KeyKind::Release;
  EXPECT_EQ(handle_tui_key(app, release).kind, TuiAction::Kind::Nothing);
  // A paste is text for the search input and nothing elsewhere.
  handle_tui_paste(app, "d\ny");
  EXPECT_EQ(app.search_text, "");
  handle_tui_key(app, char_key(U'/'));
  handle_tui_paste(app, "d\ny");
  EXPECT_EQ(app.search_text, "d\ny");
}

TEST_F(TuiTest, TruncateBase64AndServerAddress) {
  EXPECT_EQ(truncate_to_width("abcdef", 5), "ab...");
  EXPECT_EQ(truncate_to_width("abcdef", 3), "abc");
  EXPECT_EQ(truncate_to_width("abc", 3), "abc");
  EXPECT_EQ(truncate_to_width("αβγδεζ", 5), "αβ...");
  EXPECT_EQ(base64(""), "");
  EXPECT_EQ(base64("abc"), "YWJj");
  EXPECT_EQ(base64("abcd"), "YWJjZA==");
  EXPECT_EQ(server_without_credentials("https://user:secret@host:8443/x"), "https://host:8443/x");
  EXPECT_EQ(server_without_credentials("https://host/a@b"), "https://host/a@b");
}

}  // namespace
}  // namespace velto::tui
