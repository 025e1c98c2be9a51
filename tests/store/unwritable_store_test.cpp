// A store the real binary cannot write, or whose pages are damaged: the doctor reports the damage
// instead of failing on it, and the commands that only read go on, on a full disk and on a
// read-only directory, while every write says why it changed nothing.

#include "support/unwritable_store.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "doctor/diagnostics.hpp"
#include "search/store_open.hpp"
#include "store/schema_fixture.hpp"
#include "support/cli_sandbox.hpp"
#include "support/files.hpp"
#include "support/mcp_child.hpp"
#include "support/other_user.hpp"

namespace velto::testing::unwritable_store_test {

namespace fs = std::filesystem;
namespace fixture = store::schema::fixture;
using Json = nlohmann::ordered_json;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kPageSize = 4096;

// A store of `memories` memories made by the binary's own open, folded into the file alone.
void fill_store(const CliSandbox& box, int memories) {
  ASSERT_EQ(box.run({"stats"}).status, 0);
  store::Db db = fixture::open_connection(box.database());
  fixture::exec(db, "INSERT INTO sessions (id, project, directory) VALUES ('s1', 'work', '/w')");
  fixture::exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                        std::to_string(memories) +
                        ") INSERT INTO observations (session_id, type, title, content, project) "
                        "SELECT 's1', 'decision', 'Memory ' || i, 'the frobnicator ' || i || ' keeps its widget', "
                        "'work' FROM n");
  fixture::exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

// Overwrites page `page` (counted from 1) with garbage.
void damage_page(const fs::path& database, std::int64_t page) {
  const int fd = ::open(database.c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  const std::string garbage(kPageSize, '\xA5');
  ASSERT_EQ(::pwrite(fd, garbage.data(), garbage.size(), (page - 1) * kPageSize), kPageSize);
  ::close(fd);
}

// A leaf page of the unstemmed index's data: the damage the doctor must name, which leaves the
// memories themselves readable.
std::int64_t index_leaf_page(const fs::path& database) {
  store::Db db = fixture::open_plain(database);
  return fixture::scalar_int(
      db, "SELECT pageno FROM dbstat WHERE name = 'observations_exact_data' AND pagetype = 'leaf' LIMIT 1");
}

const Json* check_named(const Json& report, std::string_view code) {
  for (const Json& check : report["checks"])
    if (check["code"] == code) return &check;
  return nullptr;
}

TEST(DamagedStore, TheDoctorReportsTheBadPagesAndRepairsNothing) {
  CliSandbox box;
  fill_store(box, 259);
  damage_page(box.database(), index_leaf_page(box.database()));

  const VeltoRun doctor = box.run({"doctor"});
  EXPECT_EQ(doctor.status, 1) << doctor.err;
  EXPECT_THAT(doctor.err, Not(HasSubstr("Error:")));
  const Json report = report_of(doctor);
  EXPECT_EQ(report["healthy"], false);
  const Json* integrity = check_named(report, "sqlite_integrity");
  ASSERT_NE(integrity, nullptr) << report.dump();
  EXPECT_EQ((*integrity)["ok"], false);
  EXPECT_EQ((*integrity)["severity"], "error");
  const std::string detail = (*integrity)["detail"].get<std::string>();
  EXPECT_THAT(detail, HasSubstr("SQLite integrity check: ["));
  EXPECT_THAT(detail, HasSubstr("`velto export"));
  ASSERT_FALSE(report["integrity_check"].empty());
  EXPECT_NE(report["integrity_check"][0], "ok");
  EXPECT_THAT(detail, HasSubstr(store::escape_debug_text(report["integrity_check"][0].get<std::string>())));
  // The checks after it still ran.
  EXPECT_NE(check_named(report, "hook_spool"), nullptr);
  EXPECT_EQ(report["observations"], 259);

  const VeltoRun one = box.run({"doctor", "--check", "sqlite_integrity"});
  EXPECT_EQ(one.status, 1) << one.err;
  EXPECT_EQ(report_of(one)["checks"].size(), 1u);

  const std::string before = read_file(box.database());
  const VeltoRun repair = box.run({"doctor", "--repair"});
  EXPECT_EQ(repair.status, 1) << repair.err;
  EXPECT_THAT(repair.err, HasSubstr("--repair changed nothing"));
  const Json repaired = report_of(repair);
  EXPECT_FALSE(repaired.contains("rebuilt")) << repaired.dump();
  EXPECT_EQ(check_named(repaired, "sqlite_integrity")->at("ok"), false);
  EXPECT_EQ(read_file(box.database()), before);

  // The memories are still there to be taken out.
  const VeltoRun exported = box.run({"export", "--output", (box.root() / "out.json").string()});
  EXPECT_EQ(exported.status, 0) << exported.err;

  McpChild mcp(box);
  const Json tool = mcp.call("mem_doctor", Json::object());
  EXPECT_EQ(tool["healthy"], false) << tool.dump();
  const Json* tool_integrity = check_named(tool, "sqlite_integrity");
  ASSERT_NE(tool_integrity, nullptr) << tool.dump();
  EXPECT_EQ((*tool_integrity)["detail"], detail);
  EXPECT_EQ(mcp.finish(), 0);
}

// The header itself is gone: nothing can be reported, and the one error says which file.
TEST(DamagedStore, AFileThatCannotBeOpenedIsNamed) {
  CliSandbox box;
  fill_store(box, 3);
  damage_page(box.database(), 1);
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"doctor"}, {"doctor", "--repair"}, {"stats"}}) {
    SCOPED_TRACE(command.back());
    const VeltoRun run = box.run(command);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, HasSubstr(box.database().string()));
  }
}

VeltoRun run_in(const CliSandbox& box, const fs::path& data, std::vector<std::string> args) {
  args.insert(args.begin(), {"--data-dir", data.string()});
  RunOptions options;
  options.cwd = box.work();
  options.env = {{"HOME", box.home().string()}};
  return run_velto(args, options);
}

// What every command that only reads must do on a store it cannot write: answer, and say once why
// it did not write.
void reads_go_on(const CliSandbox& box, const fs::path& data, std::string_view notice) {
  for (const std::vector<std::string>& command : {std::vector<std::string>{"search", "frobnicator"},
                                                  {"recent"},
                                                  {"timeline", "1"},
                                                  {"stats"},
                                                  {"projects", "list"},
                                                  {"context"},
                                                  {"export", "--output", (box.root() / "out.json").string()}}) {
    SCOPED_TRACE(command.front());
    const VeltoRun run = run_in(box, data, command);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.err, HasSubstr(notice));
    EXPECT_EQ(run.err.find(notice), run.err.rfind(notice)) << run.err;
  }
  const VeltoRun stats = run_in(box, data, {"stats"});
  EXPECT_EQ(report_of(stats)["total_observations"], 3);
  EXPECT_THAT(read_file(box.root() / "out.json"), HasSubstr("the frobnicator 2"));
}

TEST(ReadOnlyStore, ReadsGoOnAndAWriteSaysReadOnly) {
  CliSandbox box;
  fill_store(box, 3);
  const std::string before = read_file(box.database());
  // A name an SQLite URI would read as parameters, were it not escaped.
  ReadOnlyView directory(box.data(), box.root() / "view ?immutable=0&mode=rw#%41");
  if (!directory.ready()) GTEST_SKIP() << "no read-only directory could be made: " << directory.why_not();
  const fs::path data = directory.path();

  reads_go_on(box, data, "is read-only here, so it is read without being written");
  const VeltoRun doctor = run_in(box, data, {"doctor"});
  const Json report = report_of(doctor);
  EXPECT_EQ(check_named(report, "sqlite_integrity")->at("ok"), true) << report.dump();
  EXPECT_EQ(check_named(report, "observation_fts_integrity")->at("severity"), "warning") << report.dump();

  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"save", "Another", "Body"}, {"doctor", "--repair"}}) {
    SCOPED_TRACE(command.front());
    const VeltoRun write = run_in(box, data, command);
    EXPECT_EQ(write.status, 1);
    EXPECT_THAT(write.err, HasSubstr("is read-only here, so nothing could be written and nothing was changed"));
    EXPECT_THAT(write.err, Not(HasSubstr("unable to open database file")));
  }
  EXPECT_EQ(read_file(box.database()), before);
}

// What the commands rest on: a store opened without writing hands out no write transaction, and
// one opened as usual there is refused with the same words.
TEST(ReadOnlyStore, AStoreOpenedWithoutWritingRefusesEveryWrite) {
  CliSandbox box;
  fill_store(box, 3);
  ReadOnlyView directory(box.data(), box.root() / "view");
  if (!directory.ready()) GTEST_SKIP() << "no read-only directory could be made: " << directory.why_not();
  store::StoreOptions options;
  options.database_path = directory.path() / "velto.db";
  options.read_only_when_unwritable = true;
  auto opened = search::open_store(options);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->write_block(), store::WriteBlock::ReadOnly);
  auto write = store::begin_write(*opened);
  ASSERT_FALSE(write);
  EXPECT_TRUE(store::is_read_only(write.error()));
  EXPECT_EQ(write.error().code(), "store_error");

  options.read_only_when_unwritable = false;
  auto refused = search::open_store(options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), write.error().message());
}

// Each check's code, whether it passed and how much its failure matters: what a reader acts on.
std::vector<std::string> verdicts(const Json& checks) {
  std::vector<std::string> out;
  for (const Json& check : checks) {
    // Whether others may read it is what differs between the ways, not the store's health.
    if (check["code"] == "store_private") continue;
    out.push_back(check["code"].get<std::string>() + (check["ok"].get<bool>() ? " ok " : " failed ") +
                  check["severity"].get<std::string>());
  }
  return out;
}

// The same store met three ways it cannot be written: through a read-only mount, as a file made
// immutable in a directory that can be written, and as another user's shared store in a directory
// this user may only read. The doctor and mem_doctor say the same of each: the read-only notice
// once, the index checks that need the write lock as warnings, a healthy store and its own journal
// mode. Before, the immutable file failed four index checks as errors with no notice, and the
// other two warned "journal mode is delete, not wal".
TEST(ReadOnlyStore, TheDoctorGivesOneVerdictHoweverTheStoreWasMadeReadOnly) {
  const std::string notice = "is read-only here, so it is read without being written";
  const std::vector<std::string> needs_the_write_lock = {"observation_fts_integrity", "prompt_fts_integrity",
                                                         "observation_exact_fts_integrity",
                                                         "observation_stems_fts_integrity"};
  std::optional<std::vector<std::string>> first;
  for (const std::string way : {"read-only mount", "immutable file", "another user's directory"}) {
    SCOPED_TRACE(way);
    CliSandbox box;
    fill_store(box, 3);
    // The rows written under the binary's feet get their hashes, so that the store is healthy.
    ASSERT_EQ(box.run({"doctor", "--repair"}).status, 0);
    const std::string before = read_file(box.database());
    fs::path data = box.data();
    McpLaunch launch;
    std::optional<ReadOnlyView> view;
    std::optional<ImmutableFile> immutable;
    if (way == "read-only mount") {
      view.emplace(box.data(), box.root() / "view");
      if (!view->ready()) GTEST_SKIP() << view->why_not();
      data = view->path();
    } else if (way == "immutable file") {
      immutable.emplace(box.database());
      if (!immutable->ready()) GTEST_SKIP() << immutable->why_not();
    } else {
      if (auto why = OtherUser::why_not({box.root(), velto_binary()})) GTEST_SKIP() << *why;
      share_read_only(box.root(), box.data());
      launch.as_user = OtherUser::command();
    }
    launch.data_dir = data;

    RunOptions options{.env = {{"HOME", box.home().string()}}, .cwd = box.work()};
    const std::vector<std::string> args = {"--data-dir", data.string(), "doctor"};
    const VeltoRun doctor = launch.as_user.empty() ? run_velto(args, options) : OtherUser::run(args, options);
    // A store shared with every user is one that other user may read, and the doctor says so.
    const bool shared = way == "another user's directory";
    EXPECT_EQ(doctor.status, shared ? 1 : 0) << doctor.err;
    EXPECT_THAT(doctor.err, HasSubstr(notice));
    EXPECT_EQ(doctor.err.find(notice), doctor.err.rfind(notice)) << doctor.err;
    const Json report = report_of(doctor);
    EXPECT_EQ(report["healthy"], !shared) << report.dump();
    EXPECT_EQ(check_named(report, "store_private")->at("ok"), !shared) << report.dump();
    EXPECT_THAT(report.dump(), Not(HasSubstr("attempt to write")));
    EXPECT_EQ(report["journal_mode"], "wal");
    EXPECT_EQ(check_named(report, "journal_mode")->at("ok"), true);
    for (const std::string& code : needs_the_write_lock) {
      const Json* check = check_named(report, code);
      ASSERT_NE(check, nullptr) << code;
      EXPECT_EQ((*check)["severity"], "warning") << code;
      EXPECT_THAT((*check)["detail"].get<std::string>(), HasSubstr(doctor::kReadOnlyStoreText)) << code;
    }
    if (!first) first = verdicts(report["checks"]);
    EXPECT_EQ(verdicts(report["checks"]), *first);

    McpChild mcp(box, {}, launch);
    const Json answer = mcp.call("mem_doctor", Json::object());
    EXPECT_EQ(answer["healthy"], !shared) << answer.dump();
    EXPECT_EQ(answer["journal_mode"], "wal");
    EXPECT_EQ(verdicts(answer["checks"]), *first);
    EXPECT_EQ(mcp.finish(), 0);
    EXPECT_EQ(read_file(box.database()), before);
  }
}

TEST(FullDiskStore, ReadsGoOnAndTheDoctorFailsItsDiskCheck) {
  CliSandbox box;
  SmallDisk disk(box.data(), "2m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  fill_store(box, 3);
  disk.fill();
  ASSERT_FALSE(fs::exists(box.data() / "velto.db-shm"));

  reads_go_on(box, box.data(), "is full, so it is read without being written");
  const VeltoRun doctor = run_in(box, box.data(), {"doctor"});
  EXPECT_EQ(doctor.status, 1);
  const Json report = report_of(doctor);
  const Json* space = check_named(report, "disk_space");
  ASSERT_NE(space, nullptr) << report.dump();
  EXPECT_EQ((*space)["ok"], false);
  EXPECT_EQ((*space)["severity"], "error");

  const VeltoRun save = run_in(box, box.data(), {"save", "Another", "Body"});
  EXPECT_EQ(save.status, 1);
  EXPECT_THAT(save.err, HasSubstr("the disk holding the data directory " + box.data().string() + " is full"));
  EXPECT_EQ(report_of(run_in(box, box.data(), {"stats"}))["total_observations"], 3);
}

}  // namespace velto::testing::unwritable_store_test
