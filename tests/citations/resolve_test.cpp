/*
 * Checks how cited commits and paths are compared with a real repository, and which memories are
 * then reported as stale. Repo builds a small checkout in a temporary directory, and CountingGit
 * logs the git subcommands, so the tests pin both the answer and which queries were needed for it.
 * Some tests replace one subcommand or empty the PATH to show which failures become notes in the
 * report and which end the whole call with an error.
 */
#include "citations/resolve.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/fake_git.hpp"
#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::citations {
namespace resolve_test {

namespace fs = std::filesystem;
using testing::FakeGit;
using testing::TempDir;
using testing::write_file;

// Forty hex digits, so it is cited without a marker word, yet the fixture holds no such commit.
const std::string kMissing = "ffffffffffffffffffffffffffffffffffffffff";

// A repository with one commit: src/a.rs, sub/deep/only.rs tracked, ignored.rs ignored.
class Repo {
 public:
  // The path is made canonical before the repository is created, so no symbolic link in the
  // temporary path remains in root_. It reads tmp_, which must therefore stay declared before
  // root_.
  Repo() : root_(fs::canonical(tmp_.path()) / "repo") {
    testing::make_repo(root_);
    write_file(root_ / "src" / "a.rs", "a");
    write_file(root_ / "sub" / "deep" / "only.rs", "o");
    write_file(root_ / ".gitignore", "ignored.rs\n");
    write_file(root_ / "ignored.rs", "i");
    testing::git_in(root_, "add src sub .gitignore");
    testing::git_in(root_, "commit -q -m init");
  }
  const fs::path& root() const { return root_; }
  std::string head() const {
    const std::string out = (tmp_.path() / "head").string();
    EXPECT_EQ(std::system(("git -C " + testing::shell_quote(root_.string()) + " rev-parse HEAD > " + out).c_str()), 0);
    std::string h;
    std::ifstream(out) >> h;
    return h;
  }

 private:
  TempDir tmp_;
  fs::path root_;
};

// Logs each git subcommand, then runs the real git.
class CountingGit {
 public:
  // The subcommand is the fifth argument because the code under test puts four words before it.
  // The extra script runs after the log line and before the real git, so a branch of it that exits
  // replaces git's answer while the call is still counted.
  explicit CountingGit(const std::string& extra = "")
      : log_(fs::path(logdir_.path()) / "log"),
        git_("echo \"$5\" >> '" + log_.string() + "'\n" + extra + "\nexec git \"$@\"") {}
  std::vector<std::string> runs() const {
    // If git never ran there is no log file, the stream fails to open and the list stays empty.
    std::ifstream in(log_);
    std::vector<std::string> v;
    for (std::string s; std::getline(in, s);) v.push_back(s);
    return v;
  }

 private:
  TempDir logdir_;
  fs::path log_;
  FakeGit git_;
};

TEST(ParseCommitAnswers, Lines) {
  const auto flags = parse_commit_answers("abc commit 12\ndef missing  \nabc ambiguous\n", 3);
  // An ambiguous name counts as present, since at least one object matches it; only the missing
  // one gives false.
  EXPECT_EQ(flags.value(), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(parse_commit_answers("", 0).value(), std::vector<bool>{});
  EXPECT_EQ(parse_commit_answers("x missing\n", 2).error(), "git answered 1 lines for 2 names");
}

TEST(FindStaleCitations, NothingCitedRunsNoGit) {
  Repo repo;
  CountingGit git;
  const auto r = find_stale_citations(repo.root(), {{1, "plain\ntext"}, {2, "more words"}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->memories_read, 2u);
  EXPECT_EQ(r->commits_cited + r->paths_cited + r->paths_ignored, 0u);
  EXPECT_TRUE(git.runs().empty());
}

TEST(FindStaleCitations, OnlyCommitsAskOnlyForCommits) {
  Repo repo;
  // Taken before CountingGit is built, so that this run of git stays out of the log compared
  // below.
  const std::string head = repo.head();
  CountingGit git;
  const auto r = find_stale_citations(
      repo.root(), {{1, "fixed in " + head}, {2, "reverted " + kMissing}, {3, "see also " + kMissing}});
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(git.runs(), (std::vector<std::string>{"cat-file"}));
  // Distinct names are counted: kMissing is cited by memories 2 and 3 but adds one.
  EXPECT_EQ(r->commits_cited, 2u);
  EXPECT_EQ(r->commits_missing, 1u);
  EXPECT_EQ(r->stale_memory_ids, (std::vector<std::int64_t>{2, 3}));
}

TEST(FindStaleCitations, PathsAgainstTheCheckout) {
  Repo repo;
  CountingGit git;
  const std::vector<MemoryText> memories = {
      {7, "title\n`src/a.rs` and `src/gone.rs`"},  // stale: missing source under an existing dir
      {3, "`ignored.rs` is local and `only.rs` lives deep"},
      {5, "`missing.rs` nowhere"},     // bare name, not tracked anywhere: stale
      {9, "`docs/notes/x` is prose"},  // first component missing, no extension: not a path
      {4, "`src/a.rs` again"},
  };
  const auto r = find_stale_citations(repo.root(), memories);
  ASSERT_TRUE(r.has_value()) << r.error();
  // No commit is cited, so cat-file is not run. The list of tracked files is needed here for the
  // bare names only.rs and missing.rs.
  EXPECT_EQ(git.runs(), (std::vector<std::string>{"check-ignore", "ls-files"}));
  EXPECT_EQ(r->memories_read, 5u);
  EXPECT_EQ(r->paths_ignored, 1u);
  EXPECT_EQ(r->paths_cited, 4u);  // src/a.rs, src/gone.rs, only.rs, missing.rs
  EXPECT_EQ(r->paths_stale, 2u);
  EXPECT_EQ(r->stale_memory_ids, (std::vector<std::int64_t>{5, 7}));
  EXPECT_FALSE(r->ignore_rules_error.has_value());
  EXPECT_FALSE(r->tracked_files_error.has_value());

  EXPECT_EQ(classify_cited_path(repo.root(), "docs/notes/x", nullptr), CitedPathState::NotAPath);
  fs::create_directories(repo.root() / "docs");
  // The same text becomes a stale path once its first directory exists.
  EXPECT_EQ(classify_cited_path(repo.root(), "docs/notes/x", nullptr), CitedPathState::Stale);
  // A link to itself cannot be followed, which is told apart from a missing file.
  fs::create_directory_symlink(repo.root() / "loop", repo.root() / "loop");
  EXPECT_EQ(classify_cited_path(repo.root(), "loop/x.rs", nullptr), CitedPathState::Unreadable);
}

TEST(FindStaleCitations, TrackedNamesOnlyWhenABareNameIsMissing) {
  Repo repo;
  CountingGit git;
  // src/b.rs is missing but has a directory, and the bare ignored.rs exists, so ls-files is not
  // needed.
  ASSERT_TRUE(find_stale_citations(repo.root(), {{1, "`src/a.rs` `src/b.rs` `ignored.rs`"}}).has_value());
  EXPECT_EQ(git.runs(), (std::vector<std::string>{"check-ignore"}));
}

TEST(FindStaleCitations, FailedQueriesBecomeNotes) {
  Repo repo;
  {
    CountingGit git(R"(case "$5" in ls-files) exit 128 ;; esac)");
    // Without the list, only.rs cannot be found under sub/deep, so the memory is reported stale
    // and the note tells why.
    const auto r = find_stale_citations(repo.root(), {{1, "`only.rs`"}});
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->tracked_files_error, "git exited with exit code: 128");
    EXPECT_EQ(r->stale_memory_ids, (std::vector<std::int64_t>{1}));
  }
  {
    // The script reads all its input before it exits, so the writer does not meet a closed pipe
    // and the error is about the missing answer line.
    CountingGit git(R"(case "$5" in cat-file) cat >/dev/null; exit 0 ;; esac)");
    EXPECT_EQ(find_stale_citations(repo.root(), {{1, "commit 3f2a91c"}}).error(), "git answered 0 lines for 1 names");
  }
  {
    testing::ScopedEnv path("PATH", "");
    // Paths can still be looked up on disk without git, so this call succeeds with a note; the one
    // below cites a commit and fails.
    const auto paths = find_stale_citations(repo.root(), {{1, "`src/gone.rs` and `src/a.rs`"}});
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->ignore_rules_error, "git is not installed or is not on the PATH");
    EXPECT_EQ(paths->paths_cited, 2u);
    EXPECT_EQ(paths->stale_memory_ids, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(find_stale_citations(repo.root(), {{1, "`src/a.rs` at commit 3f2a91c"}}).error(),
              "git is not installed or is not on the PATH");
  }
}

TEST(StaleMemoryIds, AscendingAndOnce) {
  // Memory 9 is stale twice over, by c1 and by p, yet is listed once; memory 4 cites a present
  // commit and a path that resolves.
  const std::vector<CitedMemory> memories = {{9, {"c1"}, {}}, {2, {}, {"p"}}, {9, {}, {"p"}}, {4, {"c2"}, {"q"}}};
  const std::map<std::string, CitedPathState> states = {{"p", CitedPathState::Stale}, {"q", CitedPathState::Resolves}};
  EXPECT_EQ(stale_memory_ids(memories, {"c1"}, states), (std::vector<std::int64_t>{2, 9}));
}

}  // namespace resolve_test
}  // namespace velto::citations
