#pragma once
// The screen texts the terminal interface shows, by name. Each name's value is its slot in
// settings::ui_text, where its translations are kept.

#include <cstddef>
#include <string_view>

#include "settings/language.hpp"
#include "settings/ui_texts.hpp"

namespace velto::tui {

enum class ScreenText : std::size_t {
  // The welcome lines and what a wizard run reports.
  WelcomeNote = 46,
  WelcomeHint = 47,
  SetupCancelled = 48,
  SetupFailed = 49,

  // Panel titles.
  SetupPanel = 50,
  DashboardPanel = 51,
  DetailPanel = 52,
  ContentPanel = 53,
  SessionPanel = 54,
  TimelinePanel = 55,
  ContextPanel = 56,
  SessionTimelinePanel = 57,
  HelpPanel = 58,
  OptionsPanel = 59,
  CloudPanel = 60,

  // The dashboard: its filter box, tabs, titles and count cards.
  Filters = 61,
  FiltersCount = 62,
  RecordedCount = 63,
  ObservationsTab = 64,
  SessionsTab = 65,
  PromptsTab = 66,
  InProject = 67,
  InProjects = 68,
  MatchingQuery = 69,
  Position = 70,
  SearchPlaceholder = 71,
  ObservationsCard = 72,
  SessionsCard = 73,
  PromptsCard = 74,

  // The header's screen names.
  HomeHeader = 75,
  DashboardHeader = 76,
  DetailHeader = 77,
  SessionHeader = 78,
  TimelineHeader = 79,
  SetupHeader = 80,
  CloudHeader = 81,
  HelpHeader = 82,
  OptionsHeader = 83,

  // What a list or panel shows when it has nothing.
  NoObservations = 84,
  NoSessions = 85,
  NoPrompts = 86,
  NoProjects = 87,
  NoObservationSelected = 88,
  NoSessionSelected = 89,
  NoTimelineLoaded = 90,
  NoSummary = 91,
  NothingToSearch = 92,
  Cancelled = 93,

  // The labels of a memory's, a session's and a timeline's facts.
  TypeLabel = 94,
  ProjectLabel = 95,
  ScopeLabel = 96,
  SessionLabel = 97,
  TopicLabel = 98,
  StartedLabel = 99,
  EndedLabel = 100,
  SummaryLabel = 101,
  SessionActive = 102,
  TimelineSession = 103,
  TimelineFocus = 104,
  FocusMark = 105,

  // The cloud replication panel.
  ServerLabel = 106,
  BackgroundLabel = 107,
  ReplicatingLabel = 108,
  EnrolledLabel = 109,
  QueuedLabel = 110,
  DeferredLabel = 111,
  NotConfigured = 112,
  Enabled = 113,
  Disabled = 114,
  NoneListed = 115,
  Unknown = 116,
  QueuedMutations = 117,
  DeferredAndDead = 118,
  StoreUnreadable = 119,
  ConfigureCloud = 120,
  StateLabel = 121,
  FailuresInARow = 122,
  WaitingUntil = 123,

  // The Home menu.
  MenuStartSetup = 124,
  MenuDashboard = 125,
  MenuCloud = 126,
  MenuOptions = 127,
  MenuHelp = 128,
  MenuQuit = 129,
  MenuUninstall = 130,

  // The confirmations and what an action reports.
  UninstallQuestion = 131,
  ConfiguredAgents = 132,
  UninstallWarning = 133,
  DeleteMemoryQuestion = 134,
  DeletePromptQuestion = 135,
  DeleteSessionQuestion = 136,
  DeleteProjectQuestion = 137,
  CannotBeUndone = 138,
  PromptsCannotBeRecovered = 139,
  CanBeRecovered = 140,
  GonePermanently = 141,
  GoneDeleted = 142,
  MemoryCount = 143,
  SessionCount = 144,
  PromptCount = 145,
  Copied = 146,
  DataRefreshed = 147,
  MemoryGone = 148,
  PromptDeleted = 149,
  SessionGone = 150,
  ProjectGone = 151,
  SessionsKept = 152,
  CaveatsUnreadable = 153,
  SearchCounts = 154,

  // The footers and the help page.
  DialogFooter = 156,
  DialogHint = 157,
  HomeHint = 158,
  SearchInputHint = 159,
  FilterHint = 160,
  SearchResultsHint = 161,
  SessionsHint = 162,
  PromptsHint = 163,
  ObservationsHint = 164,
  DetailHint = 165,
  SessionHint = 166,
  TimelineHint = 167,
  SetupHint = 168,
  OptionsHint = 169,
  CloudHint = 170,
  HelpHint = 171,
  HelpText = 172,

  // A soft deletion of a session: its memories and prompts go, the row stays for the memories
  // that still name it.
  SessionKept = 173,
  // What d asks of a session, which it empties rather than deletes.
  EmptySessionQuestion = 174,
};

static_assert(static_cast<std::size_t>(ScreenText::EmptySessionQuestion) < settings::kUiSlotCount);

inline std::string_view screen_text(settings::Language language, ScreenText text) {
  return settings::ui_text(language, static_cast<std::size_t>(text));
}

}  // namespace velto::tui
