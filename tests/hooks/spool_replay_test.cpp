/*
 * Follows captured sub-agent output from the spool directory into the store. append_to_spool
 * writes one file per capture, and drain_hook_spool claims each file by renaming it, stores its
 * learnings and then removes it, puts it back or sets it aside. The tests compare the drain's
 * report with the rows in the database and the names left on disk. Crashes and rival replayers are
 * imitated by renaming files, creating locks and back-dating them, or by forking real processes.
 */
#include "hooks/spool_replay.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "platform/process_id.hpp"
#include "search/store_open.hpp"
#include "store/sqlite.hpp"
#include "support/files.hpp"
#include "support/temp_store.hpp"
#include "support/timing.hpp"

namespace velto::hooks {
namespace spool_replay_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using velto::testing::names_in;
using velto::testing::TempStore;

// One heading with one bullet gives one learning per file, and the same argument gives the same
// text, which the duplicate test relies on.
std::string learnings(const std::string& what) { return "## Key Learnings\n- " + what + " matters here\n"; }

// A process id that no process holds: a child that has ended and been reaped.
std::uint32_t dead_pid() {
  const pid_t child = ::fork();
  // _exit skips the exit handlers and the buffered output that the child inherited from the test
  // runner.
  if (child == 0) ::_exit(0);
  // The wait has to come before the return: until it is reaped, an ended child still occupies its
  // process id.
  int status = 0;
  ::waitpid(child, &status, 0);
  return static_cast<std::uint32_t>(child);
}

// GoogleTest builds a new fixture for each test, so every test starts with its own store and
// spool.
class SpoolReplay : public ::testing::Test {
 protected:
  TempStore s;
  fs::path spool() const { return spool_dir(s.dir()); }
  // A failed ASSERT in here leaves only this helper; the calling test carries on.
  void queue(const std::string& session, const std::string& what) {
    ASSERT_TRUE(append_to_spool(s.dir(), "SubagentStop", {session, learnings(what), "shop", "Explore"}, "/work/shop"));
  }
  std::int64_t memories() { return s.integer("SELECT count(*) FROM observations WHERE deleted_at IS NULL"); }
  // The default argument is evaluated at each call, so every drain gets the full guard time from
  // its own start.
  SpoolDrainReport drain(store::Clock::time_point deadline = store::Clock::now() + velto::testing::kHangGuard) {
    return drain_hook_spool(s.store(), deadline);
  }
};

// Content comes from the last message unless that is blank, then from stdout, untrimmed. The
// source is the trimmed agent type, then the payload's source, then "subagent-stop".
TEST(SpoolEntries, ContentAndSourceChoices) {
  HookInput in;
  in.last_assistant_message = " \n";
  in.stdout_text = "  kept as it stands ";
  in.agent_type = " Explore ";
  in.source = "startup";
  SpoolCapture c = make_spool_entry(in, "s", "p");
  EXPECT_EQ(c.content, "  kept as it stands ");
  EXPECT_EQ(c.source, "Explore");
  in.agent_type.reset();
  EXPECT_EQ(make_spool_entry(in, "s", "p").source, "startup");
  // A blank agent type is not the same as an absent one: it leads straight to "subagent-stop",
  // although source still holds "startup".
  in.agent_type = "  ";
  EXPECT_EQ(make_spool_entry(in, "s", "p").source, "subagent-stop");
  in.agent_type.reset();
  in.source.reset();
  EXPECT_EQ(make_spool_entry(in, "s", "p").source, "subagent-stop");

  // Here the id is trimmed and the project normalized from "Shop" to "shop", while the directory
  // is taken as given and need not exist.
  HookInput payload;
  payload.session_id = " sub-1 ";
  payload.project = "Shop";
  payload.cwd = "/nowhere/at/all";
  payload.last_assistant_message = "text";
  auto from_payload = spool_entry_from_input(payload);
  ASSERT_TRUE(from_payload);
  EXPECT_EQ(from_payload->first.session_id, "sub-1");
  EXPECT_EQ(from_payload->first.project, "shop");
  EXPECT_EQ(from_payload->second, "/nowhere/at/all");
  payload.last_assistant_message = "";
  // With neither a message nor stdout there is nothing to capture, so no entry is made.
  EXPECT_FALSE(spool_entry_from_input(payload));
}

TEST_F(SpoolReplay, StoresEachCaptureOnceAndLeavesNothingBehind) {
  queue("sub-1", "the ledger rounding");
  queue("sub-2", "the cache warmup");
  queue("sub-3", "the ledger rounding");  // the same learning again: skipped by its hash
  // Sub-agent output is for the owner's eyes only, whatever the umask.
  auto pending = list_spool_files(spool());
  ASSERT_TRUE(pending);
  EXPECT_EQ(fs::status(s.dir() / "hooks").permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(spool()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(pending->front()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  const auto report = drain();
  EXPECT_EQ(report.claimed, 3u);
  // The third file is claimed and used up but adds no memory, hence 3 claimed and 2 captured.
  EXPECT_EQ(report.captured, 2u);
  EXPECT_EQ(report.discarded, 0u);
  EXPECT_EQ(report.remaining, 0u);
  EXPECT_EQ(memories(), 2);
  // The repeated learning is skipped, yet its session is still recorded.
  EXPECT_EQ(s.integer("SELECT count(*) FROM sessions WHERE id LIKE 'sub-%'"), 3);
  EXPECT_TRUE(names_in(spool()).empty());
  // A drain of an empty spool reports zero in every field.
  EXPECT_EQ(drain(), SpoolDrainReport{});
}

// One failed write ends the drain: the first file is claimed and released, the second is never
// touched, and both count as remaining. Nothing is lost, as the later drain captures the two.
TEST_F(SpoolReplay, BusyStorePutsTheFileBackAndStops) {
  queue("sub-1", "the ledger rounding");
  queue("sub-2", "the cache warmup");
  store::StoreOptions options;
  options.database_path = s.dir() / "velto.db";
  // Kept short because the drain has to wait it out while the lock is held.
  options.busy_timeout = 150ms;
  options.fixed_deadline = true;
  auto hook_store = search::open_store(options);
  ASSERT_TRUE(hook_store);
  auto holder = store::Db::open(options.database_path.string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(holder);
  // IMMEDIATE takes the write lock at once. A plain BEGIN would lock nothing until its first
  // statement, and the drain would succeed.
  ASSERT_TRUE(holder->exec("BEGIN IMMEDIATE"));
  const auto busy = drain_hook_spool(*hook_store, store::busy_deadline(*hook_store));
  EXPECT_EQ(busy.claimed, 1u);
  EXPECT_EQ(busy.released_busy, 1u);
  EXPECT_EQ(busy.remaining, 2u);
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  EXPECT_EQ(drain().captured, 2u);

  // A deadline already past prunes and counts, but claims nothing.
  queue("sub-3", "the retry budget");
  const auto late = drain(store::Clock::now() - 1s);
  EXPECT_EQ(late.claimed, 0u);
  EXPECT_EQ(late.remaining, 1u);
}

TEST_F(SpoolReplay, AKilledReplayersClaimIsRecovered) {
  queue("sub-1", "the ledger rounding");
  auto files = list_spool_files(spool());
  ASSERT_TRUE(files);
  ASSERT_EQ(files->size(), 1u);
  // A claimed file is its old name plus ".claimed-" and the claimer's process id, so the name is
  // needed to build one by hand.
  const std::string name = (*files)[0].filename().string();
  // What a replayer killed between its claim and its store leaves: the claimed file and, had
  // it died a step earlier, a lock.
  fs::rename((*files)[0], spool() / (name + ".claimed-" + std::to_string(dead_pid())));
  queue("sub-2", "the cache warmup");
  auto second = list_spool_files(spool());
  ASSERT_TRUE(second);
  const fs::path locked = second->back();
  // An empty file is enough for a lock. The next drain therefore takes sub-1, whose claimer is
  // dead, and leaves sub-2 waiting.
  std::ofstream(locked.string() + ".claim");
  // A lock under a minute old may be a live claimer's: the file waits.
  EXPECT_EQ(drain().captured, 1u);
  EXPECT_EQ(memories(), 1);
  // One second past the minute makes the lock stale, so sub-2 can now be claimed.
  fs::last_write_time(locked.string() + ".claim", fs::file_time_type::clock::now() - 61s);
  const auto report = drain();
  EXPECT_EQ(report.captured, 1u);
  EXPECT_EQ(memories(), 2);
  EXPECT_TRUE(names_in(spool()).empty());

  // A claim of a live replayer is left to it, unless it is older than ten minutes.
  queue("sub-3", "the retry budget");
  auto third = list_spool_files(spool());
  ASSERT_TRUE(third);
  // The parent's id belongs to a running process other than this one, which makes the claim look
  // like a live rival's.
  const std::string live = third->front().filename().string() + ".claimed-" + std::to_string(::getppid());
  fs::rename(third->front(), spool() / live);
  EXPECT_EQ(drain().claimed, 0u);
  EXPECT_TRUE(fs::exists(spool() / live));
  // At eleven minutes the claim is taken over even though the process it names is still alive.
  fs::last_write_time(spool() / live, fs::file_time_type::clock::now() - 11min);
  EXPECT_EQ(drain().captured, 1u);
}

TEST_F(SpoolReplay, UnreadableCapturesAreSetAsideNotDeleted) {
  fs::create_directories(spool());
  // Three ways to be unreadable: text that is not JSON, an object lacking required members, and a
  // member of the wrong type.
  const std::pair<std::string, std::string> bad[] = {
      {"1765689600000-0000000001-000000.json", "{not json"},
      {"1765689600000-0000000001-000001.json", R"({"event":"SubagentStop"})"},
      {"1765689600000-0000000001-000002.json",
       R"({"event":"e","at":"a","session_id":"s","project":"p","directory":"d","content":5,"source":"x"})"},
  };
  const auto now_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::vector<std::string> expected;
  for (const auto& [name, text] : bad) {
    // The first 13 characters of the name are a millisecond timestamp. Cutting them off and
    // putting the current time in front keeps the files inside the seven-day limit, so they are
    // judged by content and not by age.
    const std::string fresh = std::to_string(now_ms) + name.substr(13);
    std::ofstream(spool() / fresh) << text;
    expected.push_back(fresh);
  }
  // The array form of the seven strings is replayed like the object form.
  std::ofstream(spool() / (std::to_string(now_ms) + "-0000000001-000003.json"))
      << R"(["SubagentStop","2026-01-02T03:04:05+00:00","sub-a","shop","/w",")"
      << "## Key Learnings\\n- the array form works"
      << R"(","x"])";
  // The 4 claimed files split into 3 discarded and 1 captured; discarded files move to "rejected"
  // under their own names.
  const auto report = drain();
  EXPECT_EQ(report.claimed, 4u);
  EXPECT_EQ(report.discarded, 3u);
  EXPECT_EQ(report.captured, 1u);
  EXPECT_EQ(names_in(spool()), std::vector<std::string>{"rejected"});
  EXPECT_EQ(names_in(rejected_spool_dir(spool())), expected);

  // Set-aside files follow the seven-day rule too.
  const std::string old = "0000000000001-0000000001-000000.json";
  // The file was written just now, yet it goes, so its age is read from the name, here 1 ms after
  // the epoch, and not from its modification time.
  std::ofstream(rejected_spool_dir(spool()) / old) << "{}";
  drain();
  EXPECT_FALSE(fs::exists(rejected_spool_dir(spool()) / old));
}

TEST_F(SpoolReplay, ConcurrentReplayersStoreEachCaptureExactlyOnce) {
  constexpr int kFiles = 60;
  // Every text is different, so skipping duplicates cannot lower the count and the total must come
  // to exactly 60.
  for (int i = 0; i < kFiles; ++i) queue("sub-" + std::to_string(i), "learning number " + std::to_string(i));
  std::vector<pid_t> replayers;
  for (int r = 0; r < 4; ++r) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      store::StoreOptions options;
      options.database_path = s.dir() / "velto.db";
      // Each child opens its own store, because a SQLite connection must not be carried across a
      // fork.
      auto own = search::open_store(options);
      // The exit code 2 makes the parent's status check fail, so a child that never drained does
      // not go unnoticed.
      if (!own) ::_exit(2);
      drain_hook_spool(*own, store::Clock::now() + 60s);
      ::_exit(0);
    }
    replayers.push_back(child);
  }
  // All children must have ended before the final drain, or a claim still held by one of them
  // could be missing from the counts.
  for (const pid_t child : replayers) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  // What a drain left behind (a file put back while another replayer wrote) goes on the next one.
  drain();
  EXPECT_EQ(memories(), kFiles);
  // The total alone could hide one lost learning balanced by one stored twice; looking for
  // repeated titles rules that out.
  EXPECT_EQ(s.integer("SELECT count(*) FROM (SELECT title FROM observations GROUP BY title HAVING count(*) > 1)"), 0);
  EXPECT_TRUE(names_in(spool()).empty());
}

}  // namespace spool_replay_test
}  // namespace velto::hooks
