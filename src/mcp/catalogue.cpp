#include "mcp/catalogue.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "mcp/schema.hpp"
#include "util/json_reader.hpp"

namespace velto::mcp {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::array<ToolDefinition, kToolCount> kCatalogue =
    {
        {
            {"mem_save",
             "Save Memory",
             "Save an observation to persistent memory — a decision, a fix, a discovery, a convention — as it happens rather than at the end. Without session_id, joins the project's session active in the last 30 minutes, else a stable manual-save one, and says which. A reply carrying `candidates` means this may contradict memories already held: settle each one with mem_judge in the same turn, because a pair left unjudged is dropped rather than deferred. A supersedes verdict names the newer memory with superseding_id: this save's observation.id or the candidate's id.",
             {false, true, false, false},
             "SaveParams",
             "SaveOutput"},
            {"mem_update",
             "Update Memory",
             "Revise a stored memory. Fields left out keep their current value. The memory comes back as a 400-byte preview marked `content_truncated`; read one in full with mem_get_observation.",
             {false, true, false, false},
             "UpdateParams",
             "ObservationResultOutput"},
            {"mem_review",
             "Review Memories",
             "List observations due for review or mark one reviewed. Actions: list, mark_reviewed. Bodies come back as a 400-byte preview marked `content_truncated`; read one in full with mem_get_observation.",
             {false, false, false, false},
             "ReviewParams",
             "ReviewOutput"},
            {"mem_suggest_topic_key",
             "Suggest Topic Key",
             "Suggest a stable topic_key for observation upserts.",
             {true, false, true, false},
             "SuggestTopicKeyParams",
             "SuggestTopicKeyOutput"},
            {"mem_delete",
             "Delete Memory",
             "Delete an observation by ID. Soft-delete by default; hard_delete permanently removes it.",
             {false, true, false, false},
             "DeleteParams",
             "DeleteOutput"},
            {"mem_consolidate",
             "Consolidate Memories",
             "Replace several memories with one, recording a judged `supersedes` relation from the new memory to each source so the merge is traceable and reversible. Superseded sources stop appearing in search and context; a source is still readable by id with mem_get_observation. The replacement comes back as a 400-byte preview marked `content_truncated`.",
             {false, true, false, false},
             "ConsolidateParams",
             "ConsolidateOutput"},
            {"mem_search",
             "Search Memory",
             "Search persistent observations by full-text query and optional filters. When the words find little or nothing it also matches by meaning, in 13 languages, and marks those results `semantic`. Answers about the current project unless you pass a project or all_projects. Long bodies come back as a 400-byte preview marked `content_truncated`; read one in full with mem_get_observation.",
             {true, false, true, false},
             "SearchParams",
             "SearchOutput"},
            {"mem_get_observation",
             "Get Observation",
             "Get one complete observation by its numeric identifier, with its full body — unlike mem_search and mem_context, which preview it. Reads `state`: a memory that has been deleted is still returned here and says so. Set include_history for the titles and bodies earlier writes replaced, newest first.",
             {true, false, true, false},
             "GetObservationParams",
             "ObservationResultOutput"},
            {"mem_context",
             "Get Memory Context",
             "Get pinned and recent observations plus the recent sessions and user prompts of a project. Answers about the current project unless you pass a project or all_projects. Long bodies come back as a 400-byte preview marked `content_truncated`; read one in full with mem_get_observation.",
             {true, false, true, false},
             "ContextParams",
             "ContextOutput"},
            {"mem_save_prompt",
             "Save User Prompt",
             "Save a user prompt in an existing session. The prompt comes back as a 400-byte preview marked `content_truncated`; keep the sync_id to link a later save to it.",
             {false, false, false, false},
             "SavePromptParams",
             "PromptResultOutput"},
            {"mem_session_start",
             "Start Session",
             "Create a memory session, or return it unchanged if its identifier exists.",
             {false, false, true, false},
             "SessionStartParams",
             "SessionResultOutput"},
            {"mem_session_end",
             "End Session",
             "End an existing memory session and optionally attach a summary. The session comes back with its summary as a 400-byte preview marked `summary_truncated`.",
             {false, false, true, false},
             "SessionEndParams",
             "SessionResultOutput"},
            {"mem_pin",
             "Pin Memory",
             "Pin a local observation so it appears before recent observations in memory context.",
             {false, false, true, false},
             "PinParams",
             "PinOutput"},
            {"mem_unpin",
             "Unpin Memory",
             "Unpin a local observation so it returns to normal recency order.",
             {false, false, true, false},
             "PinParams",
             "PinOutput"},
            {"mem_timeline",
             "Memory Timeline",
             "Show chronological context around a specific observation. Bodies come back as a 400-byte preview marked `content_truncated`; read one in full with mem_get_observation.",
             {true, false, true, false},
             "TimelineParams",
             "TimelineOutput"},
            {"mem_session_summary",
             "Save Session Summary",
             "Save a structured end-of-session summary as persistent memory.",
             {false, false, false, false},
             "SessionSummaryParams",
             "SaveOutput"},
            {"mem_capture_passive",
             "Capture Learnings",
             "Extract and save the Key Learnings items a subagent ended with, in any of the thirteen languages Velto writes memories in. Each becomes a memory of its own, filed under the tool that produced it.",
             {false, false, false, false},
             "CapturePassiveParams",
             "CapturePassiveOutput"},
            {"mem_merge_projects",
             "Merge Projects",
             "Merge comma-separated project name variants into one canonical project.",
             {false, true, false, false},
             "MergeProjectsParams",
             "MergeProjectsOutput"},
            {"mem_current_project",
             "Detect Current Project",
             "Detect the current project without failing on ambiguous or invalid project context.",
             {true, false, true, false},
             "NoParams",
             "CurrentProjectOutput"},
            {"mem_doctor",
             "Memory Diagnostics",
             "Run read-only SQLite, FTS, foreign-key, and mutation-journal diagnostics.",
             {true, false, true, false},
             "DoctorParams",
             "DoctorOutput"},
            {"mem_stats",
             "Memory Stats",
             "Get aggregate memory store statistics. Takes no arguments and counts the whole store, and lists each project that holds a memory, most recently written first, with its live-memory, session and prompt counts and its last activity. The list is bounded by the store's list ceiling and projects_omitted says how many it left out; for one project's full detail call mem_doctor with that project.",
             {true, false, true, false},
             "NoParams",
             "StatsOutput"},
            {"mem_judge", "Judge Conflict", "Record a manual verdict on a pending relation surfaced by mem_save. Manual not_conflict verdicts are persisted. A verdict that one memory replaces the other also needs superseding_id, the id of the newer one. Reason and evidence each come back as a 400-byte preview marked `reason_truncated` or `evidence_truncated`.", {false, false, true, false}, "JudgeParams", "JudgeOutput"},
            {"mem_compare",
             "Compare Memories",
             "Persist a semantic verdict between two observation IDs. Semantic not_conflict is a successful no-op.",
             {false, false, true, false},
             "CompareParams",
             "CompareOutput"},
        }};

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace

std::span<const ToolDefinition> tool_catalogue() { return kCatalogue; }

const ToolDefinition* find_tool_definition(std::string_view name) {
  for (const auto& d : kCatalogue)
    if (d.name == name) return &d;
  return nullptr;
}

std::vector<std::string> sorted_tool_names() {
  std::vector<std::string> names;
  for (const auto& d : kCatalogue) names.emplace_back(d.name);
  std::sort(names.begin(), names.end());
  return names;
}

std::string input_schema_root_problem(const Json& schema) {
  const auto type = schema.is_object() ? schema.find("type") : schema.end();
  if (!schema.is_object() || type == schema.end())
    return "Schema is missing 'type' field. MCP clients require inputSchema to have root type 'object'.";
  if (!type->is_string())
    return "Schema 'type' field has unexpected format: " + util::json_text(*type) + ". Expected \"object\".";
  if (type->get_ref<const std::string&>() != "object")
    return "MCP clients require tool inputSchema to have root type 'object', but found '" +
           type->get_ref<const std::string&>() + "'.";
  return {};
}

Json define_tool(const ToolDefinition& definition) {
  const Json* input = tool_input_schema(definition.name);
  const Json* output = tool_output_schema(definition.name);
  if (input == nullptr || output == nullptr) fatal("failed to serialize schema");
  if (!input->is_object() || !output->is_object())
    fatal("Schema serialization produced non-object value: expected JSON object but got " +
          util::json_text(input->is_object() ? *output : *input));
  if (auto problem = input_schema_root_problem(*input); !problem.empty())
    fatal("Invalid input schema for `" + std::string(definition.params_record) + "`: " + problem);
  Json tool = Json::object();
  tool["name"] = std::string(definition.name);
  tool["description"] = std::string(definition.description);
  tool["inputSchema"] = *input;
  tool["outputSchema"] = *output;
  Json annotations = Json::object();
  annotations["title"] = std::string(definition.title);
  annotations["readOnlyHint"] = definition.hints.read_only;
  annotations["destructiveHint"] = definition.hints.destructive;
  annotations["idempotentHint"] = definition.hints.idempotent;
  annotations["openWorldHint"] = definition.hints.open_world;
  tool["annotations"] = std::move(annotations);
  return tool;
}

}  // namespace velto::mcp
