// The rows the dispatch reads for each command. What each row says of the store is held to a
// table of every command's forms; every form that only reads is run by the real binary on a store
// it cannot write, which it must read rather than refuse; and the README's list of the commands
// that only read is held to the rows.

#include "cli/commands.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cli/args.hpp"
#include "store/schema_fixture.hpp"
#include "support/cli_sandbox.hpp"
#include "support/files.hpp"
#include "support/test_paths.hpp"
#include "support/unwritable_store.hpp"

namespace velto::cli {
namespace commands_test {

namespace fs = std::filesystem;
namespace fixture = store::schema::fixture;
using testing::CliSandbox;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunOptions;
using testing::VeltoRun;

// A command line as typed after `velto`; "{root}" stands for the sandbox's root.
struct Form {
  std::vector<std::string> words;
  StoreUse store;
};

struct CommandForms {
  std::string_view word;
  std::vector<Form> forms;
};

// Every command, in the order of `Commands`, with a form of each thing its arguments make it do
// with the store: the one place those are written out.
const CommandForms kForms[] = {
    {"session-start", {{{"session-start", "s9", "--project", "work", "--directory", "/w"}, StoreUse::Writes}}},
    {"session-end", {{{"session-end", "s1"}, StoreUse::Writes}}},
    {"save", {{{"save", "Title", "Body"}, StoreUse::Writes}}},
    {"consolidate", {{{"consolidate", "1", "2", "--title", "Both", "--content", "Body"}, StoreUse::Writes}}},
    {"search", {{{"search", "frobnicator"}, StoreUse::Reads}}},
    {"prompt", {{{"prompt", "What now?"}, StoreUse::Writes}}},
    {"recent", {{{"recent"}, StoreUse::Reads}}},
    {"delete",
     {{{"delete", "observation", "1"}, StoreUse::Writes},
      {{"delete", "session", "s1"}, StoreUse::Writes},
      {{"delete", "prompt", "1"}, StoreUse::Writes},
      {{"delete", "project", "work"}, StoreUse::Writes}}},
    {"projects",
     {{{"projects", "list"}, StoreUse::Reads},
      {{"projects", "consolidate"}, StoreUse::Writes},
      {{"projects", "prune"}, StoreUse::Writes}}},
    {"timeline", {{{"timeline", "1"}, StoreUse::Reads}}},
    {"context", {{{"context"}, StoreUse::Reads}}},
    {"doctor", {{{"doctor"}, StoreUse::Reads}, {{"doctor", "--repair"}, StoreUse::Writes}}},
    {"conflicts",
     {{{"conflicts", "list"}, StoreUse::Reads},
      {{"conflicts", "show", "1"}, StoreUse::Reads},
      {{"conflicts", "stats"}, StoreUse::Reads},
      {{"conflicts", "scan"}, StoreUse::Reads},
      {{"conflicts", "scan", "--dry-run"}, StoreUse::Reads},
      {{"conflicts", "scan", "--apply"}, StoreUse::Writes},
      {{"conflicts", "scan", "--semantic", "claude"}, StoreUse::Reads},
      {{"conflicts", "scan", "--semantic", " "}, StoreUse::Reads},
      {{"conflicts", "scan", "--semantic", "claude", "--yes"}, StoreUse::Writes},
      {{"conflicts", "deferred"}, StoreUse::Reads},
      {{"conflicts", "deferred", "--replay"}, StoreUse::Writes}}},
    {"export", {{{"export"}, StoreUse::Reads}}},
    {"import",
     {{{"import", "memories.json"}, StoreUse::Writes},
      {{"import", "--from-ulvrax"}, StoreUse::None},
      {{"import", "--from-ulvrax", "--dry-run"}, StoreUse::None}}},
    {"obsidian-export", {{{"obsidian-export", "--vault", "{root}/vault"}, StoreUse::Reads}}},
    {"stats", {{{"stats"}, StoreUse::Reads}}},
    {"serve", {{{"serve"}, StoreUse::Serves}}},
    {"mcp", {{{"mcp"}, StoreUse::Serves}}},
    // Without a terminal it stops once it has the store, with its own error.
    {"tui", {{{"tui"}, StoreUse::Reads}}},
    {"hook", {{{"hook", "session-start"}, StoreUse::Own}}},
    {"setup", {{{"setup"}, StoreUse::None}, {{"setup", "--language", "English"}, StoreUse::None}}},
    {"uninstall", {{{"uninstall"}, StoreUse::None}}},
    {"cloud",
     {{{"cloud", "health"}, StoreUse::None},
      {{"cloud", "sync"}, StoreUse::Writes},
      {{"cloud", "config", "show"}, StoreUse::None},
      {{"cloud", "config", "clear"}, StoreUse::None},
      {{"cloud", "status"}, StoreUse::Reads},
      {{"cloud", "enroll"}, StoreUse::Writes}}},
    {"current-project", {{{"current-project"}, StoreUse::None}}},
    {"model", {{{"model", "install"}, StoreUse::None}}},
};
static_assert(std::size(kForms) == kCommandCount, "every command needs its forms in kForms");

std::string_view use_name(StoreUse use) {
  switch (use) {
    case StoreUse::None:
      return "none";
    case StoreUse::Own:
      return "own";
    case StoreUse::Reads:
      return "reads";
    case StoreUse::Writes:
      return "writes";
    case StoreUse::Serves:
      return "serves";
  }
  return "?";
}

Cli parsed(const std::vector<std::string>& words) {
  std::vector<std::string> args{"velto"};
  args.insert(args.end(), words.begin(), words.end());
  auto result = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&result)) {
    ADD_FAILURE() << "the form does not parse: " << exit->err;
    return Cli{};
  }
  return std::get<Cli>(std::move(result));
}

std::string shown(const std::vector<std::string>& words) {
  std::string text;
  for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
  return text;
}

TEST(CommandRows, EachFormDoesWithTheStoreWhatItsRowSays) {
  for (std::size_t k = 0; k < kCommandCount; ++k) {
    EXPECT_EQ(kForms[k].word, kCommandWords[k]) << "kForms must follow the order of Commands";
    ASSERT_FALSE(kForms[k].forms.empty()) << kForms[k].word;
    for (const Form& form : kForms[k].forms) {
      const Cli cli = parsed(form.words);
      EXPECT_EQ(cli.command.index(), k) << shown(form.words);
      EXPECT_EQ(use_name(command_row(cli.command).store.of(cli.command)), use_name(form.store)) << shown(form.words);
    }
  }
}

// Three memories in one session, a relation between two of them and a prompt, folded into the
// file alone so that a read-only mount of the directory holds all of it.
void fill_store(const CliSandbox& box) {
  ASSERT_EQ(box.run({"session-start", "s1", "--project", "work", "--directory", box.work().string()}).status, 0);
  for (const char* title : {"First", "Second", "Third"})
    ASSERT_EQ(box.run({"save", title, "the frobnicator keeps its widget", "--session", "s1"}).status, 0);
  ASSERT_EQ(box.run({"prompt", "What now?", "--session", "s1"}).status, 0);
  store::Db db = fixture::open_connection(box.database());
  fixture::exec(db,
                "INSERT INTO memory_relations (sync_id, source_id, target_id, relation, judgment_status, created_at, "
                "updated_at) SELECT 'rel-p', a.sync_id, b.sync_id, 'pending', 'pending', '2026-01-01 10:00:00', "
                "'2026-01-01 10:00:00' FROM observations a, observations b WHERE a.id = 1 AND b.id = 2");
  fixture::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

std::vector<std::string> with_root(std::vector<std::string> words, const fs::path& root) {
  for (auto& word : words)
    if (const auto at = word.find("{root}"); at != std::string::npos) word.replace(at, 6, root.string());
  return words;
}

// A command its row says only reads is not refused where the store cannot be written: it opens
// the store without writing, says so once, and answers. A reading command declared as writing
// would be refused here, and one declared as reading that writes would fail on its write.
TEST(CommandRows, EveryFormThatOnlyReadsReadsAStoreThatCannotBeWritten) {
  CliSandbox box;
  fill_store(box);
  const std::string before = testing::read_file(box.database());
  testing::ReadOnlyView view(box.data(), box.root() / "view");
  if (!view.ready()) GTEST_SKIP() << "no read-only directory could be made: " << view.why_not();
  const std::string notice = "is read-only here, so it is read without being written";

  std::size_t reading = 0;
  for (const CommandForms& command : kForms) {
    for (const Form& form : command.forms) {
      const Cli cli = parsed(form.words);
      const StoreUse use = command_row(cli.command).store.of(cli.command);
      if (use != StoreUse::Reads && form.store != StoreUse::Reads) continue;
      ++reading;
      SCOPED_TRACE(shown(form.words));
      std::vector<std::string> args{"--data-dir", view.path().string()};
      const std::vector<std::string> words = with_root(form.words, box.root());
      args.insert(args.end(), words.begin(), words.end());
      const VeltoRun run =
          testing::run_velto(args, RunOptions{.env = {{"HOME", box.home().string()}}, .cwd = box.work()});
      EXPECT_THAT(run.err, Not(HasSubstr("nothing could be written")));
      EXPECT_THAT(run.err, HasSubstr(notice));
      EXPECT_EQ(run.err.find(notice), run.err.rfind(notice)) << run.err;
      if (form.words.front() == "tui") {
        EXPECT_THAT(run.err, HasSubstr("terminal")) << run.err;
      } else {
        EXPECT_EQ(run.status, 0) << run.err;
      }
    }
  }
  EXPECT_GT(reading, 0u);
  EXPECT_EQ(testing::read_file(box.database()), before);
}

// The backquoted command names of `text`, options left out.
std::set<std::string> quoted_commands(std::string_view text) {
  std::set<std::string> names;
  for (std::size_t open = text.find('`'); open != std::string_view::npos; open = text.find('`', open + 1)) {
    const std::size_t close = text.find('`', open + 1);
    if (close == std::string_view::npos) break;
    const std::string name(text.substr(open + 1, close - open - 1));
    if (!name.starts_with("--")) names.insert(name);
    open = close;
  }
  return names;
}

// The README names the commands that only read, those that always do before those whose
// arguments decide, and both lists are the rows'.
TEST(CommandRows, TheReadmeNamesTheCommandsThatOnlyRead) {
  std::string readme = testing::read_file(fs::path(testing::kSourceDir) / "README.md");
  for (char& c : readme)
    if (c == '\n') c = ' ';
  const std::string_view lead = "the commands that only read (";
  const std::size_t start = readme.find(lead);
  ASSERT_NE(start, std::string::npos);
  const std::size_t end = readme.find(')', start);
  ASSERT_NE(end, std::string::npos);
  const std::string list = readme.substr(start + lead.size(), end - start - lead.size());
  const std::string_view split = " and by their arguments ";
  const std::size_t at = list.find(split);
  ASSERT_NE(at, std::string::npos) << list;

  // Each command path's uses over its forms.
  std::map<std::string, std::set<std::string_view>> uses;
  for (const CommandForms& command : kForms)
    for (const Form& form : command.forms) {
      const Cli cli = parsed(form.words);
      uses[command_path(cli.command)].insert(use_name(command_row(cli.command).store.of(cli.command)));
    }
  std::set<std::string> always;
  std::set<std::string> by_arguments;
  for (const auto& [path, seen] : uses) {
    if (!seen.contains("reads")) continue;
    (seen.size() == 1 ? always : by_arguments).insert(path);
  }
  EXPECT_EQ(quoted_commands(std::string_view(list).substr(0, at)), always);
  EXPECT_EQ(quoted_commands(std::string_view(list).substr(at + split.size())), by_arguments);
}

}  // namespace commands_test
}  // namespace velto::cli
