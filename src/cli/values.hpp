#pragma once
// Reading the text typed for one argument into its value, with the command line's exact refusals.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include "cli/commands.hpp"
#include "cli/grammar.hpp"

namespace velto::cli {

inline constexpr std::string_view kInvalidUtf8 = "invalid UTF-8 was detected in one or more arguments";
inline constexpr std::string_view kEmptyNumber = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kTooLarge = "number too large to fit in target type";
inline constexpr std::string_view kTooSmall = "number too small to fit in target type";
inline constexpr std::string_view kNotNegative = "must be 0 or more";
inline constexpr std::string_view kNotATime =
    "not a date or time; use YYYY-MM-DD, YYYY-MM-DD HH:MM[:SS], or ISO 8601 such as 2024-05-01T09:30:00Z";

// A minus sign and decimal digits: a value for a numeric option, not an option of its own.
bool is_negative_number(std::string_view word);
// The types whose values are read as decimal numbers.
bool is_numeric(ValueType type);

// Decimal digits with at most one leading "+"; the reason text on refusal.
std::expected<std::uint64_t, std::string_view> parse_u64_decimal(std::string_view text);
// Decimal digits with at most one leading "+" or "-", in the signed 64-bit range.
std::expected<std::int64_t, std::string_view> parse_i64_decimal(std::string_view text);

using Value = std::variant<std::string, std::filesystem::path, bool, std::uint64_t, std::int64_t, HookEvent, MatchMode,
                           GraphConfigMode>;

// Converts one typed word for an argument shown as `display` ("<EVENT>", "--limit <LIMIT>").
// The error is the complete message of the usage error, without the frame.
std::expected<Value, std::string> parse_value(ValueType type, std::string_view text, std::string_view display);

// The tip word for a mistyped value or name, when one of the candidates is close to it.
std::string_view similar_word(std::string_view text, const std::vector<std::string_view>& candidates);

}  // namespace velto::cli
