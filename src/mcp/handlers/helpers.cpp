/*
 * Turns store records into the records the tools answer with, and settles which project a reading
 * call covers. A memory passes through observation_output and, where a preview is enough, on
 * through preview_observation_output; caveats go from the relation graph to MemoryCaveat and from
 * there to output entries. read_project ties the project functions together: the argument wins,
 * then the process override, then detection. Nothing here keeps state or takes the store lock, so
 * a caller passes in a store it has already locked.
 */
#include "mcp/handlers/helpers.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "project/detection.hpp"
#include "recall/recall.hpp"
#include "rules/normalize.hpp"

namespace velto::mcp::handlers {

std::string observation_state(const store::Observation& observation) {
  return output::observation_state(observation.deleted_at, observation.review_after, std::chrono::system_clock::now());
}

output::ObservationOutput observation_output(store::Observation o) {
  output::ObservationOutput out;
  // The state must be worked out first: it reads deleted_at and review_after, and both are moved
  // out of the record further down.
  out.state = observation_state(o);
  out.sync_id = std::move(o.sync_id);
  out.review_after = std::move(o.review_after);
  out.prompt_sync_id = std::move(o.prompt_sync_id);
  out.pinned = o.pinned;
  fill_memory_output(out, o);
  return out;
}

output::ObservationOutput preview_observation_output(output::ObservationOutput observation) {
  auto preview = output::reply_preview(observation.content);
  observation.content = std::move(preview.text);
  observation.content_truncated = preview.truncated;
  return observation;
}

output::SessionOutput session_output(store::Session session) {
  output::SessionOutput out;
  out.id = std::move(session.id);
  out.project = std::move(session.project);
  out.directory = std::move(session.directory);
  out.started_at = std::move(session.started_at);
  out.ended_at = std::move(session.ended_at);
  if (session.summary) {
    auto preview = output::reply_preview(*session.summary);
    out.summary = std::move(preview.text);
    out.summary_truncated = preview.truncated;
  }
  return out;
}

std::vector<output::CaveatOutput> relation_output_name(const std::vector<MemoryCaveat>& caveats) {
  std::vector<output::CaveatOutput> out;
  out.reserve(caveats.size());
  for (const auto& c : caveats)
    out.push_back({c.conflicts ? "conflicts_with" : "superseded_by", c.other_id, c.other_title});
  return out;
}

namespace {

// Reduces the kind to a flag: ConflictsWith gives true and any other kind false, which
// relation_output_name then words as "superseded_by".
std::vector<MemoryCaveat> memory_caveat_list(const std::vector<relations::RelationCaveat>& found) {
  std::vector<MemoryCaveat> out;
  out.reserve(found.size());
  for (const auto& c : found)
    out.push_back({c.other_id, c.other_title, c.kind == relations::CaveatKind::ConflictsWith});
  return out;
}

}  // namespace

MemoryCaveats memory_caveats(store::Store& store, std::string_view sync_id) {
  const std::string id(sync_id);
  // The lookup takes a span of strings, so the single id is copied into a local string and passed
  // as a span of length one.
  auto lookup = recall::relation_caveats(store, std::span<const std::string>(&id, 1));
  if (lookup.warning) return {{}, std::move(lookup.warning)};
  const auto entry = lookup.caveats.find(id);
  if (entry == lookup.caveats.end()) return {};
  return {memory_caveat_list(entry->second), std::nullopt};
}

// An empty id list returns before the graph is read. Unlike memory_caveats, a warning does not
// empty the result: whatever the lookup did return is kept beside it.
CaveatOutputs caveat_outputs(store::Store& store, const std::vector<std::string>& sync_ids) {
  CaveatOutputs out;
  if (sync_ids.empty()) return out;
  auto lookup = recall::relation_caveats(store, sync_ids);
  out.warning = std::move(lookup.warning);
  for (auto& [sync_id, found] : lookup.caveats)
    out.by_sync_id.emplace(sync_id, relation_output_name(memory_caveat_list(found)));
  return out;
}

void append_hint(std::optional<std::string>& hint, const std::optional<std::string>& sentence) {
  if (!sentence) return;
  if (!hint) {
    hint = *sentence;
    return;
  }
  *hint += ' ';
  *hint += *sentence;
}

std::optional<ResolvedProject> resolve_read_project(const MemoryServer& server) {
  if (server.process_override) return ResolvedProject{*server.process_override, "process_override"};
  const auto detection = project::current_project();
  // A name that came with an error hint is dropped too. With no project argument, read_project
  // then has no filter and the call covers all projects.
  if (detection.project.empty() || detection.source == project::kSourceUnavailable || detection.error_hint)
    return std::nullopt;
  return ResolvedProject{detection.project, detection.source};
}

std::optional<rules::ProjectName> requested_project(const std::optional<std::string>& project) {
  if (!project) return std::nullopt;
  auto name = rules::ProjectName::normalize(*project);
  if (name.empty()) return std::nullopt;
  return name;
}

output::ProjectEnvelope project_envelope(const std::optional<rules::ProjectName>& requested,
                                         const std::optional<ResolvedProject>& resolved) {
  if (requested) return {requested->str(), "request", std::nullopt};
  if (resolved) return {resolved->project.str(), resolved->project_source, std::nullopt};
  return {"", "all_projects", std::nullopt};
}

ReadProject read_project(const MemoryServer& server, const std::optional<std::string>& project, bool all_projects) {
  ReadProject read;
  // Asking for all projects beats a project argument: both are left unread, the filter stays empty
  // and the envelope keeps its "all_projects" default.
  if (all_projects) return read;
  read.requested = requested_project(project);
  // Resolved even when the argument decides the filter, so callers can still see which project the
  // process itself stands for.
  read.resolved = resolve_read_project(server);
  if (read.requested) {
    read.filter = read.requested;
  } else if (read.resolved) {
    read.filter = read.resolved->project;
  }
  read.envelope = project_envelope(read.requested, read.resolved);
  return read;
}

// The second bound matters only when max itself exceeds the signed range; without it the cast
// could turn a huge limit negative. With max 80, a value of 500 gives 80 and a value of 12 stays
// 12.
std::int64_t clamp_limit(std::uint64_t value, std::uint64_t max) {
  const std::uint64_t bounded = value > max ? max : value;
  constexpr auto kLargest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(bounded > kLargest ? kLargest : bounded);
}

// JSON has no notation for NaN or infinity, so these are replaced before the score is written.
double finite_score(double score) {
  if (std::isnan(score)) return 0.0;
  if (std::isinf(score)) return score > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
  return score;
}

}  // namespace velto::mcp::handlers
