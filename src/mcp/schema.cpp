/*
 * Rewrites tool schemas, held as ordered JSON trees, into the form a client receives. The publish
 * functions take their schema by value, so a caller's own copy changes only when it was moved in.
 * An output schema goes through the input rewrite first, at every depth, and then has the required
 * list at its root reshaped. Keys are taken out through remove_member, so the final member order
 * depends on the order of the removals.
 */
#include "mcp/schema.hpp"

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace velto::mcp {

using nlohmann::ordered_json;

// With members a, b, c, d, removing b gives a, d, c: the last member fills the gap and the loop
// stops before its old place. When the key is itself the last, the others are simply carried over.
void remove_member(ordered_json& object, std::string_view key) {
  if (!object.is_object()) return;
  auto& members = object.get_ref<ordered_json::object_t&>();
  auto begin = members.begin();
  std::size_t at = 0;
  while (at < members.size() && begin[at].first != key) ++at;
  if (at == members.size()) return;
  const std::size_t last = members.size() - 1;
  // ordered_map keeps its keys const, so the object is rebuilt in its new order.
  ordered_json::object_t rebuilt;
  for (std::size_t i = 0; i < last; ++i) {
    auto& m = begin[i == at ? last : i];
    rebuilt.emplace(m.first, std::move(m.second));
  }
  members = std::move(rebuilt);
}

ordered_json nullable_schema(ordered_json schema) {
  if (schema.contains("type") && schema["type"].is_string()) {
    schema["type"] = ordered_json::array({schema["type"], "null"});
    return schema;
  }
  if (schema.contains("type") && schema["type"].is_array()) return schema;
  return {{"anyOf", ordered_json::array({std::move(schema), {{"type", "null"}}})}};
}

namespace {

bool is_number_width(const ordered_json& v) {
  static constexpr std::string_view kWidths[] = {"uint",   "int8",  "uint8",  "int16", "uint16", "int32",
                                                 "uint32", "int64", "uint64", "float", "double"};
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  for (std::string_view w : kWidths)
    if (s == w) return true;
  return false;
}

// The change runs on an object before its members are visited, so it may remove members without
// invalidating the iteration.
template <class Change>
void walk(ordered_json& v, const Change& change) {
  if (v.is_object()) {
    change(v);
    for (auto& m : v.items()) walk(m.value(), change);
  } else if (v.is_array()) {
    for (auto& e : v) walk(e, change);
  }
}

}  // namespace

void strip_integer_formats(ordered_json& schema) {
  walk(schema, [](ordered_json& object) {
    // A property that is itself named format has a schema object as its value, not a text, and so
    // it stays.
    auto it = object.find("format");
    if (it != object.end() && is_number_width(*it)) remove_member(object, "format");
  });
}

std::string first_paragraph(std::string_view text) {
  std::string_view para = text.substr(0, std::min(text.find("\n\n"), text.size()));
  std::string out;
  for (std::string_view word : util::split_white_space(para)) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

void first_paragraph_descriptions(ordered_json& schema) {
  walk(schema, [](ordered_json& object) {
    auto it = object.find("description");
    if (it != object.end() && it->is_string()) *it = first_paragraph(it->get_ref<const std::string&>());
  });
}

ordered_json handed_out_schema(const ordered_json& root) {
  ordered_json copy = root;
  remove_member(copy, "title");
  remove_member(copy, "description");
  return copy;
}

ordered_json publish_input_schema(ordered_json schema) {
  strip_integer_formats(schema);
  first_paragraph_descriptions(schema);
  return schema;
}

ordered_json publish_output_schema(ordered_json schema) {
  schema = publish_input_schema(std::move(schema));
  if (schema.is_object() && schema.contains("required")) {
    // Copied out before the removal, because remove_member rebuilds the object and a reference
    // into it would dangle.
    ordered_json required = schema["required"];
    remove_member(schema, "required");
    schema["anyOf"] = ordered_json::array({{{"required", std::move(required)}}, {{"required", {"error"}}}});
  }
  return schema;
}

}  // namespace velto::mcp
