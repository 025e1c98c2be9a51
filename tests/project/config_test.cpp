/*
 * Writes variants of .velto/config.json into temporary directories and checks the project read
 * from them. The result has three states that callers must tell apart: no value when there is no
 * file, a detection with a project when the file is valid, and a detection with an empty project
 * and an error_hint when it is not. The first tests read one directory through
 * read_project_config; the later ones use project_from_config_file, which climbs from a starting
 * directory to a given root and can turn to a worktree's main repository.
 */
#include "project/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/git_repo.hpp"
#include "support/temp_dir.hpp"

namespace velto::project {
namespace config_test {

namespace fs = std::filesystem;
using testing::make_repo;
using testing::TempDir;
using testing::write_file;

// Gives the same empty string for no detection and for one without a hint, so a test that needs
// the difference checks has_value first.
std::string hint_of(const std::optional<ProjectDetection>& d) { return d && d->error_hint ? *d->error_hint : ""; }

TEST(ReadProjectConfig, ValidFiles) {
  struct Case {
    std::string json;
    std::string project;
  };
  // Names are trimmed and lower-cased, and a run of the same separator shrinks to one: My--Proj__X
  // becomes my-proj_x. Unknown fields such as owner are ignored, and an array holding just the
  // name is accepted in place of an object.
  const Case cases[] = {
      {R"({"project_name": "Billing", "owner": {"x": [1, 2]}})", "billing"},
      {"\n  {\"project_name\": \"  Billing  \"}\n\n", "billing"},
      {R"(["billing"])", "billing"},
      {R"({"project_name": "My--Proj__X"})", "my-proj_x"},
      {R"({"project_name": "..."})", "..."},
  };
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  for (const auto& c : cases) {
    write_file(dir / ".velto" / "config.json", c.json);
    const auto d = read_project_config(dir);
    ASSERT_TRUE(d.has_value()) << c.json;
    EXPECT_EQ(d->project, c.project) << c.json;
    EXPECT_EQ(d->source, "config");
    EXPECT_EQ(d->path, dir.string());
    // The streamed hint is evaluated only when the expectation fails, which is exactly when there
    // is a value to dereference.
    EXPECT_FALSE(d->error_hint.has_value()) << *d->error_hint;
  }
  fs::remove_all(dir / ".velto");
  EXPECT_FALSE(read_project_config(dir).has_value());
}

TEST(ReadProjectConfig, InvalidFilesStopWithTheirReason) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const std::string file = (dir / ".velto" / "config.json").string();
  const std::string parse = "invalid .velto/config.json: cannot parse " + file + ": ";
  struct Case {
    std::string json;
    std::string hint;
  };
  // Columns count from 1 and point at the last character read: in the duplicate case the second
  // key's closing quote is character 36. A name of spaces is present but blank after trimming, so
  // it gets its own message and not the missing-field one. U+0085 is a control character that
  // takes two bytes in UTF-8, so looking for single bytes below 0x20 would not find it.
  const Case cases[] = {
      {"{}", parse + "missing field `project_name` at line 1 column 2"},
      {R"({"project_name": "a", "project_name": "b"})", parse + "duplicate field `project_name` at line 1 column 36"},
      {R"({"project_name": "   "})", "invalid .velto/config.json: project_name is required"},
      {R"({"project_name": "../other"})", "invalid .velto/config.json: project_name must be a name, not a path"},
      {R"({"project_name": "a\\b"})", "invalid .velto/config.json: project_name must be a name, not a path"},
      {R"({"project_name": "a\tb"})", "invalid .velto/config.json: project_name contains control characters"},
      {R"({"project_name": "a\u0085b"})", "invalid .velto/config.json: project_name contains control characters"},
      {R"({"project_name": "/"})", "invalid .velto/config.json: project_name must be a name, not a path"},
  };
  for (const auto& c : cases) {
    write_file(dir / ".velto" / "config.json", c.json);
    const auto d = read_project_config(dir);
    ASSERT_TRUE(d.has_value()) << c.json;
    EXPECT_EQ(d->project, "");
    EXPECT_EQ(d->source, "config");
    EXPECT_EQ(hint_of(d), c.hint) << c.json;
  }
  // Readers' own messages: only their place and the position suffix are fixed.
  for (const std::string json : {"", "[]", R"(["a", "b"])", R"({"project_name": 5})", R"({"project_name": "a"} x)",
                                 "{\"project_name\": \"a\"", "\"billing\""}) {
    // A bare string is refused here although the same string inside a one-element array is valid,
    // and text after the closing brace is an error too.
    write_file(dir / ".velto" / "config.json", json);
    const std::string hint = hint_of(read_project_config(dir));
    EXPECT_EQ(hint.substr(0, parse.size()), parse) << json;
    EXPECT_NE(hint.find(" at line "), std::string::npos) << json << " -> " << hint;
  }
}

TEST(ReadProjectConfig, FilesThatCannotBeRead) {
  TempDir tmp;
  const fs::path dir = fs::canonical(tmp.path());
  const fs::path file = dir / ".velto" / "config.json";
  const std::string prefix = "invalid .velto/config.json: cannot read " + file.string() + ": ";
  fs::create_directories(file);
  EXPECT_EQ(hint_of(read_project_config(dir)), prefix + "Is a directory");
  fs::remove(file);
  // Opening a fifo for reading normally waits for a writer, and none ever comes here, so a plain
  // blocking open would hang the test.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(hint_of(read_project_config(dir)), prefix + "not a regular file");
  fs::remove(file);
  // The link is followed and its target judged: a device that never ends must be refused by its
  // type, before any attempt to read it whole.
  fs::create_symlink("/dev/zero", file);
  EXPECT_EQ(hint_of(read_project_config(dir)), prefix + "not a regular file");
  // This removes the link, not its target; otherwise the next write would go through it into the
  // device.
  fs::remove(file);
  // The JSON is well formed, so size alone is the reason for refusal: the padding is already
  // 1048576 bytes, and the text around it pushes the file over the limit.
  write_file(file, "{\"project_name\": \"x\", \"pad\": \"" + std::string(1 << 20, 'p') + "\"}");
  EXPECT_EQ(hint_of(read_project_config(dir)), prefix + "larger than 1048576 bytes");
  fs::remove(file);
  // A link to a regular file is read like the file.
  write_file(dir / "real.json", R"({"project_name": "linked"})");
  fs::create_symlink(dir / "real.json", file);
  EXPECT_EQ(read_project_config(dir)->project, "linked");
}

TEST(ProjectFromConfigFile, NearestFileWinsUpToTheRoot) {
  TempDir tmp;
  const fs::path root = fs::canonical(tmp.path()) / "root";
  make_repo(root);
  fs::create_directories(root / "services" / "api" / "src");
  fs::create_directories(root / "services" / "web");
  write_file(root / ".velto" / "config.json", R"({"project_name": "platform"})");
  write_file(root / "services" / "api" / ".velto" / "config.json", R"({"project_name": "api"})");

  // Neither src nor the root decides here: the climb meets the file in api first, and the reported
  // path is the directory that holds the file, not the one where the search began.
  EXPECT_EQ(project_from_config_file(root / "services" / "api" / "src", root)->project, "api");
  EXPECT_EQ(project_from_config_file(root / "services" / "api" / "src", root)->path,
            (root / "services" / "api").string());
  EXPECT_EQ(project_from_config_file(root / "services" / "web", root)->project, "platform");
  // Without a root only the directory itself is looked at.
  EXPECT_FALSE(project_from_config_file(root / "services" / "web", std::nullopt).has_value());
  // The walk stops at the root: a file above it does not apply.
  fs::remove(root / ".velto" / "config.json");
  // The root's own file had to go first, or it would be found before the climb could show whether
  // it goes past the root.
  write_file(root.parent_path() / ".velto" / "config.json", R"({"project_name": "above"})");
  EXPECT_FALSE(project_from_config_file(root / "services" / "web", root).has_value());
}

TEST(ProjectFromConfigFile, WorktreeTakesTheMainRepositoryFile) {
  TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  make_repo(base / "main", "", true);
  testing::git_in(base / "main", "worktree add -q " + testing::shell_quote((base / "wt").string()));
  // Written after the worktree was added and never committed, so the file exists in the main
  // directory alone and cannot have been checked out into wt.
  write_file(base / "main" / ".velto" / "config.json", R"({"project_name": "Billing"})");
  fs::create_directories(base / "wt" / "sub");
  const auto d = project_from_config_file(base / "wt" / "sub", base / "wt");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->project, "billing");
  // The name comes from the main repository's file, but the path stays that of the worktree being
  // worked in.
  EXPECT_EQ(d->path, (base / "wt").string());
  // The worktree's own file is nearer.
  write_file(base / "wt" / ".velto" / "config.json", R"({"project_name": "own"})");
  EXPECT_EQ(project_from_config_file(base / "wt" / "sub", base / "wt")->project, "own");
}

}  // namespace config_test
}  // namespace velto::project
