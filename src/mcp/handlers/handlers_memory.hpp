#pragma once
// The bodies of the tools that read or revise memories one at a time or in their places: the
// review queue, the timeline around one memory, the revision of one memory and its whole read.

#include <vector>

#include "mcp/handlers/helpers.hpp"
#include "memory/timeline.hpp"

namespace velto::mcp::handlers {

BodyResult<output::ReviewOutput> handle_mem_review(MemoryServer& server, const params::ReviewParams& params);
BodyResult<output::TimelineOutput> handle_mem_timeline(MemoryServer& server, const params::TimelineParams& params);
BodyResult<output::ObservationResultOutput> handle_mem_update(MemoryServer& server,
                                                              const params::UpdateParams& params);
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

}  // namespace velto::mcp::handlers
