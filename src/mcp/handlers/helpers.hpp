#pragma once
// What the tool handlers share: the conversions from store records to output records,
// the caveats of one memory, the recurring hint sentences and the project a reading tool
// speaks for.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mcp/handlers/handlers.hpp"
#include "mcp/output/output.hpp"
#include "mcp/params/params.hpp"
#include "mcp/resolve.hpp"
#include "mcp/server.hpp"
#include "mcp/tool_result.hpp"
#include "memory/save.hpp"
#include "relations/candidates.hpp"
#include "rules/project_name.hpp"
#include "search/notices.hpp"
#include "store/records.hpp"

namespace velto::store {
class Store;
}

namespace velto::mcp::handlers {

// The save answer's common part: status, envelope, memory and candidates; hint, storage
// truncation, session id and caveats are the calling handler's.
output::SaveOutput save_output(memory::SaveOutcome outcome, std::vector<relations::RelationCandidate> candidates,
                               output::ProjectEnvelope envelope);
// The envelope of a settled write.
output::ProjectEnvelope write_envelope(const WriteTarget& target);

// A stored relation as answered: reason and evidence cut to 400-byte previews; no storage
// truncation (the judging handler adds it when it measured one).
output::RelationOutput relation_output(store::Relation relation);

// The state word of a stored memory now (`output::observation_state`).
std::string observation_state(const store::Observation& observation);

// The members a memory answer and a timeline neighbour share, moved from a stored memory or
// a neighbour: times as stored, last_seen_at and updated_at left out when they equal
// created_at, not truncated.
template <class Out, class Memory>
void fill_memory_output(Out& out, Memory& m) {
  out.id = m.id;
  out.session_id = std::move(m.session_id);
  out.type = std::move(m.type);
  out.title = std::move(m.title);
  out.content = std::move(m.content);
  out.tool_name = std::move(m.tool_name);
  out.project = std::move(m.project);
  out.scope = std::move(m.scope);
  out.topic_key = std::move(m.topic_key);
  out.revision_count = m.revision_count;
  out.duplicate_count = m.duplicate_count;
  if (m.last_seen_at && *m.last_seen_at != m.created_at) out.last_seen_at = std::move(m.last_seen_at);
  if (m.updated_at != m.created_at) out.updated_at = std::move(m.updated_at);
  out.created_at = std::move(m.created_at);
  out.deleted_at = std::move(m.deleted_at);
  out.content_truncated = false;
}

// One stored memory whole (see fill_memory_output); no caveats.
output::ObservationOutput observation_output(store::Observation observation);

// The content cut to a preview of at most 400 bytes on a character boundary.
output::ObservationOutput preview_observation_output(output::ObservationOutput observation);

// A stored session with its summary cut to a 400-byte preview.
output::SessionOutput session_output(store::Session session);

// One caveat of a memory as the relation graph reports it.
struct MemoryCaveat {
  std::int64_t other_id = 0;
  std::string other_title;
  bool conflicts = false;  // false: the other memory supersedes this one

  bool operator==(const MemoryCaveat&) const = default;
};

std::vector<output::CaveatOutput> relation_output_name(const std::vector<MemoryCaveat>& caveats);

struct MemoryCaveats {
  std::vector<MemoryCaveat> caveats;
  // Set when the graph could not be read; the list is then empty.
  std::optional<std::string> warning;
};
// The caveats of one memory; never fails.
MemoryCaveats memory_caveats(store::Store& store, std::string_view sync_id);

// The caveats of many memories, keyed by sync id, as output entries; never fails.
struct CaveatOutputs {
  std::map<std::string, std::vector<output::CaveatOutput>, std::less<>> by_sync_id;
  std::optional<std::string> warning;
};
CaveatOutputs caveat_outputs(store::Store& store, const std::vector<std::string>& sync_ids);

// Adds a sentence after one blank; an absent sentence changes nothing.
void append_hint(std::optional<std::string>& hint, const std::optional<std::string>& sentence);

using search::corrected_terms_hint;
using search::more_results_note;

// The process override, else the process's detection (none when it failed or found no name).
std::optional<ResolvedProject> resolve_read_project(const MemoryServer& server);

// The project a reading call speaks for, worked out once from its project and all_projects
// arguments. A blank project argument counts as none, for the filter as for the envelope.
struct ReadProject {
  // The argument normalised; none when absent, blank or asked for all projects.
  std::optional<rules::ProjectName> requested;
  // resolve_read_project; none when asked for all projects.
  std::optional<ResolvedProject> resolved;
  // What the call reads: the requested project, else the resolved one, else every project.
  std::optional<rules::ProjectName> filter;
  // project_envelope of the two above.
  output::ProjectEnvelope envelope{"", "all_projects", std::nullopt};
};
// The answer's envelope: the requested project ("request"), else the resolved one, else "" with
// "all_projects".
output::ProjectEnvelope project_envelope(const std::optional<rules::ProjectName>& requested,
                                         const std::optional<ResolvedProject>& resolved);
ReadProject read_project(const MemoryServer& server, const std::optional<std::string>& project, bool all_projects);

// The project argument normalised, or nothing when absent or blank after normalising.
std::optional<rules::ProjectName> requested_project(const std::optional<std::string>& project);

// An unsigned limit as a bounded signed count: values above `max` become `max` before any
// conversion.
std::int64_t clamp_limit(std::uint64_t value, std::uint64_t max);

// A score that is safe to publish as a JSON number: NaN becomes 0, infinities the largest
// finite values.
double finite_score(double score);

}  // namespace velto::mcp::handlers
