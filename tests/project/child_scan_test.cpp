/*
 * Builds small workspaces in temporary directories and checks which project is derived from the
 * repositories below them. Most tests go through detect_project, which ends in one of three
 * sources: git_child for a single project, ambiguous for several, and dir_basename when nothing
 * can be promoted. Others call scan_child_repositories for the raw list and its timed_out flag, or
 * hand choose_child_repository a made-up scan, so that a partial result does not depend on timing.
 */
#include "project/child_scan.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "project/detection.hpp"
#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace velto::project {
namespace child_scan_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_file;

// A repository as the scan sees it: a .git directory with an optional origin in its config.
void fake_repo(const fs::path& dir, const std::string& origin = "") {
  // There is no HEAD and no object store, so git itself would not accept this as a repository; the
  // code under test has to go by the directory and its config file.
  fs::create_directories(dir / ".git");
  write_file(dir / ".git" / "config", origin.empty() ? "[core]\n" : "[remote \"origin\"]\n\turl = " + origin + "\n");
}

TEST(ChildScan, OneChildIsPromoted) {
  TempDir tmp;
  // Results are compared as path strings, so the expected paths start from the resolved directory
  // in case the temporary path runs through a symbolic link.
  const fs::path ws = fs::canonical(tmp.path());
  fake_repo(ws / "app", "ssh://host/team/app.git");
  // A sibling without .git is no candidate, so app remains the only one.
  fs::create_directories(ws / "docs");
  const ProjectDetection d = detect_project(ws);
  EXPECT_EQ(d.source, "git_child");
  EXPECT_EQ(d.project, "app");
  EXPECT_EQ(d.path, (ws / "app").string());
  EXPECT_EQ(d.note, "auto-promoted child repository: app");
}

TEST(ChildScan, RealGitChildWithoutOriginIsNamedByItsDirectory) {
  TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path());
  testing::make_repo(ws / "Service");
  const ProjectDetection d = detect_project(ws);
  EXPECT_EQ(d.source, "git_child");
  // The name taken from the directory is lower-cased: Service becomes service.
  EXPECT_EQ(d.project, "service");
}

TEST(ChildScan, SeveralProjectsAreAmbiguous) {
  TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path());
  fake_repo(ws / "web", "ssh://host/team/web.git");
  fake_repo(ws / "api", "ssh://host/team/api.git");
  const ProjectDetection d = detect_project(ws);
  EXPECT_EQ(d.source, "ambiguous");
  EXPECT_EQ(d.project, "");
  EXPECT_EQ(d.path, ws.string());
  // The candidates come back sorted by name, although web was created before api.
  EXPECT_EQ(d.candidates, (std::vector<std::string>{"api", "web"}));
  EXPECT_EQ(d.error_hint, "ambiguous project: multiple git repositories found in cwd");
  EXPECT_FALSE(d.note.has_value());
}

// The origin gives tools-old the name tools as well, so two repositories make one project and
// nothing is ambiguous. As two directories share that name, the path is the scanned directory and
// not a child, unlike the single-child case.
TEST(ChildScan, ClonesOfOneOriginArePromotedAtTheScannedDirectory) {
  TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path());
  fake_repo(ws / "tools", "ssh://host/x/tools.git");
  fake_repo(ws / "tools-old", "ssh://host/x/tools.git");
  const ProjectDetection d = detect_project(ws);
  EXPECT_EQ(d.source, "git_child");
  EXPECT_EQ(d.project, "tools");
  EXPECT_EQ(d.path, ws.string());
}

TEST(ChildScan, ChildConfigurationNamesTheChild) {
  TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path());
  fake_repo(ws / "a", "ssh://host/x/ignored.git");
  write_file(ws / "a" / ".velto" / "config.json", R"({"project_name": "Billing"})");
  fake_repo(ws / "b", "ssh://host/x/from-origin.git");
  // A name with a slash is rejected as a path, and the child then falls back to its origin instead
  // of dropping out of the list. The valid name in a wins over its origin and is lower-cased.
  write_file(ws / "b" / ".velto" / "config.json", R"({"project_name": "a/b"})");
  const ProjectDetection d = detect_project(ws);
  EXPECT_EQ(d.candidates, (std::vector<std::string>{"billing", "from-origin"}));
}

TEST(ChildScan, SkippedNamesAreCaseSensitive) {
  TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path());
  for (const char* name : {".cache", "node_modules", "build", "dist", "vendor", "target", "__pycache__"}) {
    fake_repo(ws / name);
  }
  fake_repo(ws / "Build");
  const ChildRepositoryScan scan = scan_child_repositories(ws, 200ms);
  ASSERT_EQ(scan.repositories.size(), 1u);
  EXPECT_EQ(scan.repositories[0], ws / "Build");
}

TEST(ChildScan, SymbolicLinksAreNotFollowed) {
  TempDir tmp, elsewhere;
  const fs::path ws = fs::canonical(tmp.path());
  // The link's target is a complete repository, so being reached through a link is the one reason
  // it can be missing from the result.
  fake_repo(elsewhere.path() / "repo", "ssh://host/x/linked.git");
  fs::create_directory_symlink(elsewhere.path() / "repo", ws / "linked");
  fs::create_directories(ws / "plain");
  EXPECT_TRUE(scan_child_repositories(ws, 200ms).repositories.empty());
  const ProjectDetection d = detect_project(ws);
  EXPECT_EQ(d.source, "dir_basename");
  EXPECT_FALSE(d.note.has_value());
}

TEST(ChildScan, AtMostTwoHundredDirectoriesByName) {
  TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path());
  for (int i = 0; i < 250; ++i) {
    char name[16];
    // Zero padding makes the order by name equal the order by number, which the checks on the
    // first and last entries rely on.
    std::snprintf(name, sizeof name, "r%03d", i);
    fs::create_directories(ws / name / ".git");
  }
  // Files are not counted against the limit.
  write_file(ws / "a-file", "x");
  // The long budget lets the count, not the clock, end the scan. The file a-file sorts before
  // r000, so if it took one of the 200 places the last entry would be r198. Reaching the limit is
  // not reported as a timeout.
  const ChildRepositoryScan scan = scan_child_repositories(ws, 5s);
  ASSERT_EQ(scan.repositories.size(), 200u);
  EXPECT_FALSE(scan.timed_out);
  EXPECT_EQ(scan.repositories.front(), ws / "r000");
  EXPECT_EQ(scan.repositories.back(), ws / "r199");
}

TEST(ChildScan, AZeroBudgetTimesOutAndNeverPromotes) {
  TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path()) / "Work";
  fake_repo(ws / "app", "ssh://host/x/app.git");
  const ChildRepositoryScan scan = scan_child_repositories(ws, 0ms);
  EXPECT_TRUE(scan.timed_out);
  EXPECT_TRUE(scan.repositories.empty());
  DetectionLimits limits;
  limits.child_scan_budget = 0ms;
  const ProjectDetection d = detect_project(ws, limits);
  EXPECT_EQ(d.source, "dir_basename");
  EXPECT_EQ(d.project, "work");
  EXPECT_EQ(d.note, kNoteScanIncomplete);

  // One child found before the time ran out is not promoted; several are listed with a note.
  const ProjectDetection one = choose_child_repository(ws, {{ws / "app"}, true});
  // The second member marks the scan as cut short. With one child known, an unvisited sibling
  // could still make the choice ambiguous, so the directory's own name is used.
  EXPECT_EQ(one.source, "dir_basename");
  EXPECT_EQ(one.note, kNoteScanIncomplete);
  fake_repo(ws / "web", "ssh://host/x/web.git");
  // Two different projects are ambiguous whatever the rest of the directory holds, so the verdict
  // stands and only the list may be short.
  const ProjectDetection two = choose_child_repository(ws, {{ws / "app", ws / "web"}, true});
  EXPECT_EQ(two.source, "ambiguous");
  EXPECT_EQ(two.note, kNoteListIncomplete);
}

TEST(ChildScan, NothingBelow) {
  TempDir tmp;
  const fs::path ws = fs::canonical(tmp.path()) / "Empty";
  fs::create_directories(ws);
  const ProjectDetection d = detect_project(ws);
  EXPECT_EQ(d.source, "dir_basename");
  EXPECT_EQ(d.project, "empty");
  EXPECT_FALSE(d.note.has_value());
  // A directory that does not exist gives an empty scan, not an exception.
  EXPECT_TRUE(scan_child_repositories(ws / "missing", 200ms).repositories.empty());
}

}  // namespace child_scan_test
}  // namespace velto::project
