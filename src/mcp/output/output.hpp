#pragma once
// The output records of the MCP tools, their writer and their JSON Schemas.
//
// A record is written as one JSON object: members in declaration order, each either
// always written or left out by its one test; an absent value is left out, never
// written as null. Text that is not UTF-8 is written with U+FFFD; a number that is
// not finite is written as null.

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "mcp/output/records.hpp"

namespace velto::mcp::output {

// When a member is left out. A member starts at the value its test leaves out (1 for
// NotOne, "active" for NotActive), so a record filled only in part writes nothing
// it was not given.
enum class Rule : std::uint8_t {
  Always,
  Present,
  IfTrue,
  NotEmpty,
  NotOne,
  NotZero,
  NotActive,
  NullWhenAbsent,
  Flatten,
};

template <class T>
T initial_value(Rule rule) {
  if constexpr (std::is_same_v<T, std::string>) {
    if (rule == Rule::NotActive) return "active";
  } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
    if (rule == Rule::NotOne) return 1;
  }
  return T{};
}

#define VELTO_OUTPUT_MEMBER(Type, name, rule, description) Type name = initial_value<Type>(Rule::rule);
#define VELTO_OUTPUT_STRUCT(Record, LIST, description) \
  struct Record {                                      \
    LIST(VELTO_OUTPUT_MEMBER)                          \
  };
VELTO_OUTPUT_RECORDS(VELTO_OUTPUT_STRUCT)
#undef VELTO_OUTPUT_STRUCT
#undef VELTO_OUTPUT_MEMBER

// The record as one JSON object (the tool result's structured content, the HTTP body).
template <class Record>
nlohmann::ordered_json write_output(const Record& record);

// The record's root schema as generated: "type", "properties", "required",
// ("description"), "title", "$schema", ("$defs" in first-reference order).
template <class Record>
const nlohmann::ordered_json& output_schema();

// The root schema of the record with that name, or nullptr.
const nlohmann::ordered_json* output_schema_named(std::string_view record);

// The record's compact JSON text, exactly as the tool result's text copy carries it.
template <class Record>
std::string output_text(const Record& record);

// Drops entries until the compact text is at most `limit` bytes: the last of
// also_remembered, then of observations (both counted in memories_omitted), then of
// prompts, then of sessions; the answer of measuring the whole text again after every
// drop, found in a few measures. When every list is empty and the text is still too
// long, byte_limit_unmet is set.
ContextOutput fit_context_to_byte_limit(ContextOutput record, std::size_t limit);

// One drop of that fit: the last entry of the first list that has one, counted; false when
// every list is empty.
bool drop_last_context_entry(ContextOutput& record);

// The state word of a stored memory: "deleted" when it has a deletion time, else
// "needs_review" once `now` is at or past its review time, else "active". The review
// time is read as "Y-m-d H:M:S" in UTC or as an RFC 3339 date and time; one that
// reads as neither counts as no review time.
std::string observation_state(const std::optional<std::string>& deleted_at,
                              const std::optional<std::string>& review_after,
                              std::chrono::system_clock::time_point now);

// A stored time cut to its minute ("2025-03-04 09:15") when it has the shape of one
// and byte 16 begins a character; any other text is kept whole.
std::string minute_time(std::string_view stored);

// The reply preview of a long body: a text over 400 bytes is cut at the last
// character boundary at or before byte 385 and "... [truncated]" appended; the flag
// says whether it was cut.
struct Preview {
  std::string text;
  bool truncated = false;
};
Preview reply_preview(std::string_view body);

}  // namespace velto::mcp::output
