#include "util/utf8.hpp"

#include <gtest/gtest.h>

using namespace velto::util;

TEST(Utf8, ValidityAndLossyDecode) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  };
  const Case cases[] = {
      {"plain", true, "plain"},
      {"caf\xC3\xA9", true, "caf\xC3\xA9"},
      {"\xC0\xAF", false, "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two subparts
      {"\xED\xA0\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"a\xE2\x82", false, "a\xEF\xBF\xBD"},                            // truncated: one maximal subpart
      {"\xF4\x90\x80\x80", false, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(lossy_utf8(c.in), c.lossy) << c.in;
  }
}

// Validity is read eight ASCII bytes at a time: a bad or a good sequence at any place around
// those words, and one cut by the text's end, are judged as they are anywhere else.
TEST(Utf8, ValidityAtEveryPlaceOfALongText) {
  const char* const kSequences[] = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC3", "\xE2\x82",
                                    "\x80",     "\xC0\xAF",     "\xED\xA0\x80",     "\xFF"};
  for (const char* seq : kSequences) {
    const bool valid = is_valid_utf8(seq);
    for (std::size_t at = 0; at <= 24; ++at) {
      for (std::size_t tail : {0u, 1u, 7u, 8u, 9u}) {
        const std::string text = std::string(at, 'a') + seq + std::string(tail, 'b');
        EXPECT_EQ(is_valid_utf8(text), valid) << at << " " << tail << " " << text;
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'x')));
  EXPECT_TRUE(is_valid_utf8(""));
}

TEST(Utf8, BoundariesNeverSplitACharacter) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC";  // a é €
  EXPECT_EQ(floor_char_boundary(s, 2), 1u);
  EXPECT_EQ(floor_char_boundary(s, 3), 3u);
  EXPECT_EQ(floor_char_boundary(s, 5), 3u);
  EXPECT_EQ(floor_char_boundary(s, 99), s.size());
  EXPECT_EQ(char_count(s), 3u);
  std::size_t pos = 1;
  EXPECT_EQ(next_code_point(s, pos), U'\u00E9');
  EXPECT_EQ(pos, 3u);
  std::string out;
  append_utf8(out, U'\u20AC');
  EXPECT_EQ(out, "\xE2\x82\xAC");
}
