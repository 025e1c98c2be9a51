/*
 * Tests the stale-citation check and its wording. The fixture builds a git repository for project
 * tools and a small SQLite store in a temporary directory; the tests fill or break that store, run
 * `check_stale_citations` from a chosen directory, and compare the verdict, severity and message.
 * The last test describes a report built by hand and needs neither store nor repository. Most
 * messages are matched word for word, so a change of wording must be made here too.
 */
#include "citations/check.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "citations/resolve.hpp"
#include "store/sqlite.hpp"
#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::citations {
namespace check_test {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Ends the message of a check that ran to completion; the messages of a refused or failed check do
// not carry it.
constexpr std::string_view kClosing =
    "Nothing was hidden, changed or written. A commit resolves whenever git holds the object, reachable or not, so a "
    "dangling one passes, and a shallow clone cannot see older history; paths are looked for in the current checkout "
    "only, so one that exists on another branch reads as missing, and a file name with no directory resolves when the "
    "repository root has it or any tracked file carries that name";

// A store file with the columns the check reads.
class Memories {
 public:
  explicit Memories(const fs::path& file) {
    db_ = std::move(*store::Db::open(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE));
    EXPECT_TRUE(db_.exec("CREATE TABLE observations (id INTEGER PRIMARY KEY, title TEXT NOT NULL, content TEXT NOT "
                         "NULL, project TEXT, scope TEXT NOT NULL DEFAULT 'project', deleted_at TEXT)")
                    .has_value());
  }
  void add(std::int64_t id, const std::string& content, const std::string& project = "tools",
           const std::string& scope = "project", bool deleted = false) {
    // The values go in by position, so they must follow the column order of the CREATE TABLE
    // above. A deleted memory is one whose `deleted_at` holds a time instead of null.
    auto stmt = store::Stmt::prepare(db_, "INSERT INTO observations VALUES (?1, 't', ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(stmt.has_value());
    (void)stmt->bind(1, id);
    (void)stmt->bind(2, content);
    (void)stmt->bind(3, project);
    (void)stmt->bind(4, scope);
    (void)stmt->bind(5, deleted ? std::optional<std::string_view>("2026-01-01 00:00:00") : std::nullopt);
    ASSERT_TRUE(stmt->run().has_value());
  }
  store::Db& db() { return db_; }

 private:
  store::Db db_;
};

class StaleCitationCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Made canonical because the expected messages spell out paths below it, and a temporary
    // directory can be reached through a symbolic link.
    base_ = fs::canonical(tmp_.path());
    testing::make_repo(base_ / "tools", "ssh://host/x/tools.git");
    write_file(base_ / "tools" / "src" / "a.rs", "a");
  }
  std::string unavailable(const std::string& reason) { return "stale citations could not be checked: " + reason; }

  TempDir tmp_;
  fs::path base_;
  // Must stay declared after `tmp_`, whose path it uses: members are built in this order and
  // destroyed in reverse, so the database goes first.
  Memories store_{tmp_.path() / "velto.db"};
};

TEST_F(StaleCitationCheck, NothingCitedPasses) {
  const CitationCheck empty = check_stale_citations(store_.db(), {base_ / "tools", std::nullopt});
  EXPECT_TRUE(empty.ok);
  EXPECT_EQ(empty.severity, CheckSeverity::Info);
  EXPECT_EQ(empty.code, "stale_citations");
  EXPECT_EQ(empty.detail, "0 memories of project tools were read and none of them cites a commit or a path. " +
                              std::string(kClosing));
  store_.add(1, "no citations here");
  store_.add(2, "nor here");
  // Run from a subdirectory this time, which still belongs to project tools.
  EXPECT_EQ(
      check_stale_citations(store_.db(), {base_ / "tools" / "src", std::nullopt}).detail,
      "2 memories of project tools were read and none of them cites a commit or a path. " + std::string(kClosing));
}

TEST_F(StaleCitationCheck, ResolvingAndStaleForms) {
  store_.add(1, "see `src/a.rs:3`");
  // "Tools" normalizes to the name of the repository's project, so the check goes ahead. The `:3`
  // after the file name does not stop the path from resolving.
  const CitationCheck good =
      check_stale_citations(store_.db(), {base_ / "tools", rules::ProjectName::normalize("Tools")});
  EXPECT_TRUE(good.ok);
  EXPECT_EQ(good.detail,
            "1 memories of project tools were read and every one of the 0 commit(s) and 1 path(s) they "
            "cite resolves. " +
                std::string(kClosing));

  // Twelve stale memories, ids 10 to 21, join the good one: 13 read, 12 stale. The message names
  // the first ten ids and counts the other two.
  for (int id = 10; id < 22; ++id) store_.add(id, "gone `src/gone" + std::to_string(id) + ".rs`");
  // Other scopes, other projects and deleted memories are never read.
  store_.add(30, "`src/personal.rs`", "tools", "personal");
  store_.add(31, "`src/other.rs`", "other");
  store_.add(32, "`src/deleted.rs`", "tools", "project", true);
  const CitationCheck bad = check_stale_citations(store_.db(), {base_ / "tools", std::nullopt});
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.severity, CheckSeverity::Warning);
  EXPECT_EQ(bad.detail,
            "12 of 13 memories of project tools cite a commit or path that no longer resolves: 0 of 0 "
            "commit(s) and 12 of 13 path(s). Memory ids: 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, and 2 "
            "more. " +
                std::string(kClosing));
}

TEST_F(StaleCitationCheck, RefusalsInOrder) {
  // Two repositories side by side below a directory that is none itself, so no single project can
  // be chosen.
  fs::create_directories(base_ / "ws" / "api");
  testing::make_repo(base_ / "ws" / "api", "ssh://h/x/api.git");
  testing::make_repo(base_ / "ws" / "web", "ssh://h/x/web.git");
  EXPECT_EQ(check_stale_citations(store_.db(), {base_ / "ws", std::nullopt}).detail,
            unavailable("ambiguous project: multiple git repositories found in cwd"));

  // Never created, so only its name is left to guess a project from, and a guess is refused.
  const fs::path gone = base_ / "gone";
  EXPECT_EQ(check_stale_citations(store_.db(), {gone, std::nullopt}).detail,
            unavailable("the project of " + gone.string() +
                        " is only a guess (this directory no longer exists, so this project name is a guess from its "
                        "name), so it is not known to be the one whose memories would be read"));

  // A project asked for by name must be the one the directory belongs to; a mismatch is refused
  // before any memory is judged.
  const CitationCheck other =
      check_stale_citations(store_.db(), {base_ / "tools", rules::ProjectName::normalize("billing")});
  EXPECT_EQ(other.detail, unavailable((base_ / "tools").string() +
                                      " belongs to project tools, not billing; run it from inside the repository of "
                                      "billing"));
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.severity, CheckSeverity::Warning);

  fs::create_directories(base_ / "plain");
  EXPECT_EQ(check_stale_citations(store_.db(), {base_ / "plain", std::nullopt}).detail,
            unavailable((base_ / "plain").string() + " is not inside a git repository"));

  // Named after its one child repository, yet not itself inside one.
  testing::make_repo(base_ / "single" / "child", "ssh://h/x/child.git");
  EXPECT_EQ(check_stale_citations(store_.db(), {base_ / "single", std::nullopt}).detail,
            unavailable((base_ / "single").string() + " is not inside a git repository"));
}

TEST_F(StaleCitationCheck, GitMissing) {
  store_.add(1, "`src/gone.rs`");
  // With an empty PATH git cannot be found. A path can still be looked up on disk, so the check
  // finishes, reports the stale one and notes that the ignore rules could not be read.
  testing::ScopedEnv path("PATH", "");
  const CitationCheck paths = check_stale_citations(store_.db(), {base_ / "tools", std::nullopt});
  EXPECT_FALSE(paths.ok);
  EXPECT_NE(paths.detail->find(". The ignore rules could not be read (git is not installed or is not on the PATH), "
                               "so paths git ignores were judged like any other. Nothing was hidden"),
            std::string::npos)
      << *paths.detail;
  // Looking up a commit needs git, so this one citation makes the whole check unavailable, though
  // the stale path is still in the store.
  store_.add(2, "commit 3f2a91c");
  EXPECT_EQ(check_stale_citations(store_.db(), {base_ / "tools", std::nullopt}).detail,
            unavailable("git is not installed or is not on the PATH"));
}

TEST_F(StaleCitationCheck, UnreadableMemoriesAreAnError) {
  // A failed read is an Error, where stale citations and refusals are a Warning.
  ASSERT_TRUE(store_.db().exec("DROP TABLE observations").has_value());
  const CitationCheck c = check_stale_citations(store_.db(), {base_ / "tools", std::nullopt});
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.severity, CheckSeverity::Error);
  EXPECT_EQ(c.detail, "the memories of the project could not be checked: database error: no such table: observations");
}

TEST(DescribeCitationCheck, NotesAndUnreadablePaths) {
  // Holds no stale entries, so the extra sentences come from the fields set here: the unreadable
  // path, the three ignored ones and the failed listing.
  CitationReport r;
  r.memories_read = 4;
  r.paths_cited = 2;
  r.paths_unreadable = 1;
  r.paths_ignored = 3;
  r.tracked_files_error = "boom";
  EXPECT_EQ(describe_citation_check(r, "p"),
            "4 memories of project p were read and every one of the 0 commit(s) and 2 path(s) they cite resolves; 1 "
            "path(s) could not be read and are not counted either way. 3 cited path(s) that git ignores were skipped. "
            "The tracked files could not be listed (boom), so a file name with no directory was looked for at the "
            "repository root only. " +
                std::string(kClosing));
  // Unreadable paths alone are not "nothing cited".
  r.paths_cited = 0;
  // The first 60 characters reach far enough to tell this wording from "none of them cites".
  EXPECT_EQ(describe_citation_check(r, "p").substr(0, 60),
            "4 memories of project p were read and every one of the 0 com");
  EXPECT_EQ(
      citation_check_unavailable("why"),
      (CitationCheck{"stale_citations", false, "stale citations could not be checked: why", CheckSeverity::Warning}));
}

}  // namespace check_test
}  // namespace velto::citations
