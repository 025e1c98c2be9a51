/*
 * Checks how a directory is turned into a project name, from the strongest evidence down: the
 * repository's config file, its origin URL, the name of its root, then the bare name of the
 * directory. Each detection test lays out real directories under a temporary one, calls the
 * detector and compares the name, the source label and, in places, the path and notes. Cases that
 * need git to fail or to answer put a fake git script in its place. Working directory and
 * environment are process-wide state, so scoped guards change them and put them back.
 */
#include "project/detection.hpp"

#include <gtest/gtest.h>

#include "support/fake_git.hpp"
#include "support/git_repo.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace velto::project {
namespace detection_test {

namespace fs = std::filesystem;
using testing::FakeGit;
using testing::make_repo;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Restores the working directory at scope end.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : old_(fs::current_path()) { fs::current_path(dir); }
  // current_path throws on failure and a destructor is noexcept, so the old directory must still
  // exist at scope end, or the process terminates.
  ~ScopedCwd() { fs::current_path(old_); }

 private:
  fs::path old_;
};

TEST(DetectProject, ConfigBeatsTheRemote) {
  TempDir tmp;
  // Paths are compared as text below, so the base is made canonical first; a symlink in the
  // temporary path would otherwise make equal directories look different.
  const fs::path root = fs::canonical(tmp.path()) / "repo";
  make_repo(root, "ssh://host/x/tools.git");
  fs::create_directories(root / "src");
  write_file(root / ".velto" / "config.json", R"({"project_name": "Billing"})");
  const ProjectDetection d = detect_project(root / "src");
  EXPECT_EQ(d.project, "billing");
  EXPECT_EQ(d.source, "config");
  EXPECT_EQ(d.path, root.string());

  // A config that is present but invalid ends the search: the source stays "config" with an empty
  // name, and the origin's "tools" is not used instead.
  write_file(root / ".velto" / "config.json", R"({"project_name": "../other"})");
  const ProjectDetection bad = detect_project(root / "src");
  EXPECT_EQ(bad.project, "");
  EXPECT_EQ(bad.source, "config");
  EXPECT_EQ(bad.error_hint, "invalid .velto/config.json: project_name must be a name, not a path");
}

TEST(DetectProject, RemoteUrlFormsAndNoOrigin) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  // All five forms must reduce to the same name. "/srv/git/Tools.git/" loses its trailing slash,
  // then the directories before the last one, then ".git", and "Tools" is lower-cased to "tools".
  const std::string urls[] = {"/srv/git/Tools.git/", "ssh://host/group/tools.git", "host:group/tools.git",
                              "ssh://host:2222/group/tools/", "https://host/a/Tools"};
  int i = 0;
  for (const std::string& url : urls) {
    const fs::path root = base / ("r" + std::to_string(i++));
    make_repo(root, url);
    fs::create_directories(root / "deep" / "er");
    const ProjectDetection d = detect_project(root / "deep" / "er");
    EXPECT_EQ(d.project, "tools") << url;
    EXPECT_EQ(d.source, "git_remote");
    EXPECT_EQ(d.path, root.string());
    EXPECT_FALSE(d.note.has_value());
  }
  // Without an origin the root directory's own name is used, lower-cased but with its space kept.
  make_repo(base / "My Repo");
  const ProjectDetection plain = detect_project(base / "My Repo");
  EXPECT_EQ(plain.project, "my repo");
  EXPECT_EQ(plain.source, "git_root");
}

TEST(DetectProject, OutsideAnyRepository) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "Plain_Dir" / "docs");
  const ProjectDetection d = detect_project(base / "Plain_Dir");
  EXPECT_EQ(d.project, "plain_dir");
  EXPECT_EQ(d.source, "dir_basename");
  EXPECT_EQ(d.path, (base / "Plain_Dir").string());
  EXPECT_FALSE(d.note.has_value());
  EXPECT_FALSE(d.error_hint.has_value());

  // Appending "" leaves a trailing separator, so the last path component is empty; the name must
  // still come from "Vanished".
  const ProjectDetection gone = detect_project(base / "Vanished" / "");
  EXPECT_EQ(gone.project, "vanished");
  EXPECT_EQ(gone.source, "dir_basename");
  EXPECT_EQ(gone.note, kNoteDirectoryGone);

  // An empty directory text is ".".
  ScopedCwd cwd(base / "Plain_Dir");
  // The whole result is compared, path included, so "" and "." must resolve to the same absolute
  // directory. The guard is declared after tmp and so is destroyed first, leaving the directory
  // before tmp goes.
  EXPECT_EQ(detect_project(""), d);
  EXPECT_EQ(detect_project("."), d);
}

TEST(DetectProject, UnreadableRepositoryIsAGuess) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path()) / "Broken";
  // A .git entry exists but does not lead anywhere, and the fake git fails too, so the directory
  // name is used with a note that tells this apart from a plain directory.
  write_file(root / ".git", "not a git pointer");
  FakeGit git("exit 128");
  const ProjectDetection d = detect_project(root);
  EXPECT_EQ(d.project, "broken");
  EXPECT_EQ(d.source, "dir_basename");
  EXPECT_EQ(d.path, root.string());
  EXPECT_EQ(d.note, kNoteRepositoryUnreadable);
}

TEST(DetectProject, GitEnvironmentMeansGitIsAsked) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  make_repo(base / "real", "ssh://h/x/real.git");
  // This directory is a sibling of "real", so walking up from it cannot reach that repository; the
  // expected path can come only from git's answer.
  fs::create_directories(base / "cwd");
  FakeGit git("echo '" + (base / "real").string() + "'");
  ScopedEnv env("GIT_DIR", (base / "real" / ".git").string());
  const ProjectDetection d = detect_project(base / "cwd");
  // git names the root; the repository's files are not read while git is redirected.
  EXPECT_EQ(d.path, (base / "real").string());
  EXPECT_EQ(d.source, "git_remote");
  // The fake answers every question with the root, so the remote URL is that path too.
  EXPECT_EQ(d.project, "real");
}

TEST(DetectCurrentProject, UnreadableWorkingDirectory) {
  TempDir tmp;
  const fs::path doomed = fs::canonical(tmp.path()) / "doomed";
  fs::create_directories(doomed);
  ProjectDetection d;
  {
    ScopedCwd cwd(doomed);
    // Removing the directory while the process is inside it makes the lookup of the current
    // directory fail. The inner scope then restores the old one before the checks run.
    fs::remove(doomed);
    d = detect_current_project();
  }
  EXPECT_EQ(d.project, "");
  EXPECT_EQ(d.source, "unavailable");
  EXPECT_EQ(d.path, "");
  ASSERT_TRUE(d.error_hint.has_value());
  // rfind with position 0 can match only at the start, so this is a prefix test; the system's own
  // error text after it is left open.
  EXPECT_EQ(d.error_hint->rfind("failed to resolve current directory: ", 0), 0u) << *d.error_hint;
}

TEST(CurrentProject, ComputedOnceAndHandedOutAsCopies) {
  ProjectDetection first = current_project();
  first.project = rules::ProjectName::normalize("changed");
  const ProjectDetection second = current_project();
  EXPECT_NE(second.project, "changed");
  EXPECT_EQ(second, current_project());
}

TEST(DetectionHelpers, GuessNotesAndNames) {
  ProjectDetection d;
  // These four notes mark a result as a guess and are handed back; a note such as the
  // auto-promotion below is information and gives nullopt.
  for (std::string_view note :
       {kNoteDirectoryGone, kNoteRepositoryUnreadable, kNoteScanIncomplete, kNoteListIncomplete}) {
    d.note = std::string(note);
    EXPECT_EQ(detection_guess_note(d), std::string(note));
  }
  d.note = "auto-promoted child repository: app";
  EXPECT_EQ(detection_guess_note(d), std::nullopt);
  d.note.reset();
  EXPECT_EQ(detection_guess_note(d), std::nullopt);

  // Only blanks are trimmed here, so a lone slash survives as a name, while text that is all
  // blanks falls back to "unknown".
  EXPECT_EQ(project_name_from(" / "), "/");
  EXPECT_EQ(project_name_from("  "), "unknown");
  EXPECT_EQ(basename_or_unknown("/"), "unknown");
  EXPECT_EQ(basename_or_unknown("/a/.."), "unknown");
  EXPECT_EQ(basename_or_unknown("/a/b/"), "b");
  EXPECT_EQ(basename_or_unknown("/a/b/."), "b");
  // A byte that is not valid UTF-8 becomes U+FFFD, which takes three bytes in UTF-8.
  EXPECT_EQ(basename_or_unknown("/a/b\xFF"), "b\xEF\xBF\xBD");
  EXPECT_EQ(make_project_detection("", "dir_basename", "/").project, "unknown");

  // The UNC form needs more than dropping the prefix: "UNC\" goes as well and two backslashes take
  // its place, or the server name would read as a relative path.
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\UNC\\server\\share\\x"), "\\\\server\\share\\x");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\C:\\work"), "C:\\work");
  EXPECT_EQ(strip_verbatim_prefix("\\\\?\\"), "");
  EXPECT_EQ(strip_verbatim_prefix("/home/u"), "/home/u");
}

TEST(NormalizeDirectoryPath, AbsoluteCanonicalOrAsGiven) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  EXPECT_EQ(normalize_directory_path(base / "link" / ".." / "real"), base / "real");
  EXPECT_EQ(normalize_directory_path(base / "link"), base / "real");
  // A path that does not exist cannot be resolved through the file system, so it comes back as it
  // was given.
  EXPECT_EQ(normalize_directory_path(base / "missing"), base / "missing");
  // Empty stays empty here, although detect_project treats empty text as the current directory.
  EXPECT_EQ(normalize_directory_path(""), fs::path(""));
  ScopedCwd cwd(base);
  EXPECT_EQ(normalize_directory_path("real"), base / "real");
}

}  // namespace detection_test
}  // namespace velto::project
