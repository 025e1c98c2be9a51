/*
 * Runs uninstall_inventory against real files in a throwaway machine and checks both the report it
 * returns and what is left on disk. The fixture points HOME at a temporary directory, so agent
 * settings, the data directory, the store and the model are all made under one root. A test plants
 * files, calls run(), then compares the flags, the sentences in the remaining list and the file
 * system with each other. Fixture content comes mostly from the program's own writers, because the
 * uninstaller judges a file by its content as well as its name. Whatever is planted has to be
 * there before run() is called, since the report describes the directory as that call met it.
 */
#include "setup/uninstall.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "cloud/config.hpp"
#include "hooks/nudge.hpp"
#include "hooks/spool.hpp"
#include "search/store_open.hpp"
#include "setup/agents.hpp"
#include "setup/install.hpp"
#include "setup/mcp.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "support/files.hpp"
#include "support/model_fixture.hpp"
#include "support/other_user.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::setup {
namespace uninstall_test {

namespace fs = std::filesystem;
using testing::ScopedEnv;

// Creates the parent directories first, because an ofstream does not. An existing file is
// truncated, which lets a case replace a file that the store has just made. The stream is a
// temporary, so it is flushed and closed before the next statement reads the file.
void put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using testing::read_file;

// Returns void because ASSERT_TRUE needs that; a failure leaves this helper but not the test that
// called it. The opened store is a local, so it is destroyed on return and the uninstaller does
// not meet a store still held by the test.
void make_store(const fs::path& database) {
  store::StoreOptions options;
  options.database_path = database;
  auto opened = search::open_store(std::move(options));
  ASSERT_TRUE(opened) << opened.error().debug();
}

// What the hooks write, as they write it.
std::string capture_text() {
  // Goes through the hooks' own serializer, so the content that counts as a capture here follows
  // the real format when that changes.
  return hooks::spool_entry_text("SubagentStop", "2025-01-01T00:00:00Z", {"s1", "a learning", "demo", "subagent"},
                                 "/work");
}
// Fixed arguments give the same name in every test. The table of cases also appends suffixes such
// as .claim to it, and those are only recognised when the part before them is a proper spool name.
const std::string kCaptureName = hooks::spool_file_name(1765689600000, 4242, 7);

// Matches a substring within one line, so a test can give a whole sentence or just a file name. A
// sentence split over two entries of the list would not be found.
bool mentions(const UninstallReport& report, std::string_view text) {
  for (const auto& line : report.remaining)
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// A machine of its own: a home with velto in Claude Code and Pi, a default data directory with
// a store, and an executable in bin/ with the pinned model installed beside it under share/.
class Uninstall : public ::testing::Test {
 protected:
  // Only HOME gets a value. The other variables are unset so that settings on the developer's own
  // machine cannot lead the agents' paths out of the temporary home.
  Uninstall()
      : home_env_("HOME", home().string()),
        xdg_("XDG_CONFIG_HOME", std::nullopt),
        claude_("CLAUDE_CONFIG_DIR", std::nullopt),
        dsh_("DSH_HOME", std::nullopt),
        pi_("PI_CODING_AGENT_DIR", std::nullopt),
        appdata_("APPDATA", std::nullopt) {
    fs::create_directories(home());
    make_exe();
  }

  fs::path home() const { return root_.path() / "home"; }
  fs::path data() const { return home() / ".velto"; }
  fs::path database() const { return data() / "velto.db"; }
  fs::path exe() const { return root_.path() / "opt" / "bin" / "velto"; }
  void make_exe() const { put(exe(), "#!/bin/sh\n"); }
  fs::path shared_model() const { return root_.path() / "opt" / "share" / "velto" / "model"; }

  // Uses the real installer, so the uninstaller is tested on what it writes. Only Claude Code is
  // given instructions; Pi is installed with default options, and the file counts expected in the
  // dry run depend on these choices.
  void install_agents() {
    SetupOptions options;
    options.instructions = true;
    ASSERT_TRUE(install_agent("claude-code", options));
    ASSERT_TRUE(install_agent("pi", {}));
  }

  // The flag is inverted: yes = true means the run is carried out, while false sets dry_run. The
  // database and executable are passed explicitly, so nothing is derived from the test binary's
  // own location.
  UninstallReport run(bool yes, bool keep_data = false) {
    SetupOptions options;
    options.dry_run = !yes;
    options.keep_data = keep_data;
    return uninstall_inventory(options, database(), exe());
  }

  // Has to stay declared before the environment guards: members are constructed in this order, and
  // home_env_ calls home(), which reads root_. Destruction runs the other way, so the guards go
  // before the directory does.
  testing::TempDir root_;
  ScopedEnv home_env_, xdg_, claude_, dsh_, pi_, appdata_;
};

TEST_F(Uninstall, DryRunReportsEverythingAndChangesNothing) {
  install_agents();
  make_store(database());
  testing::copy_fixture_model(shared_model());
  // A backup beside the agent's file. The remaining list is expected to hold one line, the one
  // about the executable, so this file must not earn a line of its own.
  put(home() / ".claude.json.bak", "x");
  const std::string claude = read_file(home() / ".claude.json");

  const auto report = run(false);
  EXPECT_TRUE(report.dry_run);
  // There is one entry for every row of the agent table, including agents that were never
  // configured; those must show zero changed files and no error.
  ASSERT_EQ(report.agents.size(), AGENT_TABLE.size());
  for (const auto& a : report.agents) {
    SCOPED_TRACE(a.agent);
    const bool ours = a.agent == "claude-code" || a.agent == "pi";
    EXPECT_EQ(a.was_configured, ours);
    // The count is given in a dry run too, as the number of files that would change: 2 for Claude
    // Code, 3 for Pi and 0 for the rest.
    EXPECT_EQ(a.files_changed, a.agent == "claude-code" ? 2 : a.agent == "pi" ? 3 : 0);
    EXPECT_FALSE(a.error);
  }
  EXPECT_EQ(report.memories, 0);
  // The three files are listed although they stay, so model_files says what was found and
  // model_removed says whether it went.
  EXPECT_EQ(report.model_files.size(), 3u);
  // Nothing was removed, the model included.
  EXPECT_FALSE(report.model_removed);
  EXPECT_FALSE(report.data_removed);
  ASSERT_EQ(report.remaining.size(), 1u);
  EXPECT_TRUE(report.remaining[0].starts_with(exe().string() + " is still here"));
  // A dry run is not incomplete, even though data_removed is false and the remaining list is not
  // empty. The check therefore cannot rest on either of those alone.
  EXPECT_FALSE(uninstall_incomplete(report));
  EXPECT_EQ(read_file(home() / ".claude.json"), claude);
  EXPECT_TRUE(fs::exists(database()));
  EXPECT_TRUE(fs::exists(shared_model() / "model.safetensors"));

  const auto json = uninstall_report_json(report);
  std::vector<std::string> keys;
  // Collects the keys in iteration order. The expected order is not alphabetical, so the report
  // has to be built in a JSON type that keeps insertion order; a sorted one would put agents
  // first.
  for (const auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"dry_run", "agents", "data_dir", "data_dir_removed", "data_removed",
                                            "data_kept", "data_files", "memories", "binary", "binary_removed",
                                            "model_files", "model_removed", "remaining"}));
}

TEST_F(Uninstall, ACarriedOutRunLeavesNothingOfVeltoButTheProgram) {
  install_agents();
  make_store(database());
  put(data() / "settings.json", "{\"language\": \"de\"}");
  put(data() / "cloud.json", *cloud::serialize_client_config({.server = "https://sync.example", .token = "t"}));
  put(data() / "hooks" / "spool" / kCaptureName, capture_text());
  put(data() / "hooks" / "spool" / "rejected" / kCaptureName, capture_text());
  put(data() / "hooks" / "session-1.nudge", hooks::session_state_text({.shown = {1, 2}}));
  // A copy of the real store, because a backup with this name is only removed when it holds a
  // SQLite database.
  fs::copy_file(database(), data() / "velto.db.pre-schema-26");
  testing::copy_fixture_model(shared_model());

  const auto report = run(true);
  EXPECT_FALSE(uninstall_incomplete(report));
  // The streamed part is evaluated only when the expectation fails, which is when a.error holds a
  // value, so the dereference never meets an empty optional.
  for (const auto& a : report.agents) EXPECT_FALSE(a.error) << a.agent << ": " << *a.error;
  EXPECT_TRUE(report.data_removed);
  // The directory itself can only go once it is empty, so this also proves that each planted file
  // went, down to the rejected capture two levels under hooks.
  EXPECT_TRUE(report.data_dir_removed);
  EXPECT_FALSE(fs::exists(data()));
  EXPECT_EQ(report.model_files.size(), 3u);
  EXPECT_TRUE(report.model_removed);
  // The model's directories an installer made go; share itself stays.
  EXPECT_FALSE(fs::exists(shared_model().parent_path()));
  EXPECT_TRUE(fs::exists(shared_model().parent_path().parent_path()));
  EXPECT_FALSE(fs::exists(home() / ".pi" / "agent" / "packages"));
  EXPECT_EQ(report.remaining.size(), 1u) << report.remaining[0];

  // Again, with nothing left: the absent data directory counts as removed.
  const auto again = run(true);
  EXPECT_FALSE(uninstall_incomplete(again));
  // data_removed means that no data is left, not that this run deleted some. The model flag works
  // differently: with no model files to remove it is false.
  EXPECT_TRUE(again.data_removed);
  EXPECT_FALSE(again.model_removed);
  for (const auto& a : again.agents) EXPECT_EQ(a.files_changed, 0) << a.agent;
}

TEST_F(Uninstall, KeepsWhatIsNotVeltosAndSaysWhy) {
  make_store(database());
  // The name resembles a backup but is not one the program uses, so the file stays and keeps the
  // directory from being removed.
  put(data() / "backup-1", "b");
  // A link named like velto's hooks directory stays, and so does what it points to.
  put(root_.path() / "elsewhere" / "keep.txt", "k");
  fs::create_directory_symlink(root_.path() / "elsewhere", data() / "hooks");
  // Another model under the pinned names, and a model directory reached through a link.
  put(exe().parent_path() / "model" / "config.json", "{\"another\": true}");
  testing::copy_fixture_model(root_.path() / "real-model");
  fs::create_directories(shared_model().parent_path());
  fs::create_directory_symlink(root_.path() / "real-model", shared_model());

  const auto report = run(true);
  EXPECT_TRUE(fs::exists(data() / "backup-1"));
  EXPECT_FALSE(fs::exists(database()));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(data() / "hooks")));
  EXPECT_TRUE(fs::exists(root_.path() / "elsewhere" / "keep.txt"));
  // The two flags part here: the store went, so the data counts as removed, while the foreign file
  // and the link still hold the directory.
  EXPECT_TRUE(report.data_removed);
  EXPECT_FALSE(report.data_dir_removed);
  EXPECT_TRUE(mentions(report, data().string() + " was kept: it holds files that Velto did not put there ("));
  EXPECT_TRUE(mentions(report, "backup-1"));
  EXPECT_TRUE(mentions(report, "hooks"));
  EXPECT_TRUE(mentions(report, (exe().parent_path() / "model" / "config.json").string() +
                                   " was kept: it is not the model this build installs"));
  // Spelled with ".." because the report names the path as joined from the executable's directory,
  // without normalising it. shared_model() leads to the same place but would not match as text.
  EXPECT_TRUE(mentions(report, (exe().parent_path() / ".." / "share" / "velto" / "model").string() +
                                   " was kept: it is a symbolic link, and Velto does not delete through one"));
  EXPECT_TRUE(fs::exists(root_.path() / "real-model" / "model.safetensors"));
  // Nothing of velto's model was there to remove: kept files fail nothing, and say nothing went.
  EXPECT_FALSE(report.model_removed);
  EXPECT_TRUE(report.model_files.empty());
  EXPECT_FALSE(uninstall_incomplete(report));
}

// A file goes only when its name and its content are both velto's; a folder only when it is
// empty afterwards. What stays is named, by its path under the data directory.
TEST_F(Uninstall, TellsItsOwnFilesByNameAndContent) {
  // Bytes of a genuine store, read after it was closed and kept after the scratch directory is
  // gone. Cases use them wherever a file has to pass as a database.
  std::string sqlite_bytes;
  {
    testing::TempDir scratch;
    make_store(scratch / "velto.db");
    sqlite_bytes = read_file(scratch / "velto.db");
  }
  // The length is passed because the fifth byte is zero: built from the pointer alone, the string
  // would end after four bytes.
  const std::string wal_header("\x37\x7f\x06\x82\x00\x2d\xe2\x18", 8);
  struct Case {
    std::string path;  // under the data directory
    std::string content;
    bool removed;
  };
  // Many names appear twice, once with content the program would write and once without, so
  // neither test can pass on the name alone. One foreign key is enough to keep a file:
  // settings.json with language goes, with language and mine it stays. The reverse holds for
  // store.db, which has genuine database bytes under a name that is not recognised. Lock, claim
  // and partial files may be empty and still go.
  const std::vector<Case> cases{
      {"settings.json", "{\"language\": \"de\", \"context_size\": \"slim\"}", true},
      {"settings.json", "{\"editor.tabSize\": 2}", false},
      {"settings.json", "{\"language\": \"de\", \"mine\": 1}", false},
      {"settings.json", "not json", false},
      {"cloud.json", *cloud::serialize_client_config({.server = "https://s", .projects = {"demo"}}), true},
      {"cloud.json", "{\"server\": \"https://s\", \"theme\": \"dark\"}", false},
      {"velto.db-wal", wal_header, true},
      {"velto.db-shm", "", true},
      {"velto.db.lock", "", true},
      {"velto.db.in-use", "mine", false},
      {"velto.db.pre-schema-26", sqlite_bytes, true},
      {"velto.db.pre-schema-26", "a dump of my own", false},
      {"velto.db.pre-schema-26.partial.99", "", true},
      {"velto.db.pre-schema-26.partial.99-journal", "a journal of my own", false},
      {"velto.db.adopting", sqlite_bytes, true},
      {"store.db", sqlite_bytes, false},
      {"backup-2024/dump.sql", "d", false},
      {"hooks/pre-commit", "#!/bin/sh\n", false},
      {"hooks/session-1.nudge", hooks::session_state_text({.last_nudge = "2025-01-01 10:00:00"}), true},
      {"hooks/session-1.nudge", "2025-01-01 10:00:00\n", true},
      {"hooks/session-1.nudge", "#!/bin/sh\n", false},
      {"hooks/spool/" + kCaptureName, capture_text(), true},
      {"hooks/spool/" + kCaptureName, "{}", false},
      {"hooks/spool/notes.json", capture_text(), false},
      {"hooks/spool/" + kCaptureName + ".claim", "", true},
      {"hooks/spool/" + kCaptureName + ".claimed-77", capture_text(), true},
      {"hooks/spool/rejected/" + kCaptureName, capture_text(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " holding " + c.content.substr(0, 40));
    // Each case starts from nothing, since a kept file of the case before would hold the directory
    // and turn data_dir_removed false.
    fs::remove_all(data());
    // The store comes first for two reasons: it marks the directory as the program's, and the
    // case's file then overwrites anything the store made under the same name.
    make_store(database());
    put(data() / c.path, c.content);

    const auto report = run(true);
    EXPECT_TRUE(report.data_removed);
    EXPECT_FALSE(fs::exists(database()));
    EXPECT_EQ(fs::exists(data() / c.path), !c.removed);
    // The planted file is the only thing in doubt, so the directory goes exactly when that file
    // does.
    EXPECT_EQ(report.data_dir_removed, c.removed);
    // The first component is what the listing of the data directory met, and a file inside the
    // hooks directory is named by its path.
    const std::string named = c.path.starts_with("hooks/") ? c.path : c.path.substr(0, c.path.find('/'));
    // The parentheses belong to the match, so the listing has to hold this name and no other. For
    // backup-2024/dump.sql the name is backup-2024; for hooks/pre-commit it is the whole path;
    // without a slash, find gives npos and the full name is used.
    EXPECT_EQ(mentions(report, "Velto did not put there (" + named + ")"), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(read_file(data() / c.path), c.content);
    }
  }
}

TEST_F(Uninstall, RefusesDirectoriesItCannotShowAreVeltos) {
  struct Case {
    std::string name;
    fs::path database;
    std::string sentence;
  };
  const std::vector<Case> cases{
      {"no store, not the default", root_.path() / "mine" / "velto.db", "holds no Velto store"},
      {"a file that is not a store", root_.path() / "other" / "velto.db", "holds no Velto store"},
      {"the home directory", home() / "velto.db", "it is the home directory"},
  };
  put(root_.path() / "mine" / "settings.json", "{}");
  put(root_.path() / "other" / "velto.db", "not sqlite");
  // A genuine store, so this case is refused for being the home directory and not for lack of a
  // store.
  make_store(home() / "velto.db");
  put(home() / "settings.json", "{}");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetupOptions options;
    // No executable is given, which is why report.binary is expected to be empty below.
    const auto report = uninstall_inventory(options, c.database, std::nullopt);
    EXPECT_FALSE(report.data_removed);
    EXPECT_TRUE(mentions(report, c.sentence));
    // A refused directory makes the run incomplete, unlike single foreign files or --keep-data,
    // which leave it complete.
    EXPECT_TRUE(uninstall_incomplete(report));
    EXPECT_FALSE(report.binary);
  }
  EXPECT_TRUE(fs::exists(root_.path() / "mine" / "settings.json"));
  EXPECT_TRUE(fs::exists(root_.path() / "other" / "velto.db"));
  EXPECT_TRUE(fs::exists(home() / "velto.db"));
  EXPECT_TRUE(fs::exists(home() / "settings.json"));
}

// What another user could have planted, or owns, is not velto's to delete.
TEST_F(Uninstall, KeepsADataDirectoryOthersMayWriteOrOwn) {
  make_store(database());
  put(data() / "settings.json", "{}");
  // Write permission for everyone is enough to refuse the whole directory, even though its files
  // would pass by name and content.
  ASSERT_EQ(::chmod(data().c_str(), 0777), 0);
  auto report = run(true);
  EXPECT_TRUE(mentions(report, data().string() + " was kept: every user of this machine can write to " +
                                   data().string() + ", so Velto cannot tell its own files there"));
  EXPECT_FALSE(report.data_removed);
  EXPECT_TRUE(uninstall_incomplete(report));
  EXPECT_TRUE(fs::exists(database()));
  EXPECT_TRUE(fs::exists(data() / "settings.json"));
  // Takes the first reason away again, so the second half is refused for the owner of the store
  // alone.
  ASSERT_EQ(::chmod(data().c_str(), 0700), 0);

  // Skipping returns from the test here, after the permission checks above have run; without root
  // only the ownership half is left out.
  if (::geteuid() != 0) GTEST_SKIP() << "a store of another user's needs root to make";
  ASSERT_EQ(::chown(database().c_str(), testing::OtherUser::kId, testing::OtherUser::kId), 0);
  report = run(true);
  EXPECT_TRUE(mentions(report, data().string() + " was kept: " + database().string() +
                                   " belongs to nobody, another user, and Velto deletes nothing of another user's"));
  EXPECT_FALSE(report.data_removed);
  EXPECT_TRUE(fs::exists(database()));
}

TEST_F(Uninstall, AStoreAnotherProcessIsWritingStays) {
  make_store(database());
  put(data() / "settings.json", "{}");
  auto writer = store::Db::open(database().string(), SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(writer);
  // Takes SQLite's write lock at once without changing anything. The lock belongs to this separate
  // connection, so the uninstaller is blocked as it would be by another process.
  ASSERT_TRUE(writer->exec("BEGIN IMMEDIATE"));

  const auto report = run(true);
  EXPECT_TRUE(fs::exists(database()));
  EXPECT_TRUE(fs::exists(data() / "settings.json"));
  EXPECT_FALSE(report.data_removed);
  EXPECT_FALSE(report.data_dir_removed);
  EXPECT_TRUE(mentions(report, database().string() + " was kept: another process is writing to it"));
  // The data goes as a whole or not at all: while the store is locked, settings.json stays too,
  // with a line of its own giving the reason.
  EXPECT_TRUE(mentions(
      report, (data() / "settings.json").string() + " was kept with the store: another process is writing to it"));
  EXPECT_TRUE(uninstall_incomplete(report));
  (void)writer->exec("ROLLBACK");
}

TEST_F(Uninstall, KeepDataLeavesTheDataDirectoryAlone) {
  install_agents();
  make_store(database());
  // Here the model lies inside the data directory, so keeping the data covers a directory that
  // holds more than the store.
  testing::copy_fixture_model(data() / "model");
  const auto report = run(true, true);
  EXPECT_TRUE(report.data_kept);
  EXPECT_FALSE(report.data_removed);
  EXPECT_TRUE(fs::exists(database()));
  EXPECT_TRUE(mentions(report, data().string() + " was kept: --keep-data was given"));
  // Data kept on request is not a failure, and the agents' entries are still removed, as the next
  // two checks show.
  EXPECT_FALSE(uninstall_incomplete(report));
  EXPECT_FALSE(agent_has_velto_server("claude-code", {}));
  EXPECT_FALSE(agent_has_velto_server("pi", {}));
}

TEST_F(Uninstall, AnAgentThatCannotBeChangedIsReportedAndTheOthersStillGo) {
  install_agents();
  // The object is never closed after the trailing comma, so the file cannot be parsed although it
  // mentions velto.
  put(home() / ".cursor" / "mcp.json", "{\"mcpServers\": {\"velto\": {}},");
  const auto report = run(true);
  for (const auto& a : report.agents) {
    SCOPED_TRACE(a.agent);
    EXPECT_EQ(a.error.has_value(), a.agent == "cursor");
  }
  // Index 6 is Cursor's place in the report, as the loop above shows that no other agent has an
  // error. A new agent placed ahead of it shifts this number.
  EXPECT_EQ(report.agents[6].error, "MCP configuration is not valid JSON");
  EXPECT_FALSE(agent_has_velto_server("claude-code", {}));
  EXPECT_TRUE(uninstall_incomplete(report));
}

}  // namespace uninstall_test
}  // namespace velto::setup
