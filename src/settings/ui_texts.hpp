#pragma once
// The screen messages of the terminal interface and the setup wizard, by language and name. Each
// name's value is the row of its message in the table, where its 13 translations are kept.

#include <cstddef>
#include <string_view>

#include "settings/language.hpp"

namespace velto::settings {

enum class UiText : std::size_t {
  // The wizard: adopting another store.
  AdoptFound,
  AdoptCounts,
  AdoptQuestion,
  AdoptYes,
  AdoptNo,

  // The wizard: the agents and their hooks.
  AgentsQuestion,
  AgentWillBeRemoved,
  AgentWillBeInstalled,
  HooksQuestion,
  HooksYes,
  HooksNo,

  // The wizard: the persona's voice and the languages.
  VoiceQuestion,
  VoiceAll,
  VoiceReminders,
  VoiceQuiet,
  InterfaceLanguageQuestion,
  MachineTranslation,
  InterfaceLanguageNote,
  InterfaceLanguageOthersNote,
  VoiceLanguageQuestion,
  AsVelto,
  AsVeltoNote,
  VoiceLanguageNote,
  MemoryLanguageQuestion,
  AutoLanguage,
  AutoLanguageNote,
  FixedLanguageNote,
  SavedKeepTheirLanguage,
  SavedKeepTheirLanguageCount,
  TwoLanguagesWarning,
  TwoLanguagesWarningEnd,
  OtherLanguageNote,
  NothingChanged,
  WizardHint,

  // The wizard's menu of what to change, and what applying its answers reports.
  ChangeQuestion,
  InterfaceLanguageLabel,
  VoiceLanguageLabel,
  MemoryLanguageLabel,
  VoiceLabel,
  PreferencesSaved,
  CouldNotAdopt,
  CouldNotSavePreferences,
  CouldNotConfigure,
  CouldNotRemove,
  RemovedFrom,
  RestartAgents,

  // The welcome lines and what a wizard run reports.
  WelcomeNote,
  WelcomeHint,
  SetupCancelled,
  SetupFailed,

  // Panel titles.
  SetupPanel,
  DashboardPanel,
  DetailPanel,
  ContentPanel,
  SessionPanel,
  TimelinePanel,
  ContextPanel,
  SessionTimelinePanel,
  HelpPanel,
  OptionsPanel,
  CloudPanel,

  // The dashboard: its filter box, tabs, titles and count cards.
  Filters,
  FiltersCount,
  RecordedCount,
  ObservationsTab,
  SessionsTab,
  PromptsTab,
  InProject,
  InProjects,
  MatchingQuery,
  Position,
  SearchPlaceholder,
  ObservationsCard,
  SessionsCard,
  PromptsCard,

  // The header's screen names.
  HomeHeader,
  DashboardHeader,
  DetailHeader,
  SessionHeader,
  TimelineHeader,
  SetupHeader,
  CloudHeader,
  HelpHeader,
  OptionsHeader,

  // What a list or panel shows when it has nothing.
  NoObservations,
  NoSessions,
  NoPrompts,
  NoProjects,
  NoObservationSelected,
  NoSessionSelected,
  NoTimelineLoaded,
  NoSummary,
  NothingToSearch,
  Cancelled,

  // The labels of a memory's, a session's and a timeline's facts.
  TypeLabel,
  ProjectLabel,
  ScopeLabel,
  SessionLabel,
  TopicLabel,
  StartedLabel,
  EndedLabel,
  SummaryLabel,
  SessionActive,
  TimelineSession,
  TimelineFocus,
  FocusMark,

  // The cloud replication panel.
  ServerLabel,
  BackgroundLabel,
  ReplicatingLabel,
  EnrolledLabel,
  QueuedLabel,
  DeferredLabel,
  NotConfigured,
  Enabled,
  Disabled,
  NoneListed,
  Unknown,
  QueuedMutations,
  DeferredAndDead,
  StoreUnreadable,
  ConfigureCloud,
  StateLabel,
  FailuresInARow,
  WaitingUntil,

  // The Home menu.
  MenuStartSetup,
  MenuDashboard,
  MenuCloud,
  MenuOptions,
  MenuHelp,
  MenuQuit,
  MenuUninstall,

  // The confirmations and what an action reports.
  UninstallQuestion,
  ConfiguredAgents,
  UninstallWarning,
  DeleteMemoryQuestion,
  DeletePromptQuestion,
  DeleteSessionQuestion,
  DeleteProjectQuestion,
  CannotBeUndone,
  PromptsCannotBeRecovered,
  CanBeRecovered,
  GonePermanently,
  GoneDeleted,
  MemoryCount,
  SessionCount,
  PromptCount,
  Copied,
  DataRefreshed,
  MemoryGone,
  PromptDeleted,
  SessionGone,
  ProjectGone,
  SessionsKept,
  CaveatsUnreadable,
  SearchCounts,

  // The footers and the help page. ConfirmFooter is kept translated though no screen shows it.
  ConfirmFooter,
  DialogFooter,
  DialogHint,
  HomeHint,
  SearchInputHint,
  FilterHint,
  SearchResultsHint,
  SessionsHint,
  PromptsHint,
  ObservationsHint,
  DetailHint,
  SessionHint,
  TimelineHint,
  SetupHint,
  // The Options panel's footer, which the wizard shows too when it changes preferences only.
  OptionsHint,
  CloudHint,
  HelpHint,
  HelpText,

  // A soft deletion of a session: its memories and prompts go, the row stays for the memories
  // that still name it.
  SessionKept,
  // What d asks of a session, which it empties rather than deletes.
  EmptySessionQuestion,
};

inline constexpr std::size_t kUiTextCount = static_cast<std::size_t>(UiText::EmptySessionQuestion) + 1;

// The message in the language; empty for a value past the last name.
std::string_view ui_text(Language language, UiText text);

}  // namespace velto::settings
