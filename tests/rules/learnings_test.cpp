/*
 * Checks how lessons and one-line summaries are pulled out of Markdown text. The heading tests
 * cover the generated pattern and the lines it accepts; the extraction cases then show which
 * section and which kind of list item win. Fence blanking and emphasis removal are tested alone
 * and also through the extraction and headline cases, where both take effect. The headline tests
 * fix which line is chosen and where a long one is cut.
 */
#include "rules/learnings.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "rules/regex.hpp"

namespace velto::rules {
namespace learnings_test {

using Items = std::vector<std::string>;

// The fixed head is 18 characters and the tail 9, so the two substr calls compare exactly the
// parts around the list of headings. Between them, letters become classes with their accented
// forms and a blank becomes \s+.
TEST(LearningHeadings, PatternIsBuiltFromTheTableLongestFirst) {
  const std::string& p = learning_header_pattern();
  EXPECT_EQ(p.substr(0, 18), "(?im)^#{2,3}\\s+(?:");
  EXPECT_EQ(p.substr(p.size() - 9), ")s?:?\\s*$");
  EXPECT_NE(p.find("K[eéèêë]y\\s+L[eéèêë][aáàâäå]r[nñ][iíìîï][nñ]g[sś]"), std::string::npos);
  // Alternatives are tried from left to right, so a longer heading must stand before the shorter
  // one it begins with. The bars around the shorter text keep the search from stopping inside the
  // longer one. If the longer one were missing, find would return npos, the largest value, and the
  // comparison would fail.
  const auto longer = p.find("Apr[eéèêë][nñ]d[iíìîï][zżź][aáàâäå]d[oóòôö][sś]\\s+P");
  const auto shorter = p.find("|Apr[eéèêë][nñ]d[iíìîï][zżź][aáàâäå]d[oóòôö][sś]|");
  ASSERT_NE(shorter, std::string::npos);
  EXPECT_LT(longer, shorter);
  // Forty bars part forty-one alternatives, so adding a spelling to the table or removing one
  // changes this number.
  EXPECT_EQ(std::count(p.begin(), p.end(), '|'), 40);
}

// The item under each heading is long enough to be taken, so the heading alone decides the count.
// Key Learning fails because the final s belongs to the spelling in the table; the optional s in
// the pattern's tail only allows one more. Text after the heading fails at the end-of-line anchor.
TEST(LearningHeadings, WhichHeadingLinesCount) {
  struct Case {
    std::string_view heading;
    bool counts;
  };
  const Case cases[] = {
      {"## Key Learnings", true},
      {"### key learnings:", true},
      {"# Key Learnings", false},
      {"#### Key Learnings", false},
      {"## Key Learning", false},
      {"## Aprendizados Principais", true},
      {"## Leçons apprises", true},
      {"## Lecons Apprises", true},
      {"##   LEARNINGS  ", true},
      {"## Principalele Învățăminte", true},
      {"## Kluczowe Spostrzeżenia", true},
      {"## Lärdomar", true},
      {"## Key Learnings for today", false},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(c.heading) + "\n1. Always run the migration inside one transaction\n";
    EXPECT_EQ(extract_key_learnings(text).size(), c.counts ? 1u : 0u) << c.heading;
  }
}

TEST(ExtractKeyLearnings, Cases) {
  struct Case {
    std::string_view name;
    std::string text;
    Items items;
  };
  // Within a section, numbered items win over bullets, but only when at least one is long enough;
  // otherwise the bullets are read. Among sections the last one with a usable item wins: where the
  // later section holds only "- tiny", the result comes from the earlier one.
  const Case cases[] = {
      {"short item dropped",
       "## Key Learnings\n1. Always run the migration inside one transaction\n2. Ok\n",
       {"Always run the migration inside one transaction"}},
      {"numbered before bullets",
       "## Learnings\n- first bullet that is long enough here\n* second bullet that is long enough\n"
       "3) the only numbered item in the section\n",
       {"the only numbered item in the section"}},
      {"bullets when no numbered item qualifies",
       "## Learnings\n- first bullet that is long enough here\n+ plus items are not bullets at all\n1. too short\n",
       {"first bullet that is long enough here"}},
      {"last section with items wins",
       "## Key Learnings\n1. the first section has this long item\n\n## Learnings\n- tiny\n",
       {"the first section has this long item"}},
      {"later section wins when it has items",
       "## Key Learnings\n1. the first section has this long item\n## Learnings\n1. the second section item is here\n",
       {"the second section item is here"}},
      {"a level 2 heading ends the section",
       "## Learnings\nnothing listed\n## Other\n1. this item belongs to another heading\n",
       {}},
      {"a level 4 heading does not end it",
       "## Learnings\n#### detail\n1. this item still belongs to the learnings\n",
       {"this item still belongs to the learnings"}},
      {"emphasis and code marks removed",
       "## Key Learnings\n1. **Never** retry a `POST` blindly\n",
       {"Never retry a POST blindly"}},
      {"fenced section ignored", "```\n## Key Learnings\n1. inside the fence there is nothing to take\n```\n", {}},
      {"crlf lines",
       "## Key Learnings\r\n1. windows line endings are read too\r\n",
       {"windows line endings are read too"}},
      {"no heading", "1. an item with no heading above it at all\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_key_learnings(c.text), c.items) << c.name;
}

// Each byte in a fence, marks included, becomes one blank and line feeds stay, so a position in
// the result is the same position in the source. The two-byte é therefore leaves two blanks. A
// fence that is never closed runs to the end of the text.
TEST(StripCodeFences, SameLengthAndLineFeeds) {
  EXPECT_EQ(strip_code_fences("a\n```x\ny\n```"), "a\n    \n \n   ");
  EXPECT_EQ(strip_code_fences("  ```\n\xC3\xA9\n"), "     \n  \n");
  EXPECT_EQ(strip_code_fences("a\n```\nb\n```\nc\n"), "a\n   \n \n   \nc\n");
  EXPECT_EQ(strip_code_fences(""), "");
}

// Marks go only in pairs, so the lone asterisk in a * b stays. The line feed at the end is
// trimmed.
TEST(StripEmphasis, Marks) {
  EXPECT_EQ(strip_emphasis("**bold** and *it*  `code`\n"), "bold and it code");
  EXPECT_EQ(strip_emphasis("a * b"), "a * b");
}

TEST(Headline, Cases) {
  struct Case {
    std::string_view name;
    std::string text;
    std::optional<std::string> out;
  };
  // The first 72 characters end with the blank after "and". The cut there leaves 71 characters,
  // and the ellipsis follows.
  const std::string long_line = "Fixed the flaky login test on CI by waiting for the session cookie, and then: retried";
  // Three words are too few for a headline, and headings are passed over however long they are.
  // List markers are removed, + included, although extract_key_learnings does not read + items.
  const Case cases[] = {
      {"heading and bullet", "# Title\n\n- **Fixed** the flaky login test on CI", "Fixed the flaky login test on CI"},
      {"plus marker dropped", "+ Added a retry loop around uploads", "Added a retry loop around uploads"},
      {"rules and short lines passed over", "---\nok then\ntoo few words\nThis line has enough words",
       "This line has enough words"},
      {"nothing qualifies", "short\nthree word line\n# Heading with many words in it", std::nullopt},
      {"fences ignored", "```\nthis code line has many words\n```\nThe real first sentence is here",
       "The real first sentence is here"},
      {"cut at the last blank", long_line, "Fixed the flaky login test on CI by waiting for the session cookie, and…"},
  };
  for (const auto& c : cases) EXPECT_EQ(headline(c.text, 72), c.out) << c.name;
}

// The ellipsis comes on top of the maximum: the 80 x word gives 72 characters plus one. That line
// also shows that four words are enough.
TEST(Headline, CutTrimsPunctuationAndCountsCharacters) {
  // The first 13 characters are "aaaa bbbb, cc": cut at the last blank, then the comma goes.
  EXPECT_EQ(headline("aaaa bbbb, cccc word more", 13), "aaaa bbbb…");
  // One long first word: the cut is at exactly the maximum.
  EXPECT_EQ(headline(std::string(80, 'x') + " a b c", 72), std::string(72, 'x') + "…");
  // Characters, not bytes.
  const std::string accented = "ééééé ééééé ééééé ééééé ééééé";
  // The first 17 characters hold exactly three words, yet the cut still goes back to the last
  // blank inside them, so two remain.
  EXPECT_EQ(headline(accented, 17), "ééééé ééééé…");
  // Five words of five letters and four blanks make 29 characters, but 54 bytes, so a limit
  // counted in bytes would cut this text.
  EXPECT_EQ(headline(accented, 29), accented);
}

}  // namespace learnings_test
}  // namespace velto::rules
