/*
 * Checks which words of a text count as citations: file paths between backticks, and commit names
 * written in full or marked as such. The tests are tables of input and expected list, so a new
 * rule is pinned by adding a row. Results come back in order of first appearance, with repeats
 * dropped, and the calls are given text alone, with no repository.
 */
#include "citations/extract.hpp"

#include <gtest/gtest.h>

namespace velto::citations {
namespace extract_test {

using List = std::vector<std::string>;

TEST(ExtractCitedPaths, BetweenBackticks) {
  struct Case {
    std::string_view inside;
    std::optional<std::string_view> found;
  };
  // A line suffix of one or two numbers is cut off: src/a.rs:12:7 gives src/a.rs, while a third
  // number makes the whole span no citation. A trailing slash is dropped too, so docs/ leaves a
  // bare name without an extension, refused like Makefile.
  const Case cases[] = {
      {"src/store/mod.rs:120", "src/store/mod.rs"},
      {"src/a.rs:12-40", "src/a.rs"},
      {"src/a.rs:12:7", "src/a.rs"},
      {"src/a.rs:12:7:3", std::nullopt},
      {"src/a.rs:L12", std::nullopt},
      {"./src/lib.rs", "src/lib.rs"},
      {"src/utils/", "src/utils"},
      {"docs/", std::nullopt},
      {"main.rs", "main.rs"},
      {"README.MD", "README.MD"},
      {"Makefile", std::nullopt},
      {".env", std::nullopt},
      {"src\\win\\x.rs", "src/win/x.rs"},
      {"src/*.rs", std::nullopt},
      {"scheme://host/x.rs", std::nullopt},
      {"../x.rs", std::nullopt},
      {"C:\\dir\\x.rs", std::nullopt},
      {"/etc/hosts", std::nullopt},
      {"--flag", std::nullopt},
      {"a b.rs", std::nullopt},
      {"src//x.rs", std::nullopt},
      {"src/./x.rs", std::nullopt},
      {"  src/padded.rs  ", "src/padded.rs"},
      {"./", std::nullopt},
      {"user@host:x.rs", std::nullopt},
      {"a\xC2\xA0"
       "b.rs",
       std::nullopt},
      {"café/menu.md", "café/menu.md"},
      {"x.rs.orig", std::nullopt},
      {"name.", std::nullopt},
      {"src/a.rs:", std::nullopt},
  };
  for (const auto& c : cases) {
    const List got = extract_cited_paths("see `" + std::string(c.inside) + "` here");
    EXPECT_EQ(got, c.found ? List{std::string(*c.found)} : List{}) << c.inside;
  }
}

TEST(ExtractCitedPaths, FencesLinesAndRepeats) {
  EXPECT_EQ(extract_cited_paths("```\n`in/fence.rs`\n```\n`after/fence.rs`"), (List{"after/fence.rs"}));
  // The fence may be indented and longer than three backticks, and a carriage return after the
  // closing run does not keep it open.
  EXPECT_EQ(extract_cited_paths("  ````rust\n`a/b.rs`\n````\r\n`c/d.rs`\r\n"), (List{"c/d.rs"}));
  // Tildes open no fence here, so the path inside is still read.
  EXPECT_EQ(extract_cited_paths("~~~\n`tilde/fence.rs`\n~~~"), (List{"tilde/fence.rs"}));
  EXPECT_EQ(extract_cited_paths("inline ```x``` and `skipped/line.rs`"), List{});
  EXPECT_EQ(extract_cited_paths("`one/a.rs` and `two/b.rs` then `three/c.rs"), (List{"one/a.rs", "two/b.rs"}));
  // Repeats are compared after the ./ and the line number are cut, so three spellings give one
  // entry.
  EXPECT_EQ(extract_cited_paths("`src/x.rs` again `./src/x.rs` and `src/x.rs:4`"), (List{"src/x.rs"}));
  EXPECT_EQ(extract_cited_paths("plain src/free/prose.rs is not read"), List{});
  // 2 + 258 makes 260 bytes, which is still accepted; one more x and the path is refused.
  const std::string at_limit = "d/" + std::string(258, 'x');
  EXPECT_EQ(extract_cited_paths("`" + at_limit + "`"), (List{at_limit}));
  EXPECT_EQ(extract_cited_paths("`" + at_limit + "x`"), List{});
}

TEST(HasSourceExtension, Cases) {
  for (std::string_view yes : {"a.rs", "dir/x.MD", "Cargo.lock", "a.b.svelte", "x.gradle", "s.PS1"}) {
    EXPECT_TRUE(has_source_extension(yes)) << yes;
  }
  // The last dot of the last component decides: dir.rs/readme has none there, and x.rs.orig ends
  // in orig.
  for (std::string_view no : {".env", "x.rs.orig", "name.", "Makefile", "dir.rs/readme", ""}) {
    EXPECT_FALSE(has_source_extension(no)) << no;
  }
}

TEST(ExtractCitedCommits, MarkedShortNamesAndFullNames) {
  const std::string full = "0123456789abcdef0123456789abcdef01234567";
  struct Case {
    std::string text;
    List found;
  };
  // A short name needs a marker word or a pair of backticks, at least seven characters, and both a
  // digit and a letter: 3f2a91 is too short, deadbeef has no digit and 1234567 no letter. A marker
  // reaches one name, so 4e5d6c7 is not found.
  const Case cases[] = {
      {"see " + full + " now", {full}},
      {"https://host/x/commit/" + full, {full}},
      {"upper 0123456789ABCDEF0123456789ABCDEF01234567", {}},
      {"in commit 3f2a91c", {"3f2a91c"}},
      {"Commit: 3f2a91c", {"3f2a91c"}},
      {"SHA\t3f2a91c", {"3f2a91c"}},
      {"commits 3f2a91c and 4e5d6c7", {"3f2a91c"}},
      {"merge  : 3f2a91c", {"3f2a91c"}},
      {"commit:3f2a91c", {"3f2a91c"}},
      {"reverted `3f2a91c` today", {"3f2a91c"}},
      {"fixed 3f2a91c", {}},
      {"commit3f2a91c", {}},
      {"recommit 3f2a91c", {}},
      {"x_commit 3f2a91c", {}},
      {"écommit 3f2a91c", {}},
      {"sha=3f2a91c", {}},
      {"commit\n3f2a91c", {}},
      {"3f2a91c is first", {}},
      {"`3f2a91c", {}},
      {"commit deadbeef", {}},
      {"commit 1234567", {}},
      {"commit 0123456789abcdef0123456789abcdef", {}},
      {"commit 3f2a91c-x", {}},
      {"commit 3F2A91C", {}},
      {"commit 3f2a91", {}},
      {"commit 3f2a91c commit 3f2a91c", {"3f2a91c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_cited_commits(c.text), c.found) << c.text;
}

}  // namespace extract_test
}  // namespace velto::citations
