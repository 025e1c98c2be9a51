/*
 * Draws the terminal interface's screens into an in-memory frame and checks the text, colours and
 * cursor found at exact cells. A test takes a prepared app, sets its fields directly or through
 * perform_tui_action against the fixture's store, draws it at a chosen console size and reads the
 * frame back. The expected coordinates share one layout: the header takes rows 0 to 2, the body
 * starts at row 3 and the footer takes the last two rows. Because draw is given the app and no
 * store, a change made in the store or in a search shows up in the lists after the app has been
 * reloaded. The last tests repeat the drawing for all interface languages.
 */
#include "tui/draw.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "memory/prompts.hpp"
#include "settings/placeholder.hpp"
#include "settings/ui_texts.hpp"
#include "settings/voice.hpp"
#include "support/tui_store.hpp"
#include "tui/home_art.hpp"
#include "util/utf8.hpp"

namespace velto::tui {
namespace draw_test {

using settings::Language;
using settings::UiText;

// Adds nothing to TuiStore; it gives these tests a suite name of their own on top of the shared
// store and drawing helpers.
class TuiDraw : public testing::TuiStore {};

// Builds a memory that is never saved, for tests that put it straight into the app. The project
// and topic stay unset, so the detail screen shows them as "global" and "-" until a test fills
// them in.
store::Observation memory_row(std::int64_t id, std::string title, std::string content = "text") {
  store::Observation o;
  o.id = id;
  o.session_id = "s1";
  o.type = "decision";
  o.title = std::move(title);
  o.content = std::move(content);
  o.scope = "project";
  o.created_at = "2026-03-04T09:15:00.123Z";
  return o;
}

// The timeline counterpart of memory_row, for the rows around the focus. The session and time are
// fixed, so just the id and the title tell two entries apart in a drawn row.
store::TimelineEntry timeline_entry(std::int64_t id, std::string title) {
  store::TimelineEntry e;
  e.id = id;
  e.session_id = "s1";
  e.type = "bugfix";
  e.title = std::move(title);
  e.created_at = "2026-03-04T09:15:00.123Z";
  return e;
}

// Compares cell by cell and so returns a screen column. A search in the row's text would give a
// byte offset, which differs once a character before the mark takes more than one byte. Returns -1
// when the row has no mark.
int mark_column(const Frame& f, std::uint16_t y) {
  for (std::uint16_t x = 0; x < f.buffer.width(); ++x)
    if (f.buffer.at(x, y).symbol == "▸") return x;
  return -1;
}

// ---- Home ----

// English menu rows are 19 columns wide, so the wide layout needs 19 + 45 + 10 = 74 columns and
// a body of 29 rows (a console of 34).
TEST_F(TuiDraw, HomeSwitchesToThePictureAtItsSize) {
  // The first four sizes sit on or beside the limit: 73x34 is one column short and 74x33 one row
  // short, and either shortage alone must bring the compact layout.
  TuiApp app = prepared();
  struct Case {
    std::uint16_t w, h;
    bool wide;
  } cases[] = {{74, 34, true}, {73, 34, false}, {74, 33, false}, {120, 40, true}, {80, 24, false}};
  for (const Case& c : cases) {
    Frame f = draw(app, c.w, c.h);
    // The braille cell stands for the picture and the double corner for the compact box. The
    // compact sizes here have bodies of 28, 29 and 19 rows, enough for the box, so exactly one of
    // the two signs is expected in each frame.
    const bool braille = screen(f).find("⠿") != std::string::npos;
    EXPECT_EQ(braille, c.wide) << c.w << "x" << c.h << "\n" << screen(f);
    EXPECT_EQ(screen(f).find("╔") == std::string::npos, c.wide) << c.w << "x" << c.h;
  }

  // At exactly the size the picture starts on the body's first row and column.
  Frame f = draw(app, 74, 34);
  for (std::uint16_t i = 0; i < kHomeArtRows; ++i) EXPECT_EQ(cells(f, 0, 3 + i, 45), HOME_ART[i]) << i;
  auto gradient = [&](std::uint16_t line) { return f.buffer.at(0, 3 + line).style.fg; };
  EXPECT_EQ(gradient(0), rgb(180, 190, 254));
  EXPECT_EQ(gradient(5), rgb(180, 190, 254));
  EXPECT_EQ(gradient(6), rgb(137, 180, 250));
  EXPECT_EQ(gradient(28), rgb(148, 226, 213));
  EXPECT_FALSE(f.buffer.at(0, 3).style.bold);
  // The menu ten columns right of the picture, nine rows down: heading, blank, rows, blank, version.
  EXPECT_EQ(cells(f, 55, 12, 9), "  ACTIONS");
  // Column 56 is the second of the two leading blanks, so the heading's colour has to cover its
  // indent as well.
  EXPECT_EQ(f.buffer.at(56, 12).style.fg, colour::kDarkGray);
  EXPECT_EQ(cells(f, 55, 13, 19), std::string(19, ' '));
  EXPECT_EQ(cells(f, 55, 14, 19), "▸ Start setup      ");
  // The mark and its blank take columns 55 and 56, so column 57 is the label's first letter. The
  // whole style is compared: cyan, no background, bold.
  EXPECT_EQ(f.buffer.at(57, 14).style, (Style{colour::kCyan, std::nullopt, true}));
  EXPECT_EQ(cells(f, 55, 15, 11), "  Dashboard");
  EXPECT_EQ(f.buffer.at(57, 15).style.fg, colour::kGray);
  EXPECT_EQ(cells(f, 55, 20, 6), "  Quit");
  EXPECT_EQ(cells(f, 55, 22, 13), "  velto 0.5.0");

  // Centred in a larger body.
  Frame big = draw(app, 120, 40);
  // The block is 74 columns by 29 rows and the body here is 120 by 35, so it moves right by (120 -
  // 74) / 2 = 23 and down by (35 - 29) / 2 = 3, to row 6. The menu follows at column 23 + 45 + 10
  // = 78 and row 6 + 9 = 15.
  EXPECT_EQ(cells(big, 23, 6, 45), HOME_ART[0]);
  EXPECT_EQ(cells(big, 23, 34, 45), HOME_ART[28]);
  EXPECT_EQ(cells(big, 78, 15, 9), "  ACTIONS");
}

TEST_F(TuiDraw, HomeCompactShowsTheBoxOnlyWhenElevenRowsFit) {
  TuiApp app = prepared();
  // A body of 10 rows: the seven rows alone, centred; the box and heading are absent.
  Frame ten = draw(app, 80, 15);
  EXPECT_EQ(row_of(ten, "╔"), -1);
  // Seven rows in a body of ten leave three over; half of that, rounded down, puts the first row
  // at 3 + 1 = 4.
  EXPECT_EQ(row_of(ten, "▸ Start setup"), 4);
  EXPECT_EQ(row_of(ten, "ACTIONS"), -1);
  // 11 rows: the double box in cyan, an empty line, the rows; centred on the widest row.
  Frame eleven = draw(app, 80, 16);
  // Three box rows, one empty row and seven menu rows fill the eleven exactly, so the box starts
  // on the body's first row. The 19 columns are centred at (80 - 19) / 2 = 30, rounded down.
  EXPECT_EQ(cells(eleven, 30, 3, 19), "╔═════════════════╗");
  EXPECT_EQ(cells(eleven, 30, 4, 19), "║      VELTO      ║");
  EXPECT_EQ(eleven.buffer.at(30, 4).style.fg, colour::kCyan);
  EXPECT_EQ(cells(eleven, 30, 5, 19), "╚═════════════════╝");
  EXPECT_EQ(eleven.buffer.row_text(6), std::string(80, ' '));
  EXPECT_EQ(cells(eleven, 30, 7, 19), "▸ Start setup      ");
  EXPECT_EQ(cells(eleven, 30, 13, 19), "  Quit             ");
}

// In every language and both layouts the mark and the cyan row follow menu_selected, and the
// padded labels start in one column.
TEST_F(TuiDraw, HomeMenuStaysAlignedInEveryLanguage) {
  TuiApp app = prepared();
  for (Language language : settings::kAllLanguages) {
    // Changing the field is enough to switch the language, since the labels are looked up when the
    // frame is drawn.
    app.language = language;
    std::size_t label_chars = 0;
    // The widest label is counted in characters, because translated labels hold letters of several
    // bytes and a byte length would ask for too much padding.
    for (const HomeRow& row : HOME_MENU)
      label_chars = std::max(label_chars, util::char_count(settings::ui_text(language, row.label)));
    for (auto [w, h] : {std::pair<std::uint16_t, std::uint16_t>{120, 40}, {80, 24}}) {
      // The first, middle and last rows are selected in turn, so a mark or highlight fixed to one
      // row would fail.
      for (std::uint64_t selected : {0u, 3u, 6u}) {
        app.menu_selected = selected;
        Frame f = draw(app, w, h);
        int y_sel = row_of(f, "▸");
        // An assertion and not an expectation: a missing mark gives -1, which the casts below
        // would turn into a huge row number.
        ASSERT_GE(y_sel, 0) << screen(f);
        const int x = mark_column(f, static_cast<std::uint16_t>(y_sel));
        // Finds the menu from the mark instead of from fixed coordinates, so one loop serves both
        // layouts and all label widths. In English at 80x24 with row 3 selected the mark is on row
        // 14, and the menu starts on row 11.
        const int first = y_sel - static_cast<int>(selected);
        for (std::size_t i = 0; i < 7; ++i) {
          const auto y = static_cast<std::uint16_t>(first + static_cast<int>(i));
          const std::string label(settings::ui_text(language, HOME_MENU[i].label));
          // The subtraction cannot wrap below zero, because label_chars is the maximum over the
          // same menu in the same language.
          const std::string padded = label + std::string(label_chars - util::char_count(label), ' ');
          EXPECT_EQ(cells(f, static_cast<std::uint16_t>(x), y, 2), i == selected ? "▸ " : "  ")
              << settings::language_code(language) << " row " << i;
          EXPECT_EQ(cells(f, static_cast<std::uint16_t>(x + 2), y, static_cast<std::uint16_t>(label_chars)), padded)
              << settings::language_code(language) << " row " << i;
          EXPECT_EQ(f.buffer.at(static_cast<std::uint16_t>(x + 2), y).style.fg,
                    i == selected ? colour::kCyan : colour::kGray);
        }
      }
    }
  }
}

// ---- Cloud ----

struct CloudCase {
  // Printed with each failed check, as the cases share one loop.
  std::string name;
  CloudPanel panel;
  // The colour is that of the row's value, and nullopt expects a cell with no foreground set. An
  // empty text expects a blank row, whose colour is not checked.
  std::vector<std::pair<std::string, std::optional<Colour>>> rows;  // each row from the box's first inner row
};

TEST_F(TuiDraw, CloudPanelLines) {
  TuiApp app = prepared();
  app.screen = TuiScreen::Cloud;
  // The short path fixes where the hint breaks. In a panel with 98 inner columns its first row, up
  // to "and set", is exactly 98 characters long, so the variable's name starts the next row.
  app.database_path = "/d/velto.db";
  const Colour g = colour::kGreen, y = colour::kYellow, r = colour::kRed, d = colour::kDarkGray;
  // Holds both a reason and a last error, and the expected row is the last error. The healthy
  // state below has a reason alone, which then takes that row.
  sync::SyncTargetState failing;
  failing.lifecycle = "backoff";
  failing.consecutive_failures = 3;
  failing.backoff_until = "2026-05-01T10:00:00Z";
  failing.reason_message = "the reason";
  failing.last_error = "connection refused";
  sync::SyncTargetState healthy;
  healthy.lifecycle = "healthy";
  healthy.reason_message = "caught up";
  // The panels are filled by position, so the values are chosen to expose a swap: two different
  // project lists, and 3, 1 and 2 for queued, deferred and dead. In the store error case the
  // enrolled, queued and deferred rows turn to "unknown", while server, background and replicating
  // still show their values. The state row appears just in the two cases that have a target state.
  std::vector<CloudCase> cases = {
      {"unconfigured",
       CloudPanel{},
       {{"Server:      not configured", std::nullopt},
        {"Background:  disabled", y},
        {"Replicating: none", std::nullopt},
        {"Enrolled:    none", std::nullopt},
        {"Queued:      0 mutation(s)", std::nullopt},
        {"Deferred:    0 deferred, 0 dead", std::nullopt},
        {"", std::nullopt},
        {"Configure with: velto --data-dir /d cloud config set --server URL --project NAME --enable, and set", d},
        {"VELTO_CLOUD_TOKEN in the environment", d}}},
      {"configured and healthy",
       CloudPanel{"https://sync.example", {"api", "web"}, {"web"}, std::nullopt, healthy, 3, 1, 2, true, true},
       {{"Server:      https://sync.example", std::nullopt},
        {"Background:  enabled", g},
        {"Replicating: api, web", std::nullopt},
        {"Enrolled:    web", std::nullopt},
        {"Queued:      3 mutation(s)", std::nullopt},
        {"Deferred:    1 deferred, 2 dead", std::nullopt},
        {"State:       healthy", g},
        {"", std::nullopt},
        {"caught up", r},
        {"", std::nullopt}}},
      {"failing target",
       CloudPanel{"https://sync.example", {}, {}, std::nullopt, failing, 0, 0, 0, true, true},
       {{"Server:      https://sync.example", std::nullopt},
        {"Background:  enabled", g},
        {"Replicating: none", std::nullopt},
        {"Enrolled:    none", std::nullopt},
        {"Queued:      0 mutation(s)", std::nullopt},
        {"Deferred:    0 deferred, 0 dead", std::nullopt},
        {"State:       backoff, 3 failure(s) in a row, waiting until 2026-05-01T10:00:00Z", y},
        {"", std::nullopt},
        {"connection refused", r}}},
      {"store error",
       CloudPanel{"", {"web"}, {}, std::string("no such table: sync_mutations"), std::nullopt, 0, 0, 0, false, false},
       {{"Server:      not configured", std::nullopt},
        {"Background:  disabled", y},
        {"Replicating: web", std::nullopt},
        {"Enrolled:    unknown", std::nullopt},
        {"Queued:      unknown", std::nullopt},
        {"Deferred:    unknown", std::nullopt},
        {"", std::nullopt},
        {"The store could not be read: no such table: sync_mutations", r},
        {"", std::nullopt},
        {"Configure with: velto --data-dir /d cloud config set --server URL --project NAME --enable, and set", d},
        {"VELTO_CLOUD_TOKEN in the environment", d}}},
  };
  for (const CloudCase& c : cases) {
    app.cloud = c.panel;
    Frame f = draw(app, 100, 30);
    // rfind with position 0 tests that the row begins with this text. The rest of the border is
    // left open, so the check does not depend on how many dashes follow the title.
    EXPECT_EQ(f.buffer.row_text(3).rfind("╭ Cloud replication - read only ─", 0), 0u) << c.name;
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      const auto row = static_cast<std::uint16_t>(4 + i);
      const auto& [text, value_colour] = c.rows[i];
      std::string shown = cells(f, 1, row, 98);
      // Drops the padding up to the border. On a blank row find_last_not_of returns npos and npos
      // + 1 wraps to 0, so the erase empties the string and it equals the expected "".
      shown.erase(shown.find_last_not_of(' ') + 1);
      EXPECT_EQ(shown, text) << c.name << " row " << i;
      if (text.empty()) continue;
      // The value's colour, read on its last character; labels are dark gray.
      const auto last = static_cast<std::uint16_t>(util::char_count(text));
      // The text starts in column 1, so its last character stands in the column equal to its
      // length: "Background:  enabled" has 20 characters and is read at column 20.
      EXPECT_EQ(f.buffer.at(last, row).style.fg, value_colour) << c.name << " row " << i;
      // Two blanks after the colon tell a padded label from a message such as "The store could not
      // be read: ...", which has one and is coloured as a whole.
      if (text.find(":  ") != std::string::npos && text.rfind("Configure", 0) != 0) {
        EXPECT_EQ(f.buffer.at(1, row).style.fg, colour::kDarkGray) << c.name << " row " << i;
      }
    }
    EXPECT_EQ(row_of(f, "Configure with") >= 0, !c.panel.configured) << c.name;
  }

  // Narrow: lines wrap at the inner width, the value keeping its colour on the next rows.
  app.cloud = CloudPanel{};
  // The address has 21 + 30 = 51 characters, more than the 38 inner columns. It therefore leaves
  // the label's row and is split at 38: the 21 with 17 of the p's, then the remaining 13.
  app.cloud.server = "https://sync.example/" + std::string(30, 'p');
  app.cloud.enabled = app.cloud.configured = true;
  Frame narrow = draw(app, 40, 20);
  EXPECT_EQ(cells(narrow, 1, 4, 13), "Server:      ");
  EXPECT_EQ(cells(narrow, 1, 5, 38), "https://sync.example/" + std::string(17, 'p'));
  EXPECT_EQ(cells(narrow, 1, 6, 14), std::string(13, 'p') + " ");
  // The address sits in column 1 of its row, where labels usually stand, and must still have the
  // value's colour and not the label's dark gray.
  EXPECT_EQ(narrow.buffer.at(1, 5).style.fg, std::nullopt);
  EXPECT_EQ(cells(narrow, 1, 7, 20), "Background:  enabled");
  // Labels are padded to 13 columns, so a value on the label's own row starts at column 1 + 13 =
  // 14.
  EXPECT_EQ(narrow.buffer.at(14, 7).style.fg, colour::kGreen);
  EXPECT_EQ(narrow.buffer.at(1, 7).style.fg, colour::kDarkGray);

  // The hint wraps as the panel wraps, every row of it inside the border.
  app.cloud = CloudPanel{};
  app.database_path = "/home/someone/.velto/velto.db";
  Frame hinted = draw(app, 40, 24);
  const int first = row_of(hinted, "Configure with:");
  ASSERT_GE(first, 0) << screen(hinted);
  std::string joined;
  // Stops at the first row that begins with a blank. The bound of 22 is the first footer row of a
  // 24-row console, so a hint that ran on would not pull footer text in.
  for (auto y = static_cast<std::uint16_t>(first); y < 22 && hinted.buffer.at(1, y).symbol != " "; ++y) {
    EXPECT_EQ(cells(hinted, 39, y, 1), "│") << y;
    std::string row = cells(hinted, 1, y, 38);
    row.erase(row.find_last_not_of(' ') + 1);
    // Wrapping drops the blank at each break, so joining the trimmed rows with one blank restores
    // the sentence. The comparison below then fails if a word was lost, cut or repeated.
    joined += (joined.empty() ? "" : " ") + row;
  }
  EXPECT_EQ(joined, cloud_configure_hint(Language::En, app.database_path));
}

// The hint names the store the way the command line does: by its data directory when the file
// has the name a data directory gives it, else by the file, quoted where the shell needs it.
TEST_F(TuiDraw, CloudHintNamesTheStoreAsTheCommandLineDoes) {
  // The part of the command that does not depend on the path, kept once so that the cases differ
  // just in how the store is named.
  const std::string tail = " cloud config set --server URL --project NAME --enable";
  // A path with a blank, a quote or a dollar sign goes into single quotes, so the shell does not
  // expand $(reboot). A single quote cannot stand inside such quotes: it's becomes it, a closing
  // quote, an escaped quote, a reopening quote and s. For "/velto.db" the directory is "/" and not
  // an empty string.
  const std::pair<std::string, std::string> cases[] = {
      {"/home/someone/.velto/velto.db", "velto --data-dir /home/someone/.velto" + tail},
      {"/srv/stores/team.db", "velto --database /srv/stores/team.db" + tail},
      {"/home/some one/it's/velto.db", "velto --data-dir '/home/some one/it'\\''s'" + tail},
      {"/tmp/$(reboot)/velto.db", "velto --data-dir '/tmp/$(reboot)'" + tail},
      {"/velto.db", "velto --data-dir /" + tail},
  };
  for (const auto& [path, command] : cases)
    EXPECT_EQ(cloud_configure_hint(Language::En, path),
              "Configure with: " + command + ", and set VELTO_CLOUD_TOKEN in the environment")
        << path;
  // Every language carries the same command and names the variable.
  for (Language l : settings::kAllLanguages) {
    const std::string hint = cloud_configure_hint(l, "/srv/stores/team.db");
    EXPECT_NE(hint.find("velto --database /srv/stores/team.db" + tail), std::string::npos) << hint;
    EXPECT_NE(hint.find("VELTO_CLOUD_TOKEN"), std::string::npos) << hint;
    // The token is to come from the environment variable, so no language's text may offer it as an
    // argument of the command.
    EXPECT_EQ(hint.find("--token"), std::string::npos) << hint;
  }
}

// ---- Dashboard ----

TEST_F(TuiDraw, DashboardFiltersSearchAndRows) {
  // These 55 notes, the long title and the cli note make the 57 memories counted below, spread
  // over the projects web, api and cli.
  for (int i = 0; i < 55; ++i) save("web note " + std::to_string(i), "hay");
  const std::string long_title(60, 'L');
  save(long_title, "hay", "api");
  save("cli note", "hay", "cli");
  ASSERT_TRUE(memory::save_prompt(store.store(), "s1", "line one\nline two",
                                  rules::ProjectName::normalize(std::string("web"))));
  TuiApp app = prepared();
  app.screen = TuiScreen::Dashboard;

  // A search that matches nothing still shows the dashboard: 0 of the 57, and the empty line.
  app.search_text = "zzzqqq";
  // Needed after a change of the search text or the project filter: draw shows the lists the app
  // already holds, and this action queries the store again.
  perform_tui_action(app, store.store(), TuiAction::of(TuiAction::Kind::ReloadLists));
  Frame none = draw(app, 120, 40);
  EXPECT_NE(none.buffer.row_text(4).find("0 / 57"), std::string::npos) << none.buffer.row_text(4);
  EXPECT_EQ(cells(none, 1, 10, 21), "No observations found");

  // One ticked project and a search: the list title names both, the filter title counts 2.
  app.search_text = "  note ";
  app.project_filter = {"web"};
  perform_tui_action(app, store.store(), TuiAction::of(TuiAction::Kind::ReloadLists));
  Frame both = draw(app, 120, 40);
  // The title quotes the search without its outer blanks, while the search box keeps them. Row 9
  // is the list's top border, so the first list row is row 10.
  EXPECT_EQ(both.buffer.row_text(9).rfind("╭ Observations in web  matching \"note\"─", 0), 0u)
      << both.buffer.row_text(9);
  EXPECT_NE(both.buffer.row_text(3).find("╭ FILTERS (2) ─"), std::string::npos) << both.buffer.row_text(3);
  EXPECT_EQ(cells(both, 0, 8, 10), " /   note ");  // the box shows the text as typed
  // Outside the filter mode no project row is highlighted, whatever filter_selected says.
  app.filter_selected = 1;
  Frame list = draw(app, 120, 40);
  // At 120 columns the filter panel's inner cells are columns 91 to 118, and its three projects
  // take rows 4 to 6. All of these cells are scanned, so a highlight on another row would be
  // caught too.
  for (std::uint16_t y = 4; y < 7; ++y)
    for (std::uint16_t x = 91; x < 119; ++x) EXPECT_NE(list.buffer.at(x, y).style.bg, colour::kCyan) << x << "," << y;
  // The frame has a cursor position while a search is typed; in list mode it has none, so the
  // value must be empty.
  EXPECT_FALSE(list.cursor);

  // Typing: the console's cursor after the text, counted in characters.
  app.project_filter.clear();
  app.mode = DashboardMode::SearchInput;
  app.search_text = "αβγ";
  Frame typing = draw(app, 120, 40);
  // The text starts at column 3, after " / ", and three Greek letters end at column 6. Counted in
  // bytes they would be six and put the cursor at column 9.
  EXPECT_EQ(typing.cursor, (std::pair<std::uint16_t, std::uint16_t>{6, 8}));
  EXPECT_EQ(typing.buffer.at(3, 8).style, (Style{colour::kWhite, std::nullopt, true}));

  // The filter panel's height: 3 projects keep 5 rows; 30 take half of a 40-row body.
  app.search_text.clear();
  perform_tui_action(app, store.store(), TuiAction::of(TuiAction::Kind::ReloadLists));
  app.mode = DashboardMode::Filter;
  app.filter_selected = 1;
  // Three projects and two borders make five rows, 3 to 7, so the search box lands on row 8.
  Frame three = draw(app, 120, 40);
  EXPECT_EQ(cells(three, 0, 8, 18), " / search memories");
  EXPECT_EQ(three.buffer.at(92, 5).style.bg, colour::kCyan);  // the cursor row, in the filter mode only
  // Works on a copy, so the checks further down still see the three real projects.
  TuiApp many = app;
  for (int i = 0; i < 27; ++i) many.counts.projects.push_back("p" + std::to_string(i));
  // A console of 45 rows has a body of 40. Thirty projects would need 32 rows with the borders,
  // more than half the body, so the panel stops at 20 and the search box is on row 3 + 20 = 23.
  Frame thirty = draw(many, 120, 45);
  EXPECT_EQ(cells(thirty, 0, 23, 18), " / search memories");

  // Rows: a memory without a project is global, a 60-character title keeps 51 and the dots; a
  // prompt of several lines takes one row.
  app.mode = DashboardMode::List;
  // Clears the project on the loaded row and leaves the store as it is. A reload after this point
  // would bring the project back.
  app.observations[0].project.reset();
  Frame rows = draw(app, 120, 40);
  const std::string all = screen(rows);
  EXPECT_NE(all.find("[global]"), std::string::npos);
  // 51 letters and three dots make a title column of 54; the project in brackets follows after two
  // blanks.
  EXPECT_NE(all.find(std::string(51, 'L') + "...  [api]"), std::string::npos) << all;
  app.tab = DashboardTab::Prompts;
  Frame prompts = draw(app, 120, 40);
  // The project column is padded so that the text starts at the 19th cell, and the prompt's line
  // break is drawn as one blank.
  EXPECT_EQ(cells(prompts, 1, 10, 35), "> web             line one line two");
}

// ---- Detail, Session, Timeline ----

TEST_F(TuiDraw, DetailMetadataGrowsWithCaveatsAndContentScrolls) {
  TuiApp app = prepared();
  app.screen = TuiScreen::Detail;
  std::string content;
  for (int i = 0; i < 500; ++i) content += "line " + std::to_string(i) + "\n";
  // Removes the last line break, so the content is exactly 500 lines, numbered 0 to 499.
  content.pop_back();
  app.detail = memory_row(7, "The title", content);
  app.detail_scroll = 490;

  Frame plain = draw(app, 80, 40);
  EXPECT_EQ(plain.buffer.row_text(3).rfind("╭ The title ─", 0), 0u);
  EXPECT_EQ(cells(plain, 1, 4, 10), "ID       7");
  EXPECT_EQ(cells(plain, 1, 5, 17), "Type     decision");
  EXPECT_EQ(cells(plain, 1, 6, 15), "Project  global");
  EXPECT_EQ(cells(plain, 1, 7, 16), "Scope    project");
  EXPECT_EQ(cells(plain, 1, 8, 11), "Session  s1");
  EXPECT_EQ(cells(plain, 1, 9, 10), "Topic    -");
  EXPECT_EQ(plain.buffer.at(1, 9).style.fg, colour::kDarkGray);
  EXPECT_EQ(plain.buffer.at(0, 10).symbol, "╰");  // 8 rows without caveats
  EXPECT_EQ(plain.buffer.row_text(11).rfind("╭ Content ─", 0), 0u);
  // From the wrapped line 490 on: the last ten lines at the top, then nothing.
  for (int i = 0; i < 10; ++i)
    EXPECT_EQ(cells(plain, 1, static_cast<std::uint16_t>(12 + i), 9), "line " + std::to_string(490 + i) + " ");
  EXPECT_EQ(cells(plain, 1, 22, 10), std::string(10, ' '));

  app.detail->project = "web";
  app.detail->topic_key = "auth/tokens";
  // Three caveats add three rows to the metadata panel, which moves its lower border from row 10
  // to row 13 and the first content row from 12 to 15.
  app.detail_caveats = {{relations::CaveatKind::SupersededBy, 12, "Newer decision"},
                        {relations::CaveatKind::ConflictsWith, 13, std::string(60, 'x')},
                        {relations::CaveatKind::ConflictsWith, 14, "Third"}};
  Frame caveats = draw(app, 80, 40);
  EXPECT_EQ(cells(caveats, 1, 6, 12), "Project  web");
  EXPECT_EQ(cells(caveats, 1, 9, 20), "Topic    auth/tokens");
  EXPECT_EQ(cells(caveats, 1, 10, 31), "superseded by#12 Newer decision");
  EXPECT_EQ(caveats.buffer.at(1, 10).style.fg, colour::kYellow);
  // "superseded by" fills columns 1 to 13, so column 14 is the number sign, where the yellow of
  // the caveat's kind has already ended.
  EXPECT_EQ(caveats.buffer.at(14, 10).style.fg, colour::kDarkGray);
  // The prefix takes 18 columns and the full title would take 60, which just fits the 78 inner
  // columns. The cut to 49 letters and three dots therefore comes from the title's own limit and
  // not from the panel's width.
  EXPECT_EQ(cells(caveats, 1, 11, 70), "conflicts with#13 " + std::string(49, 'x') + "...");
  EXPECT_EQ(caveats.buffer.at(0, 13).symbol, "╰");  // 11 rows with three caveats
  EXPECT_EQ(caveats.buffer.row_text(14).rfind("╭ Content ─", 0), 0u);

  // Line breaks stay breaks (also CRLF); every other control is a placeholder.
  app.detail->content = "first\r\nsecond\x1b[2J\tend";
  // Back to the top, since the new content has two lines and the old offset of 490 would scroll
  // both out of view.
  app.detail_scroll = 0;
  Frame breaks = draw(app, 80, 40);
  EXPECT_EQ(cells(breaks, 1, 15, 6), "first ");
  // The escape byte becomes U+FFFD, written here as its three UTF-8 bytes, and the tab becomes one
  // blank. The printable "[2J" stays as text, so the console receives no clear-screen sequence
  // from the memory.
  EXPECT_EQ(cells(breaks, 1, 16, 15), "second\xEF\xBF\xBD[2J end ");

  // Past the end: an empty panel.
  app.detail_scroll = 600;
  Frame past = draw(app, 80, 40);
  EXPECT_EQ(cells(past, 1, 15, 78), std::string(78, ' '));
}

TEST_F(TuiDraw, SessionFactsAndAWindowDeepInTheList) {
  TuiApp app = prepared();
  app.screen = TuiScreen::Session;
  SessionView view;
  view.session = memory::SessionSummary{"sess-42", "web", "2026-03-04 09:00:00", std::nullopt, std::nullopt, 1000, ""};
  // The ids run down from 600, as if 400 newer memories of the 1000 came before this loaded
  // window.
  for (int i = 0; i < 400; ++i) view.memories.push_back(memory_row(1000 - 400 - i, "memory " + std::to_string(i)));
  app.session_view = std::move(view);
  app.session_memory_offset = 400;
  // The selection is an index into the loaded window, not into the whole session. The position
  // shown in the border is offset + index + 1 = 400 + 0 + 1 = 401.
  app.session_memory_selected = 0;
  app.session_memory_total = 1000;
  Frame f = draw(app, 100, 30);
  EXPECT_EQ(f.buffer.row_text(3).rfind("╭ sess-42 ─", 0), 0u);
  EXPECT_EQ(cells(f, 1, 4, 12), "Project  web");
  EXPECT_EQ(cells(f, 1, 5, 28), "Started  2026-03-04 09:00:00");
  EXPECT_EQ(cells(f, 1, 6, 15), "Ended    active");
  EXPECT_EQ(cells(f, 1, 8, 7), "Summary");
  EXPECT_EQ(f.buffer.at(1, 8).style.fg, colour::kCyan);
  EXPECT_EQ(cells(f, 1, 9, 10), "No summary");
  EXPECT_EQ(f.buffer.at(0, 11).symbol, "╰");  // facts: exactly 9 rows
  EXPECT_EQ(f.buffer.row_text(12).rfind("╭ Recorded (1000) ─", 0), 0u);
  EXPECT_NE(f.buffer.row_text(27).find("─ 401 of 1000 ╯"), std::string::npos) << f.buffer.row_text(27);
  EXPECT_EQ(cells(f, 1, 13, 13), "> #600 decisi");
  // The facts end on row 11 and the list panel takes rows 12 to 27. Without its two borders 14
  // rows are left, and the app holds that number after the drawing.
  EXPECT_EQ(app.page_rows, 14u);

  // Filling in the two optional facts replaces "active" and "No summary". No reload is needed,
  // because the view is already in the app.
  app.session_view->session.ended_at = "2026-03-04 10:00:00";
  app.session_view->session.summary = "Fixed the login loop.";
  Frame ended = draw(app, 100, 30);
  EXPECT_EQ(cells(ended, 1, 6, 28), "Ended    2026-03-04 10:00:00");
  EXPECT_EQ(cells(ended, 1, 9, 21), "Fixed the login loop.");
}

TEST_F(TuiDraw, TimelineFocusFirstAndALongTitle) {
  TuiApp app = prepared();
  app.screen = TuiScreen::Timeline;
  memory::Timeline tl;
  // Two different letters make it visible where each panel cuts the title: the context panel shows
  // 38 of the u's and the timeline row 15.
  tl.focus = memory_row(5, std::string(30, 'T') + std::string(70, 'u'));
  tl.focus.type = "bugfix";
  tl.after = {timeline_entry(6, "after one"), timeline_entry(7, "after two")};
  // Set apart from the two loaded entries, so the total on screen cannot have been taken from the
  // number of rows.
  tl.after_total = 9;
  app.timeline = tl;
  // The selection counts through the rows before the focus, the focus itself and the rows after
  // it. With none before, 0 is the focus.
  app.timeline_selected = 0;
  Frame f = draw(app, 80, 24);
  EXPECT_EQ(f.buffer.row_text(3).rfind("╭ Context ─", 0), 0u);
  EXPECT_EQ(cells(f, 1, 4, 11), "Session: s1");
  // The whole title in the context panel, clipped by its border.
  EXPECT_EQ(cells(f, 1, 5, 78), "Focus: #5 " + std::string(30, 'T') + std::string(38, 'u'));
  EXPECT_EQ(f.buffer.at(79, 5).symbol, "│");
  EXPECT_EQ(f.buffer.row_text(7).rfind("╭ Session timeline ─", 0), 0u);
  // No rows before the focus: the focus row is first and highlighted, its title cut to 48.
  EXPECT_EQ(cells(f, 1, 8, 78), "> FOCUS #5    bugfix      " + std::string(30, 'T') + std::string(15, 'u') + "...  20");
  EXPECT_EQ(f.buffer.at(1, 8).style.bg, colour::kCyan);
  // Rows other than the focus leave its word blank, which keeps the number signs of all rows in
  // column 9.
  EXPECT_EQ(cells(f, 1, 9, 45), "        #6    bugfix      after one  2026-03-");
  EXPECT_EQ(f.buffer.at(3, 9).style.fg, colour::kDarkGray);
  EXPECT_EQ(f.buffer.at(9, 9).style.fg, colour::kMagenta);
  // The total counts the whole session, not the loaded rows: 0 before + 9 after + 1.
  app.timeline->focus.title = "short";
  // The short title leaves room for the total on the same row; the long one had pushed it past the
  // border.
  EXPECT_EQ(cells(draw(app, 80, 24), 1, 5, 41), "Focus: #5 short | 10 total observation(s)");

  app.timeline_selected = 2;
  Frame moved = draw(app, 80, 24);
  // The focus word stays on its row when the selection leaves it. Index 2 is the second entry
  // after the focus, so the mark moves to row 8 + 2 = 10.
  EXPECT_EQ(cells(moved, 1, 8, 8), "  FOCUS ");
  EXPECT_EQ(cells(moved, 1, 10, 10), "> " + std::string(6, ' ') + "#7");
}

// ---- Languages ----

// Every screen in each of the 13 languages: the header name, the hint line and the screen's own
// texts, all from that language's table; the persona line follows the voice language instead.
TEST_F(TuiDraw, EveryScreenSpeaksTheInterfaceLanguage) {
  const std::int64_t id = save("first", "content");
  save("second", "content");
  ASSERT_TRUE(memory::save_prompt(store.store(), "s1", "a prompt", rules::ProjectName::normalize(std::string("web"))));
  TuiApp app = prepared();
  app.screen = TuiScreen::Dashboard;
  // The three actions load a detail, a timeline and a session view into the same app. The cases
  // below can then choose a screen by setting a field, without going back to the store.
  ASSERT_FALSE(perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::OpenDetail, id}));
  ASSERT_FALSE(perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::OpenTimeline, id}));
  ASSERT_FALSE(perform_tui_action(app, store.store(), TuiAction{TuiAction::Kind::OpenSession, 0, "s1"}));
  ASSERT_TRUE(app.detail && app.timeline && app.session_view);

  using Texts = std::function<std::vector<std::string>(Language)>;
  auto named = [](std::vector<UiText> names) {
    // Captures the names by value, because the function runs long after the argument is gone. The
    // texts are looked up on each call, so one case serves all languages.
    return Texts([names](Language l) {
      std::vector<std::string> out;
      for (UiText n : names) out.emplace_back(settings::ui_text(l, n));
      return out;
    });
  };
  struct Case {
    std::string name;
    std::function<void(TuiApp&)> setup;
    UiText header, hint;
    Texts texts;
  };
  auto on = [](TuiScreen s, DashboardMode mode = DashboardMode::List, DashboardTab tab = DashboardTab::Observations,
               std::string search = "") {
    // Also captures by value, since the returned function outlives the arguments. It sets all four
    // fields, so a case does not rely on what the app held before.
    return [=](TuiApp& a) {
      a.screen = s;
      a.mode = mode;
      a.tab = tab;
      a.search_text = search;
    };
  };
  // Header and hint are chosen separately: the dashboard cases share one header, while the hint
  // changes with the tab, the mode and a search. The three cases at the end empty the loaded value
  // and expect a panel with a notice under the same header and hint as the filled screen.
  const std::vector<Case> cases = {
      {"home", on(TuiScreen::Home), UiText::HomeHeader, UiText::HomeHint,
       named({UiText::MenuStartSetup, UiText::MenuDashboard, UiText::MenuCloud, UiText::MenuOptions, UiText::MenuHelp,
              UiText::MenuQuit, UiText::MenuUninstall})},
      {"dashboard", on(TuiScreen::Dashboard), UiText::DashboardHeader, UiText::ObservationsHint,
       named({UiText::ObservationsCard, UiText::SessionsCard, UiText::PromptsCard, UiText::Filters,
              UiText::SearchPlaceholder, UiText::ObservationsTab})},
      {"sessions", on(TuiScreen::Dashboard, DashboardMode::List, DashboardTab::Sessions), UiText::DashboardHeader,
       UiText::SessionsHint, named({UiText::SessionsTab})},
      {"prompts", on(TuiScreen::Dashboard, DashboardMode::List, DashboardTab::Prompts), UiText::DashboardHeader,
       UiText::PromptsHint, named({UiText::PromptsTab})},
      {"filter", on(TuiScreen::Dashboard, DashboardMode::Filter), UiText::DashboardHeader, UiText::FilterHint,
       named({UiText::Filters})},
      {"typing", on(TuiScreen::Dashboard, DashboardMode::SearchInput), UiText::DashboardHeader, UiText::SearchInputHint,
       named({})},
      {"searched", on(TuiScreen::Dashboard, DashboardMode::List, DashboardTab::Observations, "first"),
       UiText::DashboardHeader, UiText::SearchResultsHint,
       [](Language l) {
         // The count is 1 because a search counts as one filter even with no project ticked.
         return std::vector<std::string>{
             settings::fill_placeholder_count(settings::ui_text(l, UiText::FiltersCount), "count", 1),
             settings::fill_placeholder(settings::ui_text(l, UiText::MatchingQuery), "query", "first")};
       }},
      {"detail", on(TuiScreen::Detail), UiText::DetailHeader, UiText::DetailHint,
       named({UiText::TypeLabel, UiText::ProjectLabel, UiText::ScopeLabel, UiText::SessionLabel, UiText::TopicLabel,
              UiText::ContentPanel})},
      {"session", on(TuiScreen::Session), UiText::SessionHeader, UiText::SessionHint,
       [](Language l) {
         std::vector<std::string> out;
         for (UiText n : {UiText::NoSummary, UiText::ProjectLabel, UiText::StartedLabel, UiText::EndedLabel,
                          UiText::SummaryLabel, UiText::SessionActive})
           out.emplace_back(settings::ui_text(l, n));
         // The two memories saved at the start belong to session s1, hence the 2.
         out.push_back(settings::fill_placeholder_number(settings::ui_text(l, UiText::RecordedCount), "count", 2));
         return out;
       }},
      {"timeline", on(TuiScreen::Timeline), UiText::TimelineHeader, UiText::TimelineHint,
       [](Language l) {
         return std::vector<std::string>{
             std::string(settings::ui_text(l, UiText::ContextPanel)),
             std::string(settings::ui_text(l, UiText::SessionTimelinePanel)),
             std::string(settings::ui_text(l, UiText::FocusMark)) + " #",
             settings::fill_placeholder(settings::ui_text(l, UiText::TimelineSession), "session", "s1")};
       }},
      {"cloud",
       [](TuiApp& a) {
         a.screen = TuiScreen::Cloud;
         // Short enough for the hint to stand on one row.
         a.database_path = "/d/velto.db";
       },
       UiText::CloudHeader, UiText::CloudHint,
       [named](Language l) {
         // The app's cloud panel is left as prepared, with nothing configured, which is why the
         // texts for missing and disabled values and the hint are expected.
         std::vector<std::string> out =
             named({UiText::CloudPanel, UiText::ServerLabel, UiText::BackgroundLabel, UiText::ReplicatingLabel,
                    UiText::EnrolledLabel, UiText::QueuedLabel, UiText::DeferredLabel, UiText::NotConfigured,
                    UiText::Disabled, UiText::NoneListed})(l);
         out.push_back(cloud_configure_hint(l, "/d/velto.db"));
         return out;
       }},
      {"help", on(TuiScreen::Help), UiText::HelpHeader, UiText::HelpHint,
       [](Language l) {
         std::vector<std::string> out{std::string(settings::ui_text(l, UiText::HelpPanel))};
         std::string_view help = settings::ui_text(l, UiText::HelpText);
         // Splits the help text, since its lines stand on separate rows and the whole could not be
         // found as one string. "a\n\nb" gives "a" and "b": the empty line is skipped, the last
         // line ends at the text's size, and s then passes the end and stops the loop.
         for (std::size_t s = 0; s < help.size();) {
           std::size_t e = help.find('\n', s);
           if (e == std::string_view::npos) e = help.size();
           if (e > s) out.emplace_back(help.substr(s, e - s));
           s = e + 1;
         }
         return out;
       }},
      {"setup", on(TuiScreen::Setup), UiText::SetupHeader, UiText::SetupHint, named({UiText::SetupPanel})},
      {"options", on(TuiScreen::Options), UiText::OptionsHeader, UiText::OptionsHint, named({UiText::OptionsPanel})},
      {"no detail",
       [](TuiApp& a) {
         a.screen = TuiScreen::Detail;
         a.detail.reset();
       },
       UiText::DetailHeader, UiText::DetailHint, named({UiText::DetailPanel, UiText::NoObservationSelected})},
      {"no session",
       [](TuiApp& a) {
         a.screen = TuiScreen::Session;
         a.session_view.reset();
       },
       UiText::SessionHeader, UiText::SessionHint, named({UiText::SessionPanel, UiText::NoSessionSelected})},
      {"no timeline",
       [](TuiApp& a) {
         a.screen = TuiScreen::Timeline;
         a.timeline.reset();
       },
       UiText::TimelineHeader, UiText::TimelineHint, named({UiText::TimelinePanel, UiText::NoTimelineLoaded})},
  };
  for (Language language : settings::kAllLanguages) {
    // Takes the next language, with the last one wrapping to the first: (12 + 1) % 13 = 0.
    // Interface and voice thus differ on each turn, and a persona line taken from the wrong one is
    // noticed.
    const Language voice = settings::kAllLanguages[(static_cast<int>(language) + 1) % settings::kLanguageCount];
    const std::string code(settings::language_code(language));
    for (const Case& c : cases) {
      // A fresh copy for each case, because some setups reset the detail, session or timeline that
      // the other cases and the next language still need.
      TuiApp a = app;
      a.language = language;
      a.voice_language = voice;
      c.setup(a);
      // Wide and tall enough for the longest texts to stand unclipped on one row, since each is
      // searched for as a single string.
      Frame f = draw(a, 200, 50);
      const std::string header = f.buffer.row_text(1);
      // The two blanks after the name make sure that it ends there and is not just the start of a
      // longer one.
      EXPECT_NE(header.find(" VELTO   " + std::string(settings::ui_text(language, c.header)) + "  "), std::string::npos)
          << code << " " << c.name << ": " << header;
      EXPECT_NE(header.find(settings::voice_watching_over(voice, a.counts.observations, a.counts.projects.size())),
                std::string::npos)
          << code << " " << c.name;
      EXPECT_EQ(f.buffer.row_text(48).rfind(settings::ui_text(language, c.hint), 0), 0u) << code << " " << c.name;
      const std::string all = screen(f);
      for (const std::string& text : c.texts(language))
        EXPECT_NE(all.find(text), std::string::npos) << code << " " << c.name << ": [" << text << "]\n" << all;
    }
  }
}

TEST_F(TuiDraw, WelcomeAndDialogInEveryLanguage) {
  // The session is created before the memories that are saved into it further down, and it belongs
  // to the project api.
  ASSERT_TRUE(memory::ensure_session(store.store(), "s2", rules::ProjectName::normalize("api"), "", false));
  // Nothing saved and no sessions: the welcome view.
  TuiApp empty;
  // This app is not loaded from the store, so its counts stay at their defaults and it still shows
  // the welcome view after the two memories below are saved.
  empty.screen = TuiScreen::Dashboard;
  // The counted line of the session dialog as each language writes it.
  const std::pair<Language, std::string> memories[] = {
      {Language::En, "2 memory(s)"},   {Language::Es, "2 memoria(s)"},      {Language::Pt, "2 memória(s)"},
      {Language::Fr, "2 souvenir(s)"}, {Language::De, "2 Erinnerung(en)"},  {Language::It, "2 memoria/e"},
      {Language::Ro, "2 memorii"},     {Language::Ca, "2 memòria/es"},      {Language::Gl, "2 memoria(s)"},
      {Language::Eu, "2 memoria"},     {Language::Nl, "2 herinnering(en)"}, {Language::Pl, "2 wspomnień"},
      {Language::Sv, "2 minne(n)"},
  };
  // Two memories and no prompt in s2 give the 2 of the table above and the prompt count of 0
  // expected in the dialog.
  save("one", "x", "api", "s2");
  save("two", "x", "api", "s2");
  for (const auto& [language, counted] : memories) {
    const std::string code(settings::language_code(language));
    TuiApp welcome = empty;
    // Both languages are set, because the welcome view mixes interface texts with a persona line
    // that is looked up by the voice language.
    welcome.language = welcome.voice_language = language;
    Frame w = draw(welcome, 120, 30);
    for (UiText text : {UiText::DashboardPanel, UiText::WelcomeNote, UiText::WelcomeHint})
      EXPECT_NE(screen(w).find(settings::ui_text(language, text)), std::string::npos)
          << code << " " << settings::ui_text(settings::Language::En, text);
    EXPECT_NE(screen(w).find(settings::voice_nothing_to_look_after(language)), std::string::npos) << code;

    // A new app on each turn, as the dialog of the turn before was left open.
    TuiApp app = prepared();
    app.language = language;
    // This opens the question and deletes nothing: the same session still counts two memories on
    // the next turn.
    ASSERT_FALSE(perform_tui_action(
        app, store.store(),
        TuiAction{TuiAction::Kind::ConfirmDelete, 0, {}, {DeleteTarget::Kind::Session, 0, "s2"}, false}));
    ASSERT_TRUE(app.pending) << code;
    app.status = "an earlier status";  // the dialog's hint takes the footer
    Frame f = draw(app, 120, 30);
    const std::string all = screen(f);
    EXPECT_NE(
        all.find(settings::fill_placeholder(settings::ui_text(language, UiText::EmptySessionQuestion), "id", "s2")),
        std::string::npos)
        << code;
    EXPECT_NE(all.find(counted), std::string::npos) << code << "\n" << all;
    EXPECT_NE(all.find(settings::fill_placeholder_count(settings::ui_text(language, UiText::PromptCount), "count", 0)),
              std::string::npos)
        << code;
    EXPECT_NE(all.find(settings::ui_text(language, UiText::CanBeRecovered)), std::string::npos) << code;
    EXPECT_NE(all.find(settings::ui_text(language, UiText::DialogHint)), std::string::npos) << code;
    // Row 28 is the first footer row of a 30-row console. The dialog's text must begin there, and
    // the check after it makes sure that the earlier status is not drawn anywhere else either.
    EXPECT_EQ(f.buffer.row_text(28).rfind(settings::ui_text(language, UiText::DialogFooter), 0), 0u) << code;
    EXPECT_EQ(all.find("an earlier status"), std::string::npos) << code;
  }
}

}  // namespace draw_test
}  // namespace velto::tui
