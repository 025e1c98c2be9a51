/*
 * Shows one observation together with its neighbours before and after it. The timeline is read
 * under a first lock, the optional project check runs with no lock held, and a second lock covers
 * a single caveat lookup for the focus and both neighbour lists. The reply is then built from the
 * owned copies, with bodies shortened to previews and caveats matched by sync id.
 */
#include <fmt/format.h>

#include "mcp/handlers/helpers.hpp"
#include "mcp/tool_error.hpp"
#include "memory/timeline.hpp"
#include "rules/normalize.hpp"

namespace velto::mcp::handlers {

namespace {

// One neighbour without caveats or preview; the sync id dropped, equal times left out.
output::TimelineEntryOutput to_timeline_entry_output(store::TimelineEntry entry) {
  output::TimelineEntryOutput out;
  fill_memory_output(out, entry);
  out.is_focus = entry.is_focus;
  return out;
}

// The neighbours of a timeline in their order, previewed, with their caveats.
std::vector<output::TimelineEntryOutput> timeline_entry_outputs(std::vector<store::TimelineEntry> entries,
                                                                const CaveatOutputs& caveats) {
  std::vector<output::TimelineEntryOutput> out;
  out.reserve(entries.size());
  for (auto& entry : entries) {
    // Looked up before the entry is moved from, since the converted item no longer carries the
    // sync id.
    const auto found = caveats.by_sync_id.find(entry.sync_id);
    auto item = to_timeline_entry_output(std::move(entry));
    // A body of 400 bytes passes whole; one of 401 is cut to at most 385 bytes plus the 15-byte
    // mark, so a preview never exceeds 400.
    auto preview = output::reply_preview(item.content);
    item.content = std::move(preview.text);
    item.content_truncated = preview.truncated;
    if (found != caveats.by_sync_id.end()) item.caveats = found->second;
    out.push_back(std::move(item));
  }
  return out;
}

}  // namespace

BodyResult<output::TimelineOutput> handle_mem_timeline(MemoryServer& server, const params::TimelineParams& params) {
  // Declared outside the block so that it outlives the first lock.
  memory::Timeline timeline;
  {
    auto lock = lock_store(*server.store);
    if (!lock) return std::unexpected(std::move(lock.error()));
    auto read = memory::observation_timeline(lock->store(), params.observation_id, params.before, params.after);
    if (!read) return std::unexpected(store_error_result(read.error()));
    timeline = std::move(*read);
  }

  if (params.project) {
    const std::string expected = rules::normalize_project_name(*params.project);
    // The caller's name is normalized before comparing, and a focus without a project counts as a
    // mismatch.
    if (!timeline.focus.project || *timeline.focus.project != expected)
      return std::unexpected(tool_error_message(
          "project_mismatch",
          fmt::format("observation {} does not belong to project {}", params.observation_id, expected)));
  }

  std::vector<std::string> sync_ids;
  // One slot for the focus plus both lists: 2 before and 3 after make 6.
  sync_ids.reserve(1 + timeline.before.size() + timeline.after.size());
  sync_ids.push_back(timeline.focus.sync_id);
  for (const auto& entry : timeline.before) sync_ids.push_back(entry.sync_id);
  for (const auto& entry : timeline.after) sync_ids.push_back(entry.sync_id);
  CaveatOutputs caveats;
  {
    // A second hold: another call may have run since the read, which the answer accepts.
    auto lock = lock_store(*server.store);
    if (!lock) return std::unexpected(std::move(lock.error()));
    caveats = caveat_outputs(lock->store(), sync_ids);
  }

  output::TimelineOutput out;
  // Found before the focus is moved away on the next line; the iterator stays valid because the
  // caveats map is not changed afterwards.
  const auto focus_caveats = caveats.by_sync_id.find(timeline.focus.sync_id);
  out.focus = preview_observation_output(observation_output(std::move(timeline.focus)));
  if (focus_caveats != caveats.by_sync_id.end()) out.focus.caveats = focus_caveats->second;
  out.before = timeline_entry_outputs(std::move(timeline.before), caveats);
  out.after = timeline_entry_outputs(std::move(timeline.after), caveats);
  if (timeline.session_info) out.session_info = session_output(std::move(*timeline.session_info));
  out.before_total = timeline.before_total;
  out.after_total = timeline.after_total;
  // Only the warning is moved out, after the last use of the caveats.
  out.hint = std::move(caveats.warning);
  return out;
}

}  // namespace velto::mcp::handlers
