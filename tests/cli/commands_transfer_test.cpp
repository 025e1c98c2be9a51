// export, import, import --from-ulvrax and obsidian-export through the real binary.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "store/sqlite.hpp"
#include "support/cli_sandbox.hpp"
#include "support/files.hpp"
#include "support/model_fixture.hpp"
#include "support/speed_switches.hpp"
#include "support/ulvrax_fixture.hpp"

namespace velto::cli {
namespace commands_transfer_test {

namespace fs = std::filesystem;
using testing::CliSandbox;
using testing::report_of;

using testing::read_file;

TEST(TransferCommands, ExportToAFileImportsIntoAnotherStore) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "Use JWT", "Tokens rotate daily", "--type", "decision"}).status, 0);
  ASSERT_EQ(box.run({"prompt", "how do tokens rotate"}).status, 0);

  const auto printed = box.run({"export"});
  ASSERT_EQ(printed.status, 0) << printed.err;
  EXPECT_TRUE(printed.out.starts_with("{\n  \"version\": \"0.1.0\",\n  \"exported_at\": \"")) << printed.out;
  EXPECT_TRUE(printed.out.ends_with("\n}\n"));

  const fs::path out = box.work() / "backup.json";
  std::ofstream(out) << "an older backup";
  const auto written = box.run({"export", "--output", "backup.json"});
  ASSERT_EQ(written.status, 0) << written.err;
  EXPECT_EQ(report_of(written),
            nlohmann::ordered_json::parse(R"({"output": ")" + out.string() +
                                          R"(", "sessions": 1, "observations": 1, "prompts": 1, "relations": 0})"));
  struct stat st {};
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(read_file(out).starts_with("{\n  \"version\""));

  CliSandbox other;
  std::ofstream(other.work() / "backup.json") << read_file(out);
  const auto imported = other.run({"import", "--input", "backup.json"});
  ASSERT_EQ(imported.status, 0) << imported.err;
  const auto report = report_of(imported);
  EXPECT_EQ(report["observations_imported"], 1);
  EXPECT_EQ(report["prompts_imported"], 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"sessions_imported", "observations_imported", "prompts_imported",
                                            "relations_imported", "relations_skipped", "prompt_tombstones_imported",
                                            "observation_versions_imported", "vectors"}));
  EXPECT_EQ(report_of(other.run({"import", "backup.json"}))["observations_imported"], 0);

  // With the model installed the import gives its memories their vectors itself, after its commit,
  // so the command's own backfill finds nothing left to do.
  CliSandbox embedded;
  testing::copy_fixture_model(embedded.data() / "model");
  std::ofstream(embedded.work() / "backup.json") << read_file(out);
  const auto with_model = embedded.run({"import", "backup.json"});
  ASSERT_EQ(with_model.status, 0) << with_model.err;
  EXPECT_EQ(report_of(with_model)["vectors"], nlohmann::ordered_json::parse(R"({"embedded": 0, "without_vector": 0})"))
      << with_model.out;
}

TEST(TransferCommands, ExportAndImportFailuresSayWhatWasBeingDone) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "One", "memory"}).status, 0);
  const std::string db = box.database().string();
  struct Case {
    std::vector<std::string> args;
    std::string err_start;
  };
  // A sparse file just above the ceiling costs no disk.
  const fs::path huge = box.work() / "huge.json";
  { std::ofstream(huge) << ""; }
  fs::resize_file(huge, (std::uintmax_t{1} << 30) + 1);
  std::ofstream(box.work() / "bad.json") << R"({"version": "0.1.0", "exported_at": "x", "sessions": 5})";
  std::ofstream(box.work() / "cut.json", std::ios::binary)
      << R"({"version": "0.1.0", "exported_at": "x"})" << '\0' << R"({"sessions": 5})";
  const Case cases[] = {
      {{"export", "--project", "  "}, "Error: project name cannot be empty\n"},
      {{"export", "--output", db}, "Error: write export to " + db + "\n"},
      {{"export", "--output", db + "-wal"}, "Error: write export to " + db + "-wal\n"},
      {{"export", "--output", db + "-shm"}, "Error: write export to " + db + "-shm\n"},
      {{"export", "--output", db + "-journal"}, "Error: write export to " + db + "-journal\n"},
      {{"export", "--output", "missing/dir/out.json"},
       "Error: write export to " + (box.work() / "missing/dir/out.json").string()},
      {{"import"}, "Error: import needs a file, or --from-ulvrax\n"},
      {{"import", "absent.json"}, "Error: read import file " + (box.work() / "absent.json").string() + "\n"},
      {{"import", "huge.json"}, "Error: read import file " + huge.string() + "\n"},
      {{"import", "bad.json"}, "Error: serialization error: invalid type"},
      // The whole file is the document: a NUL and whatever follows it make it not JSON.
      {{"import", "cut.json"}, "Error: serialization error: trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const auto run = box.run(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with(c.err_start)) << run.err;
  }
  // The store is still whole after the refused writes over it.
  EXPECT_EQ(report_of(box.run({"stats"}))["total_observations"], 1);
}

TEST(TransferCommands, RelationsOfUnknownWordsAreSkippedWithANotice) {
  CliSandbox box;
  std::ofstream(box.work() / "rel.json") << R"({"version": "0.1.0", "exported_at": "x",
    "sessions": [{"id": "s", "project": "p", "directory": "/d", "started_at": "x"}],
    "observations": [{"id": 1, "sync_id": "o1", "session_id": "s", "type": "bugfix", "title": "t", "content": "c",
      "scope": "project", "revision_count": 1, "duplicate_count": 1, "created_at": "x", "updated_at": "x"}],
    "relations": [{"sync_id": "r1", "source_id": "o1", "target_id": "o1", "relation": "hides",
      "judgment_status": "judged", "created_at": "x", "updated_at": "x"}]})";
  const auto run = box.run({"import", "rel.json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(report_of(run)["relations_skipped"], 1);
  EXPECT_NE(run.err.find("velto import: 1 relations were skipped because their relation word or judgment status"),
            std::string::npos)
      << run.err;
}

// An export file's memory record, in project p of session s.
std::string memory_record(const std::string& sync_id, const std::string& title, const std::string& content) {
  return nlohmann::ordered_json{{"id", 1},
                                {"sync_id", sync_id},
                                {"session_id", "s"},
                                {"type", "decision"},
                                {"title", title},
                                {"content", content},
                                {"project", "p"},
                                {"scope", "project"},
                                {"revision_count", 1},
                                {"duplicate_count", 1},
                                {"created_at", "2026-01-01 00:00:00"},
                                {"updated_at", "2026-01-01 00:00:00"}}
      .dump();
}

std::string export_file(const std::vector<std::string>& memories, const std::string& relations = "") {
  std::string list;
  for (const auto& m : memories) list += (list.empty() ? "" : ",") + m;
  return R"({"version": "0.1.0", "exported_at": "x",
    "sessions": [{"id": "s", "project": "p", "directory": "/d", "started_at": "2026-01-01 00:00:00"}],
    "observations": [)" +
         list + "], \"relations\": [" + relations + "]}";
}

// The titles a search of the whole store finds for one word.
std::vector<std::string> found_titles(const CliSandbox& box, const std::string& word) {
  const auto run = box.run({"search", word, "--all-projects"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> titles;
  for (const auto& hit : report_of(run)) titles.push_back(hit["title"].get<std::string>());
  return titles;
}

// Each relation row as "sync_id relation status reason actor", in sync id order.
std::vector<std::string> relation_rows(const fs::path& database) {
  auto db = store::Db::open(database.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db);
  if (!db) return {};
  auto stmt = store::Stmt::prepare(*db,
                                   "SELECT sync_id || ' ' || relation || ' ' || judgment_status || ' ' || "
                                   "ifnull(reason, '-') || ' ' || ifnull(marked_by_actor, '-') FROM memory_relations "
                                   "ORDER BY sync_id");
  EXPECT_TRUE(stmt);
  std::vector<std::string> rows;
  while (stmt && stmt->step().value_or(false)) rows.emplace_back(stmt->column_bytes(0));
  return rows;
}

// A title is stored as a save stores it, so no answer that shows it is larger than the limit.
TEST(TransferCommands, ImportedTitlesAreCutAsASaveCutsThem) {
  CliSandbox box;
  const std::string huge = "ledger\n\n  " + std::string(3u << 20, 'x');
  std::ofstream(box.work() / "big.json") << export_file(
      {memory_record("obs-big", huge, "the ledger rounds half to even"),
       memory_record("obs-small", "ledger   totals", "invoices close at midnight")});
  const auto run = box.run({"import", "big.json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(report_of(run)["observations_imported"], 2);
  EXPECT_NE(run.err.find("velto import: 1 memory titles were longer than 50000 bytes and were cut to that"),
            std::string::npos)
      << run.err;

  const auto titles = found_titles(box, "ledger");
  ASSERT_EQ(titles.size(), 2u);
  const auto big = std::ranges::find_if(titles, [](const std::string& t) { return t.starts_with("ledger x"); });
  ASSERT_NE(big, titles.end());
  EXPECT_EQ(big->size(), 50000u);
  EXPECT_TRUE(big->ends_with("... [truncated]"));
  EXPECT_NE(std::ranges::find(titles, "ledger totals"), titles.end());

  // A second import of the same file stores nothing, so it cuts nothing either.
  const auto again = box.run({"import", "big.json"});
  EXPECT_EQ(again.err.find("were cut"), std::string::npos) << again.err;
}

// A judged supersedes hides its target from every search; a file may say that only of a memory it
// carries itself, so one that merely names a memory of the store comes in unjudged.
TEST(TransferCommands, AFileCannotHideAMemoryItDoesNotCarry) {
  CliSandbox box;
  const std::string kept_copy = memory_record("obs-copy", "harbour copy", "the harbour opens at six");
  std::ofstream(box.work() / "store.json")
      << export_file({memory_record("obs-m", "harbour alone", "tide tables"),
                      memory_record("obs-named", "harbour named", "crane hours"), kept_copy});
  ASSERT_EQ(box.run({"import", "store.json"}).status, 0);

  const auto supersedes = [](const std::string& id, const std::string& source, const std::string& target) {
    return nlohmann::ordered_json{{"sync_id", id},
                                  {"source_id", source},
                                  {"target_id", target},
                                  {"relation", "supersedes"},
                                  {"reason", "newer"},
                                  {"confidence", 0.9},
                                  {"judgment_status", "judged"},
                                  {"marked_by_actor", "agent"},
                                  {"marked_by_kind", "agent"},
                                  {"created_at", "2026-01-01 00:00:00"},
                                  {"updated_at", "2026-01-01 00:00:00"}}
        .dump();
  };
  std::ofstream(box.work() / "hide.json") << export_file(
      {memory_record("obs-n", "unrelated note", "nothing about ships"),
       // Names a memory of the store, but is not its copy: it carries nothing of it.
       memory_record("obs-named", "harbour named", "another text under the same id"), kept_copy,
       memory_record("obs-old", "harbour old", "brought by this file"),
       memory_record("obs-new", "harbour new", "brought by this file, newer")},
      supersedes("rel-m", "obs-n", "obs-m") + "," + supersedes("rel-named", "obs-n", "obs-named") + "," +
          supersedes("rel-copy", "obs-n", "obs-copy") + "," + supersedes("rel-own", "obs-new", "obs-old"));
  const auto run = box.run({"import", "hide.json"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(report_of(run)["relations_imported"], 4);
  EXPECT_NE(run.err.find("velto import: 2 supersedes verdicts were stored as pending relations, unjudged"),
            std::string::npos)
      << run.err;

  auto titles = found_titles(box, "harbour");
  std::ranges::sort(titles);
  EXPECT_EQ(titles, (std::vector<std::string>{"harbour alone", "harbour named", "harbour new"}));

  // What came in unjudged waits for a verdict like any candidate, with none of the file's.
  EXPECT_EQ(relation_rows(box.database()),
            (std::vector<std::string>{"rel-copy supersedes judged newer agent", "rel-m pending pending - -",
                                      "rel-named pending pending - -", "rel-own supersedes judged newer agent"}));
}

TEST(TransferCommands, AdoptionFromTheCommandLine) {
  CliSandbox box;
  const fs::path source = box.root() / "ulvrax.db";
  testing::build_ulvrax_database(source);

  const auto dry = box.run({"import", "--from-ulvrax", "--source", source.string(), "--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_FALSE(fs::exists(box.data()));
  const auto dry_report = report_of(dry);
  EXPECT_EQ(dry_report["dry_run"], true);
  EXPECT_EQ(dry_report["target"], box.database().string());
  EXPECT_EQ(dry_report["found"]["observations"], 6);
  EXPECT_FALSE(dry_report.contains("vectors"));

  const auto real = box.run({"import", "--from-ulvrax", "--source", source.string()});
  ASSERT_EQ(real.status, 0) << real.err;
  const auto report = report_of(real);
  std::vector<std::string> keys;
  for (const auto& [k, v] : report.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"source", "target", "dry_run", "found", "adopted", "dropped", "vectors"}));
  EXPECT_EQ(report["adopted"]["observations"], 6);
  EXPECT_EQ(report_of(box.run({"stats"}))["total_observations"], 6);

  // The default source lives under the home directory.
  const auto again = box.run({"import", "--from-ulvrax"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "Error: no Ulvrax database found at ~/.ulvrax/ulvrax.db; pass --source to name one\n");
  fs::create_directories(box.home() / ".ulvrax");
  fs::copy_file(source, box.home() / ".ulvrax" / "ulvrax.db");
  const auto refused = box.run({"import", "--from-ulvrax", "--dry-run"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: " + box.database().string() + " already holds 2 sessions"))
      << refused.err;
}

// SQLite copies the source's indexes into the snapshot, and one on a function of Ulvrax's own
// cannot be built without it: the snapshot, a whole copy of the source, must not stay behind.
namespace {
void ulvrax_fold(sqlite3_context* context, int, sqlite3_value** values) { sqlite3_result_value(context, values[0]); }
}  // namespace

TEST(TransferCommands, AFailedAdoptionLeavesNoSnapshotBehind) {
  CliSandbox box;
  const fs::path source = box.root() / "ulvrax.db";
  testing::build_ulvrax_database(source);
  {
    auto db = store::Db::open(source.string(), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(db);
    ASSERT_EQ(sqlite3_create_function_v2(db->get(), "ulvrax_fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                         ulvrax_fold, nullptr, nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(db->exec("CREATE INDEX ulvrax_title_fold ON observations (ulvrax_fold(title))"));
  }
  const auto refused = box.run({"import", "--from-ulvrax", "--source", source.string()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.err.starts_with("Error: snapshot " + source.string())) << refused.err;
  EXPECT_NE(refused.err.find("no such function: ulvrax_fold"), std::string::npos) << refused.err;
  for (const auto& entry : fs::directory_iterator(box.data()))
    EXPECT_FALSE(entry.path().filename().string().starts_with("velto.db.adopting")) << entry.path();
  EXPECT_EQ(report_of(box.run({"stats"}))["total_observations"], 0);
}

TEST(TransferCommands, ObsidianExportPrintsItsReport) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "Fix: JWT / refresh!!", "body"}).status, 0);
  const auto first = box.run({"obsidian-export", "--vault", "vault"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "{\n  \"vault\": \"" + (box.work() / "vault").string() +
                           "\",\n  \"notes_written\": 1,\n  \"notes_unchanged\": 0,\n  \"session_hubs\": 1,\n"
                           "  \"topic_hubs\": 0,\n  \"graph_config_written\": true,\n  \"orphaned_notes\": 0\n}\n");
  EXPECT_TRUE(fs::exists(box.work() / "vault" / "velto" / "fix-jwt-refresh-1.md"));
  const auto limited = box.run({"obsidian-export", "--vault", "vault", "--limit", "1", "--graph-config", "skip"});
  ASSERT_EQ(limited.status, 0) << limited.err;
  EXPECT_EQ(report_of(limited)["notes_unchanged"], 1);
  EXPECT_TRUE(report_of(limited)["orphaned_notes"].is_null());

  std::ofstream(box.work() / "plain") << "x";
  const auto blocked = box.run({"obsidian-export", "--vault", "plain"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_TRUE(blocked.err.starts_with("Error: write " + (box.work() / "plain").string() + "/velto/")) << blocked.err;
}

// Every regular file under `dir`, links not followed, relative to it.
std::vector<std::string> files_under(const fs::path& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(fs::relative(it->path(), dir).string());
  }
  std::ranges::sort(files);
  return files;
}

// A folder of the vault that is a link (the vault is shared, or was copied from elsewhere) would
// take the notes wherever it points; the export refuses it and writes nothing at all.
TEST(TransferCommands, AVaultFolderThatIsALinkIsRefusedAndNothingIsWritten) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "Rotate keys", "weekly", "--topic-key", "auth/keys"}).status, 0);
  ASSERT_EQ(box.run({"save", "Refresh tokens", "daily", "--topic-key", "auth/tokens"}).status, 0);
  const std::string linked[] = {"velto", "velto/_sessions", "velto/_topics", ".obsidian"};
  int n = 0;
  for (const std::string& folder : linked) {
    SCOPED_TRACE(folder);
    const fs::path vault = box.work() / ("vault-" + std::to_string(n));
    const fs::path outside = box.work() / ("outside-" + std::to_string(n++));
    fs::create_directories(outside);
    fs::create_directories((vault / folder).parent_path());
    fs::create_symlink(outside, vault / folder);

    const auto run = box.run({"obsidian-export", "--vault", vault.string(), "--graph-config", "force"});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Error: write " + (vault / folder).string() + "/")) << run.err;
    EXPECT_NE(run.err.find((vault / folder).string() + " is a symbolic link (to " + outside.string() +
                           "); it was left as it was and nothing was written through it"),
              std::string::npos)
        << run.err;
    EXPECT_TRUE(fs::is_empty(outside));
    // Written as one batch, the refused export leaves the vault as it was; written file by file
    // (the flush switched off), the notes before the refused folder stay, as any failure leaves them.
    if (testing::switch_on("VELTO_VAULT_ONE_FLUSH")) {
      EXPECT_EQ(files_under(vault), std::vector<std::string>{});
    }
    EXPECT_TRUE(fs::is_symlink(vault / folder));
  }

  // Graph settings already behind a linked settings folder are only looked at, so the usual run
  // over such a vault still writes its notes.
  const fs::path vault = box.work() / "shared-settings";
  const fs::path settings = box.work() / "settings";
  fs::create_directories(settings);
  std::ofstream(settings / "graph.json") << "{}";
  fs::create_directories(vault);
  fs::create_symlink(settings, vault / ".obsidian");
  const auto run = box.run({"obsidian-export", "--vault", vault.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(report_of(run)["notes_written"], 2);
  EXPECT_EQ(report_of(run)["graph_config_written"], false);
  EXPECT_EQ(read_file(settings / "graph.json"), "{}");
}

// A command run as `nobody`; its exit status.
int run_as_nobody(const std::vector<std::string>& command) {
  std::vector<std::string> args{"-u", "nobody", "--"};
  args.insert(args.end(), command.begin(), command.end());
  return testing::run_program("/usr/sbin/runuser", args).status;
}

// A link another user planted where the export is to be written names one of this user's files;
// the export refuses it, in a shared sticky directory (where the kernel may guard the link too,
// when fs.protected_symlinks is on) as in any other, rather than replace that file.
TEST(TransferCommands, AnExportNeverReplacesAFileThroughAnotherUsersLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "planting a link as another user (nobody) needs root";
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "One", "memory"}).status, 0);
  fs::permissions(box.root(), fs::perms(0755));
  const fs::path bashrc = box.home() / ".bashrc";
  std::ofstream(bashrc) << "keep me";
  const fs::path sticky = box.root() / "shared";
  const fs::path plain = box.root() / "open";
  fs::create_directories(sticky);
  fs::create_directories(plain);
  fs::permissions(sticky, fs::perms(01777));
  fs::permissions(plain, fs::perms(0777));

  const fs::path mine = box.root() / "mine.json";
  fs::create_symlink(sticky / "theirs.json", mine);
  ASSERT_EQ(run_as_nobody({"ln", "-s", bashrc.string(), (sticky / "theirs.json").string()}), 0);
  ASSERT_EQ(run_as_nobody({"ln", "-s", bashrc.string(), (plain / "export.json").string()}), 0);
  // Through a link of the user's own to one of another user's: the other link still decides.
  for (const fs::path& output : {sticky / "theirs.json", plain / "export.json", mine}) {
    SCOPED_TRACE(output);
    const auto run = box.run({"export", "--output", output.string()});
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Error: write export to " + output.string() + "\n\nCaused by:\n    " + output.string() +
                           " is a symbolic link owned by another user; it was left as it was and nothing was written "
                           "through it\n");
    EXPECT_EQ(read_file(bashrc), "keep me");
    EXPECT_TRUE(fs::is_symlink(output));
  }
  EXPECT_EQ(files_under(sticky), std::vector<std::string>{});
  EXPECT_EQ(files_under(box.home()), std::vector<std::string>{".bashrc"});

  // A link of the user's own is followed as before: its target gets the export, the link stays.
  const fs::path real = box.work() / "real.json";
  std::ofstream(real) << "an older export";
  fs::create_symlink(real, sticky / "own.json");
  const auto own = box.run({"export", "--output", (sticky / "own.json").string()});
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_TRUE(read_file(real).starts_with("{\n  \"version\": \"0.1.0\""));
  EXPECT_TRUE(fs::is_symlink(sticky / "own.json"));
}

// The pid of a process that has ended and been reaped.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

void plant(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "half written";
}

// Runs killed before their rename left temporary copies beside the vault's files and the export
// file; a later run removes those of runs that have ended, and nothing else.
TEST(TransferCommands, ExportsRemoveTheTemporaryFilesOfEndedRunsOnly) {
  CliSandbox box;
  ASSERT_EQ(box.run({"save", "Fix: JWT / refresh!!", "body", "--topic-key", "auth/jwt"}).status, 0);
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getpid());
  const fs::path vault = box.work() / "vault";
  const fs::path notes = vault / "velto";
  const fs::path out = box.work() / "out";

  const std::vector<fs::path> gone = {
      notes / (".fix-jwt-refresh-1.md.tmp." + dead + ".0"),
      notes / (".a-deleted-note-9.md.tmp." + dead + ".17"),
      notes / "_sessions" / (".manual-save-work.md.tmp." + dead + ".1"),
      notes / "_topics" / (".auth.md.tmp." + dead + ".2"),
      vault / ".obsidian" / (".graph.json.tmp." + dead + ".3"),
      out / (".backup.json.tmp." + dead + ".0"),
  };
  const std::vector<fs::path> kept = {
      // A run still going may yet rename its file.
      notes / (".fix-jwt-refresh-1.md.tmp." + live + ".0"),
      out / (".backup.json.tmp." + live + ".4"),
      // Other shapes, though they name an ended process.
      notes / (".fix-jwt-refresh-1.md.tmp." + dead),
      notes / (".fix-jwt-refresh-1.md.tmp.0" + dead + ".0"),
      notes / (".fix-jwt-refresh-1.md.tmp." + dead + ".00"),
      notes / (".fix-jwt-refresh-1.md.tmp." + dead + ".0.bak"),
      notes / (".fix-jwt-refresh-1.md.tmp." + dead + ".x"),
      notes / ("fix-jwt-refresh-1.md.tmp." + dead + ".0"),
      notes / (".fix-jwt-refresh-1.md.temp." + dead + ".0"),
      notes / (".draft notes.md.tmp." + dead + ".0"),
      notes / (".todo.txt.tmp." + dead + ".0"),
      notes / (".tmp." + dead + ".0"),
      vault / ".obsidian" / (".workspace.json.tmp." + dead + ".0"),
      out / (".other.json.tmp." + dead + ".0"),
      out / (".backup.json.tmp." + dead + ".0.json"),
      // Beside the file a link at graph.json points to, outside the vault: the link is replaced,
      // never written through, so no copy of ours is ever there.
      box.work() / "settings" / (".graph.json.tmp." + dead + ".5"),
  };
  for (const auto& path : gone) plant(path);
  for (const auto& path : kept) plant(path);
  // Only regular files are ours: a directory and a link of the shape stay.
  fs::create_directories(notes / (".dir-1.md.tmp." + dead + ".0"));
  fs::create_symlink(box.work() / "elsewhere", notes / (".link-1.md.tmp." + dead + ".0"));
  plant(box.work() / "settings" / "graph.json");
  fs::create_symlink(box.work() / "settings" / "graph.json", vault / ".obsidian" / "graph.json");

  const auto exported = box.run({"obsidian-export", "--vault", "vault", "--limit", "5"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const auto written = box.run({"export", "--output", "out/backup.json"});
  ASSERT_EQ(written.status, 0) << written.err;

  for (const auto& path : gone) EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << path;
  for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_TRUE(fs::is_directory(notes / (".dir-1.md.tmp." + dead + ".0")));
  EXPECT_TRUE(fs::is_symlink(notes / (".link-1.md.tmp." + dead + ".0")));
  EXPECT_TRUE(fs::exists(notes / "fix-jwt-refresh-1.md"));
  EXPECT_TRUE(fs::exists(out / "backup.json"));
}

}  // namespace commands_transfer_test
}  // namespace velto::cli
