/*
 * Checks how a repository is located and named, mostly by reading its files without starting git.
 * A root is found by walking up, its .git entry is followed to the directory that holds the
 * config, the origin URL is read from there, and the last part of that URL gives the name. Git
 * itself is asked when its environment variables redirect it or when the files give no answer, and
 * fake git scripts make both routes observable. The lookups return kinds as well as values, so
 * that "no origin" stays distinct from "unreadable".
 */
#include "project/repository.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "project/detection.hpp"
#include "support/fake_git.hpp"
#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::project {
namespace repository_test {

namespace fs = std::filesystem;
using testing::FakeGit;
using testing::make_repo;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// The lookups return paths that are compared exactly, so symlinks in the temporary path are
// resolved before expected values are built from it.
fs::path canonical_of(const TempDir& t) { return fs::canonical(t.path()); }

TEST(RepositoryNameFromUrl, Cases) {
  struct Case {
    std::string_view url;
    std::optional<std::string> name;
  };
  // Letter case is kept at this level. One ".git" is removed and no more, so "a/b.git.git" gives
  // "b.git", and a bare ".git" leaves no name. Blank or empty parts at the end are passed over, so
  // "x/ : " gives "x".
  const Case cases[] = {
      {"ssh://host/group/tools.git", "tools"},
      {"host:group/tools.git", "tools"},
      {"ssh://host:2222/group/tools/", "tools"},
      {"C:\\repos\\tools", "tools"},
      {"host:tools", "tools"},
      {".git", std::nullopt},
      {"  https://h/x/Tools.git//  ", "Tools"},
      {"/srv/git/Tools.git/", "Tools"},
      {"a/b.git.git", "b.git"},
      {"///", std::nullopt},
      {"x/ : ", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(repository_name_from_url(c.url), c.name) << c.url;
}

TEST(FindGitRoot, WalksUpFromASubdirectory) {
  TempDir tmp;
  const fs::path tools = canonical_of(tmp) / "tools";
  make_repo(tools);
  fs::create_directories(tools / "src" / "lib");
  EXPECT_EQ(find_git_root(tools / "src" / "lib"), tools);
  // The search goes upwards only, so the repository below this directory is not found. The check
  // relies on no directory above the temporary one being a repository.
  EXPECT_EQ(find_git_root(canonical_of(tmp)), std::nullopt);
  const GitDirLookup plain = resolve_git_dir(tools);
  EXPECT_EQ(plain.kind, GitDirLookup::Kind::Plain);
  EXPECT_EQ(plain.dir, tools / ".git");
  // make_repo was given no URL: the config can be read and simply has no origin, which is a
  // different answer from an unreadable one.
  EXPECT_EQ(read_origin_url(tools).kind, OriginLookup::Kind::NoOrigin);
  EXPECT_EQ(project_from_git_root(tools), "tools");
}

TEST(FindGitRoot, NeverStartsGitWithoutItsEnvironment) {
  TempDir tmp;
  make_repo(canonical_of(tmp) / "r", "ssh://h/x/r.git");
  const fs::path marker = tmp.path() / "git-ran";
  // The script leaves a marker file when it runs, which is how the test sees whether git was
  // started; exit 1 makes it useless as an answer.
  FakeGit git("touch '" + marker.string() + "'; exit 1");
  // Both variables are unset because one inherited from the caller, as in a git hook, would send
  // the lookup to git and create the marker.
  ScopedEnv a("GIT_DIR", std::nullopt), b("GIT_WORK_TREE", std::nullopt);
  fs::create_directories(canonical_of(tmp) / "plain");
  EXPECT_EQ(find_git_root(canonical_of(tmp) / "plain"), std::nullopt);
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(project_from_git_remote(canonical_of(tmp) / "r").name, "r");
  EXPECT_FALSE(fs::exists(marker));
  // Only a repository whose files cannot answer makes git run.
  EXPECT_EQ(project_from_git_remote(canonical_of(tmp) / "plain").kind, RemoteProject::Kind::Unreadable);
  EXPECT_TRUE(fs::exists(marker));
}

TEST(FindGitRoot, GitEnvironmentMeansGitDecides) {
  TempDir tmp;
  const fs::path other = canonical_of(tmp) / "elsewhere";
  fs::create_directories(other);
  make_repo(canonical_of(tmp) / "repo");
  {
    FakeGit git("echo '" + other.string() + "'");
    // An empty value still counts as set, so being present is what hands the decision to git.
    ScopedEnv env("GIT_WORK_TREE", "");
    EXPECT_EQ(find_git_root(canonical_of(tmp) / "repo"), other);
    // The directory has a real .git, but it is not looked at while git is redirected, hence None.
    EXPECT_EQ(resolve_git_dir(canonical_of(tmp) / "repo").kind, GitDirLookup::Kind::None);
  }
  {
    FakeGit git("exit 128");
    ScopedEnv env("GIT_DIR", "/nowhere");
    // When git fails there is no fallback to walking up, even though this directory is itself a
    // repository root.
    EXPECT_EQ(find_git_root(canonical_of(tmp) / "repo"), std::nullopt);
  }
}

TEST(ResolveGitDir, LinkedWorktreeUsesTheMainRepository) {
  TempDir tmp;
  const fs::path base = canonical_of(tmp);
  const fs::path tools = base / "tools";
  make_repo(tools, "", true);
  testing::git_in(tools, "worktree add -q " + testing::shell_quote((base / "tools-feature").string()));
  const fs::path feature = base / "tools-feature";

  // The worktree's .git is a file pointing to tools/.git/worktrees/tools-feature, whose commondir
  // leads back to tools/.git. Resolved marks that such a link was followed; a directory used
  // directly is Plain.
  const GitDirLookup lookup = resolve_git_dir(feature);
  EXPECT_EQ(lookup.kind, GitDirLookup::Kind::Resolved);
  EXPECT_EQ(lookup.dir, tools / ".git");
  // The name is that of the main repository, not "tools-feature", so all worktrees of a repository
  // share one project.
  EXPECT_EQ(project_from_git_root(feature), "tools");
  testing::git_in(tools, "remote add origin ssh://host/x/Tools.git");
  EXPECT_EQ(read_origin_url(feature).url, "ssh://host/x/Tools.git");

  // The per-worktree directory deleted: still the main repository, since it holds a config.
  fs::remove_all(tools / ".git" / "worktrees" / "tools-feature");
  const GitDirLookup orphan = resolve_git_dir(feature);
  EXPECT_EQ(orphan.kind, GitDirLookup::Kind::Resolved);
  EXPECT_EQ(orphan.dir, tools / ".git");
  EXPECT_EQ(project_from_git_remote(feature).name, "tools");
}

TEST(ResolveGitDir, SubmoduleAndBareTargets) {
  TempDir tmp;
  const fs::path base = canonical_of(tmp);
  // A submodule: its .git file points into the parent's modules directory, which has no commondir.
  write_file(base / "parent" / ".git" / "modules" / "lib" / "config",
             "[remote \"origin\"]\n\turl = ssh://host/x/libthing.git\n");
  // A relative gitdir counts from the directory holding the .git file: parent/lib plus
  // "../.git/modules/lib" is parent/.git/modules/lib.
  write_file(base / "parent" / "lib" / ".git", "gitdir: ../.git/modules/lib\n");
  const GitDirLookup sub = resolve_git_dir(base / "parent" / "lib");
  EXPECT_EQ(sub.kind, GitDirLookup::Kind::Plain);
  // The resolved directory may still contain the ".." from the pointer, so it is made canonical
  // before the comparison.
  EXPECT_EQ(fs::canonical(sub.dir), base / "parent" / ".git" / "modules" / "lib");
  EXPECT_EQ(read_origin_url(base / "parent" / "lib").url, "ssh://host/x/libthing.git");
  // With no commondir to follow, the submodule is named after its own directory and not after the
  // parent repository.
  EXPECT_EQ(project_from_git_root(base / "parent" / "lib"), "lib");

  // A commondir leading to a bare repository names the project after it.
  write_file(base / "tools.git" / "config", "[core]\n");
  // "../.." counts from worktrees/w and so lands on tools.git, whose name loses its ".git" ending
  // to give "tools".
  write_file(base / "tools.git" / "worktrees" / "w" / "commondir", "../..\n");
  write_file(base / "w" / ".git", "gitdir: " + (base / "tools.git" / "worktrees" / "w").string() + "/\n");
  EXPECT_EQ(resolve_git_dir(base / "w").dir, base / "tools.git");
  EXPECT_EQ(project_from_git_root(base / "w"), "tools");
}

TEST(ResolveGitDir, MalformedGitFiles) {
  TempDir tmp;
  const fs::path base = canonical_of(tmp);
  // The keyword is matched in lower case only, and a pointer that is blank or leads to a missing
  // place gives None instead of a directory that later reads would fail on.
  const std::pair<std::string, GitDirLookup::Kind> cases[] = {
      {"not a pointer", GitDirLookup::Kind::None}, {"gitdir:   \n", GitDirLookup::Kind::None},
      {"GITDIR: x", GitDirLookup::Kind::None},     {"gitdir: missing/place", GitDirLookup::Kind::None},
      {"gitdir: \xFF", GitDirLookup::Kind::Plain},  // not UTF-8: taken as a plain .git
  };
  for (const auto& [text, kind] : cases) {
    write_file(base / "r" / ".git", text);
    EXPECT_EQ(resolve_git_dir(base / "r").kind, kind) << text;
  }
}

TEST(ReadOriginUrl, ConfigFileParser) {
  struct Case {
    std::string config;
    OriginLookup::Kind kind;
    std::string url;
  };
  // The first url in the origin section decides, even when empty. Blanks inside the section
  // brackets are accepted, but a tab before the name, a capital in "Remote" or an upper-case key
  // is not a match. A new section ends the origin one, carriage returns are dropped, and the value
  // is taken raw, quotes and trailing comment included.
  const Case cases[] = {
      {"[remote \"origin\"]\n  url = ssh://host/x/Tools.git\n", OriginLookup::Kind::Url, "ssh://host/x/Tools.git"},
      {"[remote \"upstream\"]\nurl = a\n[remote \"origin\"]\r\n\tfetch = x\r\n\turl=b\r\n", OriginLookup::Kind::Url,
       "b"},
      {"[remote \"upstream\"]\nurl = a\n", OriginLookup::Kind::NoOrigin, ""},
      {"[remote \"origin\"]\nURL = a\n", OriginLookup::Kind::NoOrigin, ""},
      {"[remote \"origin\"]\nurl =\nurl = later\n", OriginLookup::Kind::NoOrigin, ""},
      {"[remote\t\"origin\"]\nurl = a\n", OriginLookup::Kind::NoOrigin, ""},
      {"[Remote \"origin\"]\nurl = a\n", OriginLookup::Kind::NoOrigin, ""},
      {"[ remote  \"origin\" ]\nurl = \"quoted\" ; comment\n", OriginLookup::Kind::Url, "\"quoted\" ; comment"},
      {"[remote \"origin\"]\n[core]\nurl = a\n", OriginLookup::Kind::NoOrigin, ""},
      {"", OriginLookup::Kind::NoOrigin, ""},
  };
  TempDir tmp;
  const fs::path root = canonical_of(tmp);
  for (const auto& c : cases) {
    write_file(root / ".git" / "config", c.config);
    const OriginLookup got = read_origin_url(root);
    EXPECT_EQ(got.kind, c.kind) << c.config;
    EXPECT_EQ(got.url, c.url) << c.config;
  }
}

TEST(ReadOriginUrl, RefusesFilesThatAreNotRegular) {
  TempDir tmp;
  const fs::path root = canonical_of(tmp);
  fs::create_directories(root / ".git");
  ASSERT_EQ(::mkfifo((root / ".git" / "config").c_str(), 0600), 0);
  // A FIFO never blocks the read, and counts as unreadable.
  EXPECT_EQ(read_origin_url(root).kind, OriginLookup::Kind::Unreadable);
  // The FIFO has to go first, since creating a symlink fails when the name is taken.
  fs::remove(root / ".git" / "config");
  // The link's target is what counts: /dev/zero never reaches an end of file, so a reader that
  // accepted it would not finish.
  fs::create_symlink("/dev/zero", root / ".git" / "config");
  EXPECT_EQ(read_origin_url(root).kind, OriginLookup::Kind::Unreadable);
}

TEST(ProjectFromGitRemote, AsksGitWhenTheFilesCannotAnswer) {
  TempDir tmp;
  const fs::path root = canonical_of(tmp);
  write_file(root / ".git", "garbage");
  {
    // run_git puts four arguments first (-C, the directory, -c and its setting), so $5 is the git
    // subcommand. The answer's outer blanks are trimmed, and "Asked" is lower-cased to "asked".
    FakeGit git(R"(case "$5" in remote) echo ' ssh://h/team/Asked.git ' ;; *) exit 1 ;; esac)");
    const RemoteProject r = project_from_git_remote(root);
    EXPECT_EQ(r.kind, RemoteProject::Kind::Name);
    EXPECT_EQ(r.name, "asked");
  }
  {
    // The remote question fails but the other one succeeds, which shows that the repository is
    // readable and merely has no origin.
    FakeGit git(R"(case "$5" in remote) exit 2 ;; *) echo .git ;; esac)");
    EXPECT_EQ(project_from_git_remote(root).kind, RemoteProject::Kind::NoOrigin);
  }
  {
    FakeGit git("exit 128");
    EXPECT_EQ(project_from_git_remote(root).kind, RemoteProject::Kind::Unreadable);
  }
  {
    // Here the remote question also gets ".git", a text that yields no repository name, so the
    // result is NoOrigin and not an empty name.
    FakeGit git("echo '.git'");
    EXPECT_EQ(project_from_git_remote(root).kind, RemoteProject::Kind::NoOrigin);
  }
}

}  // namespace repository_test
}  // namespace velto::project
