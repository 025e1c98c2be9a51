// The typed reading of parsed matches into the command records. The parser has already applied
// every default, conflict and requirement; what is checked here only guards against a grammar and
// a record that disagree.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include "cli/matches.hpp"

namespace velto::cli {

namespace {

[[noreturn]] void mismatch(std::string_view id, ValueType expected, ValueType actual) {
  const std::string message = "Mismatch between definition and access of `" + std::string(id) +
                              "`. Could not downcast to " + std::string(value_type_name(expected)) +
                              ", need to downcast to " + std::string(value_type_name(actual));
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

UsageError missing_argument(std::string_view id) {
  return {UsageError::Kind::MissingArgument, "the following required argument was not provided: " + std::string(id)};
}

UsageError missing_subcommand() {
  return {UsageError::Kind::MissingSubcommand, "a subcommand is required but one was not provided"};
}

UsageError unrecognized_subcommand(std::string_view name) {
  return {UsageError::Kind::UnrecognizedSubcommand, "the subcommand '" + std::string(name) + "' wasn't recognized"};
}

// Reads fields in record order; the first failure is kept and every later read is skipped.
class Reader {
 public:
  explicit Reader(Matches& matches) : m_(matches) {}

  std::optional<UsageError> take_error() { return std::move(error_); }
  bool failed() const { return error_.has_value(); }

  template <class T>
  std::optional<T> optional(std::string_view id, ValueType type) {
    if (error_) return std::nullopt;
    auto found = m_.args.find(id);
    if (found == m_.args.end() || found->second.values.empty()) return std::nullopt;
    if (found->second.type != type) mismatch(id, type, found->second.type);
    return std::get<T>(std::move(found->second.values.front()));
  }

  template <class T>
  T required(std::string_view id, ValueType type) {
    auto value = optional<T>(id, type);
    if (!value) {
      if (!error_) error_ = missing_argument(id);
      return T{};
    }
    return std::move(*value);
  }

  template <class T>
  std::vector<T> list(std::string_view id, ValueType type) {
    std::vector<T> out;
    if (error_) return out;
    auto found = m_.args.find(id);
    if (found == m_.args.end()) return out;
    if (found->second.type != type) mismatch(id, type, found->second.type);
    for (auto& v : found->second.values) out.push_back(std::get<T>(std::move(v)));
    return out;
  }

  std::optional<std::string> text(std::string_view id) { return optional<std::string>(id, ValueType::Text); }
  std::string required_text(std::string_view id) { return required<std::string>(id, ValueType::Text); }
  std::optional<std::filesystem::path> path(std::string_view id) {
    return optional<std::filesystem::path>(id, ValueType::Path);
  }
  bool flag(std::string_view id) { return required<bool>(id, ValueType::Flag); }
  std::optional<Count> count(std::string_view id) {
    auto v = optional<std::uint64_t>(id, ValueType::Count);
    if (!v) return std::nullopt;
    return static_cast<Count>(*v);
  }
  Count required_count(std::string_view id) {
    return static_cast<Count>(required<std::uint64_t>(id, ValueType::Count));
  }
  std::int64_t id(std::string_view id) { return required<std::int64_t>(id, ValueType::Id); }

 private:
  Matches& m_;
  std::optional<UsageError> error_;
};

template <class Record>
std::expected<Record, UsageError> finish(Reader& r, Record record) {
  if (auto e = r.take_error()) return std::unexpected(std::move(*e));
  return record;
}

std::expected<DeleteCommand, UsageError> read_delete(Matches& m) {
  if (!m.subcommand) return std::unexpected(missing_subcommand());
  Reader r(*m.subcommand);
  const std::string& name = m.subcommand_name;
  if (name == "observation") {
    DeleteCommand::Observation c;
    c.id = r.id("id");
    c.hard = r.flag("hard");
    return finish(r, DeleteCommand{c});
  }
  if (name == "session") return finish(r, DeleteCommand{DeleteCommand::Session{r.required_text("id")}});
  if (name == "prompt") return finish(r, DeleteCommand{DeleteCommand::Prompt{r.id("id")}});
  if (name == "project") {
    DeleteCommand::Project c;
    c.name = r.required_text("name");
    c.hard = r.flag("hard");
    return finish(r, DeleteCommand{std::move(c)});
  }
  return std::unexpected(unrecognized_subcommand(name));
}

std::expected<ProjectsCommand, UsageError> read_projects(Matches& m) {
  if (!m.subcommand) return std::unexpected(missing_subcommand());
  Reader r(*m.subcommand);
  const std::string& name = m.subcommand_name;
  if (name == "list") return ProjectsCommand{ProjectsCommand::List{}};
  if (name == "consolidate") {
    ProjectsCommand::Consolidate c;
    c.project = r.text("project");
    c.all = r.flag("all");
    c.apply = r.flag("apply");
    return finish(r, ProjectsCommand{std::move(c)});
  }
  if (name == "prune") return finish(r, ProjectsCommand{ProjectsCommand::Prune{r.flag("apply")}});
  return std::unexpected(unrecognized_subcommand(name));
}

std::expected<ConflictsCommand, UsageError> read_conflicts(Matches& m) {
  if (!m.subcommand) return std::unexpected(missing_subcommand());
  Reader r(*m.subcommand);
  const std::string& name = m.subcommand_name;
  if (name == "list") {
    ConflictsCommand::List c;
    c.project = r.text("project");
    c.status = r.text("status");
    c.since = r.text("since");
    c.limit = r.required_count("limit");
    c.offset = r.required_count("offset");
    return finish(r, ConflictsCommand{std::move(c)});
  }
  if (name == "show") return finish(r, ConflictsCommand{ConflictsCommand::Show{r.id("id")}});
  if (name == "stats") return finish(r, ConflictsCommand{ConflictsCommand::Stats{r.text("project")}});
  if (name == "scan") {
    ConflictsCommand::Scan c;
    c.project = r.text("project");
    c.since = r.text("since");
    c.dry_run = r.flag("dry_run");
    c.apply = r.flag("apply");
    c.max_insert = r.required_count("max_insert");
    c.semantic = r.text("semantic");
    c.max_semantic = r.required_count("max_semantic");
    c.concurrency = r.required_count("concurrency");
    c.timeout_per_call = r.required<std::uint64_t>("timeout_per_call", ValueType::U64);
    c.yes = r.flag("yes");
    return finish(r, ConflictsCommand{std::move(c)});
  }
  if (name == "deferred") {
    ConflictsCommand::Deferred c;
    c.status = r.text("status");
    c.limit = r.required_count("limit");
    c.inspect = r.text("inspect");
    c.replay = r.flag("replay");
    return finish(r, ConflictsCommand{std::move(c)});
  }
  return std::unexpected(unrecognized_subcommand(name));
}

std::expected<CloudConfigCommand, UsageError> read_cloud_config(Matches& m) {
  if (!m.subcommand) return std::unexpected(missing_subcommand());
  Reader r(*m.subcommand);
  const std::string& name = m.subcommand_name;
  if (name == "show") return CloudConfigCommand{CloudConfigCommand::Show{}};
  if (name == "set") {
    CloudConfigCommand::Set c;
    c.server = r.text("server");
    c.token = r.text("token");
    c.project = r.list<std::string>("project", ValueType::Text);
    c.poll_interval = r.optional<std::uint64_t>("poll_interval", ValueType::U64);
    c.enable = r.flag("enable");
    c.disable = r.flag("disable");
    return finish(r, CloudConfigCommand{std::move(c)});
  }
  if (name == "clear") return CloudConfigCommand{CloudConfigCommand::Clear{}};
  return std::unexpected(unrecognized_subcommand(name));
}

std::expected<CloudCommand, UsageError> read_cloud(Matches& m) {
  if (!m.subcommand) return std::unexpected(missing_subcommand());
  Reader r(*m.subcommand);
  const std::string& name = m.subcommand_name;
  if (name == "health") {
    CloudCommand::Health c;
    c.server = r.text("server");
    c.token = r.text("token");
    return finish(r, CloudCommand{std::move(c)});
  }
  if (name == "sync") {
    CloudCommand::Sync c;
    c.server = r.text("server");
    c.token = r.text("token");
    c.project = r.text("project");
    return finish(r, CloudCommand{std::move(c)});
  }
  if (name == "config") {
    auto config = read_cloud_config(*m.subcommand);
    if (!config) return std::unexpected(std::move(config.error()));
    return CloudCommand{CloudCommand::Config{std::move(*config)}};
  }
  if (name == "status") return CloudCommand{CloudCommand::Status{}};
  if (name == "enroll") {
    CloudCommand::Enroll c;
    c.project = r.text("project");
    c.remove = r.flag("remove");
    return finish(r, CloudCommand{std::move(c)});
  }
  return std::unexpected(unrecognized_subcommand(name));
}

std::expected<ModelCommand, UsageError> read_model(Matches& m) {
  if (!m.subcommand) return std::unexpected(missing_subcommand());
  Reader r(*m.subcommand);
  if (m.subcommand_name != "install") return std::unexpected(unrecognized_subcommand(m.subcommand_name));
  ModelCommand::Install c;
  c.from = r.path("from");
  c.url = r.text("url");
  return finish(r, ModelCommand{std::move(c)});
}

template <class Group, class Wrapper>
std::expected<Commands, UsageError> wrap(std::expected<Group, UsageError> group) {
  if (!group) return std::unexpected(std::move(group.error()));
  return Commands{Wrapper{std::move(*group)}};
}

std::expected<Commands, UsageError> read_command(const std::string& name, Matches& m) {
  Reader r(m);
  if (name == "session-start") {
    SessionStart c;
    c.id = r.required_text("id");
    c.project = r.required_text("project");
    c.directory = r.required<std::filesystem::path>("directory", ValueType::Path);
    return finish(r, Commands{std::move(c)});
  }
  if (name == "session-end") {
    SessionEnd c;
    c.id = r.required_text("id");
    c.summary = r.text("summary");
    return finish(r, Commands{std::move(c)});
  }
  if (name == "save") {
    Save c;
    c.title = r.required_text("title");
    c.content = r.required_text("content");
    c.type = r.required_text("type");
    c.session = r.text("session");
    c.project = r.text("project");
    c.scope = r.required_text("scope");
    c.topic_key = r.text("topic_key");
    c.tool_name = r.text("tool_name");
    return finish(r, Commands{std::move(c)});
  }
  if (name == "consolidate") {
    Consolidate c;
    c.source_ids = r.list<std::int64_t>("source_ids", ValueType::Id);
    c.type = r.required_text("type");
    c.title = r.required_text("title");
    c.content = r.required_text("content");
    c.scope = r.required_text("scope");
    c.topic_key = r.text("topic_key");
    return finish(r, Commands{std::move(c)});
  }
  if (name == "search") {
    Search c;
    c.query = r.required_text("query");
    c.project = r.text("project");
    c.all_projects = r.flag("all_projects");
    c.type = r.text("type");
    c.scope = r.text("scope");
    c.limit = r.required_count("limit");
    c.match_mode = r.required<MatchMode>("match_mode", ValueType::MatchMode);
    return finish(r, Commands{std::move(c)});
  }
  if (name == "prompt") {
    Prompt c;
    c.content = r.required_text("content");
    c.session = r.text("session");
    c.project = r.text("project");
    return finish(r, Commands{std::move(c)});
  }
  if (name == "recent") {
    Recent c;
    c.project = r.text("project");
    c.all_projects = r.flag("all_projects");
    c.limit = r.required_count("limit");
    c.summaries = r.flag("summaries");
    return finish(r, Commands{std::move(c)});
  }
  if (name == "delete") return wrap<DeleteCommand, Delete>(read_delete(m));
  if (name == "projects") return wrap<ProjectsCommand, Projects>(read_projects(m));
  if (name == "timeline") {
    Timeline c;
    c.id = r.id("id");
    c.before = r.count("before");
    c.after = r.count("after");
    return finish(r, Commands{std::move(c)});
  }
  if (name == "context") {
    Context c;
    c.project = r.text("project");
    c.project_flag = r.text("project_flag");
    c.all_projects = r.flag("all_projects");
    c.scope = r.text("scope");
    c.limit = r.count("limit");
    return finish(r, Commands{std::move(c)});
  }
  if (name == "doctor") {
    Doctor c;
    c.check = r.text("check");
    c.project = r.text("project");
    c.repair = r.flag("repair");
    c.citations = r.flag("citations");
    return finish(r, Commands{std::move(c)});
  }
  if (name == "conflicts") return wrap<ConflictsCommand, Conflicts>(read_conflicts(m));
  if (name == "export") {
    Export c;
    c.project = r.text("project");
    c.output = r.path("output");
    return finish(r, Commands{std::move(c)});
  }
  if (name == "import") {
    Import c;
    c.file = r.path("file");
    c.input = r.path("input");
    c.from_ulvrax = r.flag("from_ulvrax");
    c.source = r.path("source");
    c.dry_run = r.flag("dry_run");
    return finish(r, Commands{std::move(c)});
  }
  if (name == "obsidian-export") {
    ObsidianExport c;
    c.vault = r.required<std::filesystem::path>("vault", ValueType::Path);
    c.project = r.text("project");
    c.limit = r.count("limit");
    c.graph_config = r.required<GraphConfigMode>("graph_config", ValueType::GraphConfigMode);
    return finish(r, Commands{std::move(c)});
  }
  if (name == "stats") return Commands{Stats{}};
  if (name == "serve") return finish(r, Commands{Serve{r.required_text("bind")}});
  if (name == "mcp") {
    Mcp c;
    c.tools = r.text("tools");
    c.project = r.text("project");
    return finish(r, Commands{std::move(c)});
  }
  if (name == "tui") return Commands{Tui{}};
  if (name == "hook") {
    Hook c;
    c.event = r.required<HookEvent>("event", ValueType::HookEvent);
    c.verbose = r.flag("verbose");
    return finish(r, Commands{c});
  }
  if (name == "setup") {
    Setup c;
    c.agent = r.text("agent");
    c.interactive = r.flag("interactive");
    c.dry_run = r.flag("dry_run");
    c.instructions = r.flag("instructions");
    c.hooks = r.flag("hooks");
    c.tools = r.text("tools");
    c.language = r.text("language");
    c.context = r.text("context");
    c.uninstall = r.flag("uninstall");
    return finish(r, Commands{std::move(c)});
  }
  if (name == "uninstall") {
    Uninstall c;
    c.yes = r.flag("yes");
    c.keep_data = r.flag("keep_data");
    return finish(r, Commands{c});
  }
  if (name == "cloud") return wrap<CloudCommand, Cloud>(read_cloud(m));
  if (name == "current-project") return Commands{CurrentProject{}};
  if (name == "model") return wrap<ModelCommand, Model>(read_model(m));
  return std::unexpected(unrecognized_subcommand(name));
}

}  // namespace

std::expected<Cli, UsageError> cli_from_arg_matches(Matches&& matches) {
  Reader r(matches);
  Cli cli{r.path("data_dir"), r.path("database"), Commands{}};
  if (!matches.subcommand) return std::unexpected(missing_subcommand());
  auto command = read_command(matches.subcommand_name, *matches.subcommand);
  if (!command) return std::unexpected(std::move(command.error()));
  cli.command = std::move(*command);
  return cli;
}

}  // namespace velto::cli
