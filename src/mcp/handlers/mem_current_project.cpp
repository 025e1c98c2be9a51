#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "mcp/handlers/handlers_admin.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "project/detection.hpp"
#include "util/utf8.hpp"

namespace velto::mcp::handlers {

output::CurrentProjectOutput current_project_output(const project::ProjectDetection& detection) {
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  return {detection.project.str(), detection.source,
          detection.path,          error ? std::string() : util::lossy_utf8(cwd.string()),
          detection.candidates,    detection.note,
          detection.error_hint};
}

ToolResult handle_mem_current_project(const std::optional<rules::ProjectName>& process_override) {
  project::ProjectDetection detection = project::current_project();
  if (process_override) {
    detection.project = *process_override;
    detection.source = "process_override";
    detection.error_hint.reset();
  }
  return tool_success(output::write_output(current_project_output(detection)));
}

ToolOutcome mem_current_project_body(MemoryServer& server, const nlohmann::ordered_json& arguments) {
  auto params = params::read_params<params::NoParams>(arguments);
  if (!params) return InvalidArguments{std::move(params.error())};
  return handle_mem_current_project(server.process_override);
}

}  // namespace velto::mcp::handlers
