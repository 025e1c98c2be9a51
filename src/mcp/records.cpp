/*
 * Makes a minimal object schema from a record's name and removes single members from ordered JSON
 * objects.
 */
#include "mcp/records.hpp"

#include <nlohmann/json.hpp>

namespace velto::mcp {

namespace {

using Json = nlohmann::ordered_json;

// Until the records publish their own schemas: an object of any members.
Json open_object_schema(std::string_view record) {
  Json schema = Json::object();
  schema["type"] = "object";
  schema["title"] = std::string(record);
  schema["$schema"] = std::string(kSchemaDialect);
  return schema;
}

}  // namespace

Json params_record_schema(std::string_view params_record) { return open_object_schema(params_record); }

Json output_record_schema(std::string_view output_record) { return open_object_schema(output_record); }

std::expected<void, std::string> check_tool_arguments(std::string_view, const Json&) { return {}; }

// Rebuilds the object instead of erasing in place: removing b from {a, b, c, d} gives {a, d, c}.
// If the key is itself the last member, the loop stops before copying it, which removes it without
// any replacement. A non-object or an absent key leaves everything untouched.
void remove_schema_member(Json& object, std::string_view key) {
  if (!object.is_object() || !object.contains(key)) return;
  const std::string last_key = std::prev(object.end()).key();
  Json rebuilt = Json::object();
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (it.key() == last_key) break;
    if (it.key() == key)
      rebuilt[last_key] = std::move(object[last_key]);
    else
      rebuilt[it.key()] = std::move(it.value());
  }
  object = std::move(rebuilt);
}

}  // namespace velto::mcp
