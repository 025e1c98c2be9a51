/*
 * Turns whole texts into a verdict, a value or one scalar. The two parsers make a cursor and build
 * the value from it, differing in their options and in how a repeated key is treated. The validity
 * check and the scalar lookup run the tokeniser directly, without a cursor.
 */
#include "util/json_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "util/json_tokens.hpp"

namespace velto::util {

using json_tokens::MemberProbe;
using json_tokens::tokenize;

std::string JsonError::message() const {
  if (!position) return reason;
  return fmt::format("{} at line {} column {}", reason, position->line, position->column);
}

bool is_json_document(std::string_view text, std::size_t max_depth) {
  return !tokenize(text, {.max_depth = max_depth}, nullptr).has_value();
}

std::expected<nlohmann::ordered_json, JsonError> parse_json(std::string_view text, std::size_t max_depth) {
  // A larger `max_depth` is cut to the cap, since the value is built in memory: asking for 1000
  // gives 512.
  auto cursor = JsonCursor::parse(text, {.max_depth = std::min(max_depth, kMaxJsonValueDepth)});
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return cursor->read_value();
}

std::expected<nlohmann::ordered_json, JsonError> parse_standard_json(std::string_view text, std::size_t max_depth,
                                                                     std::size_t max_values) {
  JsonReadOptions options = kStandardJsonReading;
  options.max_depth = std::min(max_depth, kMaxJsonValueDepth);
  options.max_values = max_values;
  auto cursor = JsonCursor::parse(text, options);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  return cursor->read_value_last_key_wins();
}

std::expected<std::optional<nlohmann::ordered_json>, JsonError> top_level_scalar(std::string_view text,
                                                                                 std::string_view key) {
  JsonReadOptions options = kStandardJsonReading;
  options.max_depth = kUnlimitedJsonDepth;
  MemberProbe probe{key, std::nullopt};
  // The probe is read only after the whole text has passed, so malformed text after the member
  // still fails the call.
  if (auto error = tokenize(text, options, nullptr, &probe)) return std::unexpected(std::move(*error));
  return std::move(probe.value);
}

}  // namespace velto::util
