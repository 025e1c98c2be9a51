#pragma once
// The whole state of the terminal interface, the key handling that changes it and the actions
// that reach the store. Nothing here draws or touches the console.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "doctor/counts.hpp"
#include "memory/sessions.hpp"
#include "memory/timeline.hpp"
#include "relations/caveats.hpp"
#include "settings/language.hpp"
#include "settings/ui_texts.hpp"
#include "setup/plan.hpp"
#include "setup/wizard/state.hpp"
#include "store/error.hpp"
#include "store/records.hpp"
#include "sync/target.hpp"
#include "tui/keys.hpp"

namespace velto::store {
class Store;
}

namespace velto::tui {

inline constexpr std::uint64_t kPageSize = 400;

enum class TuiScreen : std::uint8_t { Home, Dashboard, Detail, Session, Timeline, Setup, Options, Cloud, Help };
enum class DashboardTab : std::uint8_t { Observations, Sessions, Prompts };
enum class DashboardMode : std::uint8_t { List, Filter, SearchInput };

struct DeleteTarget {
  enum class Kind : std::uint8_t { Memory, Prompt, Session, Project };
  Kind kind = Kind::Memory;
  std::int64_t id = 0;  // Memory, Prompt
  std::string name;     // Session id, Project name
  bool operator==(const DeleteTarget&) const = default;
};

struct TuiAction {
  enum class Kind : std::uint8_t {
    Nothing,
    Quit,
    OpenDetail,
    OpenSession,
    OpenTimeline,
    Refresh,
    // Refresh, leaving the status line as it is: it holds what a setup or options run reported.
    RefreshKeepingStatus,
    ReloadLists,
    Copy,
    ConfirmDelete,
    Delete,
    ConfirmUninstall,
    Uninstall,
  };
  Kind kind = Kind::Nothing;
  std::int64_t id = 0;  // OpenDetail, OpenTimeline
  // Initialised here so an initialiser that names only some members leaves the rest empty without a warning.
  std::string text{};     // OpenSession (session id), Copy
  DeleteTarget target{};  // ConfirmDelete, Delete
  bool hard = false;

  static TuiAction of(Kind kind) {
    TuiAction action;
    action.kind = kind;
    return action;
  }
  bool operator==(const TuiAction&) const = default;
};

struct PendingDialog {
  std::string title;
  std::vector<std::string> lines;
  TuiAction on_confirm;
};

struct HomeRow {
  settings::UiText label;
  std::optional<TuiScreen> screen;
  TuiAction::Kind action = TuiAction::Kind::Nothing;
};
inline constexpr HomeRow HOME_MENU[7] = {
    {settings::UiText::MenuStartSetup, TuiScreen::Setup},
    {settings::UiText::MenuDashboard, TuiScreen::Dashboard},
    {settings::UiText::MenuCloud, TuiScreen::Cloud},
    {settings::UiText::MenuOptions, TuiScreen::Options},
    {settings::UiText::MenuHelp, TuiScreen::Help},
    {settings::UiText::MenuUninstall, std::nullopt, TuiAction::Kind::ConfirmUninstall},
    {settings::UiText::MenuQuit, std::nullopt, TuiAction::Kind::Quit},
};

// The cloud replication panel. The token and poll interval of cloud.json are never kept, and
// the server is held without any user:password part.
struct CloudPanel {
  std::string server;
  std::vector<std::string> projects;
  std::vector<std::string> enrolled;
  std::optional<std::string> error;
  std::optional<sync::SyncTargetState> target;
  std::uint64_t queued = 0;
  std::uint64_t deferred = 0;
  std::uint64_t dead = 0;
  bool configured = false;
  bool enabled = false;
};

struct SessionView {
  memory::SessionSummary session;
  std::vector<store::Observation> memories;
};

struct TuiApp {
  TuiScreen screen = TuiScreen::Home;
  std::vector<TuiScreen> screen_history;
  DashboardTab tab = DashboardTab::Observations;
  DashboardMode mode = DashboardMode::List;
  std::uint64_t menu_selected = 0;

  std::string database_path;
  doctor::StoreCounts counts;
  // The live memories of each stem language, which only the setup wizard shows: read when a
  // Setup or Options screen opens (through the reader prepare_tui leaves here) rather than with
  // every refresh, since they cost a pass over every memory. Absent until then, after a refresh,
  // or when they could not be read.
  std::optional<std::vector<store::TextCount>> stem_language_counts;
  std::function<std::optional<std::vector<store::TextCount>>()> read_stem_language_counts;

  std::vector<store::Observation> observations;
  std::uint64_t observation_offset = 0, observation_selected = 0;
  std::int64_t observation_total = 0;
  std::vector<memory::SessionSummary> sessions;
  std::uint64_t session_offset = 0, session_selected = 0;
  std::int64_t session_total = 0;
  std::vector<store::Prompt> prompts;
  std::uint64_t prompt_offset = 0, prompt_selected = 0;
  std::int64_t prompt_total = 0;

  std::string search_text;
  std::vector<std::string> project_filter;
  std::uint64_t filter_selected = 0;
  std::uint64_t page_rows = 20;

  std::optional<store::Observation> detail;
  std::vector<relations::RelationCaveat> detail_caveats;
  std::uint16_t detail_scroll = 0;
  // The last first line that still fills the panel, as the last draw measured it: scrolling stops
  // there instead of running on into blank rows. No limit before the first draw.
  std::uint16_t detail_scroll_limit = 0xFFFF;
  std::optional<SessionView> session_view;
  std::uint64_t session_memory_offset = 0, session_memory_selected = 0;
  std::int64_t session_memory_total = 0;
  std::optional<memory::Timeline> timeline;
  std::uint64_t timeline_selected = 0;

  CloudPanel cloud;

  // The Help screen scrolls like the detail text where the key map does not fit the terminal.
  std::uint16_t help_scroll = 0;
  std::uint16_t help_scroll_limit = 0xFFFF;

  std::optional<std::string> status;
  bool status_is_error = false;
  std::optional<PendingDialog> pending;

  settings::Language language = settings::Language::En;
  settings::Language voice_language = settings::Language::En;
  bool uninstall_requested = false;

  // The wizard of the Setup and Options screens while one of them is open.
  std::optional<setup::wizard::WizardState> wizard;
  setup::SetupOptions setup_options;
};

// ---- Data loading ----
std::expected<void, store::StoreError> load_dashboard_lists(TuiApp& app, store::Store& store);
std::expected<void, store::StoreError> refresh_tui_data(TuiApp& app, store::Store& store);
// The panel from cloud.json in the data directory, the environment and the store.
CloudPanel load_cloud_panel(store::Store& store, const std::string& database_path);
// The address without a "user:password@" part, which must never reach the screen.
std::string server_without_credentials(std::string_view server);

// ---- Navigation ----
void open_screen(TuiApp& app, TuiScreen screen);
void go_back(TuiApp& app);
void open_dashboard(TuiApp& app, DashboardTab tab);
void start_search(TuiApp& app);
TuiAction move_selection(TuiApp& app, std::int64_t delta);
TuiAction activate_selection(TuiApp& app);
std::optional<DeleteTarget> delete_target(const TuiApp& app);
std::optional<store::Observation> selected_memory(const TuiApp& app);
void toggle_project_filter(TuiApp& app);

TuiAction handle_tui_key(TuiApp& app, const Key& key);
// A bracketed paste: appended to the search text while it is typed, ignored elsewhere.
TuiAction handle_tui_paste(TuiApp& app, std::string_view text);

// ---- Actions ----
// Where the clipboard request goes; standard output in the interface.
using ClipboardWriter = std::function<std::expected<void, std::string>(std::string_view bytes)>;
// True when the interface should end.
bool perform_tui_action(TuiApp& app, store::Store& store, TuiAction action, const ClipboardWriter& clipboard = {});

std::string base64(std::string_view bytes);
std::string truncate_to_width(std::string_view text, std::size_t max);

}  // namespace velto::tui
