#include "cli/grammar.hpp"

#include <cstdlib>
#include <string>
#include <utility>

#include "store/schema.hpp"

namespace velto::cli {

namespace {

// One argument declaration, written as a chain: option("limit", ValueType::Count).def(kTen()).
struct A {
  ArgDecl s;
  A&& req() && { s.required = true; return std::move(*this); }
  A&& many() && { s.multiple = true; return std::move(*this); }
  A&& def(const std::string& text) && { s.default_text = text; return std::move(*this); }
  A&& env(std::string name) && { s.env = std::move(name); return std::move(*this); }
  A&& secret_env(std::string name) && {
    s.env = std::move(name);
    s.hide_env_value = true;
    return std::move(*this);
  }
  A&& conflicts(std::initializer_list<const char*> ids) && {
    for (const char* id : ids) s.conflicts.emplace_back(id);
    return std::move(*this);
  }
  A&& help(std::string text) && { s.help = std::move(text); return std::move(*this); }
  A&& long_help(std::string extra) && { s.long_help_extra = std::move(extra); return std::move(*this); }
  A&& value_name(std::string name) && { s.value_name = std::move(name); return std::move(*this); }
  A&& long_name(std::string name) && { s.long_name = std::move(name); return std::move(*this); }
  operator ArgDecl() && { return std::move(s); }
};

std::string upper(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string hyphenated(std::string_view id) {
  std::string out(id);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

A positional(std::string id, ValueType type = ValueType::Text) {
  A a;
  a.s.kind = ArgKind::Positional;
  a.s.type = type;
  a.s.value_name = upper(id);
  a.s.id = std::move(id);
  return a;
}

A option(std::string id, ValueType type = ValueType::Text) {
  A a;
  a.s.kind = ArgKind::Option;
  a.s.type = type;
  a.s.value_name = upper(id);
  a.s.long_name = hyphenated(id);
  a.s.id = std::move(id);
  return a;
}

A flag(std::string id) {
  A a;
  a.s.kind = ArgKind::Flag;
  a.s.type = ValueType::Flag;
  a.s.long_name = hyphenated(id);
  a.s.id = std::move(id);
  return a;
}

CommandDecl command(std::string name, std::string about, std::vector<ArgDecl> args = {}) {
  CommandDecl c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.args = std::move(args);
  return c;
}

CommandDecl group(std::string name, std::string about, std::vector<CommandDecl> subcommands) {
  CommandDecl c = command(std::move(name), std::move(about));
  c.subcommands = std::move(subcommands);
  c.requires_subcommand = true;
  return c;
}

CommandDecl with_long_about(CommandDecl c, std::string extra) {
  c.long_about_extra = std::move(extra);
  return c;
}

// The computed default texts: each is produced once per process and then reused by every build.
const std::string& number_text(int which) {
  static const std::string ten = std::to_string(10);
  static const std::string fifty = std::to_string(50);
  static const std::string hundred = std::to_string(100);
  static const std::string five = std::to_string(5);
  static const std::string sixty = std::to_string(60);
  static const std::string zero = std::to_string(0);
  switch (which) {
    case 10: return ten;
    case 50: return fifty;
    case 100: return hundred;
    case 5: return five;
    case 60: return sixty;
    default: return zero;
  }
}

const std::string& first_word_text(ValueType type) {
  static const std::string match_all(possible_values(ValueType::MatchMode).front().word);
  static const std::string graph_preserve(possible_values(ValueType::GraphConfigMode).front().word);
  return type == ValueType::MatchMode ? match_all : graph_preserve;
}

std::vector<CommandDecl> delete_commands() {
  using VT = ValueType;
  return {
      command("observation", "Delete one memory", {positional("id", VT::Id).req(), flag("hard")}),
      command("session", "Delete a session and the memories it recorded", {positional("id").req()}),
      command("prompt", "Delete one prompt", {positional("id", VT::Id).req()}),
      command("project", "Delete every memory in a project", {positional("name").req(), flag("hard")}),
  };
}

std::vector<CommandDecl> projects_commands() {
  return {
      command("list", "List the projects the store holds"),
      command("consolidate", "Merge duplicate projects into one",
              {option("project").conflicts({"all"}), flag("all").conflicts({"project"}), flag("apply")}),
      command("prune", "Remove projects that hold no memories", {flag("apply")}),
  };
}

std::vector<CommandDecl> conflicts_commands() {
  using VT = ValueType;
  return {
      command("list", "List the conflicts found for a project",
              {option("project"), option("status"), option("since"), option("limit", VT::Count).def(number_text(50)),
               option("offset", VT::Count).def(number_text(0))}),
      command("show", "Show one conflict and the memories it relates", {positional("id", VT::Id).req()}),
      command("stats", "Report conflict counts", {option("project")}),
      command("scan", "Look for conflicts the store does not know about yet",
              {option("project"), option("since"), flag("dry_run").conflicts({"apply"}),
               flag("apply").conflicts({"dry_run"}), option("max_insert", VT::Count).def(number_text(100)),
               option("semantic")
                   .env("VELTO_AGENT_CLI")
                   .help("Judge candidate pairs with an agent CLI instead of only listing them. Every pair costs "
                         "one model call"),
               option("max_semantic", VT::Count).def(number_text(100)),
               option("concurrency", VT::Count).def(number_text(5)),
               option("timeout_per_call", VT::U64).def(number_text(60)),
               flag("yes").help("Judge the pairs instead of only reporting how many there are")}),
      command("deferred", "List the sync mutations that could not be applied, or retry them",
              {option("status"), option("limit", VT::Count).def(number_text(50)),
               option("inspect").conflicts({"replay"}), flag("replay").conflicts({"inspect"})}),
  };
}

std::vector<CommandDecl> cloud_commands() {
  using VT = ValueType;
  auto server = [] { return option("server").env("VELTO_CLOUD_SERVER"); };
  // The token's value never appears in help: it is a secret.
  auto token = [] { return option("token").secret_env("VELTO_CLOUD_TOKEN"); };
  return {
      command("health", "Check whether the configured cloud server answers", {server(), token()}),
      command("sync", "Replicate this machine's memories to the cloud once", {server(), token(), option("project")}),
      group("config", "Inspect or change the persisted client configuration",
            {
                command("show", "Print the effective configuration with the token redacted"),
                command("set", "Change the persisted client configuration",
                        {option("server"), option("token"),
                         option("project").many().help("Replace the replicated project list"),
                         option("poll_interval", VT::U64), flag("enable").conflicts({"disable"}),
                         flag("disable").conflicts({"enable"})}),
                command("clear", "Delete the persisted configuration file"),
            }),
      command("status", "Report local replication state without contacting the server"),
      command("enroll", "Enroll a project for cloud replication",
              {option("project"), flag("remove").help("Remove the project from replication instead")}),
  };
}

std::vector<CommandDecl> model_commands() {
  using VT = ValueType;
  return {with_long_about(
      command("install", "Put the model where Velto looks for it, checked against the hashes this build was made with",
              {option("from", VT::Path)
                   .help("A directory holding config.json, model.safetensors and tokenizer.json.gz: a `model/` "
                         "directory from a copy of the files, for a machine with no network"),
               option("url")
                   .conflicts({"from"})
                   .help("Fetch from this directory of the three files, under their own names, instead of the files "
                         "committed at this version's tag (also `VELTO_MODEL_URL`)")}),
      "For an install that arrived without the model: `apt install velto`, a build from source, a package that left "
      "it out. An install that came with the model beside it already has it. Downloads the files committed at the "
      "tag that matches this binary, unless `--from` names a directory to copy from. Nothing is written unless every "
      "file verifies, and what was installed before is left as it was otherwise.")};
}

std::vector<CommandDecl> top_commands() {
  using VT = ValueType;
  std::vector<CommandDecl> c;
  c.push_back(command("session-start", "Open a memory session",
                      {positional("id").req(), option("project").req(), option("directory", VT::Path).req()}));
  c.push_back(command("session-end", "Close a session and record its summary",
                      {positional("id").req(), option("summary")}));
  c.push_back(command("save", "Save a memory",
                      {positional("title").req(), positional("content").req(), option("type").def("manual"),
                       option("session"), option("project"), option("scope").def("project"), option("topic_key"),
                       option("tool_name")}));
  c.push_back(command("consolidate",
                      "Replace several memories with one, recording a judged `supersedes` relation from the new "
                      "memory to each source so the merge is traceable and reversible",
                      {positional("source_ids", VT::Id).req().many().help("Observation ids to replace"),
                       option("type").def("manual"), option("title").req(), option("content").req(),
                       option("scope").def("project"), option("topic_key")}));
  c.push_back(command("search", "Search memories by text",
                      {positional("query").req(), option("project").conflicts({"all_projects"}),
                       flag("all_projects")
                           .conflicts({"project"})
                           .help("Search every project instead of the one this directory belongs to"),
                       option("type"), option("scope"), option("limit", VT::Count).def(number_text(10)),
                       option("match_mode", VT::MatchMode).def(first_word_text(VT::MatchMode))}));
  c.push_back(command("prompt", "Record a user prompt",
                      {positional("content").req(), option("session"), option("project")}));
  c.push_back(command("recent", "List the most recent memories",
                      {option("project").conflicts({"all_projects"}),
                       flag("all_projects")
                           .conflicts({"project"})
                           .help("List from every project instead of the one this directory belongs to"),
                       option("limit", VT::Count).def(number_text(10)),
                       flag("summaries").help("Include the session summaries, which are left out by default")}));
  c.push_back(group("delete", "Remove a memory, a session, a prompt or a whole project", delete_commands()));
  c.push_back(group("projects", "Inspect and maintain the projects the store holds", projects_commands()));
  c.push_back(command("timeline", "Show the memories around one observation in time",
                      {positional("id", VT::Id).req(), option("before", VT::Count), option("after", VT::Count)}));
  c.push_back(command(
      "context", "Print the context a session opens with",
      {positional("project")
           .conflicts({"project_flag", "all_projects"})
           .help("Project to build the context for. `--project` is accepted too")
           .long_help("Every other command that takes a project takes it as `--project`, and this one alone took it "
                      "as a position. Reaching for the flag out of habit got \"unexpected argument '--project'\" "
                      "\u2014 so both work, and nobody's script breaks."),
       option("project_flag").long_name("project").value_name("PROJECT").conflicts({"project", "all_projects"}),
       flag("all_projects")
           .conflicts({"project", "project_flag"})
           .help("Build the context from every project instead of the one this directory belongs to"),
       option("scope"), option("limit", VT::Count)}));
  c.push_back(command(
      "doctor", "Check the store and report what is wrong with it",
      {option("check").conflicts({"citations"}).help("Report only this diagnostic, by its stable code"),
       option("project").help("Scope the report to one project"),
       flag("repair")
           .help("Rebuild the full-text indexes before reporting")
           .long_help("For the break the report can already see and nobody could fix: an index that has gone empty "
                      "or fallen behind its table answers every search with nothing."),
       flag("citations")
           .conflicts({"check"})
           .help("Also list memories whose cited commits or paths no longer resolve")
           .long_help("Opt-in because it runs `git` and reads the working tree of the repository this directory is "
                      "in, and reports only the project that repository is. It is a warning and never makes the "
                      "store unhealthy; nothing is hidden, marked or written. `--check stale_citations` asks for it "
                      "alone.")}));
  c.push_back(group("conflicts", "Find and judge conflicting memories", conflicts_commands()));
  c.push_back(command("export", "Export memories as JSON", {option("project"), option("output", VT::Path)}));
  c.push_back(command(
      "import", "Import memories from a JSON export or from an Ulvrax install",
      {positional("file", VT::Path)
           .conflicts({"input"})
           .help("JSON export to read. `--input` is accepted too. Omit when using --from-ulvrax")
           .long_help("`export` writes with `--output`, so reaching for `--input` here is the natural symmetry, and "
                      "it used to be an error."),
       option("input", VT::Path).value_name("FILE").conflicts({"file"}),
       flag("from_ulvrax").help("Take over an existing Ulvrax installation's memories instead"),
       option("source", VT::Path).help("The Ulvrax database to adopt. Defaults to ~/.ulvrax/ulvrax.db"),
       flag("dry_run").help("Report what would be adopted without writing anything")}));
  c.push_back(command("obsidian-export", "Export memories into an Obsidian vault as linked Markdown notes",
                      {option("vault", VT::Path).req(), option("project"), option("limit", VT::Count),
                       option("graph_config", VT::GraphConfigMode).def(first_word_text(VT::GraphConfigMode))}));
  c.push_back(command("stats", "Report store counts"));
  c.push_back(with_long_about(
      command("serve", "Serve the store over a local HTTP API, and keep replicating in the background while it runs",
              {option("bind").def("127.0.0.1:7437").help("Address to listen on, as `host:port`")}),
      "This is the port the command was named for. It was removed when nothing used it \u2014 the hooks, the MCP "
      "server, the CLI and the TUI all reach SQLite directly \u2014 and is back for the callers that already speak "
      "HTTP: a script reaches `POST /tools/<name>` with the arguments the MCP tool of that name takes, so there is "
      "one name and one argument shape per operation. The loopback is the default; `--bind` takes another address, "
      "and one that is not the loopback is an explicit opt-in the log says out loud."));
  c.push_back(command(
      "mcp", "Serve the MCP tools an agent calls",
      {option("tools").env("VELTO_TOOLS").help(
           "Comma-separated tool profiles or names: agent, admin, all, or individual tools such as mem_save"),
       option("project").env("VELTO_PROJECT").help(
           "Trusted project for this process, applied before directory detection when a write has no session")}));
  c.push_back(command("tui", "Open the interactive terminal interface"));
  c.push_back(command("hook",
                      "Handle an agent lifecycle event. Reads the agent's JSON payload from standard input and prints "
                      "the hook response on standard output",
                      {positional("event", VT::HookEvent).req(),
                       flag("verbose").help("Print the full outcome instead of the agent hook response")}));
  c.push_back(command(
      "setup", "Configure Velto in an agent",
      {positional("agent"), flag("interactive").help("Walk through setup even when the output is not a terminal"),
       flag("dry_run"), flag("instructions"), flag("hooks").help("Install the lifecycle hooks that keep memory automatic"),
       option("tools").help("Tool profile the configured server exposes: agent, admin, all, or a comma-separated list "
                            "of tool names. Defaults to agent"),
       option("language")
           .help("The language memories are written in, saved for every agent")
           .long_help("Free text, because it is handed to a model rather than parsed: `espa\u00f1ol`, `Spanish`, "
                      "`portugu\u00eas do Brasil`. Omit it and each memory is written in the language of the "
                      "conversation it came from, which is the default and is not what an agent does if nobody says "
                      "so."),
       option("context")
           .help("How many memories a session opens with: `slim`, `full` or `deep`")
           .long_help("Twenty, thirty or eighty. What each buys is measured, and the table is on "
                      "`settings::ContextSize`: the first twenty are worth 4.9 points of recall a kilobyte and the last "
                      "thirty 0.75. `slim` is for a small context window, `deep` for a store that matters more than "
                      "the budget. Like `--language`, this alone is a complete command."),
       flag("uninstall")
           .conflicts({"instructions", "hooks", "tools"})
           .help("Take Velto out of this agent instead of putting it in")
           .long_help("Removes the MCP entry, the lifecycle hooks and the protocol block, and nothing else: other "
                      "servers, other tools' hooks and anybody's own notes are left where they are.")}));
  c.push_back(with_long_about(
      command("uninstall", "Remove Velto from this machine entirely",
              {flag("yes")
                   .help("Carry it out. Without this, the command reports what would go and changes nothing")
                   .long_help("Opt-in rather than a confirmation prompt: this command is what the installers and the "
                              "Windows uninstaller call, and a question asked where no console is attached is a hang "
                              "rather than a safeguard."),
               flag("keep_data").help(
                   "Keep the store. Memories are the one thing Velto cannot fetch again, and a `uninstall --yes` that "
                   "takes them is not undoable; this leaves the data directory \u2014 the store, its settings and any "
                   "`pre-schema` migration copy \u2014 where it is")}),
      "Every agent it was configured in, the store, the settings, and \u2014 where the operating system permits it "
      "\u2014 the binary. `setup --uninstall` takes Velto out of one agent and leaves the memories alone; this leaves "
      "nothing.\n\nA `.velto/config.json` inside a repository is not touched. It names the project that checkout "
      "belongs to, so it belongs to that checkout rather than to this install."));
  c.push_back(group("cloud", "Replicate memories to a cloud server", cloud_commands()));
  c.push_back(command("current-project", "Print the project this directory belongs to"));
  c.push_back(group("model", "The model semantic search reads, which ships beside the binary", model_commands()));
  return c;
}

void read_environment(CommandDecl& c, const EnvLookup& env) {
  for (auto& arg : c.args) {
    if (arg.env.empty()) continue;
    auto value = env(arg.env);
    // A variable set to nothing counts as unset, as the path variables do.
    if (value && !value->empty()) arg.env_value = std::move(value);
  }
  for (auto& sub : c.subcommands) read_environment(sub, env);
}

}  // namespace

std::string_view value_type_name(ValueType type) {
  switch (type) {
    case ValueType::Text: return "text";
    case ValueType::Path: return "path";
    case ValueType::Flag: return "flag";
    case ValueType::Count: return "count";
    case ValueType::Id: return "id";
    case ValueType::U64: return "u64";
    case ValueType::HookEvent: return "HookEvent";
    case ValueType::MatchMode: return "MatchMode";
    case ValueType::GraphConfigMode: return "GraphConfigMode";
  }
  return "unknown";
}

const std::vector<PossibleValue>& possible_values(ValueType type) {
  static const std::vector<PossibleValue> none;
  static const std::vector<PossibleValue> hook_events = {
      {"session-start", ""}, {"post-compaction", ""}, {"user-prompt-submit", ""},
      {"subagent-stop", ""}, {"session-stop", ""},
  };
  static const std::vector<PossibleValue> match_modes = {{"all", ""}, {"any", ""}};
  static const std::vector<PossibleValue> graph_modes = {
      {"preserve", "Write the Velto graph defaults only when the vault has none"},
      {"force", "Overwrite the vault's graph settings"},
      {"skip", "Leave the vault's graph settings untouched"},
  };
  switch (type) {
    case ValueType::HookEvent: return hook_events;
    case ValueType::MatchMode: return match_modes;
    case ValueType::GraphConfigMode: return graph_modes;
    default: return none;
  }
}

const ArgDecl* CommandDecl::find_arg(std::string_view id) const {
  for (const auto& a : args)
    if (a.id == id) return &a;
  return nullptr;
}

const ArgDecl* CommandDecl::find_long(std::string_view long_name) const {
  for (const auto& a : args)
    if (a.kind != ArgKind::Positional && a.long_name == long_name) return &a;
  return nullptr;
}

const CommandDecl* CommandDecl::find_subcommand(std::string_view name) const {
  for (const auto& s : subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<std::string> process_env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

const std::vector<ArgDecl>& global_args() {
  static const std::vector<ArgDecl> globals = {
      option("data_dir", ValueType::Path).help("Directory holding the store. Falls back to $VELTO_DATA_DIR"),
      option("database", ValueType::Path).help("Path of the database file. Falls back to $VELTO_DATABASE"),
  };
  return globals;
}

CommandDecl cli_command(const EnvLookup& env) {
  CommandDecl root = command("velto", "Persistent memory for AI coding agents");
  root.is_root = true;
  root.requires_subcommand = true;
  root.subcommands = top_commands();
  root.version = store::schema::version_text();
  read_environment(root, env);
  return root;
}

}  // namespace velto::cli
