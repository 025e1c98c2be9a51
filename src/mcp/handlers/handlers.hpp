#pragma once
// The tool bodies: each takes the server and its parameter record and gives its output record
// or a tool error. tool_bodies.cpp registers them through handlers::tool_body.

#include <vector>

#include "mcp/handlers/helpers.hpp"
#include "memory/observations.hpp"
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

}  // namespace velto::mcp::handlers
