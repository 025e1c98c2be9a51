#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>

#include "memory/prompts.hpp"
#include "setup/install.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tui_store.hpp"
#include "sync/enrollment.hpp"
#include "sync/target.hpp"

namespace velto::tui {
namespace app_test {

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
               {TuiScreen::Detail, "DETAIL", "j/k scroll"},     {TuiScreen::Session, "SESSION", "j/k select"},
               {TuiScreen::Timeline, "TIMELINE", "j/k select"}, {TuiScreen::Cloud, "CLOUD", "R refresh"},
               {TuiScreen::Help, "HELP", "Enter/Esc back"},     {TuiScreen::Setup, "SETUP", "j/k select"}};
  for (const Case& c : cases) {
    app.screen = c.screen;
    Frame f = draw(app, w, h);
    const std::string top = f.buffer.row_text(0), name = f.buffer.row_text(1);
    EXPECT_EQ(top.rfind("╭", 0), 0u) << c.header;
    EXPECT_NE(name.find(" VELTO   " + c.header), std::string::npos) << name;
    EXPECT_EQ(f.buffer.row_text(static_cast<std::uint16_t>(h - 2))
                  .rfind(c.hint.substr(0, std::min<std::size_t>(c.hint.size(), w)), 0),
              0u)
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
  EXPECT_EQ(f.buffer.at(1, 10).style.bg, colour::kCyan);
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
  EXPECT_EQ(app.pending->lines.back(), "Hidden, not erased, and there is no undo.");
  // q answers the question (cancelled), it does not quit.
  EXPECT_EQ(handle_tui_key(app, char_key(U'q')).kind, TuiAction::Kind::Nothing);
  EXPECT_EQ(app.status, "Cancelled");
  perform_tui_action(app, store.store(), handle_tui_key(app, char_key(U'd')));
  TuiAction confirm = handle_tui_key(app, char_key(U'Y', Control));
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
  perform_tui_action(app, store.store(),
                     TuiAction{TuiAction::Kind::Delete, 0, {}, {DeleteTarget::Kind::Memory, a, {}}, true});
  EXPECT_EQ(app.screen, TuiScreen::Dashboard);
  EXPECT_FALSE(app.detail);
  EXPECT_EQ(app.status, "Memory #" + std::to_string(a) + " permanently deleted");
}

// Scrolling stops where the last draw put the last line on the panel's last row; after the
// terminal grew, the first key up moves from that new end, not from the old position.
TEST_F(TuiTest, ScrollingStopsAtTheEndTheLastDrawMeasured) {
  std::string content;
  for (int i = 0; i < 100; ++i) content += "line " + std::to_string(i) + "\n";
  const std::int64_t id = save("long", content);
  TuiApp app = prepared();
  perform_tui_action(app, store.store(), TuiAction{.kind = TuiAction::Kind::OpenDetail, .id = id});
  ASSERT_EQ(app.screen, TuiScreen::Detail);
  draw(app, 80, 24);  // 9 rows of text: the last first line is 100 - 9
  for (int i = 0; i < 200; ++i) handle_tui_key(app, char_key(U'j'));
  EXPECT_EQ(app.detail_scroll, 91);
  draw(app, 80, 40);  // 25 rows: the end is now 75
  handle_tui_key(app, char_key(U'k'));
  EXPECT_EQ(app.detail_scroll, 74);
  for (int i = 0; i < 200; ++i) handle_tui_key(app, code_key(KeyCode::Up));
  EXPECT_EQ(app.detail_scroll, 0);

  // The help: 39 lines in 17 rows at 80x24; opening it again starts at its top.
  handle_tui_key(app, char_key(U'?'));
  draw(app, 80, 24);
  for (int i = 0; i < 50; ++i) handle_tui_key(app, code_key(KeyCode::Down));
  EXPECT_EQ(app.help_scroll, 22);
  handle_tui_key(app, code_key(KeyCode::Esc));
  handle_tui_key(app, char_key(U'h'));
  EXPECT_EQ(app.help_scroll, 0);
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
      {char_key(U'c', Control), TuiScreen::Cloud, TuiAction::Kind::Nothing},  // no modifier is looked at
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

TEST_F(TuiTest, CloudPanelFromTheFileTheEnvironmentAndTheStore) {
  save("one", "x");
  const std::filesystem::path file = store.dir() / "cloud.json";
  auto write = [&](std::string_view text) { std::ofstream(file) << text; };
  testing::ScopedEnv no_server("VELTO_CLOUD_SERVER", std::nullopt);
  testing::ScopedEnv no_token("VELTO_CLOUD_TOKEN", std::nullopt);
  {
    // No file, the server from the environment; its credentials never reach the panel.
    testing::ScopedEnv server("VELTO_CLOUD_SERVER", "https://me:pw@env.example:8443/sync");
    TuiApp app = prepared();
    EXPECT_EQ(app.cloud.server, "https://env.example:8443/sync");
    EXPECT_TRUE(app.cloud.configured);
    EXPECT_FALSE(app.cloud.enabled);
    EXPECT_FALSE(app.cloud.error);
  }
  write("{ not json");
  TuiApp broken = prepared();
  EXPECT_EQ(broken.cloud.server, "");
  EXPECT_TRUE(broken.cloud.projects.empty());
  EXPECT_FALSE(broken.cloud.configured || broken.cloud.enabled);
  EXPECT_FALSE(broken.cloud.error);

  write(
      R"({"server": " https://user:secret@sync.example/ ", "token": "tok-123", "projects": ["Web", " api ", "web", ""],
            "enabled": true})");
  ASSERT_TRUE(sync::enroll_project(store.store(), rules::ProjectName::normalize("web")));
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(sync::record_sync_failure(store.store(), "cloud", "connection refused",
                                          std::chrono::system_clock::now() + std::chrono::hours(1)));
  TuiApp app = prepared();
  EXPECT_EQ(app.cloud.server, "https://sync.example/");
  EXPECT_EQ(app.cloud.projects, (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(app.cloud.enrolled, (std::vector<std::string>{"web"}));
  EXPECT_TRUE(app.cloud.configured && app.cloud.enabled);
  ASSERT_TRUE(app.cloud.target);
  EXPECT_EQ(app.cloud.target->consecutive_failures, 3);
  app.screen = TuiScreen::Cloud;
  const std::string shown = screen(draw(app, 120, 30));
  EXPECT_EQ(shown.find("secret"), std::string::npos);
  EXPECT_EQ(shown.find("tok-123"), std::string::npos);
  EXPECT_NE(shown.find("State:       " + app.cloud.target->lifecycle + ", 3 failure(s) in a row, waiting until "),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("connection refused"), std::string::npos);

  // Sync tables that cannot be read: the refresh still succeeds and the panel carries the error.
  store.exec("DROP TABLE sync_enrolled_projects");
  EXPECT_FALSE(perform_tui_action(app, store.store(), TuiAction::of(TuiAction::Kind::Refresh)));
  EXPECT_EQ(app.status, "Data refreshed");
  ASSERT_TRUE(app.cloud.error);
  EXPECT_NE(app.cloud.error->find("sync_enrolled_projects"), std::string::npos) << *app.cloud.error;
  EXPECT_TRUE(app.cloud.enrolled.empty());
  EXPECT_EQ(app.cloud.queued + app.cloud.deferred + app.cloud.dead, 0u);
}

TEST_F(TuiTest, StartUpLanguagesFromTheSettingsAndTheSystem) {
  using settings::Language;
  auto languages = [&] {
    auto app = prepare_tui(store.store());
    EXPECT_TRUE(app) << (app ? "" : app.error());
    return app ? std::pair{app->language, app->voice_language} : std::pair{Language::En, Language::En};
  };
  const std::filesystem::path file = store.dir() / "settings.json";
  {
    testing::ScopedEnv system("VELTO_SYSTEM_LANGUAGE", "de");
    EXPECT_EQ(languages(), std::pair(Language::De, Language::De));  // no settings file
    std::ofstream(file) << "{ broken";
    EXPECT_EQ(languages(), std::pair(Language::De, Language::De));
    // The interface set, the voice not: the persona follows the interface, not the system.
    std::ofstream(file) << R"({"interface": "fr"})";
    EXPECT_EQ(languages(), std::pair(Language::Fr, Language::Fr));
    std::ofstream(file) << R"({"interface": "fr", "voice_language": "sv"})";
    EXPECT_EQ(languages(), std::pair(Language::Fr, Language::Sv));
  }
  std::filesystem::remove(file);
  testing::ScopedEnv unknown("VELTO_SYSTEM_LANGUAGE", "ja");
  EXPECT_EQ(languages(), std::pair(Language::En, Language::En));
}

TEST_F(TuiTest, SessionAndTimelineScreens) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(save("s1 note " + std::to_string(i), "x"));
  ASSERT_TRUE(memory::ensure_session(store.store(), "s2", rules::ProjectName::normalize("api"), "", false));
  save("s2 note", "x", "api", "s2");
  TuiApp app = prepared();
  app.screen = TuiScreen::Dashboard;

  app.status = "kept";
  EXPECT_FALSE(perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::OpenSession, 0, "not-loaded"}));
  EXPECT_EQ(app.screen, TuiScreen::Dashboard);
  EXPECT_EQ(app.status, "kept");

  handle_tui_key(app, char_key(U's'));
  ASSERT_EQ(app.tab, DashboardTab::Sessions);
  ASSERT_EQ(app.sessions.size(), 2u);
  while (app.sessions[app.session_selected].id != "s1") handle_tui_key(app, char_key(U'j'));
  TuiAction open = handle_tui_key(app, code_key(KeyCode::Enter));
  ASSERT_EQ(open, (TuiAction{TuiAction::Kind::OpenSession, 0, "s1"}));
  perform_tui_action(app, store.store(), open);
  ASSERT_EQ(app.screen, TuiScreen::Session);
  EXPECT_EQ(app.screen_history.back(), TuiScreen::Dashboard);
  ASSERT_TRUE(app.session_view);
  EXPECT_EQ(app.session_view->memories.size(), 5u);
  EXPECT_EQ(app.session_memory_total, 5);
  EXPECT_FALSE(app.status);

  // End jumps to the last memory; Enter opens it, t its timeline.
  handle_tui_key(app, code_key(KeyCode::End));
  EXPECT_EQ(app.session_memory_selected, 4u);
  const std::int64_t last = app.session_view->memories[4].id;
  perform_tui_action(app, store.store(), handle_tui_key(app, code_key(KeyCode::Enter)));
  ASSERT_EQ(app.screen, TuiScreen::Detail);
  ASSERT_EQ(app.detail->id, last);
  // Opening a detail from the detail pushes nothing more.
  perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::OpenDetail, ids[2]});
  EXPECT_EQ(app.screen_history, (std::vector<TuiScreen>{TuiScreen::Dashboard, TuiScreen::Session}));
  perform_tui_action(app, store.store(), handle_tui_key(app, char_key(U't')));
  ASSERT_EQ(app.screen, TuiScreen::Timeline);
  ASSERT_TRUE(app.timeline);
  EXPECT_EQ(app.timeline->before.size(), 2u);
  EXPECT_EQ(app.timeline->after.size(), 2u);
  EXPECT_EQ(app.timeline_selected, 2u);  // the focus
  handle_tui_key(app, char_key(U'k'));
  TuiAction earlier = handle_tui_key(app, code_key(KeyCode::Enter));
  EXPECT_EQ(earlier, (TuiAction{TuiAction::Kind::OpenDetail, app.timeline->before[1].id}));
  for (int i = 0; i < 9; ++i) handle_tui_key(app, char_key(U'j'));
  EXPECT_EQ(app.timeline_selected, 4u);  // clamped to the last row

  // Deleting a memory the open session lists takes it out of the session's page at once.
  perform_tui_action(app, store.store(),
                     TuiAction{TuiAction::Kind::Delete, 0, {}, {DeleteTarget::Kind::Memory, ids[0], {}}, false});
  EXPECT_EQ(app.status, "Memory #" + std::to_string(ids[0]) + " deleted");
  EXPECT_EQ(app.session_memory_total, 4);
  EXPECT_EQ(app.session_view->memories.size(), 4u);
  EXPECT_EQ(app.screen, TuiScreen::Timeline);  // not that memory's detail: no going back
}

TEST_F(TuiTest, DeletingSessionsAndPrompts) {
  save("a", "x");
  save("b", "x");
  ASSERT_TRUE(memory::ensure_session(store.store(), "s2", rules::ProjectName::normalize("web"), "", false));
  save("c", "x", "web", "s2");
  auto prompt =
      memory::save_prompt(store.store(), "s1", "  first line\nsecond line of a prompt that is long enough to be cut  ",
                          rules::ProjectName::normalize(std::string("web")));
  ASSERT_TRUE(prompt);
  TuiApp app = prepared();
  auto ask = [&](DeleteTarget target, bool hard) {
    app.pending.reset();
    perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::ConfirmDelete, 0, {}, std::move(target), hard});
    return app.pending ? app.pending->lines : std::vector<std::string>{};
  };
  const DeleteTarget s1{DeleteTarget::Kind::Session, 0, "s1"}, s2{DeleteTarget::Kind::Session, 0, "s2"};
  // d empties a session and keeps it, D deletes it; what goes never comes back.
  EXPECT_EQ(ask(s1, false), (std::vector<std::string>{"2 memory(s)", "1 prompt(s)", "",
                                                      "Memories hidden, prompts erased, and there is no undo."}));
  EXPECT_EQ(app.pending->title, "Empty session s1?");
  EXPECT_EQ(ask(s2, false),
            (std::vector<std::string>{"1 memory(s)", "0 prompt(s)", "", "Hidden, not erased, and there is no undo."}));
  EXPECT_EQ(ask(s2, true).back(), "This cannot be undone.");
  EXPECT_EQ(app.pending->title, "Delete session s2?");
  EXPECT_EQ(ask({DeleteTarget::Kind::Session, 0, std::string(50, 'z')}, false).front(), "0 memory(s)");
  EXPECT_EQ(app.pending->title, "Empty session " + std::string(37, 'z') + "...?");

  const DeleteTarget p{DeleteTarget::Kind::Prompt, prompt->id, {}};
  const std::vector<std::string> prompt_lines = ask(p, false);
  ASSERT_EQ(prompt_lines.size(), 3u);
  EXPECT_EQ(prompt_lines[0], "first line second line of a prompt that is long enough to...");
  // A prompt goes for good even under d.
  EXPECT_EQ(prompt_lines[2], "This cannot be undone.");
  EXPECT_EQ(app.pending->on_confirm, (TuiAction{TuiAction::Kind::Delete, 0, {}, p, false}));
  perform_tui_action(app, store.store(), handle_tui_key(app, char_key(U'y')));
  EXPECT_EQ(app.status, "Prompt #" + std::to_string(prompt->id) + " deleted");
  EXPECT_EQ(app.counts.prompts, 0);

  // The open session deleted from its own screen: the view goes and the screen goes back.
  app.screen = TuiScreen::Dashboard;
  handle_tui_key(app, char_key(U's'));
  perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::OpenSession, 0, "s1"});
  ASSERT_EQ(app.screen, TuiScreen::Session);
  perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::Delete, 0, {}, s1, true});
  EXPECT_EQ(app.status, "Session s1 permanently deleted, with 2 memory(s) and 0 prompt(s)");
  EXPECT_EQ(app.screen, TuiScreen::Dashboard);
  EXPECT_FALSE(app.session_view);
  EXPECT_EQ(app.session_memory_total, 0);
  EXPECT_EQ(app.counts.observations, 1);
  // A failed deletion changes nothing and reloads nothing.
  perform_tui_action(app, store.store(),
                     TuiAction{TuiAction::Kind::Delete, 0, {}, {DeleteTarget::Kind::Prompt, 999, {}}, false});
  EXPECT_TRUE(app.status_is_error);
  EXPECT_EQ(app.screen, TuiScreen::Dashboard);
}

TEST_F(TuiTest, DeletingAProjectResetsTheViews) {
  const std::int64_t a = save("web one", "x");
  save("web two", "x");
  // A memory of another project in web's session: the hard deletion keeps that session.
  save("api one", "x", "api");
  ASSERT_TRUE(memory::ensure_session(store.store(), "s2", rules::ProjectName::normalize("web"), "", false));
  save("web three", "x", "web", "s2");
  TuiApp app = prepared();

  perform_tui_action(app, store.store(),
                     TuiAction{TuiAction::Kind::ConfirmDelete, 0, {}, {DeleteTarget::Kind::Project, 0, "nope"}, false});
  EXPECT_FALSE(app.pending);
  EXPECT_EQ(app.status, "project not found: nope");
  EXPECT_TRUE(app.status_is_error);
  perform_tui_action(app, store.store(),
                     TuiAction{TuiAction::Kind::ConfirmDelete, 0, {}, {DeleteTarget::Kind::Project, 0, "WEB"}, false});
  ASSERT_TRUE(app.pending);
  EXPECT_EQ(app.pending->title, "Delete project WEB?");
  EXPECT_EQ(app.pending->lines, (std::vector<std::string>{"3 memory(s)", "2 session(s)", "0 prompt(s)", "",
                                                          "Hidden, not erased, and there is no undo."}));
  app.pending.reset();

  // The filter panel's cursor names the project; the views of it are open deep in the history.
  app.screen = TuiScreen::Dashboard;
  handle_tui_key(app, char_key(U'f'));
  while (app.counts.projects[app.filter_selected] != "web") handle_tui_key(app, char_key(U'j'));
  handle_tui_key(app, char_key(U' '));
  ASSERT_EQ(app.project_filter, (std::vector<std::string>{"web"}));
  TuiAction confirm = handle_tui_key(app, char_key(U'D'));
  ASSERT_EQ(confirm, (TuiAction{TuiAction::Kind::ConfirmDelete, 0, {}, {DeleteTarget::Kind::Project, 0, "web"}, true}));
  handle_tui_key(app, code_key(KeyCode::Esc));
  handle_tui_key(app, char_key(U's'));
  perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::OpenSession, 0, "s1"});
  perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::OpenDetail, a});
  perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::OpenTimeline, a});
  app.session_offset = app.observation_offset = 5;
  ASSERT_EQ(app.screen_history, (std::vector<TuiScreen>{TuiScreen::Dashboard, TuiScreen::Session, TuiScreen::Detail}));

  perform_tui_action(app, store.store(), confirm);
  ASSERT_TRUE(app.pending);
  EXPECT_EQ(app.pending->lines.back(), "This cannot be undone.");
  perform_tui_action(app, store.store(), handle_tui_key(app, char_key(U'y')));
  EXPECT_EQ(app.status,
            "Project web permanently deleted, with 3 memory(s), 1 session(s) and 0 prompt(s)"
            " — 1 session(s) kept, they hold other projects' rows");
  EXPECT_FALSE(app.status_is_error);
  EXPECT_EQ(app.screen, TuiScreen::Dashboard);
  EXPECT_EQ(app.screen_history, (std::vector<TuiScreen>{TuiScreen::Dashboard}));
  EXPECT_FALSE(app.detail);
  EXPECT_FALSE(app.session_view);
  EXPECT_TRUE(app.timeline);
  EXPECT_TRUE(app.project_filter.empty());
  EXPECT_EQ(app.observation_offset + app.session_offset + app.prompt_offset, 0u);
  EXPECT_EQ(app.counts.observations, 1);
  EXPECT_EQ(app.counts.projects, (std::vector<std::string>{"api"}));

  // A project whose sessions all go: no tail.
  perform_tui_action(app, store.store(),
                     TuiAction{TuiAction::Kind::Delete, 0, {}, {DeleteTarget::Kind::Project, 0, "api"}, false});
  EXPECT_EQ(app.status, "Project api deleted, with 1 memory(s), 0 session(s) and 0 prompt(s)");
}

// Keys that need no store, on a state built by hand.
TEST(TuiKeys, EdgesOfTheKeyTable) {
  using K = TuiAction::Kind;
  TuiApp empty;
  empty.screen = TuiScreen::Dashboard;
  EXPECT_EQ(handle_tui_key(empty, char_key(U'/')).kind, K::Nothing);
  EXPECT_EQ(empty.mode, DashboardMode::List);
  EXPECT_EQ(empty.status, "Nothing saved yet — there is nothing to search");
  EXPECT_TRUE(empty.status_is_error);

  TuiApp app;
  app.screen = TuiScreen::Dashboard;
  app.counts.observations = 1000;
  app.counts.projects = {"api", "web", "cli"};
  for (int i = 0; i < 400; ++i) app.observations.push_back(store::Observation{.id = 600 - i});
  app.observation_offset = 400;
  app.observation_total = 1000;
  app.prompts = {store::Prompt{.id = 9, .content = "  what broke?\n  "}};

  // Up past the window's first row: the window moves so the target sits at cursor 380.
  EXPECT_EQ(handle_tui_key(app, code_key(KeyCode::Up)).kind, K::Refresh);
  EXPECT_EQ(app.observation_offset, 19u);
  EXPECT_EQ(app.observation_selected, 380u);
  // End and Home reach the ends of the whole result, not of the window.
  EXPECT_EQ(handle_tui_key(app, code_key(KeyCode::End)).kind, K::Refresh);
  EXPECT_EQ(app.observation_offset + app.observation_selected, 999u);
  EXPECT_EQ(app.observation_selected, 19u);
  EXPECT_EQ(handle_tui_key(app, code_key(KeyCode::Home)).kind, K::Refresh);
  EXPECT_EQ(app.observation_offset + app.observation_selected, 0u);

  // The search input: Enter and Esc leave it keeping the text; Esc on the list then clears it.
  app.observation_offset = 7;
  handle_tui_key(app, char_key(U'/'));
  EXPECT_EQ(handle_tui_key(app, code_key(KeyCode::Backspace)).kind, K::ReloadLists);  // even on an empty text
  for (char32_t ch : std::u32string(U"ab")) handle_tui_key(app, char_key(ch));
  EXPECT_EQ(handle_tui_key(app, char_key(U'u', Alt)).kind, K::Nothing);
  EXPECT_EQ(app.search_text, "ab");
  EXPECT_EQ(handle_tui_key(app, code_key(KeyCode::Enter)).kind, K::Nothing);
  EXPECT_EQ(app.mode, DashboardMode::List);
  handle_tui_key(app, char_key(U'/'));
  EXPECT_EQ(handle_tui_key(app, code_key(KeyCode::Esc)).kind, K::Nothing);
  EXPECT_EQ(app.search_text, "ab");
  app.observation_offset = 7;
  EXPECT_EQ(handle_tui_key(app, code_key(KeyCode::Esc)).kind, K::Refresh);
  EXPECT_EQ(app.search_text, "");
  EXPECT_EQ(app.observation_offset, 0u);
  EXPECT_EQ(app.screen, TuiScreen::Dashboard);
  handle_tui_key(app, char_key(U'/'));
  handle_tui_key(app, char_key(U'x'));
  EXPECT_EQ(handle_tui_key(app, char_key(U'u', Control)).kind, K::ReloadLists);
  EXPECT_EQ(app.search_text, "");
  handle_tui_key(app, code_key(KeyCode::Enter));

  // PageDown in the filter panel moves one project.
  handle_tui_key(app, char_key(U'f'));
  ASSERT_EQ(app.mode, DashboardMode::Filter);
  handle_tui_key(app, code_key(KeyCode::PageDown));
  EXPECT_EQ(app.filter_selected, 1u);
  handle_tui_key(app, char_key(U'f'));

  // Enter on a prompt only shows it.
  handle_tui_key(app, code_key(KeyCode::Tab));
  handle_tui_key(app, code_key(KeyCode::Tab));
  ASSERT_EQ(app.tab, DashboardTab::Prompts);
  EXPECT_EQ(handle_tui_key(app, code_key(KeyCode::Enter)).kind, K::Nothing);
  EXPECT_EQ(app.screen, TuiScreen::Dashboard);
  EXPECT_EQ(app.status, "Prompt #9: what broke?");

  // A detail without a memory: t and Enter do nothing; f and Tab do nothing off the dashboard.
  app.screen = TuiScreen::Detail;
  EXPECT_EQ(handle_tui_key(app, char_key(U't')).kind, K::Nothing);
  EXPECT_EQ(handle_tui_key(app, code_key(KeyCode::Enter)).kind, K::Nothing);
  handle_tui_key(app, char_key(U'f'));
  handle_tui_key(app, code_key(KeyCode::Tab));
  EXPECT_EQ(app.mode, DashboardMode::List);
  EXPECT_EQ(app.tab, DashboardTab::Prompts);
  EXPECT_EQ(app.screen, TuiScreen::Detail);

  // Removing velto takes a bare y: a chord cancels the question.
  auto ask_uninstall = [&] {
    app.pending = PendingDialog{"Remove Velto from this machine?", {}, TuiAction::of(K::Uninstall)};
  };
  ask_uninstall();
  EXPECT_EQ(handle_tui_key(app, char_key(U'y', Control)).kind, K::Nothing);
  EXPECT_FALSE(app.pending);
  EXPECT_EQ(app.status, "Cancelled");
  ask_uninstall();
  EXPECT_EQ(handle_tui_key(app, char_key(U'Y', Shift)).kind, K::Uninstall);
  // Other questions take y with any modifier.
  app.pending = PendingDialog{"Delete memory #1?", {}, TuiAction::of(K::Delete)};
  EXPECT_EQ(handle_tui_key(app, char_key(U'y', Alt)).kind, K::Delete);
}

// The question counts the memories and the agents velto is wired into; only a y ends the interface,
// and nothing is removed while it runs.
TEST_F(TuiTest, UninstallAsksWithWhatGoesAndEndsTheInterfaceOnlyOnYes) {
  testing::TempDir home;
  testing::ScopedEnv h("HOME", home.path().string());
  testing::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  ASSERT_TRUE(setup::install_agent("cursor", {}));
  save("one", "a");
  save("two", "b");
  TuiApp app = prepared();
  EXPECT_FALSE(perform_tui_action(app, store.store(), TuiAction::of(TuiAction::Kind::ConfirmUninstall)));
  ASSERT_TRUE(app.pending);
  EXPECT_EQ(app.pending->title, "Remove Velto from this machine?");
  ASSERT_EQ(app.pending->lines.size(), 5u);
  EXPECT_TRUE(app.pending->lines[0].starts_with("2 memor")) << app.pending->lines[0];
  EXPECT_TRUE(app.pending->lines[1].starts_with("1 agent")) << app.pending->lines[1];
  EXPECT_EQ(app.pending->lines[2], app.database_path);
  EXPECT_EQ(app.pending->lines[3], "");
  EXPECT_EQ(app.pending->lines[4], "Everything above goes. This cannot be undone.");
  EXPECT_EQ(handle_tui_key(app, char_key(U'n')).kind, TuiAction::Kind::Nothing);
  EXPECT_FALSE(app.uninstall_requested);

  perform_tui_action(app, store.store(), TuiAction::of(TuiAction::Kind::ConfirmUninstall));
  const TuiAction yes = handle_tui_key(app, char_key(U'y'));
  ASSERT_EQ(yes.kind, TuiAction::Kind::Uninstall);
  EXPECT_TRUE(perform_tui_action(app, store.store(), yes));
  EXPECT_TRUE(app.uninstall_requested);
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".cursor" / "mcp.json"));
}

}  // namespace app_test
}  // namespace velto::tui
