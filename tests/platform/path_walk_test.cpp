/*
 * Builds a small tree of directories and links, walks paths through it and compares where each
 * walk ends, how many links it read and which directories it searched. The same tree then serves
 * for a walk that leaves the final link alone and, where the test may change ownership, for a link
 * given to another user. Opening a directory by such a walk is checked last, against both a
 * foreign link and an own one.
 */
#include "platform/path_walk.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "support/other_user.hpp"
#include "support/temp_dir.hpp"

namespace velto::platform {
namespace path_walk_test {

namespace fs = std::filesystem;

// Where a walk ends and what it passes through, for the links a path may hold: each link read by
// the walk itself, relative ones from the directory holding them, ".." from where the walk
// stands, and another user's link never followed.
TEST(PathWalk, FollowsOnlyTrustedLinksAndSaysWhereItStopped) {
  testing::TempDir temp;
  // The temporary directory may itself be reached through links. Resolving it first keeps those
  // out of the link counts and makes the expected paths exact.
  const fs::path root = fs::canonical(temp.path());
  fs::create_directories(root / "a" / "b");
  std::ofstream(root / "a" / "b" / "file") << "x";
  fs::create_symlink("b", root / "a" / "rel");
  fs::create_symlink(root / "a" / "b", root / "abs");
  fs::create_symlink("loop", root / "loop");
  fs::create_symlink("missing", root / "a" / "dangling");

  struct Case {
    std::string name;
    fs::path path;
    WalkEnd end;
    std::optional<fs::path> last;  // as reached, links followed
    std::size_t links;
  };
  // In the dot-dot case, abs leads to a/b, ".." goes up from there to a, and b/file is then found.
  // Shortening abs/.. as text would give root/b/file, which does not exist. The loop ends as
  // Blocked after 40 links, and a dangling link still counts as one link read.
  const std::vector<Case> cases{
      {"plain", root / "a" / "b" / "file", WalkEnd::Reached, root / "a" / "b" / "file", 0},
      {"a relative link", root / "a" / "rel" / "file", WalkEnd::Reached, root / "a" / "b" / "file", 1},
      {"an absolute link", root / "abs" / "file", WalkEnd::Reached, root / "a" / "b" / "file", 1},
      {"dot-dot after a link", root / "abs" / ".." / "b" / "file", WalkEnd::Reached, root / "a" / "b" / "file", 1},
      {"a link at the end", root / "a" / "rel", WalkEnd::Reached, root / "a" / "b", 1},
      {"a missing name", root / "a" / "nothing" / "file", WalkEnd::Missing, std::nullopt, 0},
      {"a link to nothing", root / "a" / "dangling", WalkEnd::Missing, std::nullopt, 1},
      {"a loop", root / "loop" / "x", WalkEnd::Blocked, std::nullopt, 40},
      {"through a file", root / "a" / "b" / "file" / "x", WalkEnd::Blocked, std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PathWalk walk = walk_path(c.path);
    EXPECT_EQ(walk.end, c.end);
    EXPECT_EQ(walk.links.size(), c.links);
    ASSERT_EQ(walk.last.has_value(), c.last.has_value());
    if (!c.last) continue;
    EXPECT_EQ(walk.last->path, *c.last);
    // Every directory the names were looked up in, from the root down, once each.
    ASSERT_FALSE(walk.searched.empty());
    EXPECT_EQ(walk.searched.front().path, fs::path("/"));
    EXPECT_EQ(walk.searched.back().path, c.last->parent_path());
  }
  // With false, a link at the end is not followed, so the last entry describes the link itself.
  const PathWalk unfollowed = walk_path(root / "a" / "rel", false);
  ASSERT_TRUE(unfollowed.last);
  EXPECT_TRUE(S_ISLNK(unfollowed.last->facts.mode));

  // Skipping ends the test here, after the checks that need no second user have run.
  if (const auto why = testing::OtherUser::why_not()) GTEST_SKIP() << *why;
  fs::create_symlink(root / "a" / "b", root / "theirs");
  // lchown changes the link's own owner; the directory it points to keeps its owner.
  ASSERT_EQ(::lchown((root / "theirs").c_str(), testing::OtherUser::kId, testing::OtherUser::kId), 0);
  const PathWalk stopped = walk_path(root / "theirs" / "file");
  EXPECT_EQ(stopped.end, WalkEnd::ForeignLink);
  ASSERT_TRUE(stopped.foreign_link);
  EXPECT_EQ(stopped.foreign_link->path, root / "theirs");
  EXPECT_EQ(stopped.foreign_link->owner, static_cast<std::uint32_t>(testing::OtherUser::kId));
  const auto opened = open_walked_directory(root / "theirs");
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().message,
            (root / "theirs").string() +
                " is a symbolic link that belongs to nobody, another user, who could point it anywhere; velto does "
                "not follow it");
  // Both links lead to the same directory, so the refusal above comes from the link's owner and
  // not from its target.
  EXPECT_TRUE(open_walked_directory(root / "abs"));
}

}  // namespace path_walk_test
}  // namespace velto::platform
