/*
 * Pins the command line from typed words to filled records: defaults, option forms, environment
 * fallbacks, exact error texts and exit statuses. Small helpers run the parser with a made-up
 * environment and unwrap the result one level at a time, from the parse result to a command and
 * then to a nested command. Further tests skip the parser and hand its intermediate matches
 * straight to the reading step, to reach errors that a typed line cannot show in the same words.
 * The last group compares the definition built for a single command with the whole definition,
 * which must agree in help, errors and version.
 */
#include "cli/args.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "cli/help.hpp"
#include "cli/matches.hpp"
#include "cli/parser.hpp"

namespace velto::cli {
namespace args_test {

using Env = std::map<std::string, std::string>;

// Puts a program path in front of the words, as a real argument list has one. The usage errors
// below still begin with plain velto, so the directory part must not reach them.
ParseResult parse(std::vector<std::string> words, const Env& env = {}) {
  words.insert(words.begin(), "/usr/local/bin/velto");
  // Variables come from the map alone, so the environment of the machine that runs the tests
  // cannot change a result. The lambda holds its own copy of the map, and a name not in it counts
  // as unset.
  const EnvLookup lookup = [env](std::string_view name) -> std::optional<std::string> {
    const auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
  return parse_cli(words, lookup);
}

// For lines that must be accepted. A refusal is recorded as a failure with its error text, and an
// empty Cli is returned so that the calling test can go on to its other checks instead of ending
// in an exception from std::get.
Cli parsed(std::vector<std::string> words, const Env& env = {}) {
  auto result = parse(words, env);
  if (auto* exit = std::get_if<CliExit>(&result)) {
    ADD_FAILURE() << "refused: " << exit->err;
    return Cli{};
  }
  return std::get<Cli>(std::move(result));
}

// Runs parsed and takes out the command the test expects. On another command it records a failure
// with the index of the alternative that was found, and returns a default T, so the field checks
// that follow may fail as well; the first message is the one to read.
template <class T>
T command(std::vector<std::string> words, const Env& env = {}) {
  Cli cli = parsed(std::move(words), env);
  if (!std::holds_alternative<T>(cli.command)) {
    ADD_FAILURE() << "parsed as command " << cli.command.index();
    return T{};
  }
  return std::get<T>(std::move(cli.command));
}

// Does the same one level down, where a group record holds a variant of its own. It returns a
// copy, which matters because callers pass the member of a temporary that is gone at the end of
// the full expression.
template <class T, class Group>
T nested(const Group& group) {
  if (!std::holds_alternative<T>(group.command)) {
    ADD_FAILURE() << "parsed as nested command " << group.command.index();
    return T{};
  }
  return std::get<T>(group.command);
}

TEST(CliArgs, WritingCommandsTakeTheirDefaultsAndPositionals) {
  const auto start = command<SessionStart>({"session-start", "S", "--project", "p", "--directory", "d"});
  EXPECT_EQ(start.id, "S");
  EXPECT_EQ(start.project, "p");
  EXPECT_EQ(start.directory, Path("d"));

  // Leaving out an option gives an empty optional and not an empty string, so commands can tell
  // the two apart.
  EXPECT_FALSE(command<SessionEnd>({"session-end", "S1"}).summary);
  EXPECT_EQ(command<SessionEnd>({"session-end", "S1", "--summary", "done"}).summary, "done");

  const auto save = command<Save>({"save", "T", "C"});
  EXPECT_EQ(save.title, "T");
  EXPECT_EQ(save.content, "C");
  EXPECT_EQ(save.type, "manual");
  EXPECT_EQ(save.scope, "project");
  // No default is filled in for these four, unlike type and scope above.
  EXPECT_FALSE(save.session || save.project || save.topic_key || save.tool_name);
  // Options may stand before the positionals; the value personal is taken by --scope and does not
  // become the title.
  const auto before = command<Save>({"save", "--scope", "personal", "T", "C"});
  EXPECT_EQ(before.title, "T");
  EXPECT_EQ(before.content, "C");
  EXPECT_EQ(before.scope, "personal");
  // An empty word still fills its position, so the title is present and empty, and C is still the
  // content.
  EXPECT_EQ(command<Save>({"save", "", "C"}).title, "");

  const std::vector<std::int64_t> three_four{3, 4};
  EXPECT_EQ(command<Consolidate>({"consolidate", "3", "4", "--title", "T", "--content", "C"}).source_ids, three_four);
  // The ids do not have to be adjacent: 3 and 4 are collected around the two options and their
  // values, in typed order.
  const auto interleaved = command<Consolidate>({"consolidate", "--title", "T", "3", "--content", "C", "4"});
  EXPECT_EQ(interleaved.source_ids, three_four);
  EXPECT_EQ(interleaved.type, "manual");
  EXPECT_EQ(interleaved.scope, "project");
  // The ids are kept as typed and are not sorted: 3, 9, 4 stays in that order.
  EXPECT_EQ(command<Consolidate>({"consolidate", "3", "9", "4", "--title", "T", "--content", "C"}).source_ids,
            (std::vector<std::int64_t>{3, 9, 4}));

  const auto prompt = command<Prompt>({"prompt", "hi", "--session", "s"});
  EXPECT_EQ(prompt.content, "hi");
  EXPECT_EQ(prompt.session, "s");
  EXPECT_FALSE(prompt.project);
}

TEST(CliArgs, ReadingCommandsTakeTheirDefaults) {
  const auto search = command<Search>({"search", "foo"});
  EXPECT_EQ(search.query, "foo");
  EXPECT_EQ(search.limit, 10u);
  EXPECT_EQ(search.match_mode, MatchMode::All);
  EXPECT_FALSE(search.all_projects);
  EXPECT_FALSE(search.project || search.type || search.scope);
  // A limit of 0 is a valid number to the parser; it does not fall back to the default of 10.
  const auto any = command<Search>({"search", "foo", "--match-mode", "any", "--limit", "0"});
  EXPECT_EQ(any.match_mode, MatchMode::Any);
  EXPECT_EQ(any.limit, 0u);
  EXPECT_EQ(command<Search>({"search", "two words"}).query, "two words");
  // A value may be attached with an equals sign, and a leading plus is accepted, so =+7 reads as
  // 7.
  EXPECT_EQ(command<Search>({"search", "q", "--limit=+7"}).limit, 7u);
  // This is 2^64 - 1, the largest value of the unsigned 64-bit field. One more is refused in the
  // error table below.
  EXPECT_EQ(command<Search>({"search", "q", "--limit", "18446744073709551615"}).limit, 18446744073709551615u);
  EXPECT_EQ(command<Search>({"search", "--type=bugfix", "q", "--scope", "project"}).type, "bugfix");

  const auto recent = command<Recent>({"recent"});
  EXPECT_EQ(recent.limit, 10u);
  EXPECT_FALSE(recent.all_projects || recent.summaries || recent.project);
  const auto both = command<Recent>({"recent", "--summaries", "--all-projects"});
  EXPECT_TRUE(both.summaries && both.all_projects);

  const auto timeline = command<Timeline>({"timeline", "42"});
  EXPECT_EQ(timeline.id, 42);
  // Both are optional without a default, so a typed 0, as in the next case, can be told from
  // nothing typed.
  EXPECT_FALSE(timeline.before || timeline.after);
  const auto window = command<Timeline>({"timeline", "42", "--before", "0", "--after", "3"});
  EXPECT_EQ(window.before, 0u);
  EXPECT_EQ(window.after, 3u);
  // The two dashes end the options. Without them -5 is refused as an unexpected argument, as the
  // error table shows.
  EXPECT_EQ(command<Timeline>({"timeline", "--", "-5"}).id, -5);
  // The lowest signed 64-bit value has no positive counterpart of the same width, so reading the
  // digits first and negating them afterwards would overflow here.
  EXPECT_EQ(command<Timeline>({"timeline", "--", "-9223372036854775808"}).id, INT64_MIN);

  // The project can be given as a bare word or with --project, and each form has a field of its
  // own. The pair of checks makes sure that one form does not fill the field of the other; giving
  // both at once is an error.
  const auto positional = command<Context>({"context", "billing"});
  EXPECT_EQ(positional.project, "billing");
  EXPECT_FALSE(positional.project_flag);
  const auto flagged = command<Context>({"context", "--project", "billing"});
  EXPECT_FALSE(flagged.project);
  EXPECT_EQ(flagged.project_flag, "billing");
  const auto all = command<Context>({"context", "--all-projects", "--scope", "project"});
  EXPECT_TRUE(all.all_projects);
  EXPECT_EQ(all.scope, "project");
  // There is no default limit here, in contrast to search and recent, which get 10.
  EXPECT_FALSE(all.limit);

  EXPECT_EQ(command<Doctor>({"doctor", "--check", "stale_citations"}).check, "stale_citations");
  // --check is left out because it conflicts with --citations; the error table covers the two
  // together.
  const auto doctor = command<Doctor>({"doctor", "--repair", "--citations", "--project", "billing"});
  EXPECT_TRUE(doctor.repair && doctor.citations);
  EXPECT_EQ(doctor.project, "billing");
  EXPECT_FALSE(doctor.check);

  EXPECT_TRUE(std::holds_alternative<Stats>(parsed({"stats"}).command));
  EXPECT_TRUE(std::holds_alternative<CurrentProject>(parsed({"current-project"}).command));
  EXPECT_TRUE(std::holds_alternative<Tui>(parsed({"tui"}).command));
}

TEST(CliArgs, TransferServerAndSetupCommands) {
  const auto exported = command<Export>({"export"});
  EXPECT_FALSE(exported.project || exported.output);
  const auto filled = command<Export>({"export", "--output", "memories.json", "--project", "billing"});
  EXPECT_EQ(filled.output, Path("memories.json"));
  EXPECT_EQ(filled.project, "billing");

  // A backup can be named as a bare word or with --input. As with context, the two have separate
  // fields, so whoever reads the record must look at both.
  const auto file = command<Import>({"import", "backup.json"});
  EXPECT_EQ(file.file, Path("backup.json"));
  EXPECT_FALSE(file.input);
  const auto input = command<Import>({"import", "--input", "backup.json"});
  EXPECT_FALSE(input.file);
  EXPECT_EQ(input.input, Path("backup.json"));
  // This form needs no file name, and source stays empty when no place was typed.
  const auto adopt = command<Import>({"import", "--from-ulvrax", "--dry-run"});
  EXPECT_TRUE(adopt.from_ulvrax && adopt.dry_run);
  EXPECT_FALSE(adopt.source || adopt.file || adopt.input);
  // The parser accepts an import that names nothing to import, so the record can arrive with no
  // source in it at all.
  const auto bare = command<Import>({"import"});
  EXPECT_FALSE(bare.file || bare.input || bare.from_ulvrax);

  const auto vault = command<ObsidianExport>({"obsidian-export", "--vault", "notes"});
  EXPECT_EQ(vault.vault, Path("notes"));
  // Preserve is what applies when the option is left out; the error table lists the three accepted
  // words.
  EXPECT_EQ(vault.graph_config, GraphConfigMode::Preserve);
  EXPECT_FALSE(vault.project || vault.limit);
  EXPECT_EQ(command<ObsidianExport>({"obsidian-export", "--vault", "notes", "--graph-config", "skip"}).graph_config,
            GraphConfigMode::Skip);

  EXPECT_EQ(command<Serve>({"serve"}).bind, "127.0.0.1:7437");
  EXPECT_EQ(command<Serve>({"serve", "--bind", "0.0.0.0:8080"}).bind, "0.0.0.0:8080");
  // The address is kept as typed: a host without a port passes the parser, so a bad address is not
  // a usage error.
  EXPECT_EQ(command<Serve>({"serve", "--bind=localhost"}).bind, "localhost");

  // A flag may come before or after the event word, and both orders must give the same record.
  const auto verbose_after = command<Hook>({"hook", "subagent-stop", "--verbose"});
  const auto verbose_before = command<Hook>({"hook", "--verbose", "subagent-stop"});
  EXPECT_EQ(verbose_after.event, HookEvent::SubagentStop);
  EXPECT_EQ(verbose_before.event, HookEvent::SubagentStop);
  EXPECT_TRUE(verbose_after.verbose && verbose_before.verbose);
  const auto start = command<Hook>({"hook", "session-start"});
  EXPECT_EQ(start.event, HookEvent::SessionStart);
  EXPECT_FALSE(start.verbose);
  EXPECT_EQ(command<Hook>({"hook", "session-stop"}).event, HookEvent::SessionStop);

  // The namespace is written out because the test class inherits a member named Setup from the
  // GoogleTest base class, and inside a test body that member would hide the command type.
  const auto setup = command<cli::Setup>({"setup"});
  EXPECT_FALSE(setup.agent || setup.tools || setup.language || setup.context);
  EXPECT_FALSE(setup.interactive || setup.dry_run || setup.instructions || setup.hooks || setup.uninstall);
  // Language and context are free text to the parser: a name with spaces and accents, and a size
  // such as huge, pass unchanged. The agent word comes last to show that it is still found after
  // six options.
  const auto out = command<cli::Setup>({"setup", "--uninstall", "--dry-run", "--interactive", "--language",
                                        "portugu\xC3\xAAs do Brasil", "--context", "huge", "claude-code"});
  EXPECT_TRUE(out.uninstall && out.dry_run && out.interactive);
  EXPECT_EQ(out.language, "portugu\xC3\xAAs do Brasil");
  EXPECT_EQ(out.context, "huge");
  EXPECT_EQ(out.agent, "claude-code");

  // Keeping the data does not imply consent; yes stays false unless it is typed.
  const auto keep = command<Uninstall>({"uninstall", "--keep-data"});
  EXPECT_TRUE(keep.keep_data);
  EXPECT_FALSE(keep.yes);
}

TEST(CliArgs, GroupsReadIntoTheirRecords) {
  const auto observation =
      nested<DeleteCommand::Observation>(command<Delete>({"delete", "observation", "12", "--hard"}).command);
  EXPECT_EQ(observation.id, 12);
  EXPECT_TRUE(observation.hard);
  EXPECT_FALSE(nested<DeleteCommand::Observation>(command<Delete>({"delete", "observation", "12"}).command).hard);
  // The upper end of the signed 64-bit range must pass for ids.
  EXPECT_EQ(
      nested<DeleteCommand::Observation>(command<Delete>({"delete", "observation", "9223372036854775807"}).command).id,
      INT64_MAX);
  // A session id is text even when it looks like a number, while observation and prompt ids are
  // integers.
  EXPECT_EQ(nested<DeleteCommand::Session>(command<Delete>({"delete", "session", "42"}).command).id, "42");
  EXPECT_EQ(nested<DeleteCommand::Prompt>(command<Delete>({"delete", "prompt", "5"}).command).id, 5);
  // The shell has already split the words, so a name with a space arrives as one argument and
  // stays whole.
  const auto project =
      nested<DeleteCommand::Project>(command<Delete>({"delete", "project", "My Proj", "--hard"}).command);
  EXPECT_EQ(project.name, "My Proj");
  EXPECT_TRUE(project.hard);

  // The result is dropped: the check is inside nested, which fails if another command was read.
  nested<ProjectsCommand::List>(command<Projects>({"projects", "list"}).command);
  const auto plain = nested<ProjectsCommand::Consolidate>(command<Projects>({"projects", "consolidate"}).command);
  // With neither a project nor --all typed the line is still accepted, so the command receives a
  // record in which both are unset.
  EXPECT_FALSE(plain.project || plain.all || plain.apply);
  const auto web = nested<ProjectsCommand::Consolidate>(
      command<Projects>({"projects", "consolidate", "--project", "web", "--apply"}).command);
  EXPECT_EQ(web.project, "web");
  EXPECT_TRUE(web.apply);
  EXPECT_FALSE(web.all);
  EXPECT_TRUE(nested<ProjectsCommand::Prune>(command<Projects>({"projects", "prune", "--apply"}).command).apply);
  EXPECT_FALSE(nested<ProjectsCommand::Prune>(command<Projects>({"projects", "prune"}).command).apply);

  // A page of 50 from the start is the default for listing; deferred uses 50 as well.
  const auto list = nested<ConflictsCommand::List>(command<Conflicts>({"conflicts", "list"}).command);
  EXPECT_EQ(list.limit, 50u);
  EXPECT_EQ(list.offset, 0u);
  EXPECT_FALSE(list.project || list.status || list.since);
  EXPECT_EQ(
      nested<ConflictsCommand::List>(command<Conflicts>({"conflicts", "list", "--status", "orphaned"}).command).status,
      "orphaned");
  EXPECT_EQ(nested<ConflictsCommand::Show>(command<Conflicts>({"conflicts", "show", "42"}).command).id, 42);
  EXPECT_FALSE(nested<ConflictsCommand::Stats>(command<Conflicts>({"conflicts", "stats"}).command).project);
  const auto deferred = nested<ConflictsCommand::Deferred>(command<Conflicts>({"conflicts", "deferred"}).command);
  EXPECT_EQ(deferred.limit, 50u);
  EXPECT_FALSE(deferred.status || deferred.inspect || deferred.replay);
  // Scan gets all its numbers from defaults when no option is typed. The four flags and the agent
  // choice stay unset, so the record says neither dry run nor apply; what that means is left to
  // the command.
  const auto scan = nested<ConflictsCommand::Scan>(command<Conflicts>({"conflicts", "scan"}).command);
  EXPECT_EQ(scan.max_insert, 100u);
  EXPECT_EQ(scan.max_semantic, 100u);
  EXPECT_EQ(scan.concurrency, 5u);
  EXPECT_EQ(scan.timeout_per_call, 60u);
  EXPECT_FALSE(scan.dry_run || scan.apply || scan.yes || scan.semantic);
  // Zero is accepted for the timeout and the concurrency, so code that uses these fields cannot
  // count on a positive number.
  const auto zero = nested<ConflictsCommand::Scan>(
      command<Conflicts>({"conflicts", "scan", "--timeout-per-call", "0", "--concurrency", "0"}).command);
  EXPECT_EQ(zero.timeout_per_call, 0u);
  EXPECT_EQ(zero.concurrency, 0u);

  nested<CloudCommand::Status>(command<Cloud>({"cloud", "status"}).command);
  const auto enroll = nested<CloudCommand::Enroll>(command<Cloud>({"cloud", "enroll"}).command);
  EXPECT_FALSE(enroll.project || enroll.remove);
  const auto remove =
      nested<CloudCommand::Enroll>(command<Cloud>({"cloud", "enroll", "--project", "web", "--remove"}).command);
  EXPECT_EQ(remove.project, "web");
  EXPECT_TRUE(remove.remove);
  const auto sync = nested<CloudCommand::Sync>(command<Cloud>({"cloud", "sync", "--project", "p"}).command);
  EXPECT_EQ(sync.project, "p");
  EXPECT_FALSE(sync.server || sync.token);
  // Puts cloud config in front of the given words and unwraps two levels, so that each check below
  // names just the last command and its options. The returned record is the variant that nested
  // then takes apart once more.
  const auto config = [](std::vector<std::string> words) {
    words.insert(words.begin(), {"cloud", "config"});
    return nested<CloudCommand::Config>(command<Cloud>(words).command).command;
  };
  nested<CloudConfigCommand::Show>(config({"show"}));
  nested<CloudConfigCommand::Clear>(config({"clear"}));
  const auto unset = nested<CloudConfigCommand::Set>(config({"set"}));
  // A set with no options at all is valid and asks for no change; enable and disable are separate
  // flags, so both being false is a third state.
  EXPECT_FALSE(unset.server || unset.token || unset.poll_interval || unset.enable || unset.disable);
  EXPECT_TRUE(unset.project.empty());
  // Repeating is allowed for this option, and the values are collected in order, whereas a second
  // --server on the same command is refused.
  EXPECT_EQ(nested<CloudConfigCommand::Set>(config({"set", "--project", "a", "--project", "b"})).project,
            (std::vector<std::string>{"a", "b"}));
  // A comma does not split the value: a,b stays one project name.
  EXPECT_EQ(nested<CloudConfigCommand::Set>(config({"set", "--project", "a,b"})).project,
            (std::vector<std::string>{"a,b"}));
  EXPECT_EQ(nested<CloudConfigCommand::Set>(config({"set", "--poll-interval", "0"})).poll_interval, 0u);
  EXPECT_EQ(nested<CloudConfigCommand::Set>(config({"set", "--poll-interval", "+30"})).poll_interval, 30u);
  EXPECT_TRUE(nested<CloudConfigCommand::Set>(config({"set", "--enable"})).enable);

  const auto install = nested<ModelCommand::Install>(command<Model>({"model", "install"}).command);
  // Both sources are optional and exclude each other, so an install with neither must be expected
  // by the command.
  EXPECT_FALSE(install.from || install.url);
  EXPECT_EQ(nested<ModelCommand::Install>(command<Model>({"model", "install", "--from", "rel/dir"}).command).from,
            Path("rel/dir"));
  const auto url = nested<ModelCommand::Install>(command<Model>({"model", "install", "--url", "https://x/"}).command);
  EXPECT_EQ(url.url, "https://x/");
  EXPECT_FALSE(url.from);
}

// A global option has a single field on Cli, whichever command it is typed after. The cases go
// one, two and three commands deep, then put it in front of the command; were the value stored
// with the nested command instead, these fields would stay empty.
TEST(CliArgs, GlobalOptionsFillTheSameFieldsAtAnyDepth) {
  const Cli after = parsed({"recent", "--data-dir", "D"});
  EXPECT_EQ(after.data_dir, Path("D"));
  EXPECT_TRUE(std::holds_alternative<Recent>(after.command));
  const Cli deep = parsed({"delete", "observation", "5", "--database", "/nowhere/x.db"});
  EXPECT_EQ(deep.database, Path("/nowhere/x.db"));
  const Cli three = parsed({"cloud", "config", "set", "--data-dir=D", "--server", "s"});
  EXPECT_EQ(three.data_dir, Path("D"));
  const Cli before = parsed({"--data-dir", "D", "doctor"});
  EXPECT_EQ(before.data_dir, Path("D"));
  // The global option in front must not leak into the command that follows it, so all of its own
  // fields are still unset.
  const auto doctor = std::get<Doctor>(before.command);
  EXPECT_FALSE(doctor.repair || doctor.citations || doctor.check || doctor.project);
  // Paths are bytes on this platform and are taken as typed.
  EXPECT_EQ(parsed({"--data-dir", "caf\xFF", "stats"}).data_dir, Path("caf\xFF"));
  // The same holds for a positional path. A byte that is not valid UTF-8 passes here, while text
  // arguments with such a byte are refused in the error table.
  EXPECT_EQ(command<Import>({"import", "dump\xFF.json"}).file, Path("dump\xFF.json"));
}

TEST(CliArgs, EnvironmentFallbacksOnlyWhereDeclared) {
  EXPECT_EQ(command<Mcp>({"mcp"}, {{"VELTO_TOOLS", "admin"}}).tools, "admin");
  // A typed value wins over the variable.
  EXPECT_EQ(command<Mcp>({"mcp", "--tools", "agent"}, {{"VELTO_TOOLS", "admin"}}).tools, "agent");
  // The list is handed on as one string, with its comma and space, and is not split by the parser.
  EXPECT_EQ(command<Mcp>({"mcp", "--tools", "agent, mem_search"}).tools, "agent, mem_search");
  // The mcp command reads this variable. The last check of this test shows that search does not,
  // although it has a project option too.
  EXPECT_EQ(command<Mcp>({"mcp"}, {{"VELTO_PROJECT", "billing"}}).project, "billing");
  const auto none = command<Mcp>({"mcp"});
  EXPECT_FALSE(none.tools || none.project);
  // A variable set to nothing counts as unset.
  EXPECT_FALSE(command<Mcp>({"mcp"}, {{"VELTO_TOOLS", ""}}).tools);

  const Env agent{{"VELTO_AGENT_CLI", "opencode"}};
  // The variable alone is enough to select an agent, so semantic can be set on a line that never
  // mentions it.
  EXPECT_EQ(nested<ConflictsCommand::Scan>(command<Conflicts>({"conflicts", "scan"}, agent).command).semantic,
            "opencode");
  EXPECT_EQ(
      nested<ConflictsCommand::Scan>(command<Conflicts>({"conflicts", "scan", "--semantic", "claude"}, agent).command)
          .semantic,
      "claude");

  // Health and sync take the server and token from these two variables, and a typed server
  // replaces only the server.
  const Env cloud{{"VELTO_CLOUD_SERVER", "https://env.example"}, {"VELTO_CLOUD_TOKEN", "env-token"}};
  const auto health = nested<CloudCommand::Health>(command<Cloud>({"cloud", "health"}, cloud).command);
  EXPECT_EQ(health.server, "https://env.example");
  EXPECT_EQ(health.token, "env-token");
  EXPECT_EQ(
      nested<CloudCommand::Health>(command<Cloud>({"cloud", "health", "--server", "https://typed"}, cloud).command)
          .server,
      "https://typed");
  EXPECT_EQ(nested<CloudCommand::Sync>(command<Cloud>({"cloud", "sync"}, cloud).command).token, "env-token");
  // Here the token variable is present but token stays empty: config set does not pick it up.
  // Anyone adding a fallback to the shared option names must keep this command out of it, or a
  // token from the environment would appear as if it had been typed to be set.
  const auto set = nested<CloudConfigCommand::Set>(
      nested<CloudCommand::Config>(
          command<Cloud>({"cloud", "config", "set", "--server", "https://typed"}, cloud).command)
          .command);
  EXPECT_EQ(set.server, "https://typed");
  EXPECT_FALSE(set.token);

  // These variables are read later by the commands, never by the parser.
  const Env later{{"VELTO_MODEL_URL", "https://mirror"}, {"VELTO_DATA_DIR", "/d"}, {"VELTO_PROJECT", "billing"}};
  EXPECT_FALSE(nested<ModelCommand::Install>(command<Model>({"model", "install"}, later).command).url);
  EXPECT_FALSE(parsed({"stats"}, later).data_dir);
  EXPECT_FALSE(command<Search>({"search", "q"}, later).project);
}

// One line that must be refused, with the parts of the error that differ between cases. The test
// adds the fixed text around them, so a change of the common layout is made in one place.
struct Refusal {
  std::vector<std::string> words;
  // Holds the text after the error: prefix, with any list of possible values and any tip, but
  // without the blank line that follows.
  std::string message;
  // The command path is that of the deepest command reached before the error, which tells the user
  // where the word was misread.
  std::string usage;
  // Comes last and has a default, so a case that needs no variable can leave it out.
  Env env = {};
};

// The whole error text is compared, so wording, blank lines and the choice of usage line are all
// part of what is promised. The cases share strings for the commands that appear often.
TEST(CliArgs, UsageErrorsAreExactAndExitTwo) {
  // The same text is expected whether nothing follows --limit or the next word is an option, such
  // as --match-mode or -x.
  const std::string limit_value = "a value is required for '--limit <LIMIT>' but none was supplied";
  // A required positional is shown in angle brackets after the options, and required options, as
  // for session-start, are listed between the two.
  const std::string search = "velto search [OPTIONS] <QUERY>";
  // Square brackets mark a positional that may be left out.
  const std::string setup = "velto setup [OPTIONS] [AGENT]";
  const std::string scan = "velto conflicts scan [OPTIONS]";
  const std::string set = "velto cloud config set [OPTIONS]";
  const std::string install = "velto model install [OPTIONS]";
  // Numbers are checked in steps. A word such as -1 after a numeric option is taken as its value
  // and refused as below zero, but -1 after --project is not taken. A word with stray characters,
  // such as 10abc or a leading space, has an invalid digit, and so has -0. A well-formed number
  // beyond the type is called too large or too small. For two options that exclude each other, the
  // message names the later one first: --project a --all-projects complains about --all-projects,
  // and the reverse order about --project.
  const Refusal cases[] = {
      {{"nope"}, "unrecognized subcommand 'nope'", "velto [OPTIONS] <COMMAND>"},
      {{"serach", "q"},
       "unrecognized subcommand 'serach'\n\n  tip: a similar subcommand exists: 'search'",
       "velto [OPTIONS] <COMMAND>"},
      {{"Search"},
       "unrecognized subcommand 'Search'\n\n  tip: a similar subcommand exists: 'search'",
       "velto [OPTIONS] <COMMAND>"},
      {{"search"}, "the following required arguments were not provided:\n  <QUERY>", search},
      {{"search", "a", "b"}, "unexpected argument 'b' found", search},
      {{"search", "q", "--limit"}, limit_value, search},
      {{"search", "q", "--limit", "-1"}, "invalid value '-1' for '--limit <LIMIT>': must be 0 or more", search},
      {{"timeline", "1", "--before", "-1"},
       "invalid value '-1' for '--before <BEFORE>': must be 0 or more",
       "velto timeline [OPTIONS] <ID>"},
      {{"conflicts", "scan", "--max-insert", "-1"},
       "invalid value '-1' for '--max-insert <MAX_INSERT>': must be 0 or more",
       scan},
      {{"conflicts", "scan", "--timeout-per-call", "-30"},
       "invalid value '-30' for '--timeout-per-call <TIMEOUT_PER_CALL>': must be 0 or more",
       scan},
      // Only a number is taken for its value: another word that begins with "-" is still an option.
      {{"search", "q", "--limit", "-x"}, limit_value, search},
      {{"search", "q", "--limit", "-"},
       "invalid value '-' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "q", "--limit", "-0"},
       "invalid value '-0' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "q", "--project", "-1"},
       "a value is required for '--project <PROJECT>' but none was supplied",
       search},
      {{"search", "q", "--limit", "--match-mode"}, limit_value, search},
      {{"search", "q", "--limit", "0x10"},
       "invalid value '0x10' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "q", "--limit", "10abc"},
       "invalid value '10abc' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "q", "--limit", ""},
       "invalid value '' for '--limit <LIMIT>': cannot parse integer from empty string",
       search},
      {{"search", "q", "--limit=-1"}, "invalid value '-1' for '--limit <LIMIT>': must be 0 or more", search},
      {{"search", "q", "--limit", "+"},
       "invalid value '+' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "q", "--limit", "++5"},
       "invalid value '++5' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "q", "--limit", " 7"},
       "invalid value ' 7' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "q", "--limit", "1.5"},
       "invalid value '1.5' for '--limit <LIMIT>': invalid digit found in string",
       search},
      {{"search", "q", "--limit", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--limit <LIMIT>': number too large to fit in target type",
       search},
      {{"search", "q", "--limit", "1", "--limit", "2"},
       "the argument '--limit <LIMIT>' cannot be used multiple times",
       search},
      {{"search", "q", "--match-mode", "ALL"},
       "invalid value 'ALL' for '--match-mode <MATCH_MODE>'\n  [possible values: all, any]\n\n  tip: a similar value "
       "exists: 'all'",
       search},
      {{"search", "q", "--match-mode", "every"},
       "invalid value 'every' for '--match-mode <MATCH_MODE>'\n  [possible values: all, any]",
       search},
      {{"search", "q", "--project", "a", "--all-projects"},
       "the argument '--all-projects' cannot be used with '--project <PROJECT>'",
       search},
      {{"search", "q", "--all-projects", "--project", "a"},
       "the argument '--project <PROJECT>' cannot be used with '--all-projects'",
       search},
      {{"search", "q", "--projct", "a"},
       "unexpected argument '--projct' found\n\n  tip: a similar argument exists: "
       "'--project'",
       search},
      {{"recent", "x"}, "unexpected argument 'x' found", "velto recent [OPTIONS]"},
      {{"recent", "--all-projects", "--all-projects"},
       "the argument '--all-projects' cannot be used multiple times",
       "velto recent [OPTIONS]"},
      {{"recent", "--summaries=yes"},
       "unexpected value 'yes' for '--summaries' found; no more were expected",
       "velto recent [OPTIONS]"},
      {{"timeline", "-5"},
       "unexpected argument '-5' found\n\n  tip: to pass '-5' as a value, use '-- -5'",
       "velto timeline [OPTIONS] <ID>"},
      {{"timeline", "9223372036854775808"},
       "invalid value '9223372036854775808' for '<ID>': number too large to fit in target type",
       "velto timeline [OPTIONS] <ID>"},
      {{"timeline", "--", "-9223372036854775809"},
       "invalid value '-9223372036854775809' for '<ID>': number too small to fit in target type",
       "velto timeline [OPTIONS] <ID>"},
      {{"timeline", "--", "-"},
       "invalid value '-' for '<ID>': invalid digit found in string",
       "velto timeline [OPTIONS] <ID>"},
      {{"timeline", "42", "43"}, "unexpected argument '43' found", "velto timeline [OPTIONS] <ID>"},
      {{"context", "billing", "--project", "billing"},
       "the argument '--project <PROJECT>' cannot be used with '[PROJECT]'",
       "velto context [OPTIONS] [PROJECT]"},
      {{"context", "--all-projects", "--project", "b"},
       "the argument '--project <PROJECT>' cannot be used with '--all-projects'",
       "velto context [OPTIONS] [PROJECT]"},
      {{"doctor", "--citations", "--check", "stale_citations"},
       "the argument '--check <CHECK>' cannot be used with '--citations'",
       "velto doctor [OPTIONS]"},
      {{"doctor", "--check", "stale_citations", "--citations"},
       "the argument '--citations' cannot be used with '--check <CHECK>'",
       "velto doctor [OPTIONS]"},
      {{"stats", "--project", "billing"}, "unexpected argument '--project' found", "velto stats [OPTIONS]"},
      {{"session-start", "S", "--project", "p"},
       "the following required arguments were not provided:\n  --directory <DIRECTORY>",
       "velto session-start [OPTIONS] --project <PROJECT> --directory <DIRECTORY> <ID>"},
      {{"session-end", "S", "extra"}, "unexpected argument 'extra' found", "velto session-end [OPTIONS] <ID>"},
      {{"save", "T"},
       "the following required arguments were not provided:\n  <CONTENT>",
       "velto save [OPTIONS] <TITLE> <CONTENT>"},
      {{"consolidate", "--title", "T", "--content", "C"},
       "the following required arguments were not provided:\n  <SOURCE_IDS>...",
       "velto consolidate [OPTIONS] --title <TITLE> --content <CONTENT> <SOURCE_IDS>..."},
      {{"consolidate", "7", "--title", "T"},
       "the following required arguments were not provided:\n  --content <CONTENT>",
       "velto consolidate [OPTIONS] --title <TITLE> --content <CONTENT> <SOURCE_IDS>..."},
      {{"consolidate", "x", "--title", "T", "--content", "C"},
       "invalid value 'x' for '<SOURCE_IDS>...': invalid digit found in string",
       "velto consolidate [OPTIONS] --title <TITLE> --content <CONTENT> <SOURCE_IDS>..."},
      {{"consolidate", "7", "--project", "p", "--title", "T", "--content", "C"},
       "unexpected argument '--project' found",
       "velto consolidate [OPTIONS] --title <TITLE> --content <CONTENT> <SOURCE_IDS>..."},
      {{"import", "a.json", "--input", "b.json"},
       "the argument '--input <FILE>' cannot be used with '[FILE]'",
       "velto import [OPTIONS] [FILE]"},
      {{"import", "a.json", "b.json"}, "unexpected argument 'b.json' found", "velto import [OPTIONS] [FILE]"},
      {{"obsidian-export", "--graph-config", "force"},
       "the following required arguments were not provided:\n  --vault <VAULT>",
       "velto obsidian-export [OPTIONS] --vault <VAULT>"},
      {{"obsidian-export", "--vault", "v", "--graph-config", "Force"},
       "invalid value 'Force' for '--graph-config <GRAPH_CONFIG>'\n  [possible values: preserve, force, skip]\n\n  tip: "
       "a similar value exists: 'force'",
       "velto obsidian-export [OPTIONS] --vault <VAULT>"},
      {{"export", "x"}, "unexpected argument 'x' found", "velto export [OPTIONS]"},
      {{"serve", "--bind"}, "a value is required for '--bind <BIND>' but none was supplied", "velto serve [OPTIONS]"},
      {{"serve", "x"}, "unexpected argument 'x' found", "velto serve [OPTIONS]"},
      {{"serve", "--bind", "a", "--bind", "b"},
       "the argument '--bind <BIND>' cannot be used multiple times",
       "velto serve [OPTIONS]"},
      {{"mcp", "--tools", "agent", "--tools", "admin"},
       "the argument '--tools <TOOLS>' cannot be used multiple times",
       "velto mcp [OPTIONS]"},
      {{"mcp", "--project"},
       "a value is required for '--project <PROJECT>' but none was supplied",
       "velto mcp [OPTIONS]"},
      {{"tui", "--project"}, "unexpected argument '--project' found", "velto tui [OPTIONS]"},
      {{"hook"}, "the following required arguments were not provided:\n  <EVENT>", "velto hook [OPTIONS] <EVENT>"},
      {{"hook", "Session-Start"},
       "invalid value 'Session-Start' for '<EVENT>'\n  [possible values: session-start, post-compaction, "
       "user-prompt-submit, subagent-stop, session-stop]\n\n  tip: a similar value exists: 'session-start'",
       "velto hook [OPTIONS] <EVENT>"},
      {{"hook", ""},
       "invalid value '' for '<EVENT>'\n  [possible values: session-start, post-compaction, user-prompt-submit, "
       "subagent-stop, session-stop]",
       "velto hook [OPTIONS] <EVENT>"},
      {{"hook", "session-start", "extra"}, "unexpected argument 'extra' found", "velto hook [OPTIONS] <EVENT>"},
      {{"hook", "session-start", "--verbose", "--verbose"},
       "the argument '--verbose' cannot be used multiple times",
       "velto hook [OPTIONS] <EVENT>"},
      {{"setup", "--uninstall", "--hooks"}, "the argument '--hooks' cannot be used with '--uninstall'", setup},
      {{"setup", "--hooks", "--uninstall"}, "the argument '--uninstall' cannot be used with '--hooks'", setup},
      {{"setup", "--instructions", "--uninstall"},
       "the argument '--uninstall' cannot be used with '--instructions'",
       setup},
      {{"setup", "--uninstall", "--tools", "all"},
       "the argument '--tools <TOOLS>' cannot be used with '--uninstall'",
       setup},
      {{"setup", "a", "b"}, "unexpected argument 'b' found", setup},
      {{"setup", "--context"}, "a value is required for '--context <CONTEXT>' but none was supplied", setup},
      {{"uninstall", "x"}, "unexpected argument 'x' found", "velto uninstall [OPTIONS]"},
      {{"delete", "observation"},
       "the following required arguments were not provided:\n  <ID>",
       "velto delete observation [OPTIONS] <ID>"},
      {{"delete", "observation", "abc"},
       "invalid value 'abc' for '<ID>': invalid digit found in string",
       "velto delete observation [OPTIONS] <ID>"},
      {{"delete", "prompt", "5", "--hard"}, "unexpected argument '--hard' found", "velto delete prompt [OPTIONS] <ID>"},
      {{"delete", "--hard"}, "unexpected argument '--hard' found", "velto delete [OPTIONS] <COMMAND>"},
      {{"delete", "remove"}, "unrecognized subcommand 'remove'", "velto delete [OPTIONS] <COMMAND>"},
      {{"projects", "consolidate", "--all", "--project", "web"},
       "the argument '--project <PROJECT>' cannot be used with '--all'",
       "velto projects consolidate [OPTIONS]"},
      {{"projects", "consolidate", "--project", "web", "--all"},
       "the argument '--all' cannot be used with '--project <PROJECT>'",
       "velto projects consolidate [OPTIONS]"},
      {{"projects", "list", "--apply"}, "unexpected argument '--apply' found", "velto projects list [OPTIONS]"},
      {{"projects", "consolidate", "web"}, "unexpected argument 'web' found", "velto projects consolidate [OPTIONS]"},
      {{"projects", "remove"}, "unrecognized subcommand 'remove'", "velto projects [OPTIONS] <COMMAND>"},
      {{"conflicts", "scan", "--apply", "--dry-run"}, "the argument '--dry-run' cannot be used with '--apply'", scan},
      {{"conflicts", "scan", "--dry-run", "--apply"}, "the argument '--apply' cannot be used with '--dry-run'", scan},
      {{"conflicts", "scan", "--max-insert", "ten"},
       "invalid value 'ten' for '--max-insert <MAX_INSERT>': invalid digit found in string",
       scan},
      {{"conflicts", "deferred", "--replay", "--inspect", "x"},
       "the argument '--inspect <INSPECT>' cannot be used with '--replay'",
       "velto conflicts deferred [OPTIONS]"},
      {{"conflicts", "show"},
       "the following required arguments were not provided:\n  <ID>",
       "velto conflicts show [OPTIONS] <ID>"},
      {{"conflicts", "show", "abc"},
       "invalid value 'abc' for '<ID>': invalid digit found in string",
       "velto conflicts show [OPTIONS] <ID>"},
      {{"cloud", "config", "set", "--enable", "--disable"},
       "the argument '--disable' cannot be used with '--enable'",
       set},
      {{"cloud", "config", "set", "--poll-interval", "-5"},
       "invalid value '-5' for '--poll-interval <POLL_INTERVAL>': must be 0 or more",
       set},
      {{"cloud", "config", "set", "--poll-interval", "30s"},
       "invalid value '30s' for '--poll-interval <POLL_INTERVAL>': invalid digit found in string",
       set},
      {{"cloud", "config", "set", "--poll-interval", "18446744073709551616"},
       "invalid value '18446744073709551616' for '--poll-interval <POLL_INTERVAL>': number too large to fit in target "
       "type",
       set},
      {{"cloud", "config", "set", "--server", "a", "--server", "b"},
       "the argument '--server <SERVER>' cannot be used multiple times",
       set},
      {{"cloud", "enroll", "web"}, "unexpected argument 'web' found", "velto cloud enroll [OPTIONS]"},
      {{"cloud", "status", "--server", "x"}, "unexpected argument '--server' found", "velto cloud status [OPTIONS]"},
      {{"cloud", "nope"}, "unrecognized subcommand 'nope'", "velto cloud [OPTIONS] <COMMAND>"},
      {{"model", "install", "--from", "d", "--url", "u"},
       "the argument '--url <URL>' cannot be used with '--from <FROM>'",
       install},
      {{"model", "install", "--url", "u", "--from", "d"},
       "the argument '--from <FROM>' cannot be used with '--url <URL>'",
       install},
      {{"model", "download"}, "unrecognized subcommand 'download'", "velto model [OPTIONS] <COMMAND>"},
      {{"--data-dir", "a", "recent", "--data-dir", "b"},
       "the argument '--data-dir <DATA_DIR>' cannot be used multiple times",
       "velto recent [OPTIONS]"},
      {{"--version=1"},
       "unexpected value '1' for '--version' found; no more were expected",
       "velto [OPTIONS] <COMMAND>"},
      {{"search", "--version"}, "unexpected argument '--version' found", search},
      {{"search", "-V"}, "unexpected argument '-V' found\n\n  tip: to pass '-V' as a value, use '-- -V'", search},
      // Text that is not UTF-8 is refused, never replaced; an environment value is read like a typed one.
      {{"search", "caf\xFF"}, "invalid UTF-8 was detected in one or more arguments", search},
      {{"timeline", "4\xFF"}, "invalid UTF-8 was detected in one or more arguments", "velto timeline [OPTIONS] <ID>"},
      {{"search", "q", "--\xFF"}, "invalid UTF-8 was detected in one or more arguments", search},
      {{"\xFF"}, "invalid UTF-8 was detected in one or more arguments", "velto [OPTIONS] <COMMAND>"},
      {{"hook", "\xFF"},
       "invalid value '\xEF\xBF\xBD' for '<EVENT>'\n  [possible values: session-start, post-compaction, "
       "user-prompt-submit, subagent-stop, session-stop]",
       "velto hook [OPTIONS] <EVENT>"},
      {{"mcp"},
       "invalid UTF-8 was detected in one or more arguments",
       "velto mcp [OPTIONS]",
       {{"VELTO_PROJECT", "caf\xFF"}}},
  };
  for (const auto& c : cases) {
    // The words are joined for the failure text, since the table rows have no names of their own.
    std::string shown;
    for (const auto& w : c.words) shown += w + " ";
    // The result must outlive the pointer taken on the next line, which points into it.
    auto result = parse(c.words, c.env);
    const auto* exit = std::get_if<CliExit>(&result);
    // Stops the test here, because a line that was accepted has no exit record and the checks
    // below would read through a null pointer.
    ASSERT_NE(exit, nullptr) << shown;
    // Usage errors end with status 2 and write to the error stream alone, so a script that reads
    // standard output gets nothing from a mistyped line.
    EXPECT_EQ(exit->status, 2) << shown;
    EXPECT_EQ(exit->out, "") << shown;
    // Builds the full report from the row: the message, then the usage line, then the hint about
    // help, with an empty line between the parts.
    EXPECT_EQ(exit->err, "error: " + c.message + "\n\nUsage: " + c.usage + "\n\nFor more information, try '--help'.\n")
        << shown;
  }
}

TEST(CliArgs, MissingCommandIsRefusedButNothingAtAllShowsHelp) {
  // With no words at all the full help is shown, but as an error: status 2 and on the error
  // stream, not on standard output.
  auto nothing = parse({});
  const auto& bare = std::get<CliExit>(nothing);
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_TRUE(bare.err.starts_with("Persistent memory for AI coding agents\n\nUsage: velto [OPTIONS] <COMMAND>\n"));

  // One global option is enough to count as a typed line, so the answer changes from the help to a
  // short error that lists the subcommands.
  auto globals_only = parse({"--data-dir", "x"});
  const auto& refused = std::get<CliExit>(globals_only);
  EXPECT_EQ(refused.status, 2);
  EXPECT_TRUE(
      refused.err.starts_with("error: 'velto' requires a subcommand but one was not provided\n"
                              "  [subcommands: session-start, session-end, save,"))
      << refused.err;

  // A group without its subcommand answers like the bare program: status 2, with a list of its
  // commands on the error stream. Cloud config is included because it is a group inside a group.
  for (const auto& group : std::vector<std::vector<std::string>>{
           {"delete"}, {"projects"}, {"conflicts"}, {"cloud"}, {"cloud", "config"}, {"model"}}) {
    auto result = parse(group);
    const auto& exit = std::get<CliExit>(result);
    EXPECT_EQ(exit.status, 2) << group.back();
    EXPECT_EQ(exit.out, "");
    EXPECT_TRUE(exit.err.find("\nCommands:\n") != std::string::npos) << exit.err;
  }
}

// The matches are built by hand and read directly, without the parser, which would have refused
// these lines earlier. The reader's own messages differ from the parser's: it speaks of one
// required argument, in the singular, and names the field, such as content, where the parser lists
// <CONTENT>. These are bare messages; the usage and hint are added later by format_cli_error.
TEST(CliReading, ErrorsKeepTheirBareMessages) {
  {
    // Empty matches, with no command set.
    Matches m;
    const auto e = cli_from_arg_matches(std::move(m)).error();
    EXPECT_EQ(e.kind, UsageError::Kind::MissingSubcommand);
    EXPECT_EQ(e.message, "a subcommand is required but one was not provided");
  }
  {
    Matches m;
    // The name is stored as given, so a command that is not in the grammar gets as far as the
    // reader and is refused there.
    m.set_subcommand("bogus");
    EXPECT_EQ(cli_from_arg_matches(std::move(m)).error().message, "the subcommand 'bogus' wasn't recognized");
  }
  {
    Matches m;
    m.set_subcommand("save");
    // An entry carries its value type, the values and where they came from. Title is supplied so
    // that content is the first one found missing.
    m.subcommand->args["title"] = {ValueType::Text, {std::string("T")}, ArgMatch::Source::CommandLine};
    const auto e = cli_from_arg_matches(std::move(m)).error();
    EXPECT_EQ(e.kind, UsageError::Kind::MissingArgument);
    EXPECT_EQ(e.message, "the following required argument was not provided: content");
  }
  {
    Matches m;
    m.set_subcommand("cloud");
    // The group config is chosen but has no command of its own, so the error comes from the second
    // nested level and reads the same as at the top.
    m.subcommand->set_subcommand("config");
    EXPECT_EQ(cli_from_arg_matches(std::move(m)).error().message, "a subcommand is required but one was not provided");
  }
  {
    Matches m;
    m.set_subcommand("conflicts");
    m.subcommand->set_subcommand("scan");
    // Even a flag is required at this stage. A typed scan without --dry-run reads as false because
    // the parser has put a value there, so a new flag needs an entry in the matches also when it
    // is not typed.
    EXPECT_EQ(cli_from_arg_matches(std::move(m)).error().message,
              "the following required argument was not provided: dry_run");
  }
  // The report for a reader error uses the top-level usage line, not that of save, since the error
  // itself carries just a kind and a message.
  const auto report = format_cli_error(
      {UsageError::Kind::MissingArgument, "the following required argument was not provided: content"}, "velto");
  EXPECT_EQ(report.status, 2);
  EXPECT_EQ(report.out, "");
  EXPECT_EQ(report.err,
            "error: the following required argument was not provided: content\n\nUsage: velto [OPTIONS] <COMMAND>\n\n"
            "For more information, try '--help'.\n");
}

// The query is stored as a path while the reader asks for text. This is a mismatch between the
// grammar and the reading code, not something a user can type, so the process ends instead of
// returning an error.
TEST(CliReadingDeathTest, TypeMismatchIsFatal) {
  Matches m;
  m.set_subcommand("search");
  // The declared type and the stored value agree with each other; it is the type the reader
  // expects that differs.
  m.subcommand->args["query"] = {ValueType::Path, {std::filesystem::path("q")}, ArgMatch::Source::CommandLine};
  // Runs in a child process, so the death does not end the test program; the cast to void drops a
  // result that is not wanted.
  EXPECT_DEATH((void)cli_from_arg_matches(std::move(m)),
               "Mismatch between definition and access of `query`. Could not downcast to text, need to downcast to "
               "path");
}

TEST(CliGrammar, RebuildingGivesTheSameDefaultsAndVersion) {
  // Two definitions are built one after the other, so state left over from the first build would
  // show as a difference in the second.
  const CommandDecl first = cli_command();
  const CommandDecl second = cli_command();
  EXPECT_EQ(first.version, second.version);
  // The ends are compared and the middle is left open, so text between the parenthesis and the
  // schema number may vary.
  EXPECT_TRUE(first.version.starts_with("0.5.0 ("));
  EXPECT_TRUE(first.version.ends_with(", schema 29)"));
  const auto* search = second.find_subcommand("search");
  ASSERT_NE(search, nullptr);
  // Defaults are kept as text in the definition and read like typed values later, hence the string
  // 10 and not a number. The earlier tests see the result of that reading as 10u.
  EXPECT_EQ(search->find_arg("limit")->default_text, "10");
  EXPECT_EQ(search->find_arg("match_mode")->default_text, "all");
  std::vector<std::string> names;
  for (const auto& c : first.subcommands) names.push_back(c.name);
  // The count is asserted first, because the loop below indexes names up to kCommandCount and
  // would run past the end of a shorter list.
  ASSERT_EQ(names.size(), kCommandCount);
  // The order must match as well as the names: command_word(k) has to be the name of the k-th
  // subcommand, so adding or moving a command means changing both places.
  for (std::size_t k = 0; k < kCommandCount; ++k) EXPECT_EQ(names[k], command_word(k));
}

// A run builds only the command it names. That command, with every subcommand, must be the one
// the whole definition holds: the help of each, in both forms, and with the environment read.
TEST(CliGrammar, OneCommandIsBuiltAsTheWholeDefinitionHoldsIt) {
  // Sets two variables and leaves the others unset, so the comparison covers options with a value
  // from the environment and options without one.
  const EnvLookup env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "VELTO_TOOLS") return "agent";
    if (name == "VELTO_CLOUD_TOKEN") return "secret";
    return std::nullopt;
  };
  const CommandDecl whole = cli_command(env);
  // Compares two commands and then goes down into their subcommands in step. A path is the list of
  // commands from the root to the one at hand, and its last element is the one rendered. The
  // function is held in a std::function because a plain lambda cannot call itself by name.
  std::function<void(CommandPath, CommandPath)> same = [&](CommandPath a, CommandPath b) {
    for (const bool long_form : {false, true})
      EXPECT_EQ(render_help(a, "velto", long_form), render_help(b, "velto", long_form)) << a.back()->name;
    // Guards the index in the loop below. Inside a lambda this leaves only the current call, so a
    // difference in one branch does not stop the comparison of the others.
    ASSERT_EQ(a.back()->subcommands.size(), b.back()->subcommands.size()) << a.back()->name;
    for (std::size_t i = 0; i < a.back()->subcommands.size(); ++i) {
      // Each child gets its own copy of the path, so the next child starts again from the parent.
      // The paths hold pointers into the two definitions, which must stay alive and unchanged
      // during the walk.
      CommandPath sub_a = a, sub_b = b;
      sub_a.push_back(&a.back()->subcommands[i]);
      sub_b.push_back(&b.back()->subcommands[i]);
      same(sub_a, sub_b);
    }
  };
  for (const auto& top : whole.subcommands) {
    // The environment is the same one the whole definition was built with; another would change
    // the comparison.
    const CommandDecl one = cli_command_for(top.name, env);
    // Checked before front() is used two lines below, which needs a subcommand to be there.
    ASSERT_EQ(one.subcommands.size(), 1u) << top.name;
    EXPECT_EQ(one.version, whole.version);
    // Both paths start at their own root, so anything the root adds to the help of a command is
    // compared too.
    same({&whole, &top}, {&one, &one.subcommands.front()});
  }
  // An unknown name gives a definition without commands, not an error.
  EXPECT_TRUE(cli_command_for("no-such-command", env).subcommands.empty());
}

// Whatever word the run takes for the command, the answer is the whole definition's: a wrong
// guess, a global option's value that looks like a command, help and usage errors that list the
// other commands, and the version.
TEST(CliGrammar, CommandLinesAnswerAsWithTheWholeDefinition) {
  // Built with no variables set, to match parse, which gets an empty map when it is called with
  // the words alone.
  const CommandDecl whole = cli_command([](std::string_view) { return std::optional<std::string>(); });
  // Every line here ends in an exit, by help, version or error, because the comparison is of exit
  // records. The word hook is placed where a quick guess goes wrong: in --data-dir hook it is a
  // directory and no command follows, in --data-dir hook hook only the second is the command, and
  // hookk is a near miss. The empty line and the lone help flag name no command at all.
  const std::vector<std::vector<std::string>> lines = {
      {"--version"},
      {"--data-dir", "d", "-V"},
      {"--data-dir=d", "--version", "hook"},
      {"--data-dir", "hook", "hook"},
      {"--data-dir", "hook"},
      {"--database", "--version"},
      {"hook"},
      {"hook", "bogus"},
      {"hook", "--version"},
      {"hookk", "user-prompt-submit"},
      {"help", "hook"},
      {"--help"},
      {},
      {"--", "hook"},
      {"-x", "hook"},
      {"cloud", "config"},
      {"cloud", "config", "sett"},
      {"search", "--limit", "x", "q"},
  };
  for (const auto& line : lines) {
    std::string shown;
    for (const auto& w : line) shown += " " + w;
    // The reference run gets the words without a program path, while parse adds one itself, so the
    // two calls see the same line.
    const auto expected = parse_matches(whole, line, "velto", false);
    // Keeps the table honest: a line that parses into a command would have no exit to compare, and
    // std::get would throw.
    ASSERT_TRUE(std::holds_alternative<CliExit>(expected)) << shown;
    const auto& want = std::get<CliExit>(expected);
    const auto got = parse(line);
    // The run that builds a single command must refuse or answer as well, before its three parts
    // are compared.
    ASSERT_TRUE(std::holds_alternative<CliExit>(got)) << shown;
    const auto& exit = std::get<CliExit>(got);
    EXPECT_EQ(exit.status, want.status) << shown;
    EXPECT_EQ(exit.out, want.out) << shown;
    // The error text covers lists of the other commands and tips for near misses, which a
    // definition of one command could not produce.
    EXPECT_EQ(exit.err, want.err) << shown;
  }
  // Global options before the command, in both spellings, still reach it.
  EXPECT_EQ(command<Hook>({"--data-dir", "hook", "--database=x", "hook", "session-stop"}).event,
            HookEvent::SessionStop);
  // The first hook went to the option as its value, and the second was read as the command.
  EXPECT_EQ(parsed({"--data-dir", "hook", "hook", "session-stop"}).data_dir, Path("hook"));
}

TEST(CliCommands, RuntimeKindFollowsTheCommand) {
  // Nested commands are included because the choice is made for the group: both cloud status and
  // the local-looking cloud config show count as multithreaded.
  for (const auto& words : std::vector<std::vector<std::string>>{
           {"serve"}, {"mcp"}, {"tui"}, {"cloud", "status"}, {"cloud", "config", "show"}})
    EXPECT_TRUE(runs_multithreaded(parsed(words).command)) << words.front();
  // These run without the multithreaded runtime, the hook among them.
  for (const auto& words :
       std::vector<std::vector<std::string>>{{"hook", "session-stop"}, {"import"}, {"model", "install"}, {"stats"}})
    EXPECT_FALSE(runs_multithreaded(parsed(words).command)) << words.front();
}

TEST(CliCommands, CommandPathNamesTheNestedCommands) {
  // The path has the command words alone, joined by single spaces, down to the last nested
  // command.
  EXPECT_EQ(command_path(parsed({"cloud", "config", "set"}).command), "cloud config set");
  // The project name x is an argument and does not become part of the path.
  EXPECT_EQ(command_path(parsed({"delete", "project", "x"}).command), "delete project");
  EXPECT_EQ(command_path(parsed({"stats"}).command), "stats");
}

}  // namespace args_test
}  // namespace velto::cli
