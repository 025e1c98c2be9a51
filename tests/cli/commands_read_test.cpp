// The reading commands through the real binary: what each lists, and each notice under exactly
// its condition.

#include "cli/commands_read.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "support/cli_sandbox.hpp"

namespace velto::cli {
namespace commands_read_test {

using testing::CliSandbox;
using testing::report_of;

// Checks that the reading commands keep their JSON result on standard output and their notices on
// standard error, by looking at both streams. The sandbox's working directory belongs to the
// project work, so a save without --project lands there and --project other plays the part of the
// rest of the store. Several notices turn on that: an empty answer for the detected project points
// elsewhere, while a project named outright gives no such hint. Refusals end with status 1, no
// output and an Error line.
TEST(RecentCommand, SummariesAreLeftOutAndCounted) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "First", "one"}).status, 0);
  ASSERT_EQ(box.run({"save", "Wrap-up", "what the session did", "--type", "session_summary"}).status, 0);
  ASSERT_EQ(box.run({"save", "Second", "two"}).status, 0);
  ASSERT_EQ(box.run({"save", "Wrap-up two", "more of it", "--type", "session_summary"}).status, 0);

  const auto plain = box.run({"recent"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const auto rows = report_of(plain);
  ASSERT_EQ(rows.size(), 2u);
  // Newest first: Second was saved after First, and the summary saved last is left out.
  EXPECT_EQ(rows[0]["title"], "Second");
  // The three escaped bytes are an em dash in UTF-8; the count is that of the summaries skipped, 2
  // of the 4 memories.
  EXPECT_EQ(plain.err, "velto recent: 2 session summaries left out \xE2\x80\x94 pass --summaries to see them.\n");

  const auto all = box.run({"recent", "--summaries"});
  EXPECT_EQ(report_of(all).size(), 4u);
  EXPECT_EQ(all.err, "");

  // A limit of 0 lists one memory.
  EXPECT_EQ(report_of(box.run({"recent", "--limit", "0", "--summaries"})).size(), 1u);
}

TEST(RecentCommand, AnEmptyDetectedProjectPointsAtTheOthers) {
  CliSandbox box;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(box.run({"save", "Elsewhere " + std::to_string(i), "body", "--project", "other"}).status, 0);
  const auto empty = box.run({"recent"});
  ASSERT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "[]\n");
  EXPECT_EQ(empty.err,
            "velto: Nothing in work, which is the project this directory belongs to, but 3 elsewhere - pass "
            "--all-projects to search the whole store.\n");
  // A project named on the command line was not detected: no notice.
  const auto named = box.run({"recent", "--project", "work"});
  EXPECT_EQ(named.out, "[]\n");
  EXPECT_EQ(named.err, "");
  // --all-projects wins over --project... which the parser refuses together; alone it lists all.
  EXPECT_EQ(report_of(box.run({"recent", "--all-projects"})).size(), 3u);
}

// The answer when a search finds nothing and has no other project to point at. It is compared
// whole, so a change of its wording has to be made here too.
constexpr std::string_view kNoMatch =
    "velto search: No memory matched those words. Full-text search matches words, not meanings: try identifiers, "
    "paths, numbers or error strings, which carry across languages unchanged, or the same idea in the language the "
    "memories are written in - the session context says which. mem_context lists recent work without needing a "
    "query.\n";

TEST(SearchCommand, SavedMemoriesAreFoundAgainInSeveralLanguages) {
  CliSandbox box;
  // Each entry is a title, a content and a word that occurs in that memory and in none of the
  // others, which is why every search must return exactly one row.
  const std::vector<std::tuple<std::string, std::string, std::string>> memories = {
      {"Retry the flaky upload", "The upload retries three times with backoff", "backoff"},
      {"Fehler beim Speichern", "Die Datenbank war gesperrt, weil ein zweiter Prozess schrieb", "gesperrt"},
      {"Błąd zapisu", "Baza danych była zablokowana przez drugi proces", "zablokowana"},
      {"Ошибка записи", "База данных была заблокирована другим процессом", "заблокирована"},
      {"Café au menu", "Le café est servi à midi", "café"},
  };
  for (const auto& [title, content, word] : memories) ASSERT_EQ(box.run({"save", title, content}).status, 0);
  for (const auto& [title, content, word] : memories) {
    const auto run = box.run({"search", word});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rows = report_of(run);
    ASSERT_EQ(rows.size(), 1u) << word << ": " << run.out;
    EXPECT_EQ(rows[0]["title"], title);
    EXPECT_TRUE(rows[0]["rank"].is_number());
    // For a plain match on words, partial and semantic are left out of the row, not set to false;
    // no model is installed in this sandbox.
    EXPECT_FALSE(rows[0].contains("partial"));
    EXPECT_FALSE(rows[0].contains("semantic"));
    EXPECT_EQ(run.err, "") << word;
  }
}

TEST(SearchCommand, EachNoticeUnderItsCondition) {
  CliSandbox box;
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(box.run({"save", "Ledger rounding " + std::to_string(i), "ledger body", "--project", "other"}).status, 0);

  // Nothing in the detected project, but three elsewhere.
  const auto elsewhere = box.run({"search", "ledger"});
  ASSERT_EQ(elsewhere.status, 0) << elsewhere.err;
  EXPECT_EQ(elsewhere.out, "[]\n");
  EXPECT_EQ(elsewhere.err,
            "velto search: Nothing in work, which is the project this directory belongs to, but 3 elsewhere - pass "
            "--all-projects to search the whole store.\n");
  // A project named on the command line was not detected.
  const auto named = box.run({"search", "ledger", "--project", "empty-one"});
  EXPECT_EQ(named.out, "[]\n");
  EXPECT_EQ(named.err, kNoMatch);
  // The elsewhere count stops at the effective limit.
  EXPECT_NE(box.run({"search", "ledger", "--limit", "2"}).err.find("but 2 or more elsewhere"), std::string::npos);

  // ledger matches and zyxwvut matches nothing, so no memory holds both words and the search falls
  // back to those holding some of them. The mark is on the row as well as in the notice.
  const auto partial = box.run({"search", "ledger zyxwvut", "--all-projects"});
  ASSERT_EQ(partial.status, 0) << partial.err;
  EXPECT_EQ(report_of(partial)[0]["partial"], true);
  EXPECT_EQ(partial.err,
            "velto search: No memory matched every word, so these matched some of them \xE2\x80\x94 check each one "
            "against the question before relying on it. Fewer, more distinctive words usually match exactly.\n");

  // Twenty-two more, numbered 3 to 24, make 25 in all: enough to pass both the cap of 20 and the
  // smaller limits used below.
  for (int i = 3; i < 25; ++i)
    ASSERT_EQ(box.run({"save", "Ledger rounding " + std::to_string(i), "ledger body", "--project", "other"}).status, 0);
  // The limit of 50 is cut to the cap of 20. Asking for more cannot help here, so the notice
  // advises narrowing the query instead of raising the limit.
  const auto capped = box.run({"search", "ledger", "--all-projects", "--limit", "50"});
  EXPECT_EQ(report_of(capped).size(), 20u);
  EXPECT_EQ(capped.err,
            "velto search: This is the most a single search returns (20), not everything that matched. Narrow the "
            "query, or filter by type or project, to see the rest.\n");
  // At 5 of 25 the limit can still be raised, hence a different notice.
  const auto more = box.run({"search", "ledger", "--all-projects", "--limit", "5"});
  EXPECT_EQ(report_of(more).size(), 5u);
  EXPECT_EQ(more.err,
            "velto search: More matched than were returned. Ask again with a higher limit for the rest, or narrow the "
            "query - by type or project - to see the ones that matter first.\n");
  // With no limit given the default applies, and the expected advice to ask for more means that it
  // too lies below the cap.
  EXPECT_EQ(box.run({"search", "ledger", "--all-projects"}).err,
            "velto search: More matched than were returned. Ask "
            "again with a higher limit for the rest, or narrow the query - by type or project - to see the ones that "
            "matter first.\n");
}

TEST(SearchCommand, RefusalsOfTheStore) {
  CliSandbox box;
  // Spaces alone count as an empty query and are refused with status 1, unlike a query of
  // punctuation, which is answered with an empty list and status 0.
  const auto blank = box.run({"search", "   "});
  EXPECT_EQ(blank.status, 1);
  EXPECT_EQ(blank.out, "");
  EXPECT_EQ(blank.err, "Error: search query cannot be empty\n");
}

// A query of punctuation alone holds nothing to search for: it is said so, rather than answered
// with whatever short word a correction could turn it into.
TEST(SearchCommand, AQueryWithNoWordSaysSo) {
  // Both memories hold short words and signs close to the queries below, so a search that
  // corrected or loosened such a query would have something to return.
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "C++ build flags", "c and c++ share the flags of g++"}).status, 0);
  ASSERT_EQ(box.run({"save", "Parser notes", "a ( opens a group"}).status, 0);
  for (const std::string query : {"*", "(", "'", "* ( ' --", "\xE2\x80\x94"}) {
    SCOPED_TRACE(query);
    const auto run = box.run({"search", query});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "[]\n");
    EXPECT_EQ(run.err, "velto search: nothing to search for in '" + query + "': the query holds no word\n");
  }
  // A word among the punctuation is searched for as ever.
  EXPECT_EQ(report_of(box.run({"search", "flags"})).size(), 1u);
}

TEST(SearchCommand, CorrectedTermsHint) {
  // Each pair is the word as typed, then the word used; the sentence names them the other way
  // round. The function is called directly here, without starting the program.
  EXPECT_EQ(corrected_terms_hint({{"upolad", "upload"}, {"retyr", "retry"}}),
            "No memory matched every word as typed, so the search used corrected terms: searched for \"upload\" "
            "instead of \"upolad\", \"retry\" instead of \"retyr\".");
}

TEST(TimelineCommand, NeighboursAndRefusals) {
  CliSandbox box;
  // The ids are kept in the order saved, so ids[1] is the middle memory, with one neighbour on
  // either side.
  std::vector<int> ids;
  for (int i = 0; i < 3; ++i)
    ids.push_back(
        report_of(box.run({"save", "Step " + std::to_string(i), "body " + std::to_string(i)}))["observation"]["id"]
            .get<int>());
  const auto run = box.run({"timeline", std::to_string(ids[1])});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = report_of(run);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"focus", "before", "after", "session_info", "before_total", "after_total"}));
  EXPECT_EQ(report["focus"]["id"], ids[1]);
  EXPECT_EQ(report["before"].size(), 1u);
  EXPECT_EQ(report["after"].size(), 1u);

  // Once the first memory is deleted, the timeline says when that happened instead of treating the
  // id as unknown. Only the start of the message is compared, since the date changes from run to
  // run.
  ASSERT_EQ(box.run({"delete", "observation", std::to_string(ids[0])}).status, 0);
  const auto deleted = box.run({"timeline", std::to_string(ids[0])});
  EXPECT_EQ(deleted.status, 1);
  EXPECT_EQ(deleted.out, "");
  EXPECT_TRUE(deleted.err.starts_with("Error: observation " + std::to_string(ids[0]) + " was deleted on "))
      << deleted.err;
}

TEST(ContextCommand, TheRecallTextOfTheProject) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "Upload retries", "three times with backoff"}).status, 0);
  ASSERT_EQ(box.run({"save", "Other note", "elsewhere", "--project", "other"}).status, 0);
  const auto run = box.run({"context"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const auto report = report_of(run);
  ASSERT_EQ(report.size(), 1u);
  const std::string text = report["context"];
  EXPECT_NE(text.find("Upload retries"), std::string::npos) << text;
  // The memory of the other project is in the store, so its absence shows that the recall is
  // limited to work.
  EXPECT_EQ(text.find("Other note"), std::string::npos) << text;
  EXPECT_NE(report_of(box.run({"context", "--project", "other"}))["context"].get<std::string>().find("Other note"),
            std::string::npos);

  // An empty recall of the detected project points at the others.
  CliSandbox empty;
  ASSERT_EQ(empty.run({"save", "Other note", "elsewhere", "--project", "other"}).status, 0);
  const auto nothing = empty.run({"context"});
  ASSERT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "{\n  \"context\": \"\"\n}\n");
  EXPECT_EQ(nothing.err,
            "velto: Nothing in work, which is the project this directory belongs to, but 1 elsewhere - pass "
            "--all-projects to search the whole store.\n");
}

// A blank project (an unset variable in a script) is refused as `save` refuses it, and no listing
// answers for a project that has no name.
TEST(ReadingCommands, ABlankProjectIsRefusedAsAWriteRefusesIt) {
  CliSandbox box;
  // A real memory in work is needed: a command that took the blank name for no name at all would
  // list it and so fail the test.
  ASSERT_EQ(box.run({"save", "alpha note", "alpha body"}).status, 0);
  // The save comes first as the pattern the rest must match, message and status alike. context
  // also takes its project as a plain argument, so it appears in both forms.
  const std::vector<std::vector<std::string>> cases = {
      {"save", "t", "c", "--project", ""},
      {"recent", "--project", ""},
      {"recent", "--project", "  "},
      {"search", "alpha", "--project", ""},
      {"context", "--project", ""},
      {"context", ""},
      {"obsidian-export", "--vault", (box.root() / "vault").string(), "--project", " "},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front() + " " + args[1]);
    const auto run = box.run(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: project name cannot be empty\n");
  }
  // The export must refuse before it creates the vault directory.
  EXPECT_FALSE(std::filesystem::exists(box.root() / "vault"));
  // The project the directory belongs to is still listed without --project.
  EXPECT_EQ(report_of(box.run({"recent"})).size(), 1u);
}

TEST(PromptCommand, StoresThePromptInTheWriteSession) {
  CliSandbox box;
  const auto run = box.run({"prompt", "Why does the upload retry?"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto prompt = report_of(run);
  // The session id is made of manual-save- and the project, here work.
  EXPECT_EQ(prompt["session_id"], "manual-save-work");
  EXPECT_EQ(prompt["project"], "work");
  EXPECT_EQ(prompt["content"], "Why does the upload retry?");
  // A memory saved afterwards is linked to it.
  const auto saved = report_of(box.run({"save", "Upload retries", "three times"}));
  // The link is made by sync id, not by the row id that the delete below takes.
  EXPECT_EQ(saved["observation"]["prompt_sync_id"], prompt["sync_id"]);

  const auto empty = box.run({"prompt", "  "});
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_EQ(empty.err, "Error: content is required: a prompt with no words records nothing\n");
  ASSERT_EQ(box.run({"delete", "prompt", std::to_string(prompt["id"].get<int>())}).out,
            "{\n  \"id\": " + std::to_string(prompt["id"].get<int>()) + ",\n  \"deleted\": true\n}\n");
}

}  // namespace commands_read_test
}  // namespace velto::cli
