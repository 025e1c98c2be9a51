// Escaping text from outside before it is shown, escape.cpp.
#include "util/escape.hpp"

#include <gtest/gtest.h>

namespace velto::util {
namespace escape_test {

TEST(EscapeControlCharacters, OnlyLineFeedAndTabPassAmongControls) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text, ünïcode ✓", "plain text, ünïcode ✓"},
      {"two\nlines\tand a tab", "two\nlines\tand a tab"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"bell\a carriage\r nul" + std::string(1, '\0'), "bell\\u{7} carriage\\u{d} nul\\u{0}"},
      {"del\x7f c1\xc2\x9b", "del\\u{7f} c1\\u{9b}"},
      {"bad \xff byte", "bad \xef\xbf\xbd byte"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(escape_control_characters(text), shown) << text;
}

}  // namespace escape_test
}  // namespace velto::util
