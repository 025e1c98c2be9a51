#pragma once
// Tool errors: every failure an agent should read and act on comes back as a tool result flagged
// as an error, whose body is {"error":{"code","message"}} and, for some codes, further members
// beside "error".

#include <string>
#include <string_view>
#include <vector>

#include "mcp/tool_result.hpp"

namespace velto::project {
struct ProjectDetection;
}
namespace velto::store {
class StoreError;
}

namespace velto::mcp {

inline constexpr std::string_view kStoreUnavailableMessage =
    "this Velto server cannot reach its store any more, because something failed while holding it; every call will "
    "fail the same way until it is restarted. Retrying will not help - say so rather than reporting that memory is "
    "empty.";
inline constexpr std::string_view kEmptyProjectMessage = "project name cannot be empty";
inline constexpr std::string_view kAmbiguousDefaultMessage = "the current directory holds more than one project";
inline constexpr std::string_view kDetectionFailedDefaultMessage = "cannot determine the current project";
inline constexpr std::string_view kDirectRecoveryInstructions =
    "ask the user which project this belongs to, then retry with project=<choice> - one of available_projects, or a "
    "new name; this call takes it directly and needs no recovery_token";

ToolResult tool_error(std::string_view code, std::string_view message);
ToolResult tool_error_message(std::string_view code, std::string message);
// Each member of an object `fields` is set after "error": new names appended, present ones
// replaced in place. Any other value adds nothing.
ToolResult tool_error_with_fields(std::string_view code, std::string message, nlohmann::ordered_json fields);
ToolResult tool_error_with_fields_static(std::string_view code, std::string_view message,
                                         nlohmann::ordered_json fields);

// The store error table: busy or locked SQLite errors give store_busy, the rest their own code.
ToolResult store_error_result(const store::StoreError& error);

ToolResult unknown_project_error(std::string_view project, std::string_view detected_project,
                                 std::vector<std::string> available_projects);

// ambiguous_project (with the direct-choice instructions) for a detection with candidates,
// project_detection_failed for one without.
ToolResult ambiguous_project_error(const project::ProjectDetection& detection);

}  // namespace velto::mcp
