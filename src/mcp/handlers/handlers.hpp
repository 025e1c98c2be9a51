#pragma once
// The tool bodies that answer with output records: each takes the server and its parameter
// record and gives its output record or a tool error. tool_bodies.cpp registers them through
// handlers::tool_body. The administration, prompt and capture bodies are in handlers_admin.hpp.

#include <cstdint>
#include <vector>

#include "mcp/handlers/helpers.hpp"
#include "memory/save.hpp"
#include "relations/candidates.hpp"

namespace velto::mcp::handlers {

// The save answer's common part: status, envelope, memory and candidates; hint, storage
// truncation, session id and caveats are the calling body's.
output::SaveOutput save_output(memory::SaveOutcome outcome, std::vector<relations::RelationCandidate> candidates,
                               output::ProjectEnvelope envelope);
output::SavedMemory saved_memory_output(store::Observation observation);
// The envelope of a settled write.
output::ProjectEnvelope write_envelope(const WriteTarget& target);

BodyResult<output::SaveOutput> handle_mem_save(MemoryServer& server, const params::SaveParams& params);
BodyResult<output::SaveOutput> handle_mem_session_summary(MemoryServer& server,
                                                          const params::SessionSummaryParams& params);
BodyResult<output::SearchOutput> handle_mem_search(MemoryServer& server, const params::SearchParams& params);
BodyResult<output::ContextOutput> handle_mem_context(MemoryServer& server, const params::ContextParams& params);
BodyResult<output::SuggestTopicKeyOutput> handle_mem_suggest_topic_key(MemoryServer& server,
                                                                       const params::SuggestTopicKeyParams& params);
BodyResult<output::SessionResultOutput> handle_mem_session_start(MemoryServer& server,
                                                                 const params::SessionStartParams& params);
BodyResult<output::SessionResultOutput> handle_mem_session_end(MemoryServer& server,
                                                               const params::SessionEndParams& params);

// ---- Memories one at a time or in their places: the review queue, the timeline around one
// memory, the revision of one memory and its whole read.

BodyResult<output::ReviewOutput> handle_mem_review(MemoryServer& server, const params::ReviewParams& params);
BodyResult<output::TimelineOutput> handle_mem_timeline(MemoryServer& server, const params::TimelineParams& params);
BodyResult<output::ObservationResultOutput> handle_mem_update(MemoryServer& server, const params::UpdateParams& params);
BodyResult<output::ObservationResultOutput> handle_mem_get_observation(MemoryServer& server,
                                                                       const params::GetObservationParams& params);

// The review answers without their hint: a page of due memories with the count beyond it, and
// one memory as it stands after being marked.
output::ReviewOutput review_list_output(std::vector<store::Observation> page, const CaveatOutputs& caveats,
                                        std::int64_t due_count);
output::ReviewOutput review_mark_output(store::Observation memory, const std::vector<MemoryCaveat>& caveats);

// The neighbours of a timeline in their order, previewed, with their caveats.
std::vector<output::TimelineEntryOutput> timeline_entry_outputs(std::vector<store::TimelineEntry> entries,
                                                                const CaveatOutputs& caveats);
// One neighbour without caveats or preview; the sync id dropped, equal times left out.
output::TimelineEntryOutput to_timeline_entry_output(store::TimelineEntry entry);

// ---- How memories relate: consolidation (one memory replaces several), a verdict on a
// relation candidate, and a verdict on any two memories.

// A stored relation as answered: reason and evidence cut to 400-byte previews; no storage
// truncation (the judging body adds it when it measured one).
output::RelationOutput relation_output(store::Relation relation);

BodyResult<output::ConsolidateOutput> handle_mem_consolidate(MemoryServer& server,
                                                             const params::ConsolidateParams& params);
BodyResult<output::JudgeOutput> handle_mem_judge(MemoryServer& server, const params::JudgeParams& params);
BodyResult<output::CompareOutput> handle_mem_compare(MemoryServer& server, const params::CompareParams& params);

}  // namespace velto::mcp::handlers
