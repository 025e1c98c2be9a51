/*
 * Turns failures into ToolResult values flagged as errors, whose JSON body opens with an "error"
 * object. The store and project functions choose a code, a message and extra members, then hand
 * them to the general builders, which go through error_body and error_result. Extra members are
 * set between those two steps, so they land beside "error", not inside it. No state is kept
 * between calls.
 */
#include "mcp/tool_error.hpp"

#include "project/detection.hpp"
#include "store/error.hpp"

namespace velto::mcp {

namespace {

using Json = nlohmann::ordered_json;

// Runs straight into the store's own text, so it ends in a colon and a space, while kStoreBusyEnd
// starts with the full stop that closes that text.
constexpr std::string_view kStoreBusyStart =
    "another Velto process is writing to the store right now, so this call did nothing and nothing was half-written: ";
constexpr std::string_view kStoreBusyEnd = ". Try the same call again.";

// An ordered_json writes members in insertion order, so the code comes out before the message.
Json error_body(std::string_view code, std::string message) {
  Json error = Json::object();
  error["code"] = std::string(code);
  error["message"] = std::move(message);
  Json body = Json::object();
  body["error"] = std::move(error);
  return body;
}

ToolResult error_result(Json body) { return ToolResult{std::move(body), true}; }

void set_fields(Json& body, Json fields) {
  // Without this check, items() on an array would set its elements under their indexes, "0", "1"
  // and so on.
  if (!fields.is_object()) return;
  // A field named "error" would overwrite the error object itself, so callers must pick other
  // names.
  for (auto& [name, value] : fields.items()) body[name] = std::move(value);
}

Json text_list(const std::vector<std::string>& texts) {
  Json list = Json::array();
  for (const auto& t : texts) list.push_back(t);
  return list;
}

}  // namespace

ToolResult tool_error(std::string_view code, std::string_view message) {
  return error_result(error_body(code, std::string(message)));
}

ToolResult tool_error_message(std::string_view code, std::string message) {
  return error_result(error_body(code, std::move(message)));
}

ToolResult tool_error_with_fields(std::string_view code, std::string message, Json fields) {
  Json body = error_body(code, std::move(message));
  set_fields(body, std::move(fields));
  return error_result(std::move(body));
}

ToolResult tool_error_with_fields_static(std::string_view code, std::string_view message, Json fields) {
  return tool_error_with_fields(code, std::string(message), std::move(fields));
}

ToolResult store_error_result(const store::StoreError& error) {
  // A busy store gets one fixed code and advice to repeat the call, whatever code the error itself
  // carries.
  if (store::is_store_busy(error)) {
    std::string message(kStoreBusyStart);
    message += error.message();
    message += kStoreBusyEnd;
    return tool_error_message("store_busy", std::move(message));
  }
  return tool_error_message(error.code(), error.message());
}

ToolResult unknown_project_error(std::string_view project, std::string_view detected_project,
                                 std::vector<std::string> available_projects) {
  std::string message = "project " + std::string(project) + " is unknown here; this directory resolves to " +
                        std::string(detected_project) +
                        ". Pass an existing project, or create it with mem_session_start first.";
  Json fields = Json::object();
  fields["detected_project"] = std::string(detected_project);
  fields["available_projects"] = text_list(available_projects);
  return tool_error_with_fields("unknown_project", std::move(message), std::move(fields));
}

ToolResult ambiguous_project_error(const project::ProjectDetection& detection) {
  Json fields = Json::object();
  fields["project_path"] = detection.path;
  if (detection.candidates.empty()) {
    // The member is present even with nothing to offer, and the instructions are left out because
    // they tell the user to choose from it.
    fields["available_projects"] = Json::array();
    return tool_error_with_fields("project_detection_failed",
                                  detection.error_hint.value_or(std::string(kDetectionFailedDefaultMessage)),
                                  std::move(fields));
  }
  fields["available_projects"] = text_list(detection.candidates);
  fields["recovery_instructions"] = std::string(kDirectRecoveryInstructions);
  return tool_error_with_fields(
      "ambiguous_project", detection.error_hint.value_or(std::string(kAmbiguousDefaultMessage)), std::move(fields));
}

}  // namespace velto::mcp
