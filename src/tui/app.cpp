/*
 * Runs the terminal interface as a two-step loop: a key first changes the view state in TuiApp and
 * yields a TuiAction, then perform_tui_action carries that action out against the store. The key
 * handlers take no store, so whatever needs fresh rows has to return an action such as Refresh,
 * ReloadLists or OpenDetail. Lists hold one window of rows, with a cursor relative to the window's
 * offset, and loading may pull both back into range. Deletion and removal pass through a pending
 * dialog, whose confirmed action comes back through the same path.
 */
#include "tui/app.hpp"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <span>

#include "cloud/config.hpp"
#include "memory/delete.hpp"
#include "memory/listings.hpp"
#include "memory/projects.hpp"
#include "memory/prompts.hpp"
#include "memory/session_admin.hpp"
#include "recall/recall.hpp"
#include "settings/placeholder.hpp"
#include "settings/ui_texts.hpp"
#include "setup/agents.hpp"
#include "setup/mcp.hpp"
#include "store/lookups.hpp"
#include "store/store.hpp"
#include "sync/enrollment.hpp"
#include "sync/push_queue.hpp"
#include "tui/wizard.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::tui {

using settings::UiText;

namespace {

std::string_view text(const TuiApp& app, UiText which) { return settings::ui_text(app.language, which); }

// The status line holds one message, so a later report or say replaces an earlier one. Callers
// that reset the status therefore do it before they report a problem.
void report(TuiApp& app, std::string message) {
  app.status = std::move(message);
  app.status_is_error = true;
}
void say(TuiApp& app, std::string message) {
  app.status = std::move(message);
  app.status_is_error = false;
}

// A query of one page with the offset corrected once when it points past the end.
template <class Page, class Query>
std::expected<Page, store::StoreError> corrected_page(std::uint64_t& offset, Query query,
                                                      std::size_t (*rows)(const Page&)) {
  // The offset is the app's own field, passed by reference, so a correction outlasts this call.
  // With a stale offset of 2 * kPageSize and a total of kPageSize + 3, the first query gives no
  // rows, the offset becomes 3 and the second query shows the last full page. A total below
  // kPageSize goes back to 0. The second result is returned as it is, so there is no loop if rows
  // vanish again.
  auto page = query(offset);
  if (!page) return page;
  if (rows(*page) == 0 && offset > 0) {
    const std::int64_t total = page->total;
    offset = total < static_cast<std::int64_t>(kPageSize) ? 0 : static_cast<std::uint64_t>(total) - kPageSize;
    return query(offset);
  }
  return page;
}

// Keeps a cursor usable after its list shrank: cursor 7 over 5 rows becomes 4, and an empty list
// gives 0. Code that indexes a list must still check for the empty case.
void clamp_selection(std::uint64_t& selected, std::size_t rows) {
  selected = rows == 0 ? 0 : std::min<std::uint64_t>(selected, rows - 1);
}

// Needed whenever the search text or the project filter changes, because the old positions refer
// to another result set. The positions inside an open session stay, since its rows depend on
// neither.
void reset_positions(TuiApp& app) {
  app.observation_selected = app.session_selected = app.prompt_selected = 0;
  app.observation_offset = app.session_offset = app.prompt_offset = 0;
}

// A view of one list's position inside TuiApp. The two references let paged_move change the app's
// fields directly; cursor counts from offset, so the absolute row is offset + cursor.
struct PagedList {
  std::size_t rows;
  std::uint64_t& offset;
  std::uint64_t& cursor;
  std::int64_t total;
};

// Moves by delta absolute rows and asks for a Refresh only when the target lies outside the loaded
// rows. A move within them changes the cursor alone and costs no query. A delta of 0 ends as no
// move, since its size works out to 0.
TuiAction paged_move(PagedList list, std::uint64_t page_rows, std::int64_t delta) {
  const std::uint64_t page = std::max<std::uint64_t>(page_rows, 1);
  if (list.rows == 0) return {};
  const std::uint64_t total = list.total < 0 ? 0 : static_cast<std::uint64_t>(list.total);
  // The total can lag behind the rows in hand, so the larger of the two bounds the move and the
  // loaded rows stay reachable.
  const std::uint64_t count = std::max(total, list.offset + list.rows);
  if (count == 0) return {};
  const std::uint64_t current = list.offset + list.cursor;
  std::uint64_t target;
  if (delta > 0) {
    // The End key passes the largest signed value, so the sum is checked before it is formed; a
    // step that would wrap lands on the last row instead.
    const auto step = static_cast<std::uint64_t>(delta);
    target =
        current > std::numeric_limits<std::uint64_t>::max() - step ? count - 1 : std::min(current + step, count - 1);
  } else {
    // The size of the smallest signed value does not fit the signed type; take it unsigned.
    const std::uint64_t size = static_cast<std::uint64_t>(-(delta + 1)) + 1;
    // Stops at the first row instead of wrapping below zero. The Home key relies on this: it
    // passes the smallest signed value, whose size of 2^63 exceeds a realistic position.
    target = size > current ? 0 : current - size;
  }
  if (target == current) return {};
  if (target >= list.offset && target < list.offset + list.rows) {
    list.cursor = target - list.offset;
    return {};
  }
  // Lead is the number of rows loaded ahead of the target. Going down it puts the target on the
  // last visible line, going up it leaves one screenful from the target to the end of the window.
  // Suppose kPageSize were 50 with 10 visible rows: down from row 49 gives target 50, lead 9,
  // offset 41, cursor 9; up from row 41 gives target 40, lead 40, offset 0, cursor 40.
  const std::uint64_t lead = target > current ? page - 1 : (page > kPageSize ? 0 : kPageSize - page);
  list.offset = target > lead ? target - lead : 0;
  // Offset and cursor are set before the new rows exist. Until the returned Refresh has run, the
  // cursor refers to a window that is not loaded yet.
  list.cursor = target - list.offset;
  return TuiAction::of(TuiAction::Kind::Refresh);
}

std::size_t home_menu_rows() { return std::size(HOME_MENU); }

std::optional<memory::SessionSummary> session_at_cursor(const TuiApp& app) {
  if (app.session_selected < app.sessions.size()) return app.sessions[app.session_selected];
  return std::nullopt;
}

// Text pieces are cut by scalar values, matching the rule every screen uses.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[pos]);
    // The lead byte tells the length of a UTF-8 sequence: 0xC3 >> 5 is 6, so two bytes, and 0xE2
    // >> 4 is 14, so three. This holds only for valid text, which truncate_to_width ensures before
    // it calls here.
    std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 6 ? 2 : (lead >> 4) == 14 ? 3 : 4;
    pos = std::min(text.size(), pos + len);
  }
  return std::string(text.substr(0, pos));
}

// Makes a prompt fit on a dialog line. Each inner newline turns into one space, so a blank line
// between paragraphs leaves two spaces.
std::string one_line(std::string_view content) {
  std::string joined = util::replace_all(util::trim(content), "\n", " ");
  return std::string(util::trim(joined));
}

std::string gone_word(const TuiApp& app, bool hard) {
  return std::string(text(app, hard ? UiText::GonePermanently : UiText::GoneDeleted));
}

}  // namespace

// The limit counts Unicode characters, not bytes or screen columns. The three dots count towards
// it: a title of 75 characters with a limit of 60 keeps 57 and adds "...".
std::string truncate_to_width(std::string_view t, std::size_t max) {
  const std::size_t n = util::char_count(util::is_valid_utf8(t) ? t : std::string_view{});
  // Broken bytes are repaired first and the result is measured anew, because both the count and
  // the cut depend on whole sequences.
  if (!util::is_valid_utf8(t)) return truncate_to_width(util::lossy_utf8(t), max);
  if (n <= max) return std::string(t);
  // Three dots would leave no room for text under such a small limit, so the text is simply cut.
  if (max < 4) return first_chars(t, max);
  return first_chars(t, max - 3) + "...";
}

// Standard base64 with padding, needed for the clipboard request, where raw text could contain the
// byte that ends the request.
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // Bytes go through unsigned char first, because a plain char may be signed and a byte from
    // 0x80 up would spread its sign bits over the whole group.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two bytes are left over and are padded to four output characters. "M" is 0x4D, which
  // gives the indexes 19 and 16 and so "TQ=="; with a second byte, "Ma" gives "TWE=".
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Cuts the user part from a server text before it reaches the screen; the rest stays as written.
// For "a:b@c:1/d" the authority is "a:b@c:1", its @ is at 3, and "c:1/d" remains.
std::string server_without_credentials(std::string_view server) {
  const std::size_t scheme = server.find("://");
  const std::size_t start = scheme == std::string_view::npos ? 0 : scheme + 3;
  // The authority ends at the first slash, question mark or hash, so an @ further along in a path
  // or query is not taken for the end of a user part.
  const std::size_t end = server.find_first_of("/?#", start);
  const std::string_view authority = server.substr(start, end == std::string_view::npos ? end : end - start);
  // The last @ is the divider, so a password that contains an @ itself is dropped whole rather
  // than leaving its tail on screen.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(server);
  return std::string(server.substr(0, start)) + std::string(server.substr(start + at + 1));
}

// ---- Data loading ----

namespace {

// The three pages; `live_memories` is the count of live memories the refresh has just taken, none
// when the lists are reloaded alone.
std::expected<void, store::StoreError> load_lists(TuiApp& app, store::Store& store,
                                                  std::optional<std::int64_t> live_memories) {
  // The search text is trimmed only for the query. The field keeps its spaces, because the user
  // may still be typing the next word.
  const std::vector<std::string> projects = app.project_filter;
  const std::string search(util::trim(app.search_text));
  auto observations = corrected_page<memory::ObservationPage>(
      app.observation_offset,
      [&](std::uint64_t offset) {
        return memory::browse_observations(store, search, projects, offset, kPageSize, live_memories);
      },
      +[](const memory::ObservationPage& p) { return p.observations.size(); });
  if (!observations) return std::unexpected(observations.error());
  auto sessions = corrected_page<memory::SessionPage>(
      app.session_offset,
      [&](std::uint64_t offset) { return memory::browse_sessions(store, search, projects, offset, kPageSize); },
      +[](const memory::SessionPage& p) { return p.sessions.size(); });
  if (!sessions) return std::unexpected(sessions.error());
  auto prompts = corrected_page<memory::PromptPage>(
      app.prompt_offset,
      [&](std::uint64_t offset) { return memory::browse_prompts(store, search, projects, offset, kPageSize); },
      +[](const memory::PromptPage& p) { return p.prompts.size(); });
  if (!prompts) return std::unexpected(prompts.error());
  // The rows are replaced only once all three queries have succeeded, so a failure leaves the old
  // rows and totals together on screen. The offsets are an exception: corrected_page may have
  // moved them already.
  app.observations = std::move(observations->observations);
  app.observation_total = observations->total;
  app.sessions = std::move(sessions->sessions);
  app.session_total = sessions->total;
  app.prompts = std::move(prompts->prompts);
  app.prompt_total = prompts->total;
  // The cursors are clamped last, against the new rows, since a deletion or a narrower search can
  // leave them past the end.
  clamp_selection(app.observation_selected, app.observations.size());
  clamp_selection(app.session_selected, app.sessions.size());
  clamp_selection(app.prompt_selected, app.prompts.size());
  return {};
}

}  // namespace

// The light reload behind each edit of the search text: it skips the store counts, an open
// session's memories and the cloud panel, none of which depend on the search.
std::expected<void, store::StoreError> load_dashboard_lists(TuiApp& app, store::Store& store) {
  return load_lists(app, store, std::nullopt);
}

// Does not fail as a whole: a problem with the enrollment or queue reads goes into panel.error,
// and what was read before it stays in the panel. A refresh can therefore still show its lists
// when this part cannot be read.
CloudPanel load_cloud_panel(store::Store& store, const std::string& database_path) {
  CloudPanel panel;
  // The configuration is looked for beside the database. A database path without a folder part
  // gives an empty parent, and the configuration is then skipped.
  const std::filesystem::path dir = std::filesystem::path(database_path).parent_path();
  if (!dir.empty()) {
    // An unreadable or invalid file shows as no configuration, with no message.
    if (auto config = cloud::load_cloud_config(cloud::cloud_config_path(dir))) {
      panel.server = server_without_credentials(config->server);
      panel.projects = std::move(config->projects);
      panel.enabled = config->enabled;
      panel.configured = !panel.server.empty();
      // The token is dropped with the config here and never held by the interface.
    }
  }
  // A failed read and an absent state are treated alike: the panel keeps its default target and
  // reports no error.
  if (auto target = sync::get_sync_target_state(store, "cloud"); target && *target) panel.target = **target;
  auto enrolled = sync::enrolled_projects(store);
  if (!enrolled) {
    panel.error = enrolled.error().message();
    return panel;
  }
  auto queued = sync::count_pending_mutations(store, "cloud");
  if (!queued) {
    panel.error = queued.error().message();
    return panel;
  }
  auto parked = sync::count_deferred_mutations(store);
  if (!parked) {
    panel.error = parked.error().message();
    return panel;
  }
  // Filled only after all three reads have succeeded, so an error is never shown next to half of
  // the numbers.
  panel.enrolled = std::move(*enrolled);
  // Raised to at least 0 before the cast, since a negative count would turn into an enormous
  // unsigned one.
  panel.queued = static_cast<std::uint64_t>(std::max<std::int64_t>(*queued, 0));
  panel.deferred = static_cast<std::uint64_t>(std::max<std::int64_t>(parked->deferred, 0));
  panel.dead = static_cast<std::uint64_t>(std::max<std::int64_t>(parked->dead, 0));
  return panel;
}

// The full reload. The counts are taken first because their number of live memories is handed to
// the memory list, and they are stored in the app only after the lists have loaded. A failure in
// either of these two steps leaves the previous counts in place.
std::expected<void, store::StoreError> refresh_tui_data(TuiApp& app, store::Store& store) {
  auto counts = doctor::store_counts(store);
  if (!counts) return std::unexpected(counts.error());
  if (auto lists = load_lists(app, store, counts->observations); !lists) return lists;
  app.counts = std::move(*counts);
  // Read again when a wizard next opens.
  app.stem_language_counts.reset();
  // An open session has its own offset and ignores search and filter, so its memories are read
  // separately. Only the rows and their total are renewed; the session summary stays as it was
  // when opened.
  if (app.session_view) {
    const std::string id = app.session_view->session.id;
    auto page = corrected_page<memory::ObservationPage>(
        app.session_memory_offset,
        [&](std::uint64_t offset) { return memory::session_observations(store, id, offset, kPageSize); },
        +[](const memory::ObservationPage& p) { return p.observations.size(); });
    if (!page) return std::unexpected(page.error());
    app.session_view->memories = std::move(page->observations);
    app.session_memory_total = page->total;
  }
  app.cloud = load_cloud_panel(store, app.database_path);
  return {};
}

// ---- Navigation ----

void open_screen(TuiApp& app, TuiScreen screen) {
  // A screen opened from itself is not pushed, otherwise Esc would lead back to the same screen
  // once for each repeat.
  if (screen != app.screen) {
    app.screen_history.push_back(app.screen);
    app.screen = screen;
  }
  app.mode = DashboardMode::List;
  if (screen == TuiScreen::Help) app.help_scroll = 0;
  // Both wizard screens start a new wizard even when already open. Leaving for another screen
  // through here discards it, so its state does not carry over to the next visit.
  if (screen == TuiScreen::Setup || screen == TuiScreen::Options)
    start_tui_wizard(app, screen);
  else
    app.wizard.reset();
}

// With an empty history this leads to Home, so going back from Home itself has no effect. The mode
// returns to List so that a filter or search box does not stay active on the screen below.
void go_back(TuiApp& app) {
  if (app.screen_history.empty()) {
    app.screen = TuiScreen::Home;
  } else {
    app.screen = app.screen_history.back();
    app.screen_history.pop_back();
  }
  app.mode = DashboardMode::List;
}

// Pushes the dashboard once however often the tab changes, so one step back leaves it. Search
// text, filter and list positions are kept.
void open_dashboard(TuiApp& app, DashboardTab tab) {
  if (app.screen != TuiScreen::Dashboard) {
    app.screen_history.push_back(app.screen);
    app.screen = TuiScreen::Dashboard;
  }
  app.tab = tab;
  app.mode = DashboardMode::List;
}

void start_search(TuiApp& app) {
  // Judged by the live memories counted at the last refresh, not by sessions or prompts.
  if (app.counts.observations <= 0) {
    report(app, std::string(text(app, UiText::NothingToSearch)));
    return;
  }
  if (app.screen != TuiScreen::Dashboard) {
    app.screen_history.push_back(app.screen);
    app.screen = TuiScreen::Dashboard;
  }
  // From here on handle_tui_key hands keys to search_key, so letters are typed instead of acting
  // as commands. Text from an earlier search is kept for editing.
  app.mode = DashboardMode::SearchInput;
  app.status.reset();
}

namespace {

// One line down, never past the limit, or one line up, never above the first. A position beyond
// the limit (the terminal grew since) is taken as the limit, so the first key up shows more text.
void scroll_one_line(std::uint16_t& position, std::uint16_t limit, std::int64_t delta) {
  position = std::min(position, limit);
  if (delta > 0) {
    if (position < limit) ++position;
  } else if (position > 0) {
    --position;
  }
}

}  // namespace

// Only the paged lists honour the size of delta and can return Refresh. The menu, the filter list,
// the timeline and the text screens hold everything in memory and move one step by its sign, so
// PageDown in the filter list also moves one row.
TuiAction move_selection(TuiApp& app, std::int64_t delta) {
  switch (app.screen) {
    case TuiScreen::Home:
      if (delta > 0)
        app.menu_selected = std::min<std::uint64_t>(app.menu_selected + 1, home_menu_rows() - 1);
      else if (app.menu_selected > 0)
        --app.menu_selected;
      return {};
    case TuiScreen::Dashboard:
      if (app.mode == DashboardMode::Filter) {
        const std::size_t n = app.counts.projects.size();
        if (n == 0)
          app.filter_selected = 0;
        else if (delta > 0)
          app.filter_selected = std::min<std::uint64_t>(app.filter_selected + 1, n - 1);
        else if (app.filter_selected > 0)
          --app.filter_selected;
        return {};
      }
      switch (app.tab) {
        case DashboardTab::Observations:
          return paged_move(
              {app.observations.size(), app.observation_offset, app.observation_selected, app.observation_total},
              app.page_rows, delta);
        case DashboardTab::Sessions:
          return paged_move({app.sessions.size(), app.session_offset, app.session_selected, app.session_total},
                            app.page_rows, delta);
        case DashboardTab::Prompts:
          return paged_move({app.prompts.size(), app.prompt_offset, app.prompt_selected, app.prompt_total},
                            app.page_rows, delta);
      }
      return {};
    case TuiScreen::Detail:
      scroll_one_line(app.detail_scroll, app.detail_scroll_limit, delta);
      return {};
    case TuiScreen::Help:
      scroll_one_line(app.help_scroll, app.help_scroll_limit, delta);
      return {};
    case TuiScreen::Session:
      // Without an open session the row count is 0, which makes paged_move return before it
      // touches the position.
      return paged_move({app.session_view ? app.session_view->memories.size() : 0, app.session_memory_offset,
                         app.session_memory_selected, app.session_memory_total},
                        app.page_rows, delta);
    case TuiScreen::Timeline: {
      if (!app.timeline) {
        app.timeline_selected = 0;
        return {};
      }
      // The timeline is one list made of the rows before, the focus and the rows after. The focus
      // adds one row, so the sum of the other two is the last valid index: 3 before and 2 after
      // give the indexes 0 to 5, with the focus at 3.
      const std::uint64_t last = app.timeline->before.size() + app.timeline->after.size();
      if (delta > 0)
        app.timeline_selected = std::min(app.timeline_selected + 1, last);
      else if (app.timeline_selected > 0)
        --app.timeline_selected;
      return {};
    }
    default:
      return {};
  }
}

TuiAction activate_selection(TuiApp& app) {
  using K = TuiAction::Kind;
  switch (app.screen) {
    case TuiScreen::Home: {
      // A menu row carries either a screen, opened at once, or an action that the caller has to
      // perform.
      const HomeRow& row = HOME_MENU[std::min<std::uint64_t>(app.menu_selected, home_menu_rows() - 1)];
      if (row.screen) {
        open_screen(app, *row.screen);
        return {};
      }
      return TuiAction::of(row.action);
    }
    case TuiScreen::Dashboard:
      if (app.mode == DashboardMode::Filter) {
        toggle_project_filter(app);
        // The filter has changed only in memory; the lists still show the old selection until this
        // Refresh runs.
        return TuiAction::of(K::Refresh);
      }
      switch (app.tab) {
        case DashboardTab::Observations:
          if (app.observation_selected < app.observations.size())
            return TuiAction{.kind = K::OpenDetail, .id = app.observations[app.observation_selected].id};
          return {};
        case DashboardTab::Sessions:
          if (auto s = session_at_cursor(app)) return TuiAction{.kind = K::OpenSession, .text = s->id};
          return {};
        case DashboardTab::Prompts:
          if (app.prompt_selected < app.prompts.size()) {
            const store::Prompt& p = app.prompts[app.prompt_selected];
            // A prompt has no screen of its own, so its whole trimmed text goes to the status line
            // and no store access is needed.
            say(app, "Prompt #" + std::to_string(p.id) + ": " + std::string(util::trim(p.content)));
          }
          return {};
      }
      return {};
    case TuiScreen::Detail:
      if (app.detail) return TuiAction{.kind = K::OpenTimeline, .id = app.detail->id};
      return {};
    case TuiScreen::Session:
      if (app.session_view && app.session_memory_selected < app.session_view->memories.size())
        return TuiAction{.kind = K::OpenDetail, .id = app.session_view->memories[app.session_memory_selected].id};
      return {};
    case TuiScreen::Timeline: {
      if (!app.timeline) return {};
      const auto& t = *app.timeline;
      // Splits the cursor over the three parts of the timeline. With 3 rows before, index 2 is the
      // last of them, 3 is the focus and 4 is after[0], because 4 - 3 - 1 is 0. The subtraction
      // cannot wrap, as smaller indexes have already returned.
      const std::uint64_t b = t.before.size(), i = app.timeline_selected;
      if (i < b) return TuiAction{.kind = K::OpenDetail, .id = t.before[i].id};
      if (i == b) return TuiAction{.kind = K::OpenDetail, .id = t.focus.id};
      if (i - b - 1 < t.after.size()) return TuiAction{.kind = K::OpenDetail, .id = t.after[i - b - 1].id};
      return {};
    }
    case TuiScreen::Help:
      go_back(app);
      return {};
    default:
      return {};
  }
}

// Names what d or D would act on at the cursor, and nothing where no row is under it. Memories and
// prompts are identified by id, sessions and projects by name; the other field stays 0 or empty.
std::optional<DeleteTarget> delete_target(const TuiApp& app) {
  using Kind = DeleteTarget::Kind;
  switch (app.screen) {
    case TuiScreen::Detail:
      if (app.detail) return DeleteTarget{Kind::Memory, app.detail->id, {}};
      return std::nullopt;
    case TuiScreen::Session:
      if (app.session_view && app.session_memory_selected < app.session_view->memories.size())
        return DeleteTarget{Kind::Memory, app.session_view->memories[app.session_memory_selected].id, {}};
      return std::nullopt;
    case TuiScreen::Dashboard:
      if (app.mode == DashboardMode::Filter) {
        // While the filter is open the cursor is on a project, so the target is that whole project
        // and not the row of the list behind it.
        if (app.filter_selected < app.counts.projects.size())
          return DeleteTarget{Kind::Project, 0, app.counts.projects[app.filter_selected]};
        return std::nullopt;
      }
      if (app.mode != DashboardMode::List) return std::nullopt;
      switch (app.tab) {
        case DashboardTab::Observations:
          if (app.observation_selected < app.observations.size())
            return DeleteTarget{Kind::Memory, app.observations[app.observation_selected].id, {}};
          return std::nullopt;
        case DashboardTab::Sessions:
          if (auto s = session_at_cursor(app)) return DeleteTarget{Kind::Session, 0, s->id};
          return std::nullopt;
        case DashboardTab::Prompts:
          if (app.prompt_selected < app.prompts.size())
            return DeleteTarget{Kind::Prompt, app.prompts[app.prompt_selected].id, {}};
          return std::nullopt;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// The memory that the copy key takes. On the dashboard it requires the list mode and the memory
// tab, so no hidden selection is copied from behind the filter or another tab.
std::optional<store::Observation> selected_memory(const TuiApp& app) {
  if (app.screen == TuiScreen::Detail) return app.detail;
  if (app.screen == TuiScreen::Session) {
    if (app.session_view && app.session_memory_selected < app.session_view->memories.size())
      return app.session_view->memories[app.session_memory_selected];
    return std::nullopt;
  }
  if (app.screen == TuiScreen::Dashboard && app.mode == DashboardMode::List && app.tab == DashboardTab::Observations &&
      app.observation_selected < app.observations.size())
    return app.observations[app.observation_selected];
  return std::nullopt;
}

void toggle_project_filter(TuiApp& app) {
  if (app.filter_selected >= app.counts.projects.size()) return;
  const std::string& name = app.counts.projects[app.filter_selected];
  // A second toggle of the same project removes it again. The caller has to request a Refresh,
  // since only the filter and the positions change here.
  auto it = std::find(app.project_filter.begin(), app.project_filter.end(), name);
  if (it != app.project_filter.end())
    app.project_filter.erase(it);
  else
    app.project_filter.push_back(name);
  reset_positions(app);
}

namespace {

// Edits the search text and asks for the light list reload after each edit, so the results follow
// the typing. Keys that edit nothing return no action.
TuiAction search_key(TuiApp& app, const Key& key) {
  const bool control = key.modifiers & Control, alt = key.modifiers & Alt;
  switch (key.code) {
    case KeyCode::Char:
      // Control and Alt chords are not text. Control+U alone clears the box, and other chords are
      // ignored.
      if (!control && !alt) {
        util::append_utf8(app.search_text, key.ch);
      } else if (control && !alt && (key.ch == U'u' || key.ch == U'U')) {
        app.search_text.clear();
      } else {
        return {};
      }
      break;
    case KeyCode::Backspace:
      if (!app.search_text.empty()) {
        // Removes a whole character, not a byte: in "xé" the last byte at index 2 is a
        // continuation byte, so the cut moves back to 1 and "x" remains.
        std::size_t cut = app.search_text.size() - 1;
        while (cut > 0 && !util::is_char_boundary(app.search_text, cut)) --cut;
        app.search_text.resize(cut);
      }
      break;
    // Both keys only close the box and keep the text as the active search. A further Esc on the
    // dashboard list clears it.
    case KeyCode::Enter:
    case KeyCode::Esc:
      app.mode = DashboardMode::List;
      return {};
    default:
      return {};
  }
  reset_positions(app);
  return TuiAction::of(TuiAction::Kind::ReloadLists);
}

bool list_screen(TuiScreen s) { return s == TuiScreen::Dashboard || s == TuiScreen::Session; }

}  // namespace

TuiAction handle_tui_key(TuiApp& app, const Key& key) {
  using K = TuiAction::Kind;
  // Some terminals report the release of a key as well; acting on it would carry out each command
  // twice.
  if (key.kind == KeyKind::Release) return {};
  // The order of these checks decides who owns a key: a waiting dialog first, then the search box,
  // then a wizard, and only then the general commands. Moving the dialog down would let a y be
  // typed into a search instead of answering the question.
  if (app.pending) {
    // Removing velto itself takes a bare y: a Control or Alt chord must not confirm it by accident.
    const bool chord = (key.modifiers & (Control | Alt)) != 0;
    const bool bare_only = app.pending->on_confirm.kind == TuiAction::Kind::Uninstall;
    if (key.code == KeyCode::Char && (key.ch == U'y' || key.ch == U'Y') && !(bare_only && chord)) {
      // The action is moved out before the dialog that owns it is destroyed. Nothing has been
      // deleted yet; the caller performs the returned action.
      TuiAction confirm = std::move(app.pending->on_confirm);
      app.pending.reset();
      return confirm;
    }
    // Any key that does not confirm cancels, and it is used up by that, so it does not also run
    // its usual command.
    app.pending.reset();
    say(app, std::string(text(app, UiText::Cancelled)));
    return {};
  }
  if (app.mode == DashboardMode::SearchInput) return search_key(app, key);
  if (app.screen == TuiScreen::Setup || app.screen == TuiScreen::Options) {
    // The wizard takes all keys on its screens. Should there be none, a key press leads back, so
    // the user cannot get stuck there.
    if (app.wizard) return handle_wizard_key(app, key);
    go_back(app);
    return {};
  }
  // Kept between 1 and the largest signed value, so the cast cannot turn negative, the negation
  // for PageUp cannot overflow, and a screen height of 0 still moves by one row.
  const std::int64_t page =
      static_cast<std::int64_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(app.page_rows, INT64_MAX), 1));
  switch (key.code) {
    case KeyCode::Enter:
      return activate_selection(app);
    case KeyCode::Up:
      return move_selection(app, -1);
    case KeyCode::Down:
      return move_selection(app, 1);
    case KeyCode::PageUp:
      return list_screen(app.screen) ? move_selection(app, -page) : TuiAction{};
    case KeyCode::PageDown:
      return list_screen(app.screen) ? move_selection(app, page) : TuiAction{};
    case KeyCode::Home:
      // An extreme step instead of a known row: paged_move holds it at the first row, and in the
      // same way End is held at the last one.
      return list_screen(app.screen) ? move_selection(app, std::numeric_limits<std::int64_t>::min()) : TuiAction{};
    case KeyCode::End:
      return list_screen(app.screen) ? move_selection(app, std::numeric_limits<std::int64_t>::max()) : TuiAction{};
    case KeyCode::Tab:
      if (app.screen != TuiScreen::Dashboard) return {};
      app.mode = DashboardMode::List;
      app.tab = app.tab == DashboardTab::Observations ? DashboardTab::Sessions
                : app.tab == DashboardTab::Sessions   ? DashboardTab::Prompts
                                                      : DashboardTab::Observations;
      return {};
    case KeyCode::Esc:
      // Esc undoes one layer at a time on the dashboard: first it closes the filter list, then it
      // clears the search, and only then does it leave the screen. The chosen projects stay
      // selected throughout.
      if (app.screen == TuiScreen::Dashboard && app.mode == DashboardMode::Filter) {
        app.mode = DashboardMode::List;
        return {};
      }
      if (app.screen == TuiScreen::Dashboard && !app.search_text.empty()) {
        app.search_text.clear();
        app.mode = DashboardMode::List;
        reset_positions(app);
        return TuiAction::of(K::Refresh);
      }
      go_back(app);
      return {};
    case KeyCode::Char:
      break;
    default:
      return {};
  }
  switch (key.ch) {
    case U' ':
      if (app.screen == TuiScreen::Dashboard && app.mode == DashboardMode::Filter) {
        toggle_project_filter(app);
        return TuiAction::of(K::Refresh);
      }
      return {};
    case U'k':
      return move_selection(app, -1);
    case U'j':
      return move_selection(app, 1);
    case U'/':
      start_search(app);
      return {};
    case U'f':
      if (app.screen == TuiScreen::Dashboard)
        app.mode = app.mode == DashboardMode::Filter ? DashboardMode::List : DashboardMode::Filter;
      return {};
    case U'g':
    case U'r':
      open_dashboard(app, DashboardTab::Observations);
      return {};
    case U's':
      open_dashboard(app, DashboardTab::Sessions);
      return {};
    case U't':
      if (app.screen == TuiScreen::Detail && app.detail)
        return TuiAction{.kind = K::OpenTimeline, .id = app.detail->id};
      return {};
    case U'S':
      open_screen(app, TuiScreen::Setup);
      return {};
    case U'c':
      open_screen(app, TuiScreen::Cloud);
      return {};
    case U'?':
    case U'h':
      open_screen(app, TuiScreen::Help);
      return {};
    case U'y':
      // Title and content are copied from what is already loaded, with a blank line between them.
      if (auto m = selected_memory(app)) return TuiAction{.kind = K::Copy, .text = m->title + "\n\n" + m->content};
      return {};
    case U'd':
    case U'D':
      // This only asks for the dialog. The deletion needs a second key, the y that handle_tui_key
      // accepts while the dialog waits.
      if (auto target = delete_target(app))
        return TuiAction{.kind = K::ConfirmDelete, .target = std::move(*target), .hard = key.ch == U'D'};
      return {};
    case U'R':
      return TuiAction::of(K::Refresh);
    case U'q':
      return TuiAction::of(K::Quit);
    default:
      return {};
  }
}

TuiAction handle_tui_paste(TuiApp& app, std::string_view pasted) {
  // Paste goes to the search box alone. A waiting dialog ignores it, so a pasted y cannot confirm
  // a deletion.
  if (app.mode == DashboardMode::SearchInput && !app.pending) app.search_text += pasted;
  return {};
}

// ---- Actions ----

namespace {

// The way into a memory or a timeline, called after the data was read, so a failed read leaves the
// user where they were. It leaves the wizard alone, unlike open_screen.
void enter_screen(TuiApp& app, TuiScreen screen) {
  if (app.screen != screen) {
    app.screen_history.push_back(app.screen);
    app.screen = screen;
  }
  app.mode = DashboardMode::List;
}

// Nothing a deletion takes comes back: the note says only whether it was hidden or erased.
std::string note_line(const TuiApp& app, bool erased, bool prompts_involved) {
  return std::string(text(app, erased             ? UiText::CannotBeUndone
                               : prompts_involved ? UiText::PromptsCannotBeRecovered
                                                  : UiText::CanBeRecovered));
}

// Reads the target from the store again rather than trusting the list, so a row that can no longer
// be read ends in an error and no dialog. The dialog is built locally and becomes pending only at
// the end.
void confirm_delete(TuiApp& app, store::Store& store, const DeleteTarget& target, bool hard) {
  using Kind = DeleteTarget::Kind;
  using settings::fill_placeholder;
  using settings::fill_placeholder_count;
  PendingDialog dialog;
  bool prompts_involved = false;
  bool erased = hard;
  switch (target.kind) {
    case Kind::Memory: {
      auto m = store::load_observation(store, target.id);
      if (!m) return report(app, m.error().message());
      dialog.title = settings::fill_placeholder_id(text(app, UiText::DeleteMemoryQuestion), target.id);
      dialog.lines.push_back(truncate_to_width(m->title, 60));
      break;
    }
    case Kind::Prompt: {
      auto p = memory::get_prompt(store, target.id);
      if (!p) return report(app, p.error().message());
      dialog.title = settings::fill_placeholder_id(text(app, UiText::DeletePromptQuestion), target.id);
      dialog.lines.push_back(truncate_to_width(one_line(p->content), 60));
      // A prompt is always deleted for good, d or D.
      erased = true;
      break;
    }
    case Kind::Session: {
      auto c = memory::session_counts(store, target.name);
      if (!c) return report(app, c.error().message());
      // d keeps the session and takes what it holds; only D deletes the session itself.
      dialog.title = fill_placeholder(text(app, hard ? UiText::DeleteSessionQuestion : UiText::EmptySessionQuestion),
                                      "id", truncate_to_width(target.name, 40));
      dialog.lines.push_back(
          fill_placeholder_count(text(app, UiText::MemoryCount), "count", static_cast<std::uint64_t>(c->observations)));
      dialog.lines.push_back(
          fill_placeholder_count(text(app, UiText::PromptCount), "count", static_cast<std::uint64_t>(c->prompts)));
      // Prompts have no recoverable deletion, so their presence changes the closing note even when
      // the memories themselves can be brought back.
      prompts_involved = c->prompts > 0;
      break;
    }
    case Kind::Project: {
      auto projects = memory::list_projects(store);
      if (!projects) return report(app, projects.error().message());
      // The name is matched without regard to ASCII case, so the list may spell the project
      // differently from the filter row.
      auto it = std::find_if(projects->begin(), projects->end(),
                             [&](const store::ProjectEntry& e) { return util::ascii_iequals(e.name, target.name); });
      if (it == projects->end()) return report(app, store::StoreError::project_not_found(target.name).message());
      dialog.title =
          fill_placeholder(text(app, UiText::DeleteProjectQuestion), "name", truncate_to_width(target.name, 40));
      dialog.lines.push_back(fill_placeholder_count(text(app, UiText::MemoryCount), "count",
                                                    static_cast<std::uint64_t>(it->observation_count)));
      dialog.lines.push_back(fill_placeholder_count(text(app, UiText::SessionCount), "count",
                                                    static_cast<std::uint64_t>(it->session_count)));
      dialog.lines.push_back(fill_placeholder_count(text(app, UiText::PromptCount), "count",
                                                    static_cast<std::uint64_t>(it->prompt_count)));
      prompts_involved = it->prompt_count > 0;
      break;
    }
  }
  dialog.lines.emplace_back();
  // Erasure outranks the rest: D says it cannot be undone, d on a session with prompts says the
  // prompts are lost, and d on a single memory says it can be recovered.
  dialog.lines.push_back(note_line(app, erased, prompts_involved));
  // The dialog carries the complete deletion, so moving the cursor or reloading a list cannot
  // change what a later y deletes.
  dialog.on_confirm = TuiAction{.kind = TuiAction::Kind::Delete, .target = target, .hard = hard};
  app.status.reset();
  app.pending = std::move(dialog);
}

// Only asks: the removal itself runs after the interface has closed and the store with it.
void confirm_uninstall(TuiApp& app) {
  using settings::fill_placeholder_count;
  // Tells the user how many agents are still set up to use velto; this is counted at the moment of
  // asking.
  std::uint64_t agents = 0;
  for (const auto& agent : setup::AGENT_TABLE)
    if (setup::agent_has_velto_server(agent.id, app.setup_options)) ++agents;
  PendingDialog dialog;
  dialog.title = text(app, UiText::UninstallQuestion);
  dialog.lines.push_back(fill_placeholder_count(text(app, UiText::MemoryCount), "count",
                                                static_cast<std::uint64_t>(app.counts.observations)));
  dialog.lines.push_back(fill_placeholder_count(text(app, UiText::ConfiguredAgents), "count", agents));
  dialog.lines.push_back(app.database_path);
  dialog.lines.emplace_back();
  dialog.lines.emplace_back(text(app, UiText::UninstallWarning));
  dialog.on_confirm = TuiAction::of(TuiAction::Kind::Uninstall);
  app.status.reset();
  app.pending = std::move(dialog);
}

// Works in a fixed order: the store first, then the views that still show what is gone, then a
// full reload, and the success message last. A deletion that fails returns before a view is
// touched.
void perform_delete(TuiApp& app, store::Store& store, const DeleteTarget& target, bool hard) {
  using Kind = DeleteTarget::Kind;
  using settings::fill_placeholders;
  std::string line;
  switch (target.kind) {
    case Kind::Memory: {
      if (auto r = memory::delete_observation(store, target.id, std::nullopt, hard); !r)
        return report(app, r.error().message());
      line = fill_placeholders(text(app, UiText::MemoryGone),
                               {{"id", std::to_string(target.id)}, {"gone", gone_word(app, hard)}});
      // Back only from this memory's own detail; a detail left from an earlier visit is dropped.
      if (app.detail && app.detail->id == target.id) {
        app.detail.reset();
        if (app.screen == TuiScreen::Detail) go_back(app);
      }
      if (app.session_view) {
        auto& memories = app.session_view->memories;
        const auto before = memories.size();
        std::erase_if(memories, [&](const store::Observation& o) { return o.id == target.id; });
        // Lowered only when the memory was really among the session's loaded rows, since one
        // deleted from elsewhere may belong to another session.
        if (memories.size() != before) --app.session_memory_total;
      }
      break;
    }
    case Kind::Prompt: {
      if (auto r = memory::delete_prompt(store, target.id); !r) return report(app, r.error().message());
      line = settings::fill_placeholder_id(text(app, UiText::PromptDeleted), target.id);
      break;
    }
    case Kind::Session: {
      auto r = memory::delete_session_cascade(store, target.name, hard);
      if (!r) return report(app, r.error().message());
      // Only a permanent deletion removes the session itself; a soft one keeps it for its deleted
      // memories, and says so rather than report the session gone.
      line = fill_placeholders(text(app, hard ? UiText::SessionGone : UiText::SessionKept),
                               {{"id", target.name},
                                {"gone", gone_word(app, hard)},
                                {"memories", std::to_string(r->observations_deleted)},
                                {"prompts", std::to_string(r->prompts_deleted)}});
      if (app.session_view && app.session_view->session.id == target.name) {
        // Closed before the reload, because refresh_tui_data would otherwise query the memories of
        // this session again.
        app.session_view.reset();
        app.session_memory_total = 0;
        if (app.screen == TuiScreen::Session) go_back(app);
      }
      break;
    }
    case Kind::Project: {
      auto r = memory::delete_project(store, target.name, hard);
      if (!r) return report(app, r.error().message());
      line = fill_placeholders(text(app, UiText::ProjectGone), {{"name", target.name},
                                                                {"gone", gone_word(app, hard)},
                                                                {"memories", std::to_string(r->observations_deleted)},
                                                                {"sessions", std::to_string(r->sessions_deleted)},
                                                                {"prompts", std::to_string(r->prompts_deleted)}});
      if (r->sessions_kept > 0)
        line += settings::fill_placeholder_count(text(app, UiText::SessionsKept), "count", r->sessions_kept);
      // Anything open may have belonged to the project, so the views are dropped without checking.
      // The filter goes too, as it could name a project that no longer exists and leave the lists
      // empty.
      app.detail.reset();
      app.session_view.reset();
      app.session_memory_total = 0;
      app.project_filter.clear();
      // The screens of single items are taken out of the history as well, otherwise Esc would lead
      // back to one whose data is gone. Lists and menus stay.
      std::erase_if(app.screen_history, [](TuiScreen s) {
        return s == TuiScreen::Detail || s == TuiScreen::Session || s == TuiScreen::Timeline;
      });
      if (app.screen == TuiScreen::Detail || app.screen == TuiScreen::Session || app.screen == TuiScreen::Timeline)
        app.screen = TuiScreen::Dashboard;
      reset_positions(app);
      break;
    }
  }
  // The deletion already stands at this point. If the reload fails, its error is shown in place of
  // the success line, while the item remains deleted.
  if (auto r = refresh_tui_data(app, store); !r) return report(app, r.error().message());
  say(app, std::move(line));
}

void refresh(TuiApp& app, store::Store& store, bool keep_status) {
  const std::string query(util::trim(app.search_text));
  if (auto r = refresh_tui_data(app, store); !r) {
    // The search box opens again so that the user can change the query that was active when the
    // reload failed.
    if (!query.empty()) app.mode = DashboardMode::SearchInput;
    // A setup's outcome stays readable in front of the reason the screens are stale.
    std::string message = r.error().message();
    if (keep_status && app.status) message = *app.status + "  " + message;
    return report(app, std::move(message));
  }
  // The message of the step that asked for this reload remains, instead of being covered by a
  // general one.
  if (keep_status) return;
  if (!query.empty())
    say(app, settings::fill_placeholders(text(app, UiText::SearchCounts),
                                         {{"query", query},
                                          {"observations", std::to_string(app.observation_total)},
                                          {"sessions", std::to_string(app.session_total)},
                                          {"prompts", std::to_string(app.prompt_total)}}));
  else
    say(app, std::string(text(app, UiText::DataRefreshed)));
}

}  // namespace

// Returns true only when the interface should close, which happens for Quit and Uninstall. Store
// failures go to the status line and keep it running.
bool perform_tui_action(TuiApp& app, store::Store& store, TuiAction action, const ClipboardWriter& clipboard) {
  using K = TuiAction::Kind;
  switch (action.kind) {
    case K::Nothing:
      return false;
    case K::Quit:
      return true;
    case K::OpenDetail: {
      auto m = store::load_observation(store, action.id);
      if (!m) {
        report(app, m.error().message());
        return false;
      }
      // Copied because the memory is moved into the app below, while the id is still needed to
      // look up its caveats.
      const std::string sync_id = m->sync_id;
      auto lookup = recall::relation_caveats(store, std::span<const std::string>(&sync_id, 1));
      enter_screen(app, TuiScreen::Detail);
      app.detail = std::move(*m);
      app.detail_caveats.clear();
      if (auto it = lookup.caveats.find(sync_id); it != lookup.caveats.end()) app.detail_caveats = it->second;
      app.detail_scroll = 0;
      app.status.reset();
      // Reported after the status was cleared, or the warning would be lost. The memory is shown
      // anyway, just without a complete set of caveats.
      if (lookup.warning) report(app, std::string(text(app, UiText::CaveatsUnreadable)));
      return false;
    }
    case K::OpenSession: {
      // The summary comes from the loaded sessions, so an id that is not among them is ignored
      // without a message.
      auto it = std::find_if(app.sessions.begin(), app.sessions.end(),
                             [&](const memory::SessionSummary& s) { return s.id == action.text; });
      if (it == app.sessions.end()) return false;
      app.session_memory_offset = 0;
      auto page = memory::session_observations(store, action.text, 0, kPageSize);
      if (!page) {
        report(app, page.error().message());
        return false;
      }
      if (app.screen != TuiScreen::Session) {
        app.screen_history.push_back(app.screen);
        app.screen = TuiScreen::Session;
      }
      app.mode = DashboardMode::List;
      // The summary is copied out of the list, so the view stays valid when a reload replaces
      // app.sessions.
      app.session_view = SessionView{*it, std::move(page->observations)};
      app.session_memory_total = page->total;
      app.session_memory_selected = 0;
      app.status.reset();
      return false;
    }
    case K::OpenTimeline: {
      auto t = memory::observation_timeline(store, action.id, 20, 20);
      if (!t) {
        report(app, t.error().message());
        return false;
      }
      enter_screen(app, TuiScreen::Timeline);
      // Puts the cursor on the focused memory, whose index equals the number of rows before it.
      // The size has to be read before the timeline is moved into the app.
      app.timeline_selected = t->before.size();
      app.timeline = std::move(*t);
      app.status.reset();
      return false;
    }
    case K::Refresh:
    case K::RefreshKeepingStatus:
      refresh(app, store, action.kind == K::RefreshKeepingStatus);
      return false;
    case K::ReloadLists:
      // Success clears the status instead of announcing itself, because this runs after each edit
      // of the search.
      if (auto r = load_dashboard_lists(app, store); !r)
        report(app, r.error().message());
      else
        app.status.reset();
      return false;
    case K::Copy: {
      // The OSC 52 escape sequence asks the terminal itself to set the clipboard, which also works
      // over a remote session if the terminal supports it.
      const std::string request = "\x1b]52;c;" + base64(action.text) + "\x07";
      auto written = clipboard ? clipboard(request) : std::expected<void, std::string>{};
      if (!written) {
        report(app, written.error());
        return false;
      }
      // Reports characters, not bytes, so that "é" counts as one. Broken bytes are repaired for
      // the count only; the copied text keeps them.
      say(app, settings::fill_placeholder_count(text(app, UiText::Copied), "count",
                                                util::char_count(util::lossy_utf8(action.text))));
      return false;
    }
    case K::ConfirmDelete:
      confirm_delete(app, store, action.target, action.hard);
      return false;
    case K::Delete:
      perform_delete(app, store, action.target, action.hard);
      return false;
    case K::ConfirmUninstall:
      confirm_uninstall(app);
      return false;
    case K::Uninstall:
      // Sets a flag and ends the interface; nothing is removed while the store is still in use
      // here.
      app.uninstall_requested = true;
      return true;
  }
  return false;
}

}  // namespace velto::tui
