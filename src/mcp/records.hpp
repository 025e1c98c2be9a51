#pragma once
// The catalogue's way to the parameter and output records, by record name: each record's
// generated JSON Schema and the strict reading of a tool's arguments.

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace velto::mcp {

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// The record's schema as generated: root "type", "title" (the record's name), "$schema", and
// "$defs" when it refers to named sub-schemas.
nlohmann::ordered_json params_record_schema(std::string_view params_record);
nlohmann::ordered_json output_record_schema(std::string_view output_record);

// Reads a tool's arguments (an object) into its parameter record and drops the record; the
// reader's message when they do not read.
std::expected<void, std::string> check_tool_arguments(std::string_view params_record,
                                                      const nlohmann::ordered_json& arguments);

// Removes a member by moving the object's last member into its place; the others keep their order.
void remove_schema_member(nlohmann::ordered_json& object, std::string_view key);

}  // namespace velto::mcp
