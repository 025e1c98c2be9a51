/*
 * Checks two kinds of fuzzy comparison: ranking known project names that resemble a given one, and
 * deciding whether two directory texts mean the same place. Name matches carry a reason and an
 * edit distance, and both take part in the expected order. Directory comparison works on
 * normalized text for Windows-style paths, while POSIX paths keep their case and are resolved
 * through real directories and symlinks.
 */
#include "project/similar.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace velto::project {
namespace similar_test {

namespace fs = std::filesystem;
using Matches = std::vector<SimilarProjectName>;

}  // namespace similar_test

// GoogleTest finds PrintTo by argument-dependent lookup, so it must sit in the namespace of the
// type; the test namespace is closed and reopened around it for that reason.
void PrintTo(const SimilarProjectName& m, std::ostream* os) { *os << m.name << "/" << m.reason << "/" << m.distance; }

namespace similar_test {

TEST(SimilarProjectNames, ReasonsAndOrder) {
  // The exact name "Billing" is left out and the repeated "billing" is listed once.
  EXPECT_EQ(
      similar_project_names("Billing", {"billing", "billing-api", "biling", "Billing", "billing"}, 3),
      (Matches{{"billing", "case-insensitive", 0}, {"billing-api", "substring", 0}, {"biling", "levenshtein", 1}}));
  // Two characters: "xui" holds "ui" but is only an edit away, and "ab" is two.
  EXPECT_EQ(similar_project_names("ui", {"xui", "ux", "ab"}, 3),
            (Matches{{"ux", "levenshtein", 1}, {"xui", "levenshtein", 1}}));
  // A candidate contained in the name counts as a substring too. "trolls" is two edits away and
  // stays, but "bolts" is three away and is dropped although the maximum is 3, so a short name has
  // a tighter limit.
  EXPECT_EQ(similar_project_names("tools", {"bolts", "trolls", "toils", "tool"}, 3),
            (Matches{{"tool", "substring", 0}, {"toils", "levenshtein", 1}, {"trolls", "levenshtein", 2}}));
  // Equal reasons and distances are ordered by name, not by input position.
  EXPECT_EQ(similar_project_names("api", {"bpi", "apx"}, 3),
            (Matches{{"apx", "levenshtein", 1}, {"bpi", "levenshtein", 1}}));
  // Characters, not bytes: one accented letter is one edit.
  EXPECT_EQ(similar_project_names("café", {"cafe"}, 3), (Matches{{"cafe", "levenshtein", 1}}));
  // The caller's maximum caps the threshold.
  EXPECT_TRUE(similar_project_names("abcdefgh", {"abcdxxxx"}, 3).empty());
  EXPECT_EQ(similar_project_names("abcdefgh", {"abcdefxx"}, 3), (Matches{{"abcdefxx", "levenshtein", 2}}));
  EXPECT_TRUE(similar_project_names("abcdefgh", {"abcdefxx"}, 1).empty());
  EXPECT_EQ(similar_project_names("", {"x"}, 3), (Matches{{"x", "levenshtein", 1}}));
}

TEST(DirectoryText, KeysAndAbsoluteTexts) {
  EXPECT_EQ(directory_comparison_key("  C:\\Work\\Repo\\\\  "), "c:/work/repo");
  EXPECT_EQ(directory_comparison_key("///"), "");
  // Accepted text comes back untouched, even the blanks around "/padded".
  for (std::string_view kept : {"/home/u/x", "\\\\server\\share", "d:\\x", " /padded "}) {
    EXPECT_EQ(absolute_path_or_none(kept), kept);
  }
  // "C:" and "C:x" depend on the drive's current directory, so a drive letter needs a separator
  // after it to be absolute.
  for (std::string_view dropped : {"x\\y", "C:", "C:x", "", "relative/x"}) {
    EXPECT_EQ(absolute_path_or_none(dropped), "") << dropped;
  }
}

TEST(SameDirectory, TextsAndCanonicalPaths) {
  EXPECT_TRUE(same_directory("c:/Work/Repo/", "C:\\work\\repo"));
  // Relative text never matches, not even itself, because it does not say which directory it
  // starts from.
  EXPECT_FALSE(same_directory("repo", "repo"));
  // Slashes alone reduce to an empty key, so comparing keys without first requiring an absolute
  // path would make these two equal.
  EXPECT_FALSE(same_directory("", "/"));

  testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "repo");
  fs::create_directories(base / "Repo2");
  fs::create_directory_symlink(base / "repo", base / "link");
  EXPECT_TRUE(same_directory((base / "repo").string() + "/", base / "repo"));
  EXPECT_TRUE(same_directory((base / "repo").string(), base / "link"));
  // Blanks around the text are ignored, and both the symlink and the ".." are resolved before
  // comparing.
  EXPECT_TRUE(same_directory(" " + (base / "link").string() + " ", base / "repo" / ".." / "repo"));
  // POSIX paths keep their letter case: these are two directories.
  EXPECT_FALSE(same_directory((base / "REPO").string(), base / "repo"));
  EXPECT_FALSE(same_directory((base / "repo2").string(), base / "Repo2"));
}

}  // namespace similar_test
}  // namespace velto::project
