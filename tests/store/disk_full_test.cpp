// A full disk under the data directory, on a small tmpfs of its own: every face of the real
// binary says so and names the directory, and nothing is changed. Mounting needs root; without
// it the tests are skipped.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/http_client.hpp"
#include "store/schema_fixture.hpp"
#include "support/cli_sandbox.hpp"
#include "support/mcp_child.hpp"
#include "support/unwritable_store.hpp"

namespace velto::testing {
namespace disk_full_test {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string full_disk_sentence(const CliSandbox& box) {
  return "the disk holding the data directory " + box.data().string() + " is full; free some space on it and try again";
}

// `velto serve` on a port the system chose.
class Server {
 public:
  explicit Server(const CliSandbox& box) {
    RunOptions options;
    options.cwd = box.work();
    options.env = {{"HOME", box.home().string()}};
    child_ = std::make_unique<VeltoChild>(
        std::vector<std::string>{"--data-dir", box.data().string(), "serve", "--bind", "127.0.0.1:0"}, options);
    constexpr std::string_view kListening = "velto serve: listening on http://";
    while (auto line = child_->read_stderr_line()) {
      if (line->starts_with(kListening)) {
        port_ = std::stoi(line->substr(line->rfind(':') + 1));
        break;
      }
    }
  }
  ~Server() { child_->signal(SIGTERM); }
  int port() const { return port_; }

 private:
  std::unique_ptr<VeltoChild> child_;
  int port_ = 0;
};

std::string hook(const CliSandbox& box, const std::string& event, const Json& payload, std::string* err = nullptr) {
  RunOptions options;
  options.stdin_text = payload.dump();
  const VeltoRun run = box.run({"hook", event}, options);
  EXPECT_EQ(run.status, 0) << run.err;
  if (err) *err = run.err;
  return run.out;
}

int memories_after_freeing(SmallDisk& disk, const CliSandbox& box) {
  disk.free_space();
  const VeltoRun stats = box.run({"stats"});
  EXPECT_EQ(stats.status, 0) << stats.err;
  return report_of(stats)["total_observations"].get<int>();
}

#define REQUIRE_SMALL_DISK(disk) \
  if (!(disk).mounted()) GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN)"

// The store is in use by a server, so its write-ahead log index exists and reads go on; every
// write fails for want of room.
TEST(DiskFull, WhileTheStoreIsInUseEveryFaceNamesTheDirectoryAndNothingIsWritten) {
  CliSandbox box;
  SmallDisk disk(box.data(), "8m");
  REQUIRE_SMALL_DISK(disk);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(box.run({"save", "Note " + std::to_string(i), "Body"}).status, 0);
  McpChild mcp(box);
  Server server(box);
  ASSERT_GT(server.port(), 0);
  disk.fill();
  const std::string sentence = full_disk_sentence(box);

  const VeltoRun save = box.run({"save", "Another", "Body"});
  EXPECT_EQ(save.status, 1);
  EXPECT_THAT(save.err, HasSubstr("Error: " + sentence + "\n"));

  auto answer = mcp.request("tools/call", {{"name", "mem_save"}, {"arguments", {{"title", "T"}, {"content", "C"}}}});
  const Json error = answer["result"]["structuredContent"]["error"];
  EXPECT_EQ(error["code"], "store_error") << answer.dump();
  EXPECT_EQ(error["message"], sentence) << answer.dump();

  const RawReply reply =
      exchange(server.port(), post("/tools/mem_save", R"({"title":"T","content":"C","project":"work"})"));
  const Json body = Json::parse(reply.body, nullptr, false);
  EXPECT_EQ(body["error"]["message"], sentence) << reply.bytes;

  // A hook names the disk too, not the session its run could not create.
  std::string err;
  const Json subagent = Json::parse(
      hook(box, "subagent-stop",
           {{"session_id", "agent-1"},
            {"last_assistant_message", "## Key Learnings:\n1. The login token must be refreshed before it expires"}},
           &err));
  const std::string message = subagent.value("systemMessage", "");
  EXPECT_THAT(message, HasSubstr(sentence));
  EXPECT_THAT(message, Not(HasSubstr("session not found")));
  EXPECT_THAT(message, Not(HasSubstr("velto doctor")));
  EXPECT_THAT(err, Not(HasSubstr("session not found")));
  EXPECT_THAT(err, HasSubstr("passive capture: " + sentence));
  hook(box, "user-prompt-submit", {{"session_id", "agent-2"}, {"prompt", "why does the login fail"}}, &err);
  EXPECT_THAT(err, Not(HasSubstr("session not found")));
  EXPECT_THAT(err, HasSubstr("save prompt: " + sentence));

  // Its checks only read, so they pass; the doctor still says the store cannot be written.
  const VeltoRun doctor = box.run({"doctor"});
  EXPECT_EQ(doctor.status, 1);
  const Json report = report_of(doctor);
  EXPECT_EQ(report["healthy"], false);
  EXPECT_THAT(report["issues"].dump(),
              HasSubstr("the disk holding the data directory " + box.data().string() + " is full"));

  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_EQ(memories_after_freeing(disk, box), 3);
  const VeltoRun sessions = box.run({"search", "login", "--all-projects"});
  EXPECT_THAT(sessions.out, Not(HasSubstr("token")));
}

// Nobody has the store open, so the first use must create the log index and cannot: a write
// names the directory (before the fix it read "database error: disk I/O error"), and a read, the
// session-start hook's among them, goes on without writing.
TEST(DiskFull, WithTheStoreClosedEveryWriteAndHookNamesTheDirectory) {
  CliSandbox box;
  SmallDisk disk(box.data(), "4m");
  REQUIRE_SMALL_DISK(disk);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(box.run({"save", "Note " + std::to_string(i), "Body"}).status, 0);
  ASSERT_FALSE(fs::exists(box.data() / "velto.db-shm"));
  disk.fill();
  const std::string sentence = full_disk_sentence(box);

  const VeltoRun save = box.run({"save", "Another", "Body"});
  EXPECT_EQ(save.status, 1);
  EXPECT_THAT(save.err, HasSubstr(sentence));
  EXPECT_THAT(save.err, Not(HasSubstr("database error")));
  for (const std::vector<std::string>& command : {std::vector<std::string>{"search", "note"}, {"stats"}}) {
    SCOPED_TRACE(command.front());
    const VeltoRun run = box.run(command);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr("is full, so it is read without being written"));
  }
  // The agent still starts with its memories; the session it would record is named as not kept.
  std::string err;
  EXPECT_THAT(hook(box, "session-start", {{"session_id", "agent-1"}}, &err), HasSubstr("- #3 [discovery] Note 2"));
  EXPECT_THAT(err, HasSubstr("velto hook SessionStart: create session: " + sentence));

  EXPECT_EQ(memories_after_freeing(disk, box), 3);
}

const Json* check_named(const Json& checks, std::string_view code) {
  for (const Json& check : checks)
    if (check["code"] == code) return &check;
  return nullptr;
}

// mem_doctor checks the disk as the command does: with room for the log's index but not for a
// save, both fail disk_space with the same sentence. With the disk full and the store closed,
// `velto mcp` still starts, answers reads, refuses a save with the disk-full text and fails its
// disk check. Before, mem_doctor had no disk check, and on the full disk mcp did not start.
TEST(DiskFull, McpServesReadsAndItsDoctorFailsTheDiskCheckAsTheCommandDoes) {
  CliSandbox box;
  SmallDisk disk(box.data(), "3m");
  REQUIRE_SMALL_DISK(disk);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(box.run({"save", "Note " + std::to_string(i), "Body"}).status, 0);
  disk.fill(496 * 1024);

  const VeltoRun doctor = box.run({"doctor"});
  EXPECT_EQ(doctor.status, 1);
  const Json report = report_of(doctor);
  const Json* space = check_named(report["checks"], "disk_space");
  ASSERT_NE(space, nullptr) << report.dump();
  EXPECT_EQ((*space)["severity"], "error");
  {
    McpChild mcp(box);
    const Json answer = mcp.call("mem_doctor", Json::object());
    EXPECT_EQ(answer["healthy"], false) << answer.dump();
    const Json* tool_space = check_named(answer["checks"], "disk_space");
    ASSERT_NE(tool_space, nullptr) << answer.dump();
    EXPECT_EQ(*tool_space, *space);
    EXPECT_EQ(answer["issues"], Json::array({(*space)["detail"]}));
    EXPECT_EQ(mcp.finish(), 0);
  }

  disk.free_space();
  disk.fill();
  ASSERT_FALSE(fs::exists(box.data() / "velto.db-shm"));
  McpChild mcp(box);
  EXPECT_EQ(mcp.call("mem_search", {{"query", "note"}})["results"].size(), 3u);
  const Json refused =
      mcp.request("tools/call", {{"name", "mem_save"}, {"arguments", {{"title", "T"}, {"content", "C"}}}});
  EXPECT_EQ(refused["result"]["isError"], true) << refused.dump();
  EXPECT_EQ(refused["result"]["structuredContent"]["error"]["message"], full_disk_sentence(box)) << refused.dump();
  const Json full = mcp.call("mem_doctor", Json::object());
  EXPECT_EQ(full["healthy"], false);
  EXPECT_NE(check_named(full["checks"], "disk_space"), nullptr) << full.dump();
  EXPECT_EQ(mcp.finish(), 0);
  EXPECT_EQ(memories_after_freeing(disk, box), 3);
}

// The copy an upgrade makes first does not fit: the open says so, leaves no copy, partial or
// whole, and the store keeps its version.
TEST(DiskFull, AnUpgradeWhoseBackupDoesNotFitLeavesNoCopyAndTheStoreAsItWas) {
  CliSandbox box;
  SmallDisk disk(box.data(), "16m");
  REQUIRE_SMALL_DISK(disk);
  {
    store::schema::fixture::build_at_version(box.database(), 26);
    store::Db db = store::schema::fixture::open_connection(box.database());
    store::schema::fixture::exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'demo', '/w')");
    store::schema::fixture::exec(db,
                                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
                                 "INSERT INTO observations (session_id, type, title, content, project) "
                                 "SELECT 's1', 'decision', 'Memory ' || i, hex(randomblob(1000)), 'demo' FROM n");
    store::schema::fixture::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  }
  // Room for the log index, not for a copy of the store.
  disk.fill(256 * 1024);

  const VeltoRun run = box.run({"stats"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, HasSubstr(full_disk_sentence(box)));
  for (const auto& entry : fs::directory_iterator(box.data())) {
    EXPECT_THAT(entry.path().filename().string(), Not(HasSubstr(".pre-schema-")));
  }
  disk.free_space();
  {
    store::Db db = store::schema::fixture::open_plain(box.database());
    EXPECT_EQ(store::schema::fixture::scalar_int(db, "PRAGMA user_version"), 26);
  }
  const VeltoRun again = box.run({"stats"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(report_of(again)["total_observations"], 500);
  EXPECT_TRUE(fs::exists(box.data() / "velto.db.pre-schema-26"));
}

}  // namespace disk_full_test
}  // namespace velto::testing
