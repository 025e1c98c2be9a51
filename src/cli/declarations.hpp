/*
 * These lists are X-macros: each one takes the names of other macros and applies them to every
 * entry it holds, so the header alone yields no type, function or data. A user walks from
 * `VELTO_COMMANDS` down: a `C` entry leads to the argument list whose name is pasted from its
 * first two parameters, and a `G` entry leads to the group list named the same way, whose entries
 * are walked in turn. Shapes, types and modifier calls are plain tokens here and get their meaning
 * where a list is expanded. Each user that expands a list sees the same entries in the same order,
 * so one edit reaches them all.
 */
#pragma once
// Every command of the command line, declared once. These lists make the command records
// (commands.hpp), the grammar that parses and documents them (grammar.cpp) and the reading of a
// parse into the records (reading.cpp), so that a command, its help and its record cannot drift.
//
// An argument:  A(member, Shape, Type, Kind, modifiers...)
//   member     the record's field and the argument's id; an option or flag is typed as `--member`
//              with '_' written '-', and shown as <MEMBER>
//   Shape      One: the field always holds a value (required, defaulted or a flag);
//              Maybe: a std::optional; Many: a std::vector of every value given
//   Type       the ValueType; it also names the field's element type
//   Kind       Positional, Option or Flag
//   modifiers  the rest of the declaration, as the grammar's builder calls: .req(), .many(),
//              .def(text or number), .def_first_value(), .env(name), .secret_env(name),
//              .conflicts({ids}), .help(text), .long_help(paragraphs), .value_name(name), .long_name(name)
//
// A command list holds C(Group, Alias, word, about, long_about) for a command with arguments
// (`VELTO_ARGS_<Group><Alias>`) and G(Group, Alias, word, about, long_about) for a group of commands
// (`VELTO_GROUP_<Group><Alias>`). The record is `<Group><Alias>`, and the group names it `Alias`
// (DeleteCommand::Observation is DeleteObservation); the top level has no group name. The order of
// a list is the order of help, of the group's variant and of the words. `long_about` is the
// paragraphs `--help` adds after the about and its period; empty: none.

// The two global options, accepted at every depth and filling the same fields of `Cli` wherever they stand.
#define VELTO_ARGS_Cli(A)                                                                               \
  A(data_dir, Maybe, Path, Option, .help("Directory holding the store. Falls back to $VELTO_DATA_DIR")) \
  A(database, Maybe, Path, Option, .help("Path of the database file. Falls back to $VELTO_DATABASE"))

// The empty first parameter is a valid macro argument, and pasting it to the alias leaves the
// alias alone: `C(, Save, ...)` gives `Save` and `VELTO_ARGS_Save`, while `G(, Cloud, ...)` gives
// `VELTO_GROUP_Cloud`. A new entry therefore needs a macro of exactly that name. Adjacent string
// literals join into one parameter, and commas inside quotes do not split it, but a comma between
// two literals would start another parameter. Leave the final period off `about`, and part the
// paragraphs of `long_about` with `\n\n`, as `uninstall` does.
#define VELTO_COMMANDS(C, G)                                                                                         \
  C(, SessionStart, "session-start", "Open a memory session", "")                                                    \
  C(, SessionEnd, "session-end", "Close a session and record its summary", "")                                       \
  C(, Save, "save", "Save a memory", "")                                                                             \
  C(, Consolidate, "consolidate",                                                                                    \
    "Replace several memories with one, recording a judged `supersedes` relation from the new memory to each "       \
    "source so the merge is traceable and reversible",                                                               \
    "")                                                                                                              \
  C(, Search, "search", "Search memories by text", "")                                                               \
  C(, Prompt, "prompt", "Record a user prompt", "")                                                                  \
  C(, Recent, "recent", "List the most recent memories", "")                                                         \
  G(, Delete, "delete", "Remove a memory, a session, a prompt or a whole project", "")                               \
  G(, Projects, "projects", "Inspect and maintain the projects the store holds", "")                                 \
  C(, Timeline, "timeline", "Show the memories around one observation in time", "")                                  \
  C(, Context, "context", "Print the context a session opens with", "")                                              \
  C(, Doctor, "doctor", "Check the store and report what is wrong with it", "")                                      \
  G(, Conflicts, "conflicts", "Find and judge conflicting memories", "")                                             \
  C(, Export, "export", "Export memories as JSON", "")                                                               \
  C(, Import, "import", "Import memories from a JSON export or from an Ulvrax install", "")                          \
  C(, ObsidianExport, "obsidian-export", "Export memories into an Obsidian vault as linked Markdown notes",          \
    "The notes are written from the store into the vault's `velto` folder, and every run writes each exported "      \
    "memory's note anew: an edit made to such a note in Obsidian is replaced at the next run. Change the memory "    \
    "instead (`mem_update`, or `save` with its topic key). Notes velto no longer writes are counted as "             \
    "`orphaned_notes` and left in place, and so is everything else in the vault.")                                   \
  C(, Stats, "stats", "Report store counts", "")                                                                     \
  C(, Serve, "serve", "Serve the store over a local HTTP API, and keep replicating in the background while it runs", \
    "This is the port the command was named for. It was removed when nothing used it \u2014 the hooks, the "         \
    "MCP server, the CLI and the TUI all reach SQLite directly \u2014 and is back for the callers that "             \
    "already speak HTTP: a script reaches `POST /tools/<name>` with the arguments the MCP tool of that name "        \
    "takes, so there is one name and one argument shape per operation. The loopback is the default; `--bind` "       \
    "takes another address, and one that is not the loopback is an explicit opt-in the log says out loud.")          \
  C(, Mcp, "mcp", "Serve the MCP tools an agent calls", "")                                                          \
  C(, Tui, "tui", "Open the interactive terminal interface", "")                                                     \
  C(, Hook, "hook",                                                                                                  \
    "Handle an agent lifecycle event. Reads the agent's JSON payload from standard input and prints the hook "       \
    "response on standard output",                                                                                   \
    "")                                                                                                              \
  C(, Setup, "setup", "Configure Velto in an agent", "")                                                             \
  C(, Uninstall, "uninstall", "Remove Velto from this machine entirely",                                             \
    "Every agent it was configured in, the store and the settings. The `velto` binary itself stays: remove it "      \
    "the way it was installed, with the package manager or by deleting the file. `setup --uninstall` takes "         \
    "Velto out of one agent and leaves the memories alone; this leaves only the binary.\n\nA "                       \
    "`.velto/config.json` inside a repository is not touched. It names the "                                         \
    "project that checkout belongs to, so it belongs to that checkout rather than to this install.")                 \
  G(, Cloud, "cloud", "Replicate memories to a cloud server", "")                                                    \
  C(, CurrentProject, "current-project", "Print the project this directory belongs to", "")                          \
  G(, Model, "model", "The model semantic search reads, which ships beside the binary", "")

// All three values are required, so the record has no optional field and the handler never meets a
// session without a project or directory. The id is text supplied by the caller, not a number
// handed out by the store, and `session-end` and `delete session` take it in the same form.
#define VELTO_ARGS_SessionStart(A)      \
  A(id, One, Text, Positional, .req())  \
  A(project, One, Text, Option, .req()) \
  A(directory, One, Path, Option, .req())

// An omitted summary leaves the optional empty, which stays distinct from `--summary ""`, where
// the optional holds an empty string.
#define VELTO_ARGS_SessionEnd(A)       \
  A(id, One, Text, Positional, .req()) \
  A(summary, Maybe, Text, Option)

// Title and content are both bare positionals, so only their place on the command line tells them
// apart, and scripts depend on title coming first. `type` and `scope` are `One` with a default, so
// the handler sees "manual" and "project" whether they were typed or left out. The other options
// are `Maybe`, which keeps an omission visible. For example, `save T C --topic-key k` gives type
// "manual", scope "project", topic_key "k", and empty session, project and tool_name.
#define VELTO_ARGS_Save(A)                     \
  A(title, One, Text, Positional, .req())      \
  A(content, One, Text, Positional, .req())    \
  A(type, One, Text, Option, .def("manual"))   \
  A(session, Maybe, Text, Option)              \
  A(project, Maybe, Text, Option)              \
  A(scope, One, Text, Option, .def("project")) \
  A(topic_key, Maybe, Text, Option)            \
  A(tool_name, Maybe, Text, Option)

// The ids take an open-ended run of positionals, which is why title and content are options here
// although `save` takes them by position: a bare word after the ids would be read as one more id.
// `consolidate 12 15 --title T --content C` gives source_ids {12, 15}, type "manual" and scope
// "project". The vector holds every value given, so `12 12` arrives as two elements and this list
// does nothing to merge them.
#define VELTO_ARGS_Consolidate(A)                                                       \
  A(source_ids, Many, Id, Positional, .req().many().help("Observation ids to replace")) \
  A(type, One, Text, Option, .def("manual"))                                            \
  A(title, One, Text, Option, .req())                                                   \
  A(content, One, Text, Option, .req())                                                 \
  A(scope, One, Text, Option, .def("project"))                                          \
  A(topic_key, Maybe, Text, Option)

// `--project` and `--all-projects` each name the other as a conflict, which leaves three cases for
// the handler: a named project, every project, or neither, which means the project of the current
// directory. The ids in `.conflicts` are member names, so they keep the underscore although the
// flag is typed with a dash. `match_mode` takes its default from the first value of the
// `MatchMode` type, so reordering those values changes what a plain `search` does.
#define VELTO_ARGS_Search(A)                                                                           \
  A(query, One, Text, Positional, .req())                                                              \
  A(project, Maybe, Text, Option, .conflicts({"all_projects"}))                                        \
  A(all_projects, One, Flag, Flag,                                                                     \
    .conflicts({"project"}).help("Search every project instead of the one this directory belongs to")) \
  A(type, Maybe, Text, Option)                                                                         \
  A(scope, Maybe, Text, Option)                                                                        \
  A(limit, One, Count, Option, .def(10))                                                               \
  A(match_mode, One, MatchMode, Option, .def_first_value())

// Only the content is required. Session and project stay empty when left out, so the handler has
// to settle both rather than find a default in the record.
#define VELTO_ARGS_Prompt(A)                \
  A(content, One, Text, Positional, .req()) \
  A(session, Maybe, Text, Option)           \
  A(project, Maybe, Text, Option)

// The project choice has the same three cases as in `search`. `summaries` is phrased so that its
// unset state is the default behaviour: a flag that is not given reads as false, and summaries are
// then left out.
#define VELTO_ARGS_Recent(A)                                                                              \
  A(project, Maybe, Text, Option, .conflicts({"all_projects"}))                                           \
  A(all_projects, One, Flag, Flag,                                                                        \
    .conflicts({"project"}).help("List from every project instead of the one this directory belongs to")) \
  A(limit, One, Count, Option, .def(10))                                                                  \
  A(summaries, One, Flag, Flag, .help("Include the session summaries, which are left out by default"))

// The group prefix keeps equal aliases apart: `Prompt` here becomes `DeletePrompt` with its own
// argument list, while the top-level `Prompt` is the command that records one. The same holds for
// `Session`, `Project` and the other short aliases, which need to be unique only within their
// group. `delete observation` and `delete project` take `--hard`; the session and prompt forms
// have no such flag.
#define VELTO_GROUP_Delete(C, G)                                                                               \
  C(Delete, Observation, "observation", "Delete one memory", "")                                               \
  C(Delete, Session, "session", "Delete a session that holds no memories",                                     \
    "A session that still holds memories, deleted ones included, is refused and nothing changes. Delete each " \
    "of them first with `velto delete observation ID --hard`, or delete the session with its memories from "   \
    "`velto tui`: D on its row in the Sessions list.")                                                         \
  C(Delete, Prompt, "prompt", "Delete one prompt", "")                                                         \
  C(Delete, Project, "project", "Delete every memory in a project", "")

// Without `--hard` the memory still counts as held by its session, so `delete session` goes on
// refusing that session. This is why the help of `delete session` sends the user here with the
// flag.
#define VELTO_ARGS_DeleteObservation(A) \
  A(id, One, Id, Positional, .req())    \
  A(hard, One, Flag, Flag)
// The id is `Text` because session ids are the caller's own strings, as declared for
// `session-start`. Observations and prompts are addressed by `Id` instead, so the three delete
// commands cannot share one argument list.
#define VELTO_ARGS_DeleteSession(A) A(id, One, Text, Positional, .req())
#define VELTO_ARGS_DeletePrompt(A) A(id, One, Id, Positional, .req())
// The name is required and positional, so this command never falls back to the project of the
// current directory as `search` and `recent` do. Keep it that way: a default here would let a bare
// `delete project` pick its own target.
#define VELTO_ARGS_DeleteProject(A)      \
  A(name, One, Text, Positional, .req()) \
  A(hard, One, Flag, Flag)

#define VELTO_GROUP_Projects(C, G)                                                 \
  C(Projects, List, "list", "List the projects the store holds", "")               \
  C(Projects, Consolidate, "consolidate", "Merge duplicate projects into one", "") \
  C(Projects, Prune, "prune", "Remove projects that hold no memories", "")

// An empty list must still be defined. The name is pasted from the `C` entry of the group, and
// without this macro the pasted name would stay in the expansion as an unknown identifier and
// break the build. Expanded, it gives a record with no fields.
#define VELTO_ARGS_ProjectsList(A)
// `project` and `all` exclude each other, but `apply` conflicts with neither and combines with
// both. `projects consolidate --all --apply` gives an empty project, all true and apply true;
// without `--apply` the handler receives false and has to decide what to do from that.
#define VELTO_ARGS_ProjectsConsolidate(A)              \
  A(project, Maybe, Text, Option, .conflicts({"all"})) \
  A(all, One, Flag, Flag, .conflicts({"project"}))     \
  A(apply, One, Flag, Flag)
#define VELTO_ARGS_ProjectsPrune(A) A(apply, One, Flag, Flag)

// Neither count has a default in the declaration, so the handler supplies one when the optional is
// empty. `--before 0` is different from leaving it out: the optional then holds 0.
#define VELTO_ARGS_Timeline(A)       \
  A(id, One, Id, Positional, .req()) \
  A(before, Maybe, Count, Option)    \
  A(after, Maybe, Count, Option)

// One value can arrive in two ways, so it needs two fields: a record cannot hold two members
// called `project`. `.long_name` replaces the derived `--project-flag` with `--project`, and
// `.value_name` replaces the derived `<PROJECT_FLAG>`. `context demo` fills `project`, while
// `context --project demo` fills `project_flag`, so code that wants the project has to look at
// both. Each of the three selectors lists the other two as conflicts, by member name, so
// `"project"` in those lists means the positional and `"project_flag"` the option.
#define VELTO_ARGS_Context(A)                                                                                      \
  A(project, Maybe, Text, Positional,                                                                              \
    .conflicts({"project_flag", "all_projects"})                                                                   \
        .help("Project to build the context for. `--project` is accepted too")                                     \
        .long_help("Every other command that takes a project takes it as `--project`, and this one alone took it " \
                   "as a position. Reaching for the flag out of habit got \"unexpected argument '--project'\" "    \
                   "\u2014 so both work, and nobody's script breaks."))                                            \
  A(project_flag, Maybe, Text, Option,                                                                             \
    .long_name("project").value_name("PROJECT").conflicts({"project", "all_projects"}))                            \
  A(all_projects, One, Flag, Flag,                                                                                 \
    .conflicts({"project", "project_flag"})                                                                        \
        .help("Build the context from every project instead of the one this directory belongs to"))                \
  A(scope, Maybe, Text, Option)                                                                                    \
  A(limit, Maybe, Count, Option)

// `check` narrows the report to one diagnostic while `citations` widens it, hence the conflict
// between them. `repair` and `project` conflict with nothing, so `doctor --repair --check CODE` is
// accepted, and the indexes are rebuilt before that one diagnostic is reported. `check` is plain
// text, so the declaration itself does not limit it to known codes.
#define VELTO_ARGS_Doctor(A)                                                                                       \
  A(check, Maybe, Text, Option, .conflicts({"citations"}).help("Report only this diagnostic, by its stable code")) \
  A(project, Maybe, Text, Option, .help("Scope the report to one project"))                                        \
  A(repair, One, Flag, Flag,                                                                                       \
    .help("Rebuild the full-text indexes before reporting")                                                        \
        .long_help("For the break the report can already see and nobody could fix: an index that has gone empty "  \
                   "or fallen behind its table answers every search with nothing."))                               \
  A(citations, One, Flag, Flag,                                                                                    \
    .conflicts({"check"})                                                                                          \
        .help("Also list memories whose cited commits or paths no longer resolve")                                 \
        .long_help("Opt-in because it runs `git` and reads the working tree of the repository this directory is "  \
                   "in, and reports only the project that repository is. It is a warning and never makes the "     \
                   "store unhealthy; nothing is hidden, marked or written. `--check stale_citations` asks for it " \
                   "alone."))

// `Stats` becomes `ConflictsStats` here and does not clash with the top-level `Stats`. A renamed
// alias has to be renamed in its `VELTO_ARGS_` macro too, or the pasted name no longer finds its
// list.
#define VELTO_GROUP_Conflicts(C, G)                                                      \
  C(Conflicts, List, "list", "List the conflicts found for a project", "")               \
  C(Conflicts, Show, "show", "Show one conflict and the memories it relates", "")        \
  C(Conflicts, Stats, "stats", "Report conflict counts", "")                             \
  C(Conflicts, Scan, "scan", "Look for conflicts the store does not know about yet", "") \
  C(Conflicts, Deferred, "deferred", "List the sync mutations that could not be applied, or retry them", "")

// `limit` and `offset` page through the result and both hold a value in every record: 50 and 0
// when nothing is typed. With the default limit, the second page starts at `--offset 50` and the
// third at `--offset 100`. The three filters are optional, and an empty one means that the user
// did not ask for that filter.
#define VELTO_ARGS_ConflictsList(A)        \
  A(project, Maybe, Text, Option)          \
  A(status, Maybe, JudgmentStatus, Option) \
  A(since, Maybe, Time, Option)            \
  A(limit, One, Count, Option, .def(50))   \
  A(offset, One, Count, Option, .def(0))
#define VELTO_ARGS_ConflictsShow(A) A(id, One, Id, Positional, .req())
#define VELTO_ARGS_ConflictsStats(A) A(project, Maybe, Text, Option)
// `timeout_per_call` is in seconds.
#define VELTO_ARGS_ConflictsScan(A)                                                                               \
  A(project, Maybe, Text, Option)                                                                                 \
  A(since, Maybe, Time, Option)                                                                                   \
  A(dry_run, One, Flag, Flag, .conflicts({"apply"}))                                                              \
  A(apply, One, Flag, Flag, .conflicts({"dry_run"}))                                                              \
  A(max_insert, One, Count, Option, .def(100))                                                                    \
  A(semantic, Maybe, Text, Option,                                                                                \
    .env("VELTO_AGENT_CLI")                                                                                       \
        .help("Judge candidate pairs with an agent CLI instead of only listing them. Every pair costs one model " \
              "call"))                                                                                            \
  A(max_semantic, One, Count, Option, .def(100))                                                                  \
  A(concurrency, One, Count, Option, .def(5))                                                                     \
  A(timeout_per_call, One, U64, Option, .def(60))                                                                 \
  A(yes, One, Flag, Flag, .help("Judge the pairs instead of only reporting how many there are"))
// `status` is `Text` here but `JudgmentStatus` in `conflicts list`: it describes a deferred sync
// mutation, not a judged conflict. `inspect` and `replay` exclude each other, and with neither the
// command lists. `limit` holds 50 in all three cases, so its value does not show which one was
// asked for.
#define VELTO_ARGS_ConflictsDeferred(A)                   \
  A(status, Maybe, Text, Option)                          \
  A(limit, One, Count, Option, .def(50))                  \
  A(inspect, Maybe, Text, Option, .conflicts({"replay"})) \
  A(replay, One, Flag, Flag, .conflicts({"inspect"}))

// `run_export` receives this record, and both fields may be empty in it. An empty `output` means
// that no path was named, not that the path is an empty string.
#define VELTO_ARGS_Export(A)      \
  A(project, Maybe, Text, Option) \
  A(output, Maybe, Path, Option)

// The file can come as a positional or as `--input`, in two fields that exclude each other, so a
// reader of the record has to check both. No argument is required, because `--from-ulvrax` needs
// no file; a bare `import` therefore parses and leaves it to later code to notice that no source
// was named. `run_import` and `run_adoption` take this same record, and the adoption also needs
// `Cli`, since it opens the target store itself. `source` is not tied to `from_ulvrax` by the
// declaration.
#define VELTO_ARGS_Import(A)                                                                                   \
  A(file, Maybe, Path, Positional,                                                                             \
    .conflicts({"input"})                                                                                      \
        .help("JSON export to read. `--input` is accepted too. Omit when using --from-ulvrax")                 \
        .long_help("`export` writes with `--output`, so reaching for `--input` here is the natural symmetry, " \
                   "and it used to be an error."))                                                             \
  A(input, Maybe, Path, Option, .value_name("FILE").conflicts({"file"}))                                       \
  A(from_ulvrax, One, Flag, Flag, .help("Take over an existing Ulvrax installation's memories instead"))       \
  A(source, Maybe, Path, Option, .help("The Ulvrax database to adopt. Defaults to ~/.ulvrax/ulvrax.db"))       \
  A(dry_run, One, Flag, Flag, .help("Report what would be adopted without writing anything"))

// The vault is an option and yet required, so there is no default folder to write into. `limit` is
// `Maybe` with no default, unlike in `search` and `recent`: an empty one tells the handler that no
// cap was asked for. `graph_config` defaults to the first value of `GraphConfigMode`, so the order
// of those values matters here.
#define VELTO_ARGS_ObsidianExport(A)  \
  A(vault, One, Path, Option, .req()) \
  A(project, Maybe, Text, Option)     \
  A(limit, Maybe, Count, Option)      \
  A(graph_config, One, GraphConfigMode, Option, .def_first_value())

#define VELTO_ARGS_Stats(A)

// The address stays one string in the record; host and port are not split or checked by this
// declaration. Changing the default changes where existing scripts find the server.
#define VELTO_ARGS_Serve(A) \
  A(bind, One, Text, Option, .def("127.0.0.1:7437").help("Address to listen on, as `host:port`"))

// With `.env`, a field can be filled although nothing was typed, so an empty optional means that
// neither the option nor its variable gave a value. `tools` is `Maybe` rather than `Many`: the
// comma-separated list arrives as one string, and whoever reads the record splits it.
#define VELTO_ARGS_Mcp(A)                                                                                         \
  A(tools, Maybe, Text, Option,                                                                                   \
    .env("VELTO_TOOLS")                                                                                           \
        .help("Comma-separated tool profiles or names: agent, admin, all, or individual tools such as mem_save")) \
  A(project, Maybe, Text, Option,                                                                                 \
    .env("VELTO_PROJECT")                                                                                         \
        .help("Trusted project for this process, applied before directory detection when a write has no session"))

// There is nothing in this record to pass on, and `run_tui_command` accordingly takes the open
// store, its lock and the setup options but no command record.
#define VELTO_ARGS_Tui(A)
#define VELTO_ARGS_CurrentProject(A)

// Only the event name comes from the command line; the data of the event is read from standard
// input. `verbose` changes what is printed on standard output, where the agent expects its hook
// response, so it suits a person at a terminal and not an installed hook.
#define VELTO_ARGS_Hook(A)                     \
  A(event, One, HookEvent, Positional, .req()) \
  A(verbose, One, Flag, Flag, .help("Print the full outcome instead of the agent hook response"))

#define VELTO_ARGS_Setup(A)                                                                                        \
  A(agent, Maybe, Text, Positional)                                                                                \
  A(interactive, One, Flag, Flag, .help("Walk through setup even when the output is not a terminal"))              \
  A(dry_run, One, Flag, Flag)                                                                                      \
  A(instructions, One, Flag, Flag)                                                                                 \
  A(hooks, One, Flag, Flag, .help("Install the lifecycle hooks that keep memory automatic"))                       \
  A(tools, Maybe, Text, Option,                                                                                    \
    .help("Tool profile the configured server exposes: agent, admin, all, or a comma-separated list of tool "      \
          "names. Defaults to agent"))                                                                             \
  A(language, Maybe, Text, Option,                                                                                 \
    .help("The language memories are written in, saved for every agent")                                           \
        .long_help("Free text, because it is handed to a model rather than parsed: `espa\u00f1ol`, `Spanish`, "    \
                   "`portugu\u00eas do Brasil`. Omit it and each memory is written in the language of the "        \
                   "conversation it came from, which is the default and is not what an agent does if nobody says " \
                   "so."))                                                                                         \
  A(context, Maybe, Text, Option,                                                                                  \
    .help("How many memories a session opens with: `slim`, `full` or `deep`")                                      \
        .long_help("Twenty, thirty or eighty. What each buys is measured, and the table is on "                    \
                   "`settings::ContextSize`: the first twenty are worth 4.9 points of recall a kilobyte and the "  \
                   "last thirty 0.75. `slim` is for a small context window, `deep` for a store that matters more " \
                   "than the budget. Like `--language`, this alone is a complete command."))                       \
  A(uninstall, One, Flag, Flag,                                                                                    \
    .conflicts({"instructions", "hooks", "tools"})                                                                 \
        .help("Take Velto out of this agent instead of putting it in")                                             \
        .long_help("Removes the MCP entry, the lifecycle hooks and the protocol block, and nothing else: other "   \
                   "servers, other tools' hooks and anybody's own notes are left where they are."))

// The flags are independent. `uninstall` alone gives yes false and only reports; `uninstall --yes`
// removes the store as well; `uninstall --yes --keep-data` removes the rest and leaves the data
// directory. Callers without a terminal rely on the false default of `yes`, so turning it into a
// question would make them hang.
#define VELTO_ARGS_Uninstall(A)                                                                                \
  A(yes, One, Flag, Flag,                                                                                      \
    .help("Carry it out. Without this, the command reports what would go and changes nothing")                 \
        .long_help("Opt-in rather than a confirmation prompt: scripts and package removal hooks call this "    \
                   "command, and a question asked where no terminal is attached is a hang rather than a "      \
                   "safeguard."))                                                                              \
  A(keep_data, One, Flag, Flag,                                                                                \
    .help("Keep the store. Memories are the one thing Velto cannot fetch again, and a `uninstall --yes` that " \
          "takes them is not undoable; this leaves the data directory \u2014 the store, its settings and any " \
          "`pre-schema` migration copy \u2014 where it is"))

// `Config` is a group inside a group: `G(Cloud, Config, ...)` pastes to `CloudConfig`, which names
// `VELTO_GROUP_CloudConfig` and serves as the first parameter of every entry there. `velto cloud
// config set` thus ends at `CloudConfigSet`. A further nested group also needs its place in
// `VELTO_GROUPS`, ahead of its parent.
#define VELTO_GROUP_Cloud(C, G)                                                                  \
  C(Cloud, Health, "health", "Check whether the configured cloud server answers", "")            \
  C(Cloud, Sync, "sync", "Replicate this machine's memories to the cloud once", "")              \
  G(Cloud, Config, "config", "Inspect or change the persisted client configuration", "")         \
  C(Cloud, Status, "status", "Report local replication state without contacting the server", "") \
  C(Cloud, Enroll, "enroll", "Enroll a project for cloud replication", "")

// The server and token of a command that contacts the server; the token's value never appears in
// help, as it is a secret.
#define VELTO_CLOUD_REMOTE(A)                                \
  A(server, Maybe, Text, Option, .env("VELTO_CLOUD_SERVER")) \
  A(token, Maybe, Text, Option, .secret_env("VELTO_CLOUD_TOKEN"))

// The caller's `A` is handed on to the shared list, so `server` and `token` become fields of this
// record just as if they were written here. Both records that use the list get the same names and
// variables.
#define VELTO_ARGS_CloudHealth(A) VELTO_CLOUD_REMOTE(A)
// The two lists stand side by side with no comma, since each entry is a separate expansion of `A`.
// The fields come in the order server, token, project.
#define VELTO_ARGS_CloudSync(A) VELTO_CLOUD_REMOTE(A) A(project, Maybe, Text, Option)
// This command reads local state only, so it takes neither server nor token.
#define VELTO_ARGS_CloudStatus(A)
// One flag turns the command around: false enrolls the project and true removes it. The project is
// optional, so the handler has to choose one when it is left out.
#define VELTO_ARGS_CloudEnroll(A) \
  A(project, Maybe, Text, Option) \
  A(remove, One, Flag, Flag, .help("Remove the project from replication instead"))

#define VELTO_GROUP_CloudConfig(C, G)                                                           \
  C(CloudConfig, Show, "show", "Print the effective configuration with the token redacted", "") \
  C(CloudConfig, Set, "set", "Change the persisted client configuration", "")                   \
  C(CloudConfig, Clear, "clear", "Delete the persisted configuration file", "")

#define VELTO_ARGS_CloudConfigShow(A)
// `server` and `token` are written out here instead of taken from `VELTO_CLOUD_REMOTE`: that list
// reads environment variables, and a value set only in the shell would then reach the persisted
// configuration. `--project a --project b` gives {a, b}, which replaces the old list rather than
// adding to it. `enable` and `disable` are two flags because one could not tell "turn it off" from
// "not mentioned"; with neither typed, both are false.
#define VELTO_ARGS_CloudConfigSet(A)                                                  \
  A(server, Maybe, Text, Option)                                                      \
  A(token, Maybe, Text, Option)                                                       \
  A(project, Many, Text, Option, .many().help("Replace the replicated project list")) \
  A(poll_interval, Maybe, U64, Option)                                                \
  A(enable, One, Flag, Flag, .conflicts({"disable"}))                                 \
  A(disable, One, Flag, Flag, .conflicts({"enable"}))
#define VELTO_ARGS_CloudConfigClear(A)

// A group of one command still adds its own level, so the command is typed `velto model install`
// and its record is `ModelInstall`.
#define VELTO_GROUP_Model(C, G)                                                                                 \
  C(Model, Install, "install",                                                                                  \
    "Put the model where Velto looks for it, checked against the hashes this build was made with",              \
    "For an install that arrived without the model: `apt install velto`, a build from source, a package that "  \
    "left it out. An install that came with the model beside it already has it. Downloads the files committed " \
    "at the tag that matches this binary, unless `--from` names a directory to copy from. Nothing is written "  \
    "unless every file verifies, and what was installed before is left as it was otherwise.")

// Both sources are optional, and with neither the files come from the tag that matches this
// binary. `VELTO_MODEL_URL` is named in the help but not declared with `.env`, unlike the
// variables of `mcp` and the cloud commands. So `url` stays empty when only the variable is set,
// and code that honours the variable has to read it apart from this record.
#define VELTO_ARGS_ModelInstall(A)                                                                                 \
  A(from, Maybe, Path, Option,                                                                                     \
    .help("A directory holding config.json, model.safetensors and tokenizer.json.gz: a `model/` directory from a " \
          "copy of the files, for a machine with no network"))                                                     \
  A(url, Maybe, Text, Option,                                                                                      \
    .conflicts({"from"}).help("Fetch from this directory of the three files, under their own names, instead of "   \
                              "the files committed at this version's tag (also `VELTO_MODEL_URL`)"))

// The groups, nested ones first: a group's record holds those of its members.
#define VELTO_GROUPS(X) X(Delete) X(Projects) X(Conflicts) X(CloudConfig) X(Cloud) X(Model)
