#pragma once
// The parameter records of the MCP tools and their strict readers.
//
// A reader takes the call's arguments object and gives either the whole record or
// the one message of the first problem met (an undeclared key, a field given under
// both its names, a wrong JSON type, a missing required field). Bounds and content
// rules are the tool bodies' business: a limit of 999 reads.

#include <cstdint>
#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/params/fields.hpp"

namespace velto::mcp::params {

// How a query's terms must match.
enum class MatchMode : std::uint8_t { All, Any };

#define VELTO_PARAM_MEMBER(Type, name, presence, init, alias, bounds, description) Type name{init};
#define VELTO_PARAM_STRUCT(Record, LIST) \
  struct Record {                        \
    LIST(VELTO_PARAM_MEMBER)             \
  };
VELTO_PARAM_RECORDS(VELTO_PARAM_STRUCT)
#undef VELTO_PARAM_STRUCT
#undef VELTO_PARAM_MEMBER

// Reads the arguments object of a call (the callers pass {} for absent arguments or
// an empty body). The error is the message alone, without any transport's prefix.
template <class Record>
std::expected<Record, std::string> read_params(const nlohmann::ordered_json& arguments);

// The same from a JSON text; a key repeated in the text keeps its last value. A text
// that is not JSON gives the parser's message.
template <class Record>
std::expected<Record, std::string> read_params_text(std::string_view text);

// The record's JSON Schema (draft 2020-12) as its builder makes it: whole descriptions,
// number formats, "title" and "$schema" at the root.
template <class Record>
const nlohmann::ordered_json& params_schema();

// The record's name, as "title" and in "struct {name}".
template <class Record>
std::string_view params_name();

}  // namespace velto::mcp::params
