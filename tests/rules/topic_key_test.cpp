/*
 * Checks how a type, title and content become a key of the form family/slug, and how free text
 * becomes a slug. The type usually picks the family; when it is blank or manual, words in the
 * texts do. The slug comes from the title, or from the content when the title leaves nothing.
 */
#include "rules/topic_key.hpp"

#include <gtest/gtest.h>

namespace velto::rules {
namespace topic_key_test {

// A family word leading the title is dropped rather than doubled: "Config setup" gives
// config/setup, and "Pattern" alone leaves nothing, hence pattern/general.
TEST(SuggestTopicKey, Cases) {
  struct Case {
    std::string_view type, title, content, key;
  };
  const Case cases[] = {
      {"pattern", "auth/login-flow", "whatever", "auth/login-flow"},
      {"", "Auth/Login", "", "topic/auth/login"},
      {"bugfix", "Null pointer in parser", "", "bug/null-pointer-in-parser"},
      {"", "Decided to use Postgres", "", "decision/decided-to-use-postgres"},
      {"", "Docker env", "", "config/docker-env"},
      {"config", "Config setup", "", "config/setup"},
      {"pattern", "Pattern", "", "pattern/general"},
      {"Policy", "Review the quarterly budget", "", "policy/review-the-quarterly-budget"},
      {"manual", "Quarterly plan", "", "topic/quarterly-plan"},
      {"", "Quarterly plan", "", "topic/quarterly-plan"},
      {"   ", "Quarterly plan", "", "topic/quarterly-plan"},
      {"session_summary", "Monday work", "", "session/monday-work"},
      {"", "", "", "topic/general"},
      {"", "!!!", "one two three four five six seven eight nine ten eleven twelve",
       "topic/one-two-three-four-five-six-seven-eight"},
      {"", "Python venv pinned", "", "config/python-venv-pinned"},  // "env" inside "venv"
      {"", "Use a prefix", "", "bug/use-a-prefix"},                 // "fix" inside "prefix"
      // The keyword scan reads the texts as given; the slug is made after redaction.
      {"", "", "The <private>crash</private> report", "bug/the-redacted-report"},
      {"research", "Café menu", "", "research/cafe-menu"},
      {"Manual", "Learned the hard way", "", "learning/learned-the-hard-way"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(suggest_topic_key(c.type, c.title, c.content), c.key) << c.type << " | " << c.title;
  }
}

TEST(SuggestTopicKey, LongTitleIsCutToTheKeyLimit) {
  // The slug stops at 100 characters, so this key has 13 + 100 = 113.
  const std::string key = suggest_topic_key("architecture", std::string(150, 'q'), "");
  EXPECT_EQ(key, "architecture/" + std::string(100, 'q'));
  // Uncut this would be 90 + 1 + 90 = 181 characters: neither part passes 100, but the whole key
  // stops at 120.
  const std::string family_long = suggest_topic_key(std::string(90, 't'), std::string(90, 's'), "");
  EXPECT_EQ(family_long.size(), 120u);
}

TEST(Slugify, Cases) {
  EXPECT_EQ(slugify("a / b"), "a-/-b");
  // Unlike the é of "Café", the letters Æ, ø and ß act as separators here.
  EXPECT_EQ(slugify("  Ærø Straße "), "r-stra-e");
  EXPECT_EQ(slugify("---"), "");
  EXPECT_EQ(slugify("..//"), "");
  EXPECT_EQ(slugify(std::string(120, 'z')).size(), 100u);
}

}  // namespace topic_key_test
}  // namespace velto::rules
