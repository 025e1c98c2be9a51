/*
 * Turns one typed word into a typed value, or into the text of the error that refuses it.
 * parse_value is the way in and picks the reading by argument type: paths and texts are taken
 * nearly as typed, numbers go to the signed or the unsigned reader, and words from a fixed list
 * are looked up by position. Both number readers deal with the sign themselves and share one digit
 * loop, which is told the largest magnitude allowed. A word missing from its list is compared with
 * the list by edit distance to offer a tip. No state is kept between calls.
 */
#include "cli/values.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "store/sqlite.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::cli {

namespace {

// Digits only, already stripped of a sign; `limit` is the magnitude the sign allows.
std::expected<std::uint64_t, std::string_view> parse_magnitude(std::string_view digits, std::uint64_t limit,
                                                               std::string_view overflow) {
  // Reached when the text was a lone sign: "+" is cut to nothing by the caller. Wholly empty text
  // is refused by the callers with a reason of its own.
  if (digits.empty()) return std::unexpected(kInvalidDigit);
  std::uint64_t value = 0;
  // The first fault met from the left decides the reason.
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::unexpected(kInvalidDigit);
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the product never wraps. With the full 64-bit limit
    // 18446744073709551615 and value 1844674407370955161, a digit 5 gives (limit - 5) / 10 =
    // 1844674407370955161 and passes; a digit 6 gives one less and is refused.
    if (value > (limit - d) / 10) return std::unexpected(overflow);
    value = value * 10 + d;
  }
  return value;
}

// Levenshtein distance over bytes, keeping one row of the table instead of all of them: row[j] is
// the cost of turning the prefix of `a` read so far into the first j bytes of `b`. "lst" against
// "list" gives 1.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs the previous row's value as
      // its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

bool is_negative_number(std::string_view word) {
  return word.size() > 1 && word.front() == '-' &&
         std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_numeric(ValueType type) { return type == ValueType::Count || type == ValueType::U64 || type == ValueType::Id; }

std::expected<std::uint64_t, std::string_view> parse_u64_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmptyNumber);
  // A negative number is named as such rather than as a stray digit ("-0" keeps the digit's reason,
  // as it is no negative number).
  if (is_negative_number(text) && text.find_first_not_of('0', 1) != std::string_view::npos)
    return std::unexpected(kNotNegative);
  // Only one plus is dropped; in "++5" the second one reaches the digit loop and is refused there.
  if (text.front() == '+') text.remove_prefix(1);
  return parse_magnitude(text, std::numeric_limits<std::uint64_t>::max(), kTooLarge);
}

std::expected<std::int64_t, std::string_view> parse_i64_decimal(std::string_view text) {
  if (text.empty()) return std::unexpected(kEmptyNumber);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The negative range reaches one further than the positive, so the magnitude is read unsigned:
  // 9223372036854775808 is accepted after a minus and too large without one.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto magnitude = parse_magnitude(text, negative ? kMax + 1 : kMax, negative ? kTooSmall : kTooLarge);
  if (!magnitude) return std::unexpected(magnitude.error());
  if (negative) {
    // The lowest value has no positive counterpart in 64 bits, so it is returned directly; the
    // negation below would overflow on it.
    if (*magnitude == kMax + 1) return std::numeric_limits<std::int64_t>::min();
    return -static_cast<std::int64_t>(*magnitude);
  }
  return static_cast<std::int64_t>(*magnitude);
}

std::string_view similar_word(std::string_view text, const std::vector<std::string_view>& candidates) {
  const std::string typed = util::to_lower_ascii(text);
  std::string_view best;
  std::size_t best_distance = std::numeric_limits<std::size_t>::max();
  for (const auto candidate : candidates) {
    const std::size_t distance = edit_distance(typed, util::to_lower_ascii(candidate));
    // Strictly less, so the earliest candidate wins a tie.
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  // A case slip always qualifies; otherwise allow a typo or two in a word long enough to tell.
  if (best_distance == 0) return best;
  // Words of 4 or 5 bytes may be one edit away (5 / 3 = 1), longer ones two. Shorter words get a
  // tip for a case slip only.
  if (typed.size() >= 4 && best_distance <= std::max<std::size_t>(1, std::min<std::size_t>(2, typed.size() / 3)))
    return best;
  return {};
}

std::expected<Value, std::string> parse_value(ValueType type, std::string_view text, std::string_view display) {
  const bool utf8 = util::is_valid_utf8(text);
  switch (type) {
    case ValueType::Path:
      // Paths skip the UTF-8 check, since a file name may hold other bytes.
      return Value{std::filesystem::path(std::string(text))};
    case ValueType::Flag:
      return Value{true};
    case ValueType::Text:
      if (!utf8) return std::unexpected(std::string(kInvalidUtf8));
      return Value{std::string(text)};
    case ValueType::Time:
      if (!utf8) return std::unexpected(std::string(kInvalidUtf8));
      // A time no filter can read would match nothing and report an empty answer as the truth.
      if (!store::reads_as_datetime(text))
        return std::unexpected("invalid value '" + std::string(text) + "' for '" + std::string(display) +
                               "': " + std::string(kNotATime));
      return Value{std::string(text)};
    case ValueType::Count:
    case ValueType::U64:
    case ValueType::Id: {
      if (!utf8) return std::unexpected(std::string(kInvalidUtf8));
      const auto frame = [&](std::string_view reason) {
        return "invalid value '" + std::string(text) + "' for '" + std::string(display) + "': " + std::string(reason);
      };
      if (type == ValueType::Id) {
        const auto v = parse_i64_decimal(text);
        if (!v) return std::unexpected(frame(v.error()));
        return Value{*v};
      }
      const auto v = parse_u64_decimal(text);
      if (!v) return std::unexpected(frame(v.error()));
      return Value{*v};
    }
    case ValueType::HookEvent:
    case ValueType::MatchMode:
    case ValueType::GraphConfigMode:
    case ValueType::JudgmentStatus: {
      const auto& values = possible_values(type);
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (utf8 && values[i].word == text) {
          // The position in the list becomes the enumerator, so possible_values must list its
          // words in the order the enum declares them, starting from zero.
          if (type == ValueType::HookEvent) return Value{static_cast<HookEvent>(i)};
          if (type == ValueType::MatchMode) return Value{static_cast<MatchMode>(i)};
          if (type == ValueType::JudgmentStatus) return Value{std::string(values[i].word)};
          return Value{static_cast<GraphConfigMode>(i)};
        }
      }
      // Bytes that are not UTF-8 are replaced for display, so the message can still quote the
      // word.
      const std::string shown = utf8 ? std::string(text) : util::lossy_utf8(text);
      std::string message = "invalid value '" + shown + "' for '" + std::string(display) + "'\n  [possible values: ";
      std::vector<std::string_view> words;
      for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) message += ", ";
        message += values[i].word;
        words.push_back(values[i].word);
      }
      message += "]";
      if (const auto tip = similar_word(shown, words); !tip.empty())
        message += "\n\n  tip: a similar value exists: '" + std::string(tip) + "'";
      return std::unexpected(std::move(message));
    }
  }
  return std::unexpected(std::string(kInvalidUtf8));
}

}  // namespace velto::cli
