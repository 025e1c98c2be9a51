// doctor and stats through the real binary, and what every store command does when the store
// cannot be opened or is busy.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "store/sqlite.hpp"
#include "support/cli_sandbox.hpp"
#include "support/timing.hpp"

namespace velto::cli {
namespace commands_doctor_test {

using testing::CliSandbox;
using testing::report_of;

// Runs SQL on the sandbox's database from outside the program.
void exec_sql(const CliSandbox& box, const std::string& sql) {
  // ASSERT_* can only stand in a function returning void, and on failure it leaves this helper
  // alone: the calling test records the failure and runs on. The flags leave out
  // SQLITE_OPEN_CREATE, so a test has to run a command that creates the store first.
  auto db = store::Db::open(box.database().string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(db) << db.error().message;
  auto done = db->exec(sql);
  ASSERT_TRUE(done) << done.error().message;
}

// The steps build on each other: the trigger dropped halfway has to stay missing through both
// refused repairs, so that the last repair still has something to restore.
TEST(DoctorCommand, AFreshStoreIsHealthyAndADamagedOneIsNot) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "Doctor fixture", "one memory"}).status, 0);
  const auto fresh = box.run({"doctor"});
  ASSERT_EQ(fresh.status, 0) << fresh.err;
  EXPECT_EQ(fresh.err, "");
  const auto report = report_of(fresh);
  EXPECT_EQ(report["healthy"], true);
  EXPECT_EQ(report["issues"], nlohmann::ordered_json::array());
  // The three agents that take hooks get a row each, bare while nothing of velto's is there.
  EXPECT_EQ(report["agent_hooks"].dump(),
            R"([{"agent":"claude-code","display_name":"Claude Code"},{"agent":"zcode","display_name":"ZCode"},)"
            R"({"agent":"codex","display_name":"Codex"}])");
  EXPECT_EQ(report["missing_binaries"], nlohmann::ordered_json::array());
  EXPECT_FALSE(report.contains("restored_triggers"));

  // Dropping a trigger changes the schema and leaves the saved memory in place. The repair at the
  // end must report this same name in restored_triggers.
  exec_sql(box, "DROP TRIGGER obs_fts_insert");
  const auto damaged = box.run({"doctor"});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.err, "");  // the report says it; no error is printed
  EXPECT_EQ(report_of(damaged)["healthy"], false);
  EXPECT_FALSE(report_of(damaged)["issues"].empty());

  // A mistyped check or project stops --repair before it changes anything.
  const auto bogus = box.run({"doctor", "--repair", "--check", "bogus"});
  EXPECT_EQ(bogus.status, 1);
  EXPECT_EQ(bogus.out, "");
  EXPECT_TRUE(bogus.err.starts_with("Error: unknown check bogus; valid codes are sqlite_integrity, foreign_keys, "))
      << bogus.err;
  // The name comes back trimmed and in lower case: " Nope " is reported as nope.
  const auto unknown = box.run({"doctor", "--repair", "--project", " Nope "});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "");
  EXPECT_EQ(unknown.err, "Error: unknown project nope\n");
  // Still 1: had either refused run put the trigger back before stopping, this plain doctor would
  // find a healthy store and return 0.
  EXPECT_EQ(box.run({"doctor"}).status, 1);

  const auto repaired = box.run({"doctor", "--repair"});
  // The status describes the store after the repair, since the same damage gave 1 in the run just
  // before.
  ASSERT_EQ(repaired.status, 0) << repaired.out;
  const auto after = report_of(repaired);
  EXPECT_EQ(after["restored_triggers"], nlohmann::ordered_json::parse(R"(["obs_fts_insert"])"));
  std::vector<std::string> keys;
  // The expected names are not in alphabetical order, so this comparison holds only while the
  // parsed report keeps its members in the order they were printed.
  for (const auto& [key, value] : after.items()) keys.push_back(key);
  const std::vector<std::string> tail(keys.end() - 9, keys.end());
  EXPECT_EQ(tail,
            (std::vector<std::string>{"restored_triggers", "rebuilt", "restemmed", "rehashed", "embedded",
                                      "folded_types", "removed_orphan_versions", "agent_hooks", "missing_binaries"}));
}

// The store itself is sound here. What makes the report unhealthy is the agents' configuration
// files in the sandbox's home.
TEST(DoctorCommand, AgentsRunningAMissingProgramOrListingVeltoTwiceMakeItUnhealthy) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "T", "C"}).status, 0);
  const auto claude = box.home() / ".claude.json";
  std::filesystem::create_directories(box.home() / ".pi/agent");
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before the doctor reads it.
  std::ofstream(claude) << R"({"mcpServers": {"velto": {"command": "/moved/away/velto", "args": ["mcp"]}}})";
  // One entry is an npm package and the other a path, yet both count as Velto, which makes it
  // listed twice.
  std::ofstream(box.home() / ".pi/agent/settings.json")
      << R"({"packages": ["npm:@brenvolask/velto-pi", "packages/velto"]})";
  const auto run = box.run({"doctor"});
  EXPECT_EQ(run.status, 1);
  const auto report = report_of(run);
  EXPECT_EQ(report["healthy"], false);
  // Comparing the dumped text pins the order of the members as well as their values. The path is
  // pasted in unescaped, so it must hold nothing that JSON would escape.
  EXPECT_EQ(report["missing_binaries"].dump(), R"([{"agent":"claude-code","display_name":"Claude Code","config":")" +
                                                   claude.string() + R"(","command":"/moved/away/velto"}])");
  // The missing program shows up twice in the report, as a row in missing_binaries and as a
  // sentence in issues, after the one about Pi. The size is asserted because both entries are
  // indexed next.
  ASSERT_EQ(report["issues"].size(), 2u);
  EXPECT_TRUE(report["issues"][0].get<std::string>().starts_with("Pi lists Velto twice in "));
  EXPECT_EQ(report["issues"][1], "Claude Code is configured to run /moved/away/velto, which is not there; " +
                                     claude.string() +
                                     " names it. Run `velto setup claude-code` from a current install to write the "
                                     "right path.");
}

TEST(DoctorCommand, CheckAndProjectNarrowAndExtendTheReport) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "T", "C", "--project", "Billing"}).status, 0);
  // The project is matched trimmed and without regard to case: "BILLING " finds the memory saved
  // under "Billing", and the report shows it as billing.
  const auto narrowed = report_of(box.run({"doctor", "--check", "journal_mode", "--project", "BILLING "}));
  ASSERT_EQ(narrowed["checks"].size(), 1u);
  EXPECT_EQ(narrowed["checks"][0]["code"], "journal_mode");
  EXPECT_EQ(narrowed["check"], "journal_mode");
  EXPECT_EQ(narrowed["project"], "billing");
  EXPECT_EQ(narrowed["project_stats"]["observation_count"], 1);
  // The check is matched trimmed and shown as it was given.
  const auto spaced = report_of(box.run({"doctor", "--check", " journal_mode "}));
  ASSERT_EQ(spaced["checks"].size(), 1u);
  EXPECT_EQ(spaced["check"], " journal_mode ");
  EXPECT_EQ(box.run({"doctor", "--check", "bogus"}).out, "");
  // A blank project adds neither member.
  EXPECT_FALSE(report_of(box.run({"doctor", "--project", "  "})).contains("project"));
}

TEST(StatsCommand, TotalsAndProjects) {
  CliSandbox box;
  // The whole text is compared, which pins the indentation, the final newline, and that an empty
  // store lists its projects as [] and not null.
  EXPECT_EQ(
      box.run({"stats"}).out,
      "{\n  \"total_sessions\": 0,\n  \"total_observations\": 0,\n  \"total_prompts\": 0,\n  \"projects\": []\n}\n");
  ASSERT_EQ(box.run({"save", "T", "C"}).status, 0);
  ASSERT_EQ(box.run({"prompt", "P"}).status, 0);
  const auto report = report_of(box.run({"stats"}));
  // The save and the prompt name no session and end up sharing one, so two writes give a total of
  // 1.
  EXPECT_EQ(report["total_sessions"], 1);
  EXPECT_EQ(report["total_observations"], 1);
  EXPECT_EQ(report["total_prompts"], 1);
  EXPECT_EQ(report["projects"], nlohmann::ordered_json::parse(R"(["work"])"));
}

TEST(StoreCommands, AStoreThatCannotBeOpenedEndsEveryStoreCommand) {
  CliSandbox box;
  ASSERT_EQ(box.run({"stats"}).status, 0);
  // user_version is an integer SQLite keeps in the database header for the application's own use.
  // Since 99 is above the 29 this build understands, the file looks like one from a newer build.
  exec_sql(box, "PRAGMA user_version = 99");
  // A reader, a writer and the doctor: even the doctor stops with the error here instead of
  // reporting on the store.
  for (const auto& words : std::vector<std::vector<std::string>>{{"stats"}, {"save", "T", "C"}, {"doctor"}}) {
    const auto run = box.run(words);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err,
              "Error: open Velto store\n\nCaused by:\n    this database is at schema version 99, but this build of "
              "Velto understands 29; upgrade Velto to open it\n");
  }
}

TEST(StoreCommands, RootDatabasePathEndsBeforeAnyStoreIsOpened) {
  CliSandbox box;
  const auto run = box.run_bare({"--database", "/", "stats"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  // The line lacks the "open Velto store" heading of the schema error above, because the path is
  // refused before any opening is tried.
  EXPECT_EQ(run.err, "Error: the Velto database path has no parent directory\n");
}

TEST(StoreCommands, ABusyStoreGivesTheOneBusyLine) {
  CliSandbox box;
  ASSERT_EQ(box.run({"stats"}).status, 0);
  auto holder = store::Db::open(box.database().string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder);
  // BEGIN IMMEDIATE takes the write lock at once, and it is held until the ROLLBACK below, which
  // also discards the 'lock' session. The save therefore cannot write for as long as it waits.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO sessions (id, project, directory) VALUES ('lock', 'x', '')"));
  const auto run = box.run({"save", "T", "C"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "velto: another process is writing to the store, so this did nothing and nothing was half-written; try "
            "again in a moment\n");
  ASSERT_TRUE(holder->exec("ROLLBACK"));
}

// The command waits the store's busy timeout (5 s) once, not once per index check, and a
// healthy store beside a writer is reported healthy.
TEST(DoctorCommand, BesideAWriterAHealthyStoreStaysHealthyAfterOneWait) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "Doctor fixture", "one memory"}).status, 0);
  // What the same command takes with no writer, under the load of the moment.
  const auto work = testing::time_of([&] { EXPECT_EQ(box.run({"doctor"}).status, 0); });
  auto holder = store::Db::open(box.database().string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder);
  // Readers can go on beside this lock, but SQLite runs an FTS integrity check as an INSERT into
  // the index table, which needs the write lock.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE; INSERT INTO sessions (id, project, directory) VALUES ('lock', 'x', '')"));
  testing::VeltoRun run;
  const auto elapsed = testing::time_of([&] { run = box.run({"doctor"}); });
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  constexpr auto kBusy = std::chrono::seconds(5);
  // Four index checks each waiting 5 s would take about 20 s. The bound is worked out from one
  // wait and two, with the lock-free run's time allowing for a slow machine.
  EXPECT_LT(elapsed, testing::halfway(work, kBusy, 2 * kBusy));
  const auto report = report_of(run);
  EXPECT_EQ(report["healthy"], true);
  EXPECT_EQ(report["issues"], nlohmann::ordered_json::array());
  std::vector<std::string> skipped;
  for (const auto& check : report["checks"]) {
    // Both the severity and the ending must match, so a warning about something else is not
    // counted as a skipped check. The checks' codes are collected in report order.
    if (check["severity"] == "warning" &&
        check["detail"].get<std::string>().ends_with(
            "could not be checked now: another velto process is writing to the store; run the doctor again")) {
      skipped.push_back(check["code"]);
    }
  }
  // The skipped checks are warnings and stay out of issues, which is how the report can be healthy
  // without them. Adding, removing or reordering an index check changes this list.
  EXPECT_EQ(skipped, (std::vector<std::string>{"observation_fts_integrity", "prompt_fts_integrity",
                                               "observation_exact_fts_integrity", "observation_stems_fts_integrity"}));
}

}  // namespace commands_doctor_test
}  // namespace velto::cli
