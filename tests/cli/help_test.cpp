// Help, version and bare-group output of the real binary: streams, exit statuses and texts.

#include <gtest/gtest.h>

#include "support/run_velto.hpp"

namespace velto::cli {
namespace help_test {

using testing::run_velto;
using testing::RunOptions;

// Runs the built binary with help, version and incomplete command lines, then compares exit
// status, standard output and standard error with literal texts. Help that was asked for is
// expected on standard output with status 0; a missing or unknown command is expected on standard
// error with status 2. Texts that matter as a whole are compared byte for byte, while long ones
// are probed by prefix or by substring through this helper. The shared constants feed the exact
// comparisons, so a reworded option or a shifted column fails several tests at once.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The two option rows that root help and short setup help share. Descriptions start after 29
// characters here (6 spaces, 10 for the flag, 1 space, 10 for the value name, 2 spaces), so this
// block fits only commands whose longest option has that width. It must stay defined above
// kRootHelp, which reads it while being initialized.
const std::string kGlobals =
    "      --data-dir <DATA_DIR>  Directory holding the store. Falls back to $VELTO_DATA_DIR\n"
    "      --database <DATABASE>  Path of the database file. Falls back to $VELTO_DATABASE\n";

// Compared with full equality, so adding, renaming or reordering a command means editing this
// text. Adjacent literals are joined before the plus operators apply, which is why long rows can
// be split across source lines without adding a line break to the expected output. Command
// descriptions line up after the longest names, such as obsidian-export: 2 + 15 + 2 = 19
// characters.
const std::string kRootHelp =
    "Persistent memory for AI coding agents\n"
    "\n"
    "Usage: velto [OPTIONS] <COMMAND>\n"
    "\n"
    "Commands:\n"
    "  session-start    Open a memory session\n"
    "  session-end      Close a session and record its summary\n"
    "  save             Save a memory\n"
    "  consolidate      Replace several memories with one, recording a judged `supersedes` relation from the new "
    "memory to each source so the merge is traceable and reversible\n"
    "  search           Search memories by text\n"
    "  prompt           Record a user prompt\n"
    "  recent           List the most recent memories\n"
    "  delete           Remove a memory, a session, a prompt or a whole project\n"
    "  projects         Inspect and maintain the projects the store holds\n"
    "  timeline         Show the memories around one observation in time\n"
    "  context          Print the context a session opens with\n"
    "  doctor           Check the store and report what is wrong with it\n"
    "  conflicts        Find and judge conflicting memories\n"
    "  export           Export memories as JSON\n"
    "  import           Import memories from a JSON export or from an Ulvrax install\n"
    "  obsidian-export  Export memories into an Obsidian vault as linked Markdown notes\n"
    "  stats            Report store counts\n"
    "  serve            Serve the store over a local HTTP API, and keep replicating in the background while it runs\n"
    "  mcp              Serve the MCP tools an agent calls\n"
    "  tui              Open the interactive terminal interface\n"
    "  hook             Handle an agent lifecycle event. Reads the agent's JSON payload from standard input and "
    "prints the hook response on standard output\n"
    "  setup            Configure Velto in an agent\n"
    "  uninstall        Remove Velto from this machine entirely\n"
    "  cloud            Replicate memories to a cloud server\n"
    "  current-project  Print the project this directory belongs to\n"
    "  model            The model semantic search reads, which ships beside the binary\n"
    "  help             Print this message or the help of the given subcommand(s)\n"
    "\n"
    "Options:\n" +
    kGlobals +
    "  -h, --help                 Print help\n"
    "  -V, --version              Print version\n";

// Both flags and the help subcommand must give the same bytes. The flag is streamed into the flag
// checks because a failure inside the loop would otherwise not say which spelling broke.
TEST(CliHelp, RootHelpOnStdoutWithStatusZero) {
  for (const char* flag : {"--help", "-h"}) {
    const auto run = run_velto({flag});
    EXPECT_EQ(run.status, 0) << flag;
    EXPECT_EQ(run.out, kRootHelp) << flag;
    EXPECT_EQ(run.err, "") << flag;
  }
  const auto help = run_velto({"help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, kRootHelp);
}

// An empty command line is treated as a usage error, yet the text is the same as the requested
// help. Only the stream and the status differ, so a script can tell the two apart.
TEST(CliHelp, NothingAtAllShowsRootHelpOnStderrWithStatusTwo) {
  const auto run = run_velto({});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, kRootHelp);
}

// The prefix pins the release number and the suffix pins the schema number, so raising either one
// requires a change here. What stands between the opening parenthesis and the comma is left open.
TEST(CliHelp, VersionOnTheRootOnly) {
  for (const char* flag : {"--version", "-V"}) {
    const auto run = run_velto({flag});
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out.starts_with("velto 0.5.0 (")) << run.out;
    EXPECT_TRUE(run.out.ends_with(", schema 29)\n")) << run.out;
    EXPECT_EQ(run.err, "");
  }
  // Subcommands do not inherit the version flag: it is rejected while arguments are parsed, with
  // status 2 and nothing on standard output. Only the first line of the error is fixed; what
  // follows it may change.
  const auto sub = run_velto({"stats", "--version"});
  EXPECT_EQ(sub.status, 2);
  EXPECT_EQ(sub.out, "");
  EXPECT_TRUE(sub.err.starts_with("error: unexpected argument '--version' found\n")) << sub.err;
}

TEST(CliHelp, SearchHelpListsDefaultsAndValues) {
  const auto run = run_velto({"search", "--help"});
  EXPECT_EQ(run.status, 0);
  // The store options are spelled out again instead of using kGlobals because the column moves:
  // --match-mode <MATCH_MODE> is 25 characters, so descriptions start after 6 + 25 + 2 = 33
  // characters instead of 29.
  EXPECT_EQ(run.out,
            "Search memories by text\n"
            "\n"
            "Usage: velto search [OPTIONS] <QUERY>\n"
            "\n"
            "Arguments:\n"
            "  <QUERY>\n"
            "\n"
            "Options:\n"
            "      --project <PROJECT>\n"
            "      --all-projects             Search every project instead of the one this directory belongs to\n"
            "      --type <TYPE>\n"
            "      --scope <SCOPE>\n"
            "      --limit <LIMIT>            [default: 10]\n"
            "      --match-mode <MATCH_MODE>  [default: all] [possible values: all, any]\n"
            "      --data-dir <DATA_DIR>      Directory holding the store. Falls back to $VELTO_DATA_DIR\n"
            "      --database <DATABASE>      Path of the database file. Falls back to $VELTO_DATABASE\n"
            "  -h, --help                     Print help\n");
  // Without long texts, -h and --help agree.
  EXPECT_EQ(run_velto({"search", "-h"}).out, run.out);
}

// An option's help text may have several paragraphs. Short help keeps the first and drops its
// final period, so the --context row ends in `deep` here and in `deep`. with the period in the
// long form. When there is more to read, the help row itself points to the other flag, which is
// why it differs from the plain "Print help" of search.
TEST(CliHelp, ShortHelpShowsFirstParagraphsAndLongHelpShowsAll) {
  const auto brief = run_velto({"setup", "-h"});
  EXPECT_EQ(brief.status, 0);
  EXPECT_EQ(brief.out,
            "Configure Velto in an agent\n"
            "\n"
            "Usage: velto setup [OPTIONS] [AGENT]\n"
            "\n"
            "Arguments:\n"
            "  [AGENT]\n"
            "\n"
            "Options:\n"
            "      --interactive          Walk through setup even when the output is not a terminal\n"
            "      --dry-run\n"
            "      --instructions\n"
            "      --hooks                Install the lifecycle hooks that keep memory automatic\n"
            "      --tools <TOOLS>        Tool profile the configured server exposes: agent, admin, all, or a "
            "comma-separated list of tool names. Defaults to agent\n"
            "      --language <LANGUAGE>  The language memories are written in, saved for every agent\n"
            "      --context <CONTEXT>    How many memories a session opens with: `slim`, `full` or `deep`\n"
            "      --uninstall            Take Velto out of this agent instead of putting it in\n" +
                kGlobals + "  -h, --help                 Print help (see more with '--help')\n");
  // This phrase opens the second paragraph of --context, which the long help below is required to
  // contain.
  EXPECT_FALSE(contains(brief.out, "Twenty, thirty or eighty"));

  const auto full = run_velto({"setup", "--help"});
  EXPECT_EQ(full.status, 0);
  // Long help puts the option on a line of its own and indents its text by ten spaces, with an
  // empty line between paragraphs. The second paragraph is expected as one unbroken line, so
  // output wrapped to a terminal width would fail here.
  EXPECT_TRUE(contains(full.out,
                       "      --context <CONTEXT>\n"
                       "          How many memories a session opens with: `slim`, `full` or `deep`.\n"
                       "\n"
                       "          Twenty, thirty or eighty. What each buys is measured, and the table is on "
                       "`settings::ContextSize`: the first twenty are worth 4.9 points of recall a kilobyte and the "
                       "last thirty 0.75. `slim` is for a small context window, `deep` for a store that matters more "
                       "than the budget. Like `--language`, this alone is a complete command.\n"))
      << full.out;
  // The accented letters are written as UTF-8 bytes. A hex escape takes in every hex digit that
  // follows it, so these literals work only because the next letters, o and s, are not hex digits.
  EXPECT_TRUE(contains(full.out, "`espa\xC3\xB1ol`, `Spanish`, `portugu\xC3\xAAs do Brasil`"));
  EXPECT_TRUE(contains(full.out, "  -h, --help\n          Print help (see a summary with '-h')\n"));
}

// A command's own description follows the same rule as an option's: long help prints all
// paragraphs before the usage line, short help only the first.
TEST(CliHelp, LongAboutsWithTheirParagraphs) {
  const auto uninstall = run_velto({"uninstall", "--help"});
  EXPECT_EQ(uninstall.status, 0);
  // The match runs through the usage line, so an extra paragraph before it would fail, while the
  // arguments and options below are free to change.
  EXPECT_TRUE(uninstall.out.starts_with(
      "Remove Velto from this machine entirely.\n"
      "\n"
      "Every agent it was configured in, the store and the settings. The `velto` binary itself stays: remove it the "
      "way it was installed, with the package manager or by deleting the file. `setup --uninstall` takes Velto out "
      "of one agent and leaves the memories alone; this leaves only the binary.\n"
      "\n"
      "A `.velto/config.json` inside a repository is not touched. It names the project that checkout belongs to, so "
      "it belongs to that checkout rather than to this install.\n"
      "\n"
      "Usage: velto uninstall [OPTIONS]\n"))
      << uninstall.out;
  EXPECT_TRUE(contains(uninstall.out,
                       "      --keep-data\n          Keep the store. Memories are the one thing Velto cannot fetch "
                       "again, and a `uninstall --yes` that takes them is not undoable; this leaves the data directory "
                       "\xE2\x80\x94 the store, its settings and any `pre-schema` migration copy \xE2\x80\x94 where it "
                       "is\n"));
  // The period is gone and the usage line follows after one empty line, which shows that no later
  // paragraph leaked into the short form.
  EXPECT_TRUE(run_velto({"uninstall", "-h"}).out.starts_with("Remove Velto from this machine entirely\n\nUsage:"));

  const auto serve = run_velto({"serve", "--help"});
  EXPECT_TRUE(
      serve.out.starts_with("Serve the store over a local HTTP API, and keep replicating in the background "
                            "while it runs.\n\nThis is the port the command was named for."))
      << serve.out;
  // In long help a default value becomes a separate paragraph under the description, unlike the
  // short layout, where it shares the option's row.
  EXPECT_TRUE(contains(serve.out,
                       "      --bind <BIND>\n          Address to listen on, as `host:port`\n\n"
                       "          [default: 127.0.0.1:7437]\n"));

  const auto install = run_velto({"model", "install", "--help"});
  EXPECT_TRUE(
      install.out.starts_with("Put the model where Velto looks for it, checked against the hashes this build "
                              "was made with.\n\nFor an install that arrived without the model: "));

  const auto context = run_velto({"context", "--help"});
  // The project can be given by position or by flag. This checks the positional entry and its
  // explanation; the next check makes sure the flag is listed as well and not merely accepted.
  EXPECT_TRUE(contains(context.out,
                       "  [PROJECT]\n          Project to build the context for. `--project` is accepted too.\n\n"
                       "          Every other command that takes a project takes it as `--project`, and this one "
                       "alone took it as a position. Reaching for the flag out of habit got \"unexpected argument "
                       "'--project'\" \xE2\x80\x94 so both work, and nobody's script breaks.\n"));
  EXPECT_TRUE(contains(context.out, "      --project <PROJECT>\n"));

  const auto doctor = run_velto({"doctor", "--help"});
  // Ending the match inside the second paragraph ties the two paragraphs together, with the empty
  // line and the ten-space indent between them, without fixing the rest of the wording.
  EXPECT_TRUE(contains(doctor.out, "Rebuild the full-text indexes before reporting.\n\n          For the break"));
  EXPECT_TRUE(contains(doctor.out, "`--check stale_citations` asks for it alone.\n"));
  EXPECT_TRUE(contains(run_velto({"import", "--help"}).out,
                       "JSON export to read. `--input` is accepted too. Omit when using --from-ulvrax.\n\n          "
                       "`export` writes with `--output`"));
}

// Allowed values that carry their own descriptions are listed one per line in long help, and short
// help folds them into a bracketed list on the option's row.
TEST(CliHelp, GraphModesShowTheirHelpOnlyInLongHelp) {
  const auto full = run_velto({"obsidian-export", "--help"});
  EXPECT_TRUE(contains(full.out,
                       "      --graph-config <GRAPH_CONFIG>\n"
                       "          [default: preserve]\n"
                       "\n"
                       "          Possible values:\n"
                       "          - preserve: Write the Velto graph defaults only when the vault has none\n"
                       "          - force:    Overwrite the vault's graph settings\n"
                       "          - skip:     Leave the vault's graph settings untouched\n"))
      << full.out;
  const auto brief = run_velto({"obsidian-export", "-h"});
  EXPECT_TRUE(contains(
      brief.out, "--graph-config <GRAPH_CONFIG>  [default: preserve] [possible values: preserve, force, skip]\n"));
  // The word comes from the description of the force value, so its absence shows that short help
  // prints the names of the values alone.
  EXPECT_FALSE(contains(brief.out, "Overwrite"));
  // The event values have no descriptions, so even long help keeps them inline in brackets.
  EXPECT_TRUE(
      contains(run_velto({"hook", "--help"}).out,
               "  <EVENT>                    [possible values: session-start, post-compaction, user-prompt-submit, "
               "subagent-stop, session-stop]\n"));
}

TEST(CliHelp, EnvironmentFallbacksAreNamedAndTheTokenNeverShown) {
  RunOptions env;
  // The variables are set on purpose: help prints the current value beside a variable's name, so a
  // leak of the token could not show up if it were unset. The token text is distinctive enough
  // that finding it in the output can only mean the value was printed.
  env.env = {{"VELTO_CLOUD_SERVER", "https://sync.example"},
             {"VELTO_CLOUD_TOKEN", "tok-very-secret"},
             {"VELTO_AGENT_CLI", "opencode"},
             {"VELTO_TOOLS", "admin"}};
  const auto health = run_velto({"cloud", "health", "--help"}, env);
  EXPECT_TRUE(contains(health.out, "--server <SERVER>      [env: VELTO_CLOUD_SERVER=https://sync.example]\n"));
  // The token row names its variable and stops there, while the server row above it also shows the
  // value.
  EXPECT_TRUE(contains(health.out, "--token <TOKEN>        [env: VELTO_CLOUD_TOKEN]\n"));
  // Both streams are joined so that one search covers them. The next check repeats it for another
  // command and for short help, since each command declares its options separately.
  EXPECT_FALSE(contains(health.out + health.err, "tok-very-secret"));
  EXPECT_FALSE(contains(run_velto({"cloud", "sync", "-h"}, env).out, "tok-very-secret"));
  // `cloud config set` has no fallbacks.
  EXPECT_FALSE(contains(run_velto({"cloud", "config", "set", "--help"}, env).out, "[env:"));
  EXPECT_TRUE(contains(run_velto({"conflicts", "scan", "-h"}, env).out,
                       "Every pair costs one model call [env: VELTO_AGENT_CLI=opencode]\n"));
  EXPECT_TRUE(contains(run_velto({"mcp", "-h"}, env).out, "[env: VELTO_TOOLS=admin]\n"));
  // Without a value the row shows just the name, so this passes only if the child process sees no
  // VELTO_TOOLS. An unset variable therefore looks the same as the hidden token above.
  EXPECT_TRUE(contains(run_velto({"mcp", "-h"}).out, "[env: VELTO_TOOLS]\n"));
}

TEST(CliHelp, GroupsAloneShowHelpOnStderrAndOnRequestOnStdout) {
  // The words are the command path to run, and the listing is the start of the rows expected under
  // its Commands heading.
  struct Group {
    std::vector<std::string> words;
    std::string listing;
  };
  // A listing may stop early but cannot skip rows, because it is matched as one piece right after
  // the heading. Its padding depends on the longest subcommand of the whole group: list under
  // conflicts is followed by six spaces because deferred, which is not in this entry, has eight
  // letters.
  const Group groups[] = {
      {{"delete"},
       "  observation  Delete one memory\n  session      Delete a session that holds no memories\n"
       "  prompt       Delete one prompt\n  project      Delete every memory in a project\n"},
      {{"projects"},
       "  list         List the projects the store holds\n"
       "  consolidate  Merge duplicate projects into one\n"
       "  prune        Remove projects that hold no memories\n"},
      {{"conflicts"}, "  list      List the conflicts found for a project\n"},
      {{"cloud"},
       "  health  Check whether the configured cloud server answers\n"
       "  sync    Replicate this machine's memories to the cloud once\n"
       "  config  Inspect or change the persisted client configuration\n"
       "  status  Report local replication state without contacting the server\n"
       "  enroll  Enroll a project for cloud replication\n"},
      {{"cloud", "config"},
       "  show   Print the effective configuration with the token redacted\n"
       "  set    Change the persisted client configuration\n"
       "  clear  Delete the persisted configuration file\n"},
      {{"model"},
       "  install  Put the model where Velto looks for it, checked against the hashes this build was "
       "made with\n"},
  };
  for (const auto& g : groups) {
    const auto bare = run_velto(g.words);
    EXPECT_EQ(bare.status, 2) << g.words.back();
    EXPECT_EQ(bare.out, "");
    // The leading line break makes the heading start its own line, and joining the listing to it
    // means the first expected row must be the first one printed.
    EXPECT_TRUE(contains(bare.err, "\nCommands:\n" + g.listing)) << bare.err;
    auto with_help = g.words;
    with_help.push_back("--help");
    const auto asked = run_velto(with_help);
    EXPECT_EQ(asked.status, 0) << g.words.back();
    // Asking for help must give exactly the bytes the bare group wrote to the other stream, so the
    // full text is compared although the table holds only part of it.
    EXPECT_EQ(asked.out, bare.err) << g.words.back();
    EXPECT_EQ(asked.err, "");
  }
  // Covers the rows after list, which the table leaves out, including the help entry that closes
  // the group.
  const auto conflicts = run_velto({"conflicts"});
  EXPECT_TRUE(contains(conflicts.err,
                       "  show      Show one conflict and the memories it relates\n"
                       "  stats     Report conflict counts\n"
                       "  scan      Look for conflicts the store does not know about yet\n"
                       "  deferred  List the sync mutations that could not be applied, or retry them\n"
                       "  help      Print this message or the help of the given subcommand(s)\n"));
  // The parser's own help command names a command path at any depth.
  const auto nested = run_velto({"cloud", "help", "config", "set"});
  // The help word sits in the middle of the path here, and the usage line must still name the real
  // command, velto cloud config set, without it.
  EXPECT_EQ(nested.status, 0);
  EXPECT_TRUE(
      nested.out.starts_with("Change the persisted client configuration\n\nUsage: velto cloud config set "
                             "[OPTIONS]\n"))
      << nested.out;
  // The help subcommand is held to the output of the long flag, not the short one.
  EXPECT_EQ(run_velto({"help", "delete", "observation"}).out, run_velto({"delete", "observation", "--help"}).out);
  // A wrong name after help is a usage error and does not fall back to the root help.
  const auto unknown = run_velto({"help", "nope"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_TRUE(unknown.err.starts_with("error: unrecognized subcommand 'nope'\n"));
}

// Each expected text is followed directly by an empty line and the usage line, so this table suits
// only commands with a one-paragraph description. Giving one of them a second paragraph would end
// the first with a period and fail the prefix check; such a command belongs with the long
// descriptions tested above.
TEST(CliHelp, EveryCommandAnswersHelpWithItsAbout) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> commands = {
      {{"session-start"}, "Open a memory session"},
      {{"session-end"}, "Close a session and record its summary"},
      {{"save"}, "Save a memory"},
      {{"prompt"}, "Record a user prompt"},
      {{"recent"}, "List the most recent memories"},
      {{"timeline"}, "Show the memories around one observation in time"},
      {{"export"}, "Export memories as JSON"},
      {{"stats"}, "Report store counts"},
      {{"mcp"}, "Serve the MCP tools an agent calls"},
      {{"tui"}, "Open the interactive terminal interface"},
      {{"current-project"}, "Print the project this directory belongs to"},
      {{"delete", "prompt"}, "Delete one prompt"},
      {{"projects", "prune"}, "Remove projects that hold no memories"},
      {{"conflicts", "deferred"}, "List the sync mutations that could not be applied, or retry them"},
      {{"cloud", "enroll"}, "Enroll a project for cloud replication"},
      {{"cloud", "config", "show"}, "Print the effective configuration with the token redacted"},
  };
  for (const auto& [words, about] : commands) {
    // The table is const, so the words are copied before the flag is appended.
    auto args = words;
    args.push_back("--help");
    const auto run = run_velto(args);
    EXPECT_EQ(run.status, 0) << about;
    EXPECT_TRUE(run.out.starts_with(about + "\n\nUsage: velto ")) << run.out;
  }
}

}  // namespace help_test
}  // namespace velto::cli
