#pragma once
// The bodies of the tools that rule on how memories relate: consolidation (one memory replaces
// several), a verdict on a relation candidate, and a verdict on any two memories.

#include "mcp/handlers/helpers.hpp"

namespace velto::mcp::handlers {

// A stored relation as answered: reason and evidence cut to 400-byte previews; no storage
// truncation (the judging body adds it when it measured one).
output::RelationOutput relation_output(store::Relation relation);

BodyResult<output::ConsolidateOutput> handle_mem_consolidate(MemoryServer& server,
                                                             const params::ConsolidateParams& params);
BodyResult<output::JudgeOutput> handle_mem_judge(MemoryServer& server, const params::JudgeParams& params);
BodyResult<output::CompareOutput> handle_mem_compare(MemoryServer& server, const params::CompareParams& params);

}  // namespace velto::mcp::handlers
