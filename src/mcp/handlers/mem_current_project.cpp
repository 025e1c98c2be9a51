/*
 * Reports which project the process works in and how that was determined, together with the
 * working directory. It needs no store and takes no lock.
 */
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>

#include "mcp/handlers/helpers.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "project/detection.hpp"
#include "util/utf8.hpp"

namespace velto::mcp::handlers {

namespace {

output::CurrentProjectOutput current_project_output(const project::ProjectDetection& detection) {
  std::error_code error;
  // The error code overload does not throw, so an unreadable working directory gives an empty
  // string. The path's bytes need not be valid UTF-8, hence the lossy conversion.
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  return {detection.project.str(), detection.source,
          detection.path,          error ? std::string() : util::lossy_utf8(cwd.string()),
          detection.candidates,    detection.note,
          detection.error_hint};
}

}  // namespace

BodyResult<output::CurrentProjectOutput> handle_mem_current_project(MemoryServer& server, const params::NoParams&) {
  project::ProjectDetection detection = project::current_project();
  // The override replaces the name and source and clears the error; path, candidates and note
  // still describe what detection found.
  if (server.process_override) {
    detection.project = *server.process_override;
    detection.source = "process_override";
    detection.error_hint.reset();
  }
  return current_project_output(detection);
}

}  // namespace velto::mcp::handlers
