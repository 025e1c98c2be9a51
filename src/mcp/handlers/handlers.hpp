#pragma once
// The tool bodies: each takes the server and its parameter record and gives its output record
// or a tool error. tool_bodies.cpp registers them through handlers::tool_body.

#include "mcp/handlers/helpers.hpp"

namespace velto::mcp::handlers {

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
