// A store the real binary cannot write, or whose pages are damaged: the doctor reports the damage
// instead of failing on it, and the commands that only read go on, on a full disk and on a
// read-only directory, while every write says why it changed nothing.

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "search/store_open.hpp"
#include "store/schema_fixture.hpp"
#include "support/cli_sandbox.hpp"
#include "support/mcp_child.hpp"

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

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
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

  const std::string before = file_bytes(box.database());
  const VeltoRun repair = box.run({"doctor", "--repair"});
  EXPECT_EQ(repair.status, 1) << repair.err;
  EXPECT_THAT(repair.err, HasSubstr("--repair changed nothing"));
  const Json repaired = report_of(repair);
  EXPECT_FALSE(repaired.contains("rebuilt")) << repaired.dump();
  EXPECT_EQ(check_named(repaired, "sqlite_integrity")->at("ok"), false);
  EXPECT_EQ(file_bytes(box.database()), before);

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

// A directory this process cannot write, made the strongest way it can: a read-only bind mount
// as root, where a mode does not stop a write; a mode without write permission otherwise.
class ReadOnlyDirectory {
 public:
  ReadOnlyDirectory(const fs::path& source, const fs::path& view) : view_(view) {
    fs::create_directories(view);
    if (::geteuid() != 0) {
      ::chmod(source.c_str(), 0500);
      chmodded_ = source;
      view_ = source;
      ready_ = true;
      return;
    }
    if (::mount(source.c_str(), view.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      why_not_ = "a bind mount needs CAP_SYS_ADMIN, and as root a mode does not stop a write";
      return;
    }
    mounted_ = true;
    if (::mount(nullptr, view.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
      why_not_ = "the bind mount could not be made read-only";
      return;
    }
    ready_ = true;
  }
  ~ReadOnlyDirectory() {
    if (mounted_) ::umount2(view_.c_str(), MNT_DETACH);
    if (!chmodded_.empty()) ::chmod(chmodded_.c_str(), 0700);
  }
  ReadOnlyDirectory(const ReadOnlyDirectory&) = delete;
  ReadOnlyDirectory& operator=(const ReadOnlyDirectory&) = delete;

  bool ready() const { return ready_; }
  const std::string& why_not() const { return why_not_; }
  // The directory as the binary sees it.
  const fs::path& path() const { return view_; }

 private:
  fs::path view_;
  fs::path chmodded_;
  bool mounted_ = false;
  bool ready_ = false;
  std::string why_not_;
};

// A small tmpfs of its own, filled to the last byte.
class FullDisk {
 public:
  explicit FullDisk(const fs::path& dir) : dir_(dir) {
    fs::create_directories(dir);
    mounted_ = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
  }
  ~FullDisk() {
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  bool mounted() const { return mounted_; }

  void fill() {
    const int fd = ::open((dir_ / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(64 * 1024, 'x');
    for (std::size_t chunk = block.size(); chunk >= 1;) {
      if (::write(fd, block.data(), chunk) <= 0) chunk /= 2;
    }
    ::close(fd);
  }

 private:
  fs::path dir_;
  bool mounted_ = false;
};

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
  EXPECT_THAT(file_bytes(box.root() / "out.json"), HasSubstr("the frobnicator 2"));
}

TEST(ReadOnlyStore, ReadsGoOnAndAWriteSaysReadOnly) {
  CliSandbox box;
  fill_store(box, 3);
  const std::string before = file_bytes(box.database());
  // A name an SQLite URI would read as parameters, were it not escaped.
  ReadOnlyDirectory directory(box.data(), box.root() / "view ?immutable=0&mode=rw#%41");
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
  EXPECT_EQ(file_bytes(box.database()), before);
}

// What the commands rest on: a store opened without writing hands out no write transaction, and
// one opened as usual there is refused with the same words.
TEST(ReadOnlyStore, AStoreOpenedWithoutWritingRefusesEveryWrite) {
  CliSandbox box;
  fill_store(box, 3);
  ReadOnlyDirectory directory(box.data(), box.root() / "view");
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

TEST(FullDiskStore, ReadsGoOnAndTheDoctorFailsItsDiskCheck) {
  CliSandbox box;
  FullDisk disk(box.data());
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN, and no other full disk can be made";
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
