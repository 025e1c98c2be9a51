#pragma once
// JSON Schema pieces shared by the parameter and output records, the schemas handed
// to the tool definitions, and the rewriting the server applies before it publishes
// them (number formats dropped, first-paragraph descriptions, the output's required
// list turned into a choice with the tool error).

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::mcp {

inline constexpr std::string_view kSchemaDialect = "https://json-schema.org/draft/2020-12/schema";

// Removes `key` from an object by moving the object's last member into its place;
// the other members keep their order. Nothing happens when the key is not there.
void remove_member(nlohmann::ordered_json& object, std::string_view key);

// The schema of an optional value: a "type" text becomes [type, "null"] in place; a
// reference or combination is wrapped as {"anyOf": [schema, {"type": "null"}]}.
nlohmann::ordered_json nullable_schema(nlohmann::ordered_json schema);

// Removes, at any depth, every "format" whose value is a number width ("uint",
// "int8" ... "uint64", "float", "double").
void strip_integer_formats(nlohmann::ordered_json& schema);
// Replaces, at any depth, every text "description" by its first paragraph with its
// white space runs turned into single spaces.
void first_paragraph_descriptions(nlohmann::ordered_json& schema);
// The first paragraph of a description, as published.
std::string first_paragraph(std::string_view text);

// A record's root schema as the tool definitions get it: root "title" and
// "description" removed.
nlohmann::ordered_json handed_out_schema(const nlohmann::ordered_json& root);

// What a client receives: the two rewrites above; for an output schema the root
// "required" then becomes "anyOf": [{"required": [...]}, {"required": ["error"]}].
nlohmann::ordered_json publish_input_schema(nlohmann::ordered_json handed_out);
nlohmann::ordered_json publish_output_schema(nlohmann::ordered_json handed_out);

}  // namespace velto::mcp
