/*
 * Pins how words from the command line become typed values. Tables of texts go through the two
 * decimal parsers and are compared with the parsed number or with the exact reason for refusal;
 * the word lists are checked both ways, from word to enum and back. The reasons are compared as
 * constants, so which check wins on a doubly wrong text is part of what is kept.
 */
#include "cli/values.hpp"

#include <gtest/gtest.h>

namespace velto::cli {
namespace values_test {

TEST(CliValues, UnsignedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
    std::string_view reason;
  };
  // The mixed rows fix which reason wins: 99999999999999999999x is too large although an x
  // follows, while -1x is a bad digit and not a negative number. A leading zero does not mean
  // octal, so 010 is ten.
  const Case cases[] = {
      {"0", 0, {}},
      {"+7", 7, {}},
      {"010", 10, {}},
      {"18446744073709551615", UINT64_MAX, {}},
      {"", std::nullopt, kEmptyNumber},
      {"+", std::nullopt, kInvalidDigit},
      {"-", std::nullopt, kInvalidDigit},
      {"-1", std::nullopt, kNotNegative},
      {"-18446744073709551616", std::nullopt, kNotNegative},
      {"-0", std::nullopt, kInvalidDigit},
      {"-1x", std::nullopt, kInvalidDigit},
      {"0x10", std::nullopt, kInvalidDigit},
      {" 7", std::nullopt, kInvalidDigit},
      {"7 ", std::nullopt, kInvalidDigit},
      {"+-7", std::nullopt, kInvalidDigit},
      {"18446744073709551616", std::nullopt, kTooLarge},
      {"99999999999999999999x", std::nullopt, kTooLarge},
  };
  for (const auto& c : cases) {
    const auto got = parse_u64_decimal(c.text);
    if (c.value) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.reason) << c.text;
    }
  }
}

TEST(CliValues, SignedDecimal) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> value;
    std::string_view reason;
  };
  // The range is lopsided: -9223372036854775808 is accepted though 9223372036854775808 is not, so
  // the sign has to be known before the size is judged.
  const Case cases[] = {
      {"42", 42, {}},
      {"+42", 42, {}},
      {"-42", -42, {}},
      {"9223372036854775807", INT64_MAX, {}},
      {"-9223372036854775808", INT64_MIN, {}},
      {"", std::nullopt, kEmptyNumber},
      {"-", std::nullopt, kInvalidDigit},
      {"+", std::nullopt, kInvalidDigit},
      {"4.2", std::nullopt, kInvalidDigit},
      {"9223372036854775808", std::nullopt, kTooLarge},
      {"-9223372036854775809", std::nullopt, kTooSmall},
  };
  for (const auto& c : cases) {
    const auto got = parse_i64_decimal(c.text);
    if (c.value) {
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, *c.value) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error(), c.reason) << c.text;
    }
  }
}

TEST(CliValues, ValueListsMatchExactlyAndInOrder) {
  EXPECT_EQ(std::get<HookEvent>(*parse_value(ValueType::HookEvent, "session-stop", "<EVENT>")), HookEvent::SessionStop);
  EXPECT_EQ(std::get<MatchMode>(*parse_value(ValueType::MatchMode, "any", "--match-mode <MATCH_MODE>")),
            MatchMode::Any);
  EXPECT_EQ(std::get<GraphConfigMode>(*parse_value(ValueType::GraphConfigMode, "force", "x")), GraphConfigMode::Force);
  for (const char* wrong : {"Session-Stop", "session_stop", " session-stop", "SESSION-STOP"})
    EXPECT_FALSE(parse_value(ValueType::HookEvent, wrong, "<EVENT>")) << wrong;
  EXPECT_EQ(value_word(HookEvent::UserPromptSubmit), "user-prompt-submit");
  EXPECT_EQ(value_word(GraphConfigMode::Preserve), "preserve");
  // The index makes the order of the list part of the contract: a value inserted before this one
  // breaks the check.
  EXPECT_EQ(possible_values(ValueType::GraphConfigMode)[2].help, "Leave the vault's graph settings untouched");
  EXPECT_TRUE(std::get<bool>(*parse_value(ValueType::Flag, "", "--hard")));
  // A number with invalid UTF-8 is refused as such, not as a bad digit.
  EXPECT_EQ(parse_value(ValueType::Count, "1\xFF", "--limit <LIMIT>").error(), kInvalidUtf8);
}

}  // namespace values_test
}  // namespace velto::cli
