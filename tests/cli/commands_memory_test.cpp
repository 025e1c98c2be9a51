// The writing commands through the real binary: the session a write is filed under, the save
// report and its shrink notice, consolidation, deletions, and store refusals passed through with
// nothing on standard output.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <set>
#include <thread>

#include "store/sqlite.hpp"
#include "support/cli_sandbox.hpp"
#include "support/git_repo.hpp"
#include "support/store_count.hpp"

namespace velto::cli {
namespace commands_memory_test {

namespace fs = std::filesystem;
using testing::CliSandbox;
using testing::report_of;
using testing::RunOptions;
using testing::VeltoRun;

// The message is passed without its "Error: " prefix and newline, which are added here. The
// comparison is exact, so an extra line on standard error fails it. The EXPECT forms let the
// caller carry on, so one wrong refusal does not hide the next. A failure is reported at a line
// inside this function, which is why the loops that call it open a SCOPED_TRACE first.
void expect_refused(const VeltoRun& run, const std::string& message) {
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Error: " + message + "\n");
}

// A reference to a function rather than a wrapper. The auto deduction works as long as count_in
// names a single function, so giving it an overload would break this line.
constexpr auto& count = testing::count_in;

TEST(SaveCommand, FilesUnderTheDetectedProjectsManualSaveSessionAndCountsRepeats) {
  CliSandbox box;
  const auto first = box.run({"save", "Retry the git runner", "A killed grandchild needs a moment to go"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.err, "");
  // The checks below pin where a write goes when neither --session nor --project is given: the
  // project is "work", and the session id is "manual-save-" followed by that project.
  const auto saved = report_of(first);
  EXPECT_EQ(saved["kind"], "inserted");
  EXPECT_EQ(saved["observation"]["session_id"], "manual-save-work");
  EXPECT_EQ(saved["observation"]["project"], "work");
  EXPECT_EQ(saved["observation"]["scope"], "project");
  EXPECT_EQ(saved["observation"]["directory"], box.work().string());
  // The "replaced" key belongs to a save that overwrites an earlier body, so a first insert must
  // leave it out altogether.
  EXPECT_FALSE(saved.contains("replaced"));

  // The same title and body again must return the first record instead of adding one. The first
  // save counts as one, so the repeat brings duplicate_count to 2.
  const auto again = report_of(box.run({"save", "Retry the git runner", "A killed grandchild needs a moment to go"}));
  EXPECT_EQ(again["kind"], "deduplicated");
  EXPECT_EQ(again["observation"]["id"], saved["observation"]["id"]);
  EXPECT_EQ(again["observation"]["duplicate_count"], 2);

  // A different text makes its own memory but shares the session, so unnamed writes to one project
  // collect in one place.
  const auto other = report_of(box.run({"save", "Another", "Different body"}));
  EXPECT_EQ(other["observation"]["session_id"], "manual-save-work");
}

// A stored title is written back in the report; a terminal that honours 8-bit controls would act
// on a raw U+009B (CSI) in it, so every C1 control leaves as an escape, like the C0 ones.
TEST(SaveCommand, ControlCharactersLeaveTheReportEscaped) {
  CliSandbox box;
  // The literal is split after \x9B because a hex escape takes in as many hex digits as follow.
  // Joined up, it would swallow the 3 and 1 of "31m" and no longer name one byte.
  const std::string title =
      "red \xC2\x9B"
      "31m alert \xC2\x90 now";
  const auto run = box.run({"save", title, "body \xC2\x80 and \xC2\x9F, \xC2\xA0 kept"});
  ASSERT_EQ(run.status, 0) << run.err;
  // U+0080 to U+009F are encoded in UTF-8 as C2 followed by the code point's own value as a byte,
  // so this loop covers the whole C1 range. It searches for the two-byte pair, since a lone byte
  // from 0x80 to 0x9F can also be part of some other character.
  for (unsigned byte = 0x80; byte <= 0x9F; ++byte)
    EXPECT_EQ(run.out.find(std::string{'\xC2', static_cast<char>(byte)}), std::string::npos) << byte;
  EXPECT_NE(run.out.find(R"("red \u009b31m alert \u0090 now")"), std::string::npos) << run.out;
  // U+00A0 is the first code point past the C1 range and must come out unescaped. It sits in an
  // ordinary literal because a raw one would not turn \xC2\xA0 into bytes.
  EXPECT_NE(run.out.find(R"(body \u0080 and \u009f, )"
                         "\xC2\xA0 kept"),
            std::string::npos)
      << run.out;
  // Parsing the report undoes the escapes, so the title comes back byte for byte. The escaping
  // changes how it is printed, not what it says.
  EXPECT_EQ(report_of(run)["observation"]["title"], title);
}

TEST(SaveCommand, ARevisionThatShrinksTheBodySaysSo) {
  CliSandbox box;
  // The sizes matter to the test: 400 bytes first, 409 once the nine bytes of " and more" are
  // added, then the nine bytes of "short now".
  const std::string long_body(400, 'x');
  ASSERT_EQ(box.run({"save", "Cache policy", long_body, "--topic-key", "cache/policy"}).status, 0);
  const auto grown = box.run({"save", "Cache policy", long_body + " and more", "--topic-key", "cache/policy"});
  EXPECT_EQ(report_of(grown)["kind"], "revised");
  // The size reported is that of the body that was replaced, 400, and not of the new one.
  // Comparing the whole object also proves that "shrunk" is absent when the body grew.
  EXPECT_EQ(report_of(grown)["replaced"], nlohmann::ordered_json::parse(R"({"bytes": 400})"));
  EXPECT_EQ(grown.err, "");

  const auto shrunk = box.run({"save", "Cache policy", "short now", "--topic-key", "cache/policy"});
  ASSERT_EQ(shrunk.status, 0) << shrunk.err;
  // Nine bytes is well under half of 409, so the revision is flagged. It is still saved, with
  // status 0.
  EXPECT_EQ(report_of(shrunk)["replaced"], nlohmann::ordered_json::parse(R"({"bytes": 409, "shrunk": true})"));
  // The notice goes to standard error, so standard output still holds just the report.
  EXPECT_EQ(shrunk.err,
            "velto save: This replaced 409 bytes with under half as many. Read the previous version with "
            "mem_get_observation include_history if that was not intended.\n");
}

TEST(SaveCommand, SessionAndProjectChecks) {
  CliSandbox box;
  // S1 stays open and S2 is ended, both in one project. Each refusal below relies on one of these
  // two states.
  ASSERT_EQ(box.run({"session-start", "S1", "--project", "Foo", "--directory", "/src/foo"}).status, 0);
  ASSERT_EQ(box.run({"session-start", "S2", "--project", "foo", "--directory", "/src/foo"}).status, 0);
  ASSERT_EQ(box.run({"session-end", "S2"}).status, 0);

  // Both sides are compared in canonical form.
  const auto matched = box.run({"save", "T", "C", "--session", "S1", "--project", "  FOO "});
  ASSERT_EQ(matched.status, 0) << matched.err;
  EXPECT_EQ(report_of(matched)["observation"]["session_id"], "S1");
  // The directory is the one given when S1 was started, not the directory the save ran in.
  EXPECT_EQ(report_of(matched)["observation"]["directory"], "/src/foo");

  // A blank --session is no session: the write goes to the detected project.
  EXPECT_EQ(report_of(box.run({"save", "T2", "C2", "--session", "   "}))["observation"]["session_id"],
            "manual-save-work");

  // The message shows "foo" although S1 was started with "Foo", because it prints the canonical
  // name.
  expect_refused(box.run({"save", "T", "C", "--session", "S1", "--project", "bar"}),
                 "session S1 belongs to project foo, not bar");
  // The end is checked before the project.
  expect_refused(box.run({"save", "T", "C", "--session", "S2", "--project", "bar"}),
                 "session S2 has ended; omit --session or start a new one");
  // An unknown session id is refused, not created on the fly.
  expect_refused(box.run({"save", "T", "C", "--session", "nope"}), "session not found: nope");
  // A blank --project is an error, whereas the blank --session above falls back to the detected
  // project.
  expect_refused(box.run({"save", "T", "C", "--project", "   "}), "project name cannot be empty");
}

TEST(SaveCommand, StoreRefusalsPassThroughWithNothingOnStandardOutput) {
  CliSandbox box;
  // The title is a single space, so blank counts as missing and not just the empty string.
  expect_refused(box.run({"save", " ", "body"}), "title is required: a memory with no title cannot be found again");
  expect_refused(box.run({"save", "title", ""}), "content is required: a memory with no body records nothing");
  expect_refused(box.run({"session-end", "missing"}), "session not found: missing");
  expect_refused(box.run({"delete", "observation", "99"}), "observation not found: 99");
  // The sandbox is new and holds no observation 5, yet the refusal is about the repeat. The list
  // of ids is therefore checked for duplicates before the sources are looked up.
  expect_refused(box.run({"consolidate", "5", "5", "--title", "T", "--content", "C"}),
                 "cannot consolidate: source_ids repeats observation 5");
}

TEST(SaveCommand, ADirectoryOfSeveralRepositoriesNeedsAProject) {
  CliSandbox box;
  // The two repositories are siblings, and the parent directory that holds them is not made a
  // repository itself. That is what leaves detection with no single answer.
  testing::make_repo(box.root() / "both" / "one", "https://example.com/a/one.git");
  testing::make_repo(box.root() / "both" / "two", "https://example.com/a/two.git");
  RunOptions ambiguous;
  ambiguous.cwd = box.root() / "both";
  expect_refused(box.run({"save", "T", "C"}, ambiguous),
                 "ambiguous project: multiple git repositories found in cwd; pass --project PROJECT or --session "
                 "SESSION");
  // Naming the project settles the question from the very same directory, and the session id is
  // built from the given name.
  const auto named = box.run({"save", "T", "C", "--project", "one"}, ambiguous);
  ASSERT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(report_of(named)["observation"]["session_id"], "manual-save-one");
}

TEST(SaveCommand, TheProjectComesFromTheRepositoryOfTheWorkingDirectory) {
  CliSandbox box;
  // The directory name differs from the repository name in the remote on purpose. Getting
  // "billing-api" back shows that the remote's last part was used, with ".git" dropped and the
  // letters lowered, and not the folder name "checkout".
  const fs::path repo = box.root() / "checkout";
  testing::make_repo(repo, "git@github.com:acme/Billing-API.git");
  RunOptions in_repo;
  fs::create_directories(repo / "src" / "deep");
  // The command runs two levels below the repository root, so detection has to climb up to find
  // it.
  in_repo.cwd = repo / "src" / "deep";
  const auto saved = report_of(box.run({"save", "Invoices round half up", "Use banker's rounding nowhere"}, in_repo));
  EXPECT_EQ(saved["observation"]["project"], "billing-api");
  EXPECT_EQ(saved["observation"]["session_id"], "manual-save-billing-api");
}

TEST(SaveCommand, TwoConcurrentSavesOfOneDraftInsertOnceAndCountOnce) {
  CliSandbox box;
  for (int round = 0; round < 3; ++round) {
    // Each round needs a title of its own. With a repeated title both saves would match the memory
    // of the round before, and neither would report "inserted".
    const std::string title = "Concurrent draft " + std::to_string(round);
    // Each thread writes one of these, and they are read after both joins, so no lock is needed.
    // The status checks must also stay below the joins: a failed ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the process.
    VeltoRun a, b;
    std::thread first([&] { a = box.run({"save", title, "the same body"}); });
    std::thread second([&] { b = box.run({"save", title, "the same body"}); });
    first.join();
    second.join();
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    // Either process may win the race. A multiset ignores which one did, yet still fails if both
    // report the same kind.
    std::multiset<std::string> kinds{report_of(a)["kind"].get<std::string>(), report_of(b)["kind"].get<std::string>()};
    EXPECT_EQ(kinds, (std::multiset<std::string>{"deduplicated", "inserted"})) << round;
    EXPECT_EQ(report_of(a)["observation"]["id"], report_of(b)["observation"]["id"]);
  }
}

TEST(SessionCommands, StartAndEndPrintTheSession) {
  CliSandbox box;
  const auto started = box.run({"session-start", "S1", "--project", "Foo", "--directory", "/src/foo"});
  ASSERT_EQ(started.status, 0) << started.err;
  // The project is given as "Foo" and comes back as "foo", while the id and the directory are
  // returned as they were typed.
  const auto session = report_of(started);
  EXPECT_EQ(session["id"], "S1");
  EXPECT_EQ(session["project"], "foo");
  EXPECT_EQ(session["directory"], "/src/foo");
  // An open session has no "ended_at" key at all, so its presence after session-end is what marks
  // the session as ended.
  EXPECT_FALSE(session.contains("ended_at"));
  const auto ended = report_of(box.run({"session-end", "S1", "--summary", "Wrapped up the parser"}));
  EXPECT_TRUE(ended.contains("ended_at"));
  EXPECT_EQ(ended["summary"], "Wrapped up the parser");
}

TEST(SessionCommands, BlankIdsProjectsAndDirectoriesAreRefusedAndStoreNothing) {
  CliSandbox box;
  // Each row pairs a full argument list with its expected message and has one blank value, either
  // empty or made of spaces and tabs.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"session-start", "", "--project", "foo", "--directory", "/src/foo"}, "session id cannot be empty"},
      {{"session-start", " \t ", "--project", "foo", "--directory", "/src/foo"}, "session id cannot be empty"},
      {{"session-start", "S1", "--project", "", "--directory", "/src/foo"}, "project name cannot be empty"},
      {{"session-start", "S1", "--project", "   ", "--directory", "/src/foo"}, "project name cannot be empty"},
      {{"session-start", "S1", "--project", "foo", "--directory", ""}, "directory cannot be empty"},
      {{"session-start", "S1", "--project", "foo", "--directory", "  "}, "directory cannot be empty"},
      {{"session-end", ""}, "session id cannot be empty"},
      {{"session-end", "  "}, "session id cannot be empty"},
      {{"delete", "session", " "}, "session id cannot be empty"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    expect_refused(box.run(args), message);
  }
  // All the refused commands ran against one database, so a single count afterwards covers the
  // whole table of cases.
  EXPECT_EQ(commands_memory_test::count(box.database(), "SELECT count(*) FROM sessions"), 0);
  // The same flags with real values do store a row. This shows that the zero above comes from the
  // refusals and not from a query that cannot see sessions.
  ASSERT_EQ(box.run({"session-start", "S1", "--project", "foo", "--directory", "/src/foo"}).status, 0);
  EXPECT_EQ(commands_memory_test::count(box.database(), "SELECT count(*) FROM sessions"), 1);
}

// The manual-save session is where every write without a session goes: session-end refuses it as
// it refuses a blank id, and the saves after it still go into an open session.
TEST(SessionCommands, TheSharedManualSaveSessionIsNeverEnded) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "First", "one"}).status, 0);
  // The save above went to "manual-save-work", and no command here made a session called
  // "manual-save". It gets the same refusal and not "session not found", so the id alone decides.
  // The loop variable is a std::string so that the message can be joined with +.
  for (const std::string id : {"manual-save-work", "manual-save"}) {
    SCOPED_TRACE(id);
    expect_refused(box.run({"session-end", id, "--summary", "done"}),
                   "session " + id + " is shared by every write that names no session, and no one of them ends it");
  }
  EXPECT_EQ(commands_memory_test::count(box.database(), "SELECT count(*) FROM sessions WHERE ended_at IS NOT NULL"), 0);
  // If the shared session had been ended, this save would have no open session to go to.
  EXPECT_EQ(report_of(box.run({"save", "Second", "two"}))["observation"]["session_id"], "manual-save-work");
  // An id that only begins like one is an ordinary session.
  ASSERT_EQ(box.run({"session-start", "manual-saver", "--project", "work", "--directory", "/src/work"}).status, 0);
  // A bare prefix test on "manual-save" would wrongly refuse this id. The reserved ids are that
  // exact word, or that word followed by a hyphen and a project.
  EXPECT_EQ(box.run({"session-end", "manual-saver"}).status, 0);
}

// The write's refusals come before its session is made, so a refused write leaves no
// manual-save session behind.
TEST(SaveCommand, ARefusedWriteLeavesNoSessionBehind) {
  CliSandbox box;
  // In the first row both texts are blank and the title is the one reported, so it is checked
  // before the content. In the third row a title made of nothing but a private block still passes
  // as a title, and the blank content is what gets refused.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"save", "", ""}, "title is required: a memory with no title cannot be found again"},
      {{"save", "T", " \n "}, "content is required: a memory with no body records nothing"},
      {{"save", "<private>x</private>", "  "}, "content is required: a memory with no body records nothing"},
      {{"prompt", "   "}, "content is required: a prompt with no words records nothing"},
      {{"consolidate", "41", "--title", "T", "--content", "C"}, "observation not found: 41"},
      {{"consolidate", "5", "5", "--title", "T", "--content", "C"},
       "cannot consolidate: source_ids repeats observation 5"},
  };
  for (const auto& [args, message] : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    expect_refused(box.run(args), message);
    // Counted inside the loop, so that the trace names the command that left a session behind.
    EXPECT_EQ(commands_memory_test::count(box.database(), "SELECT count(*) FROM sessions"), 0);
  }
  // The last case needs a source that exists. With an unknown id the refusal would be about the
  // observation, as in the row for 41, and the blank content would not be reached. The save makes
  // a session, so this case has to follow the zero counts.
  const auto id = report_of(box.run({"save", "T", "C"}))["observation"]["id"].get<int>();
  expect_refused(box.run({"consolidate", std::to_string(id), "--title", "T2", "--content", " "}),
                 "content is required: a memory with no body records nothing");
}

// A text over the store's limit is stored cut; the command says which field and by how much,
// one line each, and its report is the record as stored.
TEST(WriteCommands, ATextCutToTheStoresLimitIsNamedOnStandardError) {
  CliSandbox box;
  const std::string marked = ", marked \"... [truncated]\"\n";
  // Builds the expected notice from the bytes kept and the bytes given. For 49985 of 60000 it says
  // that 10015 bytes were cut.
  const auto line = [&](const std::string& command, const std::string& field, std::size_t kept, std::size_t whole) {
    return "velto " + command + ": the " + field + " is longer than the store keeps (50000 bytes): kept the first " +
           std::to_string(kept) + " of its " + std::to_string(whole) + " bytes and cut " +
           std::to_string(whole - kept) + marked;
  };
  // The limit of 50000 bytes includes the 15-byte marker "... [truncated]", so a text of one-byte
  // characters keeps 49985 bytes of its own.
  const std::string long_text(60000, 'a');
  // Two-byte characters: the cut moves back to a character boundary, so one byte less is kept.
  const std::string accented = [] {
    // 30000 characters of two bytes make 60000 bytes, the same length as long_text. Byte 49985
    // falls in the middle of a character, so 49984 are kept and the stored text is 49999 bytes
    // long.
    std::string s;
    for (int i = 0; i < 30000; ++i) s += "\xC3\xA9";
    return s;
  }();

  const auto saved = box.run({"save", long_text, accented});
  ASSERT_EQ(saved.status, 0) << saved.err;
  // Both fields are too long, so two lines are expected, title first. The cut does not turn the
  // save into a failure.
  EXPECT_EQ(saved.err, line("save", "title", 49985, 60000) + line("save", "content", 49984, 60000));
  const auto memory = report_of(saved)["observation"];
  // 49985 kept bytes plus the 15 of the marker make exactly 50000.
  EXPECT_EQ(memory["title"].get<std::string>().size(), 50000u);
  EXPECT_EQ(memory["content"].get<std::string>(), accented.substr(0, 49984) + "... [truncated]");

  // The limit itself is allowed: a text of exactly 50000 bytes is stored whole, without a marker
  // or a notice.
  const std::string exact(50000, 'b');
  const auto whole = box.run({"save", "Exactly the limit", exact});
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.err, "");
  EXPECT_EQ(report_of(whole)["observation"]["content"], exact);

  const auto prompt = box.run({"prompt", long_text});
  ASSERT_EQ(prompt.status, 0) << prompt.err;
  EXPECT_EQ(prompt.err, line("prompt", "content", 49985, 60000));

  // The added "tail" makes the whole 60004 bytes while the kept part stays at 49985. The notice
  // must therefore report the length as given, not a fixed figure.
  const auto merged = box.run(
      {"consolidate", std::to_string(memory["id"].get<int>()), "--title", "Merged", "--content", long_text + "tail"});
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.err, line("consolidate", "content", 49985, 60004));

  ASSERT_EQ(box.run({"session-start", "S1", "--project", "work", "--directory", "/src/work"}).status, 0);
  // A summary follows the same rule as a title or a body, and the notice names the command and
  // field it came from.
  const auto ended = box.run({"session-end", "S1", "--summary", long_text});
  ASSERT_EQ(ended.status, 0) << ended.err;
  EXPECT_EQ(ended.err, line("session-end", "summary", 49985, 60000));
  EXPECT_EQ(report_of(ended)["summary"].get<std::string>().size(), 50000u);
}

TEST(ConsolidateCommand, MergesIntoOneMemoryOfTheDetectedProject) {
  CliSandbox box;
  // The ids are kept as JSON values so that they can be compared directly with the "sources" array
  // below. They are turned into numbers just for the command line.
  const auto a = report_of(box.run({"save", "Use WAL", "The store runs in WAL mode"}))["observation"]["id"];
  const auto b = report_of(box.run({"save", "Busy timeout", "Writers wait five seconds"}))["observation"]["id"];
  const auto run = box.run({"consolidate", std::to_string(a.get<int>()), std::to_string(b.get<int>()), "--title",
                            "Store concurrency", "--content", "WAL mode, writers wait five seconds"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = report_of(run);
  std::vector<std::string> keys;
  // Collecting the keys in the order they are read pins the layout of the report as well as its
  // contents, so moving a field fails the test.
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"observation", "relations", "sources"}));
  EXPECT_EQ(report["observation"]["project"], "work");
  // The sources are listed in the order they were given on the command line.
  EXPECT_EQ(report["sources"], nlohmann::ordered_json::array({a, b}));
  // Two sources give two relations, and the first is recorded as "supersedes".
  ASSERT_EQ(report["relations"].size(), 2u);
  EXPECT_EQ(report["relations"][0]["relation"], "supersedes");
}

TEST(DeleteCommand, ObservationReportsTheKindOfDeletion) {
  CliSandbox box;
  const auto id = report_of(box.run({"save", "T", "C"}))["observation"]["id"].get<int>();
  const auto soft = box.run({"delete", "observation", std::to_string(id)});
  ASSERT_EQ(soft.status, 0) << soft.err;
  // The whole output is compared as text, which fixes the key order, the two-space indent and the
  // final newline that a parsed comparison would miss.
  EXPECT_EQ(soft.out, "{\n  \"id\": " + std::to_string(id) + ",\n  \"deleted\": true,\n  \"hard_delete\": false\n}\n");
  // The second delete finds the same id again, so the soft delete must have left the record in the
  // store for --hard to act on.
  const auto hard = box.run({"delete", "observation", std::to_string(id), "--hard"});
  ASSERT_EQ(hard.status, 0) << hard.err;
  EXPECT_EQ(report_of(hard)["hard_delete"], true);
  expect_refused(box.run({"delete", "prompt", "7"}), "prompt not found: 7");
}

TEST(DeleteCommand, SessionsAndProjects) {
  CliSandbox box;
  ASSERT_EQ(box.run({"session-start", "S1", "--project", "foo", "--directory", "/src/foo"}).status, 0);
  ASSERT_EQ(box.run({"save", "T", "C", "--session", "S1"}).status, 0);
  // The session is refused because of the one memory just saved under it. S1 stays in place for
  // the project delete further down.
  expect_refused(box.run({"delete", "session", "S1"}), "session S1 still has 1 observation(s)");
  ASSERT_EQ(box.run({"session-start", "S2", "--project", "foo", "--directory", "/src/foo"}).status, 0);
  // An empty session can be deleted directly. Its id is printed as a string, unlike the numeric id
  // of an observation.
  EXPECT_EQ(box.run({"delete", "session", "S2"}).out, "{\n  \"id\": \"S2\",\n  \"deleted\": true\n}\n");

  // Deleting the whole project gets past the refusal that protects S1 above, since its memory goes
  // in the same command.
  const auto run = box.run({"delete", "project", "foo", "--hard"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto report = report_of(run);
  std::vector<std::string> keys;
  for (const auto& [key, value] : report.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"project", "observations_deleted", "prompts_deleted", "sessions_deleted",
                                            "sessions_kept", "hard_delete"}));
  // The one observation is the memory saved under S1.
  EXPECT_EQ(report["observations_deleted"], 1);
  EXPECT_EQ(report["hard_delete"], true);
  // Nothing is left under that name, so repeating the command fails and does not report zero
  // deletions. Just the status is checked here, not the wording.
  EXPECT_EQ(box.run({"delete", "project", "foo"}).status, 1);
}

// The help says a session with memories is refused and names the way that works; taking that way
// ends with the session deleted. A soft-deleted memory still holds it.
TEST(DeleteCommand, SessionHelpNamesTheRefusalAndTheWayOut) {
  CliSandbox box;
  const auto help = box.run({"delete", "session", "--help"});
  ASSERT_EQ(help.status, 0) << help.err;
  // The opening sentence is matched at the very start of the help, while the two checks after it
  // accept their phrases anywhere in the text.
  EXPECT_TRUE(help.out.starts_with("Delete a session that holds no memories.\n")) << help.out;
  EXPECT_NE(help.out.find("deleted ones included, is refused"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("`velto delete observation ID --hard`"), std::string::npos) << help.out;
  // The parent command's list shows the same sentence without its full stop, and the match
  // includes the column spacing.
  EXPECT_NE(box.run({"delete", "--help"}).out.find("  session      Delete a session that holds no memories\n"),
            std::string::npos);

  ASSERT_EQ(box.run({"session-start", "S1", "--project", "foo", "--directory", "/src/foo"}).status, 0);
  const auto id =
      std::to_string(report_of(box.run({"save", "T", "C", "--session", "S1"}))["observation"]["id"].get<int>());
  ASSERT_EQ(box.run({"delete", "observation", id}).status, 0);
  // The memory has been soft-deleted by now, yet the count in the refusal is still 1.
  expect_refused(box.run({"delete", "session", "S1"}), "session S1 still has 1 observation(s)");
  ASSERT_EQ(box.run({"delete", "observation", id, "--hard"}).status, 0);
  // Once the hard delete has removed the last memory, the same command that was refused above goes
  // through.
  EXPECT_EQ(box.run({"delete", "session", "S1"}).out, "{\n  \"id\": \"S1\",\n  \"deleted\": true\n}\n");
  // A second attempt no longer finds the session, which shows that the row was removed and not
  // just marked.
  expect_refused(box.run({"delete", "session", "S1"}), "session not found: S1");
}

}  // namespace commands_memory_test
}  // namespace velto::cli
