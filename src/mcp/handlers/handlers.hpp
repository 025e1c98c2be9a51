#pragma once
// The tool handlers, one per tool and all of one shape: the server and the call's parameter
// record in, the output record or a tool error out. The catalogue names each in its tool's row;
// the row reads the arguments before and writes the output record after.

#include <expected>

#include "mcp/output/records.hpp"
#include "mcp/params/fields.hpp"
#include "mcp/tool_result.hpp"

namespace velto::mcp {
class MemoryServer;
}

namespace velto::mcp::params {
#define VELTO_PARAMS_DECLARE(Record, LIST) struct Record;
VELTO_PARAM_RECORDS(VELTO_PARAMS_DECLARE)
#undef VELTO_PARAMS_DECLARE
}  // namespace velto::mcp::params

namespace velto::mcp::output {
#define VELTO_OUTPUT_DECLARE(Record, LIST, description) struct Record;
VELTO_OUTPUT_RECORDS(VELTO_OUTPUT_DECLARE)
#undef VELTO_OUTPUT_DECLARE
}  // namespace velto::mcp::output

namespace velto::mcp::handlers {

// What a handler gives back: its output record, or a tool error built by tool_error and its kin.
template <class Output>
using BodyResult = std::expected<Output, ToolResult>;

// ---- Writing memories, prompts and sessions.
BodyResult<output::SaveOutput> handle_mem_save(MemoryServer& server, const params::SaveParams& params);
BodyResult<output::SaveOutput> handle_mem_session_summary(MemoryServer& server,
                                                          const params::SessionSummaryParams& params);
BodyResult<output::CapturePassiveOutput> handle_mem_capture_passive(MemoryServer& server,
                                                                    const params::CapturePassiveParams& params);
BodyResult<output::PromptResultOutput> handle_mem_save_prompt(MemoryServer& server,
                                                              const params::SavePromptParams& params);
BodyResult<output::SessionResultOutput> handle_mem_session_start(MemoryServer& server,
                                                                 const params::SessionStartParams& params);
BodyResult<output::SessionResultOutput> handle_mem_session_end(MemoryServer& server,
                                                               const params::SessionEndParams& params);
BodyResult<output::SuggestTopicKeyOutput> handle_mem_suggest_topic_key(MemoryServer& server,
                                                                       const params::SuggestTopicKeyParams& params);

// ---- Reading: search, the opening context, the timeline around one memory, one memory whole.
BodyResult<output::SearchOutput> handle_mem_search(MemoryServer& server, const params::SearchParams& params);
BodyResult<output::ContextOutput> handle_mem_context(MemoryServer& server, const params::ContextParams& params);
BodyResult<output::TimelineOutput> handle_mem_timeline(MemoryServer& server, const params::TimelineParams& params);
BodyResult<output::ObservationResultOutput> handle_mem_get_observation(MemoryServer& server,
                                                                       const params::GetObservationParams& params);

// ---- One memory by its id: the review queue, revision, pins, deletion.
BodyResult<output::ReviewOutput> handle_mem_review(MemoryServer& server, const params::ReviewParams& params);
BodyResult<output::ObservationResultOutput> handle_mem_update(MemoryServer& server, const params::UpdateParams& params);
BodyResult<output::PinOutput> handle_mem_pin(MemoryServer& server, const params::PinParams& params);
BodyResult<output::PinOutput> handle_mem_unpin(MemoryServer& server, const params::PinParams& params);
BodyResult<output::DeleteOutput> handle_mem_delete(MemoryServer& server, const params::DeleteParams& params);

// ---- How memories relate: one replacing several, a verdict on a candidate, on any two.
BodyResult<output::ConsolidateOutput> handle_mem_consolidate(MemoryServer& server,
                                                             const params::ConsolidateParams& params);
BodyResult<output::JudgeOutput> handle_mem_judge(MemoryServer& server, const params::JudgeParams& params);
BodyResult<output::CompareOutput> handle_mem_compare(MemoryServer& server, const params::CompareParams& params);

// ---- The store and its projects.
BodyResult<output::MergeProjectsOutput> handle_mem_merge_projects(MemoryServer& server,
                                                                  const params::MergeProjectsParams& params);
BodyResult<output::CurrentProjectOutput> handle_mem_current_project(MemoryServer& server,
                                                                    const params::NoParams& params);
BodyResult<output::DoctorOutput> handle_mem_doctor(MemoryServer& server, const params::DoctorParams& params);
BodyResult<output::StatsOutput> handle_mem_stats(MemoryServer& server, const params::NoParams& params);

}  // namespace velto::mcp::handlers
