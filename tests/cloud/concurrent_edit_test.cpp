// Two machines editing one memory before either has synced, through the real `velto` binary and
// the sync server double: whatever order the edits and the syncs come in, both end on the later
// edit and the text it replaced stays in the memory's history, and cloud sync says so. And a
// server whose log grows with every page cannot keep a sync from ending, even one that claims a
// log without end: a run stops at its own bound and says so.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_sandbox.hpp"
#include "support/mcp_child.hpp"
#include "support/sync_server.hpp"

namespace velto::cloud::concurrent_edit {
namespace concurrent_edit_test {

using testing::CliSandbox;
using testing::LoggedChange;
using testing::SyncServerDouble;
using Json = nlohmann::ordered_json;

// The first column of each row of the query, NULL read as "-".
std::vector<std::string> column_of(const std::filesystem::path& database, const std::string& sql) {
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << database << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* text = sqlite3_column_text(stmt, 0);
      out.emplace_back(text ? reinterpret_cast<const char*>(text) : "-");
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

class Machine {
 public:
  Machine(std::string name, const SyncServerDouble& server, const std::string& token, const std::string& project)
      : name(std::move(name)) {
    const auto set =
        box_.run({"cloud", "config", "set", "--server", server.base(), "--token", token, "--project", project});
    EXPECT_EQ(set.status, 0) << set.err;
  }

  testing::VeltoRun ok(const std::vector<std::string>& args) const {
    const auto run = box_.run(args);
    EXPECT_EQ(run.status, 0) << this->name << " " << args.front() << ": " << run.err;
    return run;
  }

  // Its standard error.
  std::string sync() const {
    const auto run = ok({"cloud", "sync"});
    EXPECT_EQ(testing::report_of(run)["phase"], "healthy") << run.out;
    return run.err;
  }

  std::vector<std::string> rows(const std::string& sql) const { return column_of(box_.database(), sql); }

  const std::string name;

 private:
  CliSandbox box_;
};

constexpr const char* kReplacedOne =
    "1 local edit was replaced by a newer one from the server; the earlier text is kept in the memory's history "
    "(mem_get_observation include_history).";

std::size_t occurrences(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

struct Order {
  bool x_edits_last;  // else Y's edit is the later one
  bool x_syncs_first;
};

TEST(ConcurrentEdit, TheLaterEditWinsEverywhereAndTheOtherStaysInTheHistory) {
  for (const Order order : {Order{true, true}, Order{true, false}, Order{false, true}, Order{false, false}}) {
    SCOPED_TRACE(std::string(order.x_edits_last ? "X edits last" : "Y edits last") +
                 (order.x_syncs_first ? ", X syncs first" : ", Y syncs first"));
    SyncServerDouble server;
    server.allow("token-x", {"cc"});
    server.allow("token-y", {"cc"});
    const Machine x("X", server, "token-x", "cc"), y("Y", server, "token-y", "cc");
    const std::vector<std::string> save{"save", "Shared note", "", "--project", "cc", "--topic-key", "k/two"};
    auto saving = [&](const Machine& m, const std::string& text) {
      std::vector<std::string> words = save;
      words[2] = text;
      m.ok(words);
    };
    saving(x, "original text");
    x.sync();
    y.sync();
    ASSERT_EQ(y.rows("SELECT content FROM observations"), std::vector<std::string>{"original text"});

    const Machine& older = order.x_edits_last ? y : x;
    const Machine& newer = order.x_edits_last ? x : y;
    const std::string older_text = "older edit on " + older.name;
    const std::string newer_text = "newer edit on " + newer.name;
    saving(older, older_text);
    // The edit times have whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    saving(newer, newer_text);

    const Machine& first = order.x_syncs_first ? x : y;
    const Machine& second = order.x_syncs_first ? y : x;
    std::string err_first, err_second;
    for (int round = 0; round < 2; ++round) {
      err_first += first.sync();
      err_second += second.sync();
    }
    const std::string& err_older = &first == &older ? err_first : err_second;
    const std::string& err_newer = &first == &older ? err_second : err_first;

    for (const Machine* m : {&x, &y}) {
      SCOPED_TRACE(m->name);
      EXPECT_EQ(m->rows("SELECT content FROM observations WHERE deleted_at IS NULL"),
                std::vector<std::string>{newer_text});
      const auto history = m->rows("SELECT content FROM observation_versions ORDER BY revision");
      for (const std::string& kept : {std::string("original text"), older_text})
        EXPECT_EQ(std::count(history.begin(), history.end(), kept), 1) << kept;
    }
    // Only the machine whose edit was replaced is told, once.
    EXPECT_EQ(occurrences(err_older, kReplacedOne), 1u) << err_older;
    EXPECT_EQ(occurrences(err_newer, "local edit"), 0u) << err_newer;
  }
}

// The same copy pulled twice, or a machine's own change coming back, changes nothing and tells
// nothing.
TEST(ConcurrentEdit, AnEditSyncedInTurnIsNoConflict) {
  SyncServerDouble server;
  server.allow("token-x", {"cc"});
  server.allow("token-y", {"cc"});
  const Machine x("X", server, "token-x", "cc"), y("Y", server, "token-y", "cc");
  x.ok({"save", "Shared note", "first", "--project", "cc", "--topic-key", "k/two"});
  EXPECT_EQ(x.sync(), "");
  EXPECT_EQ(y.sync(), "");
  y.ok({"save", "Shared note", "second", "--project", "cc", "--topic-key", "k/two"});
  EXPECT_EQ(y.sync(), "");
  EXPECT_EQ(x.sync(), "");
  x.ok({"save", "Shared note", "third", "--project", "cc", "--topic-key", "k/two"});
  EXPECT_EQ(x.sync(), "");
  EXPECT_EQ(y.sync(), "");
  for (const Machine* m : {&x, &y}) {
    SCOPED_TRACE(m->name);
    EXPECT_EQ(m->rows("SELECT content FROM observations"), std::vector<std::string>{"third"});
    EXPECT_EQ(m->rows("SELECT revision || ':' || content FROM observation_versions ORDER BY revision"),
              (std::vector<std::string>{"1:first", "2:second"}));
  }
}

// Three memories of "work" in the log, which grows by one change with every page it hands out.
void fill_endless_log(SyncServerDouble& server) {
  for (int i = 1; i <= 3; ++i) {
    LoggedChange change;
    change.project = "work";
    change.entity = "observation";
    change.entity_key = "obs-" + std::to_string(i);
    change.op = "upsert";
    change.payload = {{"sync_id", change.entity_key},
                      {"session_id", "sess-endless"},
                      {"type", "discovery"},
                      {"title", "Endless"},
                      {"content", "one more"},
                      {"project", "work"},
                      {"scope", "project"},
                      {"created_at", "2026-01-01 00:00:00"},
                      {"updated_at", "2026-01-01 00:00:00"}};
    server.add(change);
  }
  server.set_endless(true);
}

// A run's own bound: 1000 pages, here of one change each.
constexpr std::string_view kBoundNotice =
    "this run pulled as much as one run takes (1000 pages or 100000 changes); the server's other changes come with "
    "the next sync";

TEST(ConcurrentEdit, ASyncEndsAtTheLogsEndItWasToldOfThoughEveryPageHasMore) {
  SyncServerDouble server;
  server.allow("token-x", {"work"});
  fill_endless_log(server);
  const Machine x("X", server, "token-x", "work");
  x.sync();
  // The first page grew the log to 4 and said so; the run read that far and no further.
  EXPECT_EQ(x.rows("SELECT last_pulled_seq FROM sync_state WHERE target_key = 'cloud'"), std::vector<std::string>{"4"});
  EXPECT_EQ(x.rows("SELECT count(*) FROM observations"), std::vector<std::string>{"4"});
  // The next run goes on from there.
  x.sync();
  EXPECT_EQ(x.rows("SELECT last_pulled_seq FROM sync_state WHERE target_key = 'cloud'"), std::vector<std::string>{"8"});
}

// A server that claims a log of 2^62 changes and always has more: the run stops at its own bound
// and says so (the next run goes on from there: PullExchange.ARunStopsAtItsOwnBound...).
TEST(ConcurrentEdit, ASyncStopsAtItsOwnBoundWhenTheServerClaimsALogWithoutEnd) {
  SyncServerDouble server;
  server.allow("token-x", {"work"});
  fill_endless_log(server);
  server.set_claimed_latest(std::int64_t{1} << 62);
  const Machine x("X", server, "token-x", "work");
  EXPECT_EQ(x.sync(), "velto cloud sync: " + std::string(kBoundNotice) + "\n");
  EXPECT_EQ(x.rows("SELECT last_pulled_seq FROM sync_state WHERE target_key = 'cloud'"),
            std::vector<std::string>{"1000"});
  EXPECT_EQ(x.rows("SELECT count(*) FROM observations"), std::vector<std::string>{"1000"});
}

// The background pull of `velto mcp` keeps to the same bound: its first run stops there and the
// next waits for the poll interval.
TEST(ConcurrentEdit, UnderMcpTheBackgroundPullStopsAtItsBoundToo) {
  SyncServerDouble server;
  server.allow("token-x", {"work"});
  fill_endless_log(server);
  server.set_claimed_latest(std::int64_t{1} << 62);
  CliSandbox box;
  const auto set = box.run({"cloud", "config", "set", "--server", server.base(), "--token", "token-x", "--project",
                            "work", "--enable", "--poll-interval", "3600"});
  ASSERT_EQ(set.status, 0) << set.err;
  testing::McpChild mcp(box, testing::RunOptions{{{"VELTO_LOG", "info"}}});
  bool said = false;
  while (auto line = mcp.child().read_stderr_line()) {
    if (line->find(kBoundNotice) != std::string::npos) {
      said = true;
      break;
    }
  }
  ASSERT_TRUE(said) << "the background pull never said it stopped at its bound";
  EXPECT_EQ(column_of(box.database(), "SELECT last_pulled_seq FROM sync_state WHERE target_key = 'cloud'"),
            std::vector<std::string>{"1000"});
  EXPECT_EQ(mcp.finish(), 0) << mcp.child().rest_of_stderr();
}

}  // namespace concurrent_edit_test
}  // namespace velto::cloud::concurrent_edit
