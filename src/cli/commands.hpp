#pragma once
// The parsed command line: `Cli`, the 26 `Commands` in their fixed order, and the records of the
// nested command groups. Every field is named after the argument id that fills it.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace velto::cli {

// The three value lists; the enumerator order is the order help and errors list the words in.
enum class HookEvent { SessionStart, PostCompaction, UserPromptSubmit, SubagentStop, SessionStop };
enum class MatchMode { All, Any };
enum class GraphConfigMode { Preserve, Force, Skip };

std::string_view value_word(HookEvent value);
std::string_view value_word(MatchMode value);
std::string_view value_word(GraphConfigMode value);

using Text = std::string;
using Path = std::filesystem::path;
using Count = std::size_t;

struct SessionStart {
  Text id;
  Text project;
  Path directory;
};

struct SessionEnd {
  Text id;
  std::optional<Text> summary;
};

struct Save {
  Text title;
  Text content;
  Text type;
  std::optional<Text> session;
  std::optional<Text> project;
  Text scope;
  std::optional<Text> topic_key;
  std::optional<Text> tool_name;
};

struct Consolidate {
  std::vector<std::int64_t> source_ids;
  Text type;
  Text title;
  Text content;
  Text scope;
  std::optional<Text> topic_key;
};

struct Search {
  Text query;
  std::optional<Text> project;
  bool all_projects = false;
  std::optional<Text> type;
  std::optional<Text> scope;
  Count limit = 0;
  MatchMode match_mode = MatchMode::All;
};

struct Prompt {
  Text content;
  std::optional<Text> session;
  std::optional<Text> project;
};

struct Recent {
  std::optional<Text> project;
  bool all_projects = false;
  Count limit = 0;
  bool summaries = false;
};

// Each group's nested commands stand at namespace scope, so that they are complete types where
// the group's variant is declared; the group names them as members (DeleteCommand::Observation).
struct DeleteObservation {
  std::int64_t id = 0;
  bool hard = false;
};

struct DeleteSession {
  Text id;
};

struct DeletePrompt {
  std::int64_t id = 0;
};

struct DeleteProject {
  Text name;
  bool hard = false;
};

struct DeleteCommand {
  using Observation = DeleteObservation;
  using Session = DeleteSession;
  using Prompt = DeletePrompt;
  using Project = DeleteProject;
  std::variant<Observation, Session, Prompt, Project> command;
};

struct ProjectsList {};

struct ProjectsConsolidate {
  std::optional<Text> project;
  bool all = false;
  bool apply = false;
};

struct ProjectsPrune {
  bool apply = false;
};

struct ProjectsCommand {
  using List = ProjectsList;
  using Consolidate = ProjectsConsolidate;
  using Prune = ProjectsPrune;
  std::variant<List, Consolidate, Prune> command;
};

struct ConflictsList {
  std::optional<Text> project;
  std::optional<Text> status;
  std::optional<Text> since;
  Count limit = 0;
  Count offset = 0;
};

struct ConflictsShow {
  std::int64_t id = 0;
};

struct ConflictsStats {
  std::optional<Text> project;
};

struct ConflictsScan {
  std::optional<Text> project;
  std::optional<Text> since;
  bool dry_run = false;
  bool apply = false;
  Count max_insert = 0;
  std::optional<Text> semantic;
  Count max_semantic = 0;
  Count concurrency = 0;
  std::uint64_t timeout_per_call = 0;  // seconds
  bool yes = false;
};

struct ConflictsDeferred {
  std::optional<Text> status;
  Count limit = 0;
  std::optional<Text> inspect;
  bool replay = false;
};

struct ConflictsCommand {
  using List = ConflictsList;
  using Show = ConflictsShow;
  using Stats = ConflictsStats;
  using Scan = ConflictsScan;
  using Deferred = ConflictsDeferred;
  std::variant<List, Show, Stats, Scan, Deferred> command;
};

struct CloudConfigShow {};

struct CloudConfigSet {
  std::optional<Text> server;
  std::optional<Text> token;
  std::vector<Text> project;
  std::optional<std::uint64_t> poll_interval;
  bool enable = false;
  bool disable = false;
};

struct CloudConfigClear {};

struct CloudConfigCommand {
  using Show = CloudConfigShow;
  using Set = CloudConfigSet;
  using Clear = CloudConfigClear;
  std::variant<Show, Set, Clear> command;
};

struct CloudHealth {
  std::optional<Text> server;
  std::optional<Text> token;
};

struct CloudSync {
  std::optional<Text> server;
  std::optional<Text> token;
  std::optional<Text> project;
};

struct CloudConfig {
  CloudConfigCommand command;
};

struct CloudStatus {};

struct CloudEnroll {
  std::optional<Text> project;
  bool remove = false;
};

struct CloudCommand {
  using Health = CloudHealth;
  using Sync = CloudSync;
  using Config = CloudConfig;
  using Status = CloudStatus;
  using Enroll = CloudEnroll;
  std::variant<Health, Sync, Config, Status, Enroll> command;
};

struct ModelInstall {
  std::optional<Path> from;
  std::optional<Text> url;
};

struct ModelCommand {
  using Install = ModelInstall;
  std::variant<Install> command;
};

struct Delete {
  DeleteCommand command;
};

struct Projects {
  ProjectsCommand command;
};

struct Timeline {
  std::int64_t id = 0;
  std::optional<Count> before;
  std::optional<Count> after;
};

struct Context {
  std::optional<Text> project;
  std::optional<Text> project_flag;
  bool all_projects = false;
  std::optional<Text> scope;
  std::optional<Count> limit;
};

struct Doctor {
  std::optional<Text> check;
  std::optional<Text> project;
  bool repair = false;
  bool citations = false;
};

struct Conflicts {
  ConflictsCommand command;
};

struct Export {
  std::optional<Text> project;
  std::optional<Path> output;
};

struct Import {
  std::optional<Path> file;
  std::optional<Path> input;
  bool from_ulvrax = false;
  std::optional<Path> source;
  bool dry_run = false;
};

struct ObsidianExport {
  Path vault;
  std::optional<Text> project;
  std::optional<Count> limit;
  GraphConfigMode graph_config = GraphConfigMode::Preserve;
};

struct Stats {};

struct Serve {
  Text bind;
};

struct Mcp {
  std::optional<Text> tools;
  std::optional<Text> project;
};

struct Tui {};

struct Hook {
  HookEvent event = HookEvent::SessionStart;
  bool verbose = false;
};

struct Setup {
  std::optional<Text> agent;
  bool interactive = false;
  bool dry_run = false;
  bool instructions = false;
  bool hooks = false;
  std::optional<Text> tools;
  std::optional<Text> language;
  std::optional<Text> context;
  bool uninstall = false;
};

struct Uninstall {
  bool yes = false;
  bool keep_data = false;
};

struct Cloud {
  CloudCommand command;
};

struct CurrentProject {};

struct Model {
  ModelCommand command;
};

// The alternative index is the command's position k in the command list.
using Commands = std::variant<SessionStart, SessionEnd, Save, Consolidate, Search, Prompt, Recent, Delete,
                              Projects, Timeline, Context, Doctor, Conflicts, Export, Import, ObsidianExport,
                              Stats, Serve, Mcp, Tui, Hook, Setup, Uninstall, Cloud, CurrentProject, Model>;

inline constexpr std::size_t kCommandCount = std::variant_size_v<Commands>;

struct Cli {
  std::optional<Path> data_dir;
  std::optional<Path> database;
  Commands command;
};

// `serve`, `mcp`, `tui` and every `cloud` command run on the multi-threaded runtime; the rest on
// a single thread.
bool runs_multithreaded(const Commands& command);

// The command word of position k ("session-start" … "model").
std::string_view command_word(std::size_t k);

// The words that name the command and its chosen nested commands, as typed: "cloud config set".
std::string command_path(const Commands& command);

}  // namespace velto::cli
