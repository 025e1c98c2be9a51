#pragma once
// The bodies of the administration tools, of the prompt and capture tools and of the tools that
// act on one memory by its id:
// each handler takes the server and its read arguments and answers an output record or a tool
// error; each `*_body` reads the call's arguments first and is what the router registers.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/server.hpp"

namespace velto::project {
struct ProjectDetection;
}

namespace velto::mcp::params {
struct DoctorParams;
struct MergeProjectsParams;
struct DeleteParams;
struct SavePromptParams;
struct CapturePassiveParams;
}  // namespace velto::mcp::params

namespace velto::store {
struct Prompt;
}

namespace velto::mcp::output {
struct CurrentProjectOutput;
struct PromptOutput;
}  // namespace velto::mcp::output

namespace velto::mcp::handlers {

ToolResult handle_mem_doctor(MemoryServer& server, const params::DoctorParams& params);
ToolResult handle_mem_stats(MemoryServer& server);
ToolResult handle_mem_merge_projects(MemoryServer& server, const params::MergeProjectsParams& params);
ToolResult handle_mem_current_project(const std::optional<rules::ProjectName>& process_override);
ToolResult handle_mem_pin_unpin(MemoryServer& server, std::int64_t id, const std::string& expected_project,
                                bool pinned);
ToolResult handle_mem_delete(MemoryServer& server, const params::DeleteParams& params);
ToolResult handle_mem_save_prompt(MemoryServer& server, const params::SavePromptParams& params);
ToolResult handle_mem_capture_passive(MemoryServer& server, const params::CapturePassiveParams& params);

// A stored prompt as answered: its content previewed past 400 bytes, an empty project left out.
output::PromptOutput prompt_output(store::Prompt prompt);

// The from text split at commas, each piece trimmed, empty pieces skipped; order, case and
// repeats kept.
std::vector<std::string> merge_source_names(std::string_view from);
output::CurrentProjectOutput current_project_output(const project::ProjectDetection& detection);

ToolOutcome mem_doctor_body(MemoryServer& server, const nlohmann::ordered_json& arguments);
ToolOutcome mem_stats_body(MemoryServer& server, const nlohmann::ordered_json& arguments);
ToolOutcome mem_merge_projects_body(MemoryServer& server, const nlohmann::ordered_json& arguments);
ToolOutcome mem_current_project_body(MemoryServer& server, const nlohmann::ordered_json& arguments);
ToolOutcome mem_pin_body(MemoryServer& server, const nlohmann::ordered_json& arguments);
ToolOutcome mem_unpin_body(MemoryServer& server, const nlohmann::ordered_json& arguments);
ToolOutcome mem_delete_body(MemoryServer& server, const nlohmann::ordered_json& arguments);
ToolOutcome mem_save_prompt_body(MemoryServer& server, const nlohmann::ordered_json& arguments);
ToolOutcome mem_capture_passive_body(MemoryServer& server, const nlohmann::ordered_json& arguments);

}  // namespace velto::mcp::handlers
