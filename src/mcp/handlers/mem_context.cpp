/*
 * Builds the context answer: pinned and recent memories, recent sessions and recent prompts, cut
 * to a byte budget. The project scope and the limits are settled first, from the arguments and the
 * stored settings; then each list is read under one store lock. Pinned memories lead the combined
 * list, and their number marks where recent ones begin. Caveats are looked up for the combined
 * list before its records are moved into the answer. Fitting to the byte limit comes last, once
 * all parts and hints are in place.
 */
#include <algorithm>

#include "mcp/handlers/helpers.hpp"
#include "mcp/tool_error.hpp"
#include "memory/listings.hpp"
#include "memory/prompts.hpp"
#include "memory/sessions.hpp"
#include "recall/recall.hpp"
#include "settings/settings.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

// The build's switch (docs/performance.md); on where it is not given.
#ifndef VELTO_LIVE_COUNTS
#define VELTO_LIVE_COUNTS 1
#endif

namespace velto::mcp::handlers {

namespace {

constexpr std::uint64_t kMaxMemories = 80;
// How many recent memories, counted after the pinned ones, are shown with a content preview
// instead of a title line.
constexpr std::uint64_t kRecentWithBodies = 5;
constexpr std::uint64_t kElsewhereCap = 100;
constexpr std::uint64_t kBaseBytes = 15000;
constexpr std::uint64_t kBytesPerStep = 17000;
constexpr std::string_view kDefaultLanguageInstruction =
    "Write each memory in the language the user is writing in, not in English by default; keep identifiers, paths "
    "and error strings as they are. Search in that language too, and try another if nothing comes back.";

struct Bounds {
  std::uint64_t memories;
  std::uint64_t bytes;
};

// Slim gives 20 memories and 15000 bytes, Deep 80 and 15000 + 2 * 17000 = 49000. Full and an unset
// size both give 30 and 32000, so a change to one of these two returns needs the same change in
// the other.
Bounds context_bounds(std::optional<settings::ContextSize> size) {
  if (!size) return {30, kBaseBytes + kBytesPerStep};
  switch (*size) {
    case settings::ContextSize::Slim:
      return {20, kBaseBytes};
    case settings::ContextSize::Deep:
      return {80, kBaseBytes + 2 * kBytesPerStep};
    case settings::ContextSize::Full:
      break;
  }
  return {30, kBaseBytes + kBytesPerStep};
}

std::string memory_language(const settings::Settings& s) {
  // A blank setting counts as unset and leads to the default instruction.
  if (s.language && !util::is_blank(*s.language))
    return "Write and search memories in " + std::string(util::trim(*s.language)) +
           ", whatever language this conversation is in.";
  return std::string(kDefaultLanguageInstruction);
}

std::vector<output::CaveatOutput> caveats_of(const CaveatOutputs& caveats, const std::string& sync_id) {
  auto found = caveats.by_sync_id.find(sync_id);
  return found == caveats.by_sync_id.end() ? std::vector<output::CaveatOutput>{} : found->second;
}

output::SessionSummaryOutput session_summary_output(memory::SessionSummary s) {
  output::SessionSummaryOutput out;
  out.id = std::move(s.id);
  out.project = std::move(s.project);
  out.last_activity = recall::short_time(s.last_activity);
  out.ended_at = std::move(s.ended_at);
  // The preview's truncation flag is dropped here, as it is for prompts: these lines do not tell
  // the reader that text was cut.
  if (s.summary) out.summary = output::reply_preview(*s.summary).text;
  out.observation_count = s.observation_count;
  return out;
}

output::PromptLineOutput prompt_line_output(const store::Prompt& p) {
  return {output::reply_preview(p.content).text, recall::short_time(p.created_at)};
}

}  // namespace

BodyResult<output::ContextOutput> handle_mem_context(MemoryServer& server, const params::ContextParams& params) {
  ReadProject read = read_project(server, params.project, params.all_projects);
  output::ProjectEnvelope& envelope = read.envelope;
  const std::optional<rules::ProjectName>& project = read.filter;
  const std::optional<std::string_view> scope =
      params.scope ? std::optional<std::string_view>(*params.scope) : std::nullopt;

  auto lock = lock_store(*server.store);
  if (!lock) return std::unexpected(std::move(lock.error()));
  store::Store& store = lock->store();

  const settings::Settings s = store.settings();
  const Bounds bounds = context_bounds(s.context_size);
  // An explicit limit replaces the number from the context size, up or down, but cannot pass 80:
  // under Slim, 50 gives 50 and 200 gives 80.
  const std::uint64_t limit = std::min(params.limit.value_or(bounds.memories), kMaxMemories);
  const std::uint64_t page = store.options().review_page_size;
  const std::uint64_t session_bound = std::min(params.session_limit, page);
  const std::uint64_t prompt_bound = std::min(params.prompt_limit, page);
  // The byte limit can only lower the budget of the context size. Under Slim, a request for 40000
  // stays at 15000.
  const std::uint64_t byte_bound = params.byte_limit ? std::min(*params.byte_limit, bounds.bytes) : bounds.bytes;

  auto pinned = memory::pinned_observations(store, project, scope, limit);
  if (!pinned) return std::unexpected(store_error_result(pinned.error()));
  std::vector<memory::SessionSummary> sessions;
  // A bound of zero skips the query, and the answer then has no sessions; prompts work the same
  // way.
  if (session_bound > 0) {
    // With the build switch at 0 the listing gets a null pointer in place of the counts kept with
    // the lock.
    memory::LiveCounts* kept = VELTO_LIVE_COUNTS ? &lock->live_counts() : nullptr;
    auto found = memory::recent_sessions(store, project, session_bound, memory::MemoryCounts::Read, kept);
    if (!found) return std::unexpected(store_error_result(found.error()));
    sessions = std::move(*found);
  }
  auto recent = memory::context_observations(store, project, scope, limit);
  if (!recent) return std::unexpected(store_error_result(recent.error()));
  // A pinned memory can also be among the recent ones. It is removed here by id so it appears
  // once, and this must happen before the pinned list is moved away below.
  std::erase_if(*recent, [&](const store::Observation& o) {
    return std::ranges::any_of(pinned->observations, [&](const store::Observation& p) { return p.id == o.id; });
  });

  std::vector<std::string> session_ids;
  for (const auto& session : sessions) session_ids.push_back(session.id);
  if (!session_ids.empty()) {
    auto summaries = memory::latest_session_summaries(store, session_ids);
    if (!summaries) return std::unexpected(store_error_result(summaries.error()));
    recall::goal_section(sessions, *summaries);
  }

  std::vector<store::Observation> memories = std::move(pinned->observations);
  // Taken before the recent memories are appended; the trimming and the choice of bodies below
  // both rely on this boundary.
  const std::size_t pinned_kept = memories.size();
  for (auto& o : *recent) memories.push_back(std::move(o));
  // The limit applies to recent memories separately from pinned ones: with 3 pinned and a limit of
  // 30, up to 33 remain.
  if (memories.size() > pinned_kept + limit) memories.resize(pinned_kept + limit);

  std::vector<store::Prompt> prompts;
  if (prompt_bound > 0) {
    auto found = memory::recent_prompts(store, project, prompt_bound);
    if (!found) return std::unexpected(store_error_result(found.error()));
    prompts = std::move(*found);
  }

  std::vector<std::string> sync_ids;
  for (const auto& o : memories) sync_ids.push_back(o.sync_id);
  const CaveatOutputs caveats = caveat_outputs(store, sync_ids);

  output::ContextOutput out;
  out.envelope = std::move(envelope);
  out.memory_language = memory_language(s);
  out.count = memories.size();
  out.pinned_omitted = pinned->left_out;

  // The note about other projects is given only if the project was resolved rather than requested
  // and all three lists are empty. Someone who named a project gets the empty answer without it.
  if (!params.all_projects && !read.requested && read.filter && memories.empty() && sessions.empty() &&
      prompts.empty()) {
    // A failed count only means no note.
    if (auto count = memory::count_memories_elsewhere(store, *read.filter, kElsewhereCap); count && *count > 0)
      out.hint = more_results_note(*read.filter, static_cast<std::uint64_t>(*count), kElsewhereCap, "all_projects");
  }

  // With 3 pinned memories out of 40, the first 3 + 5 = 8 get previews and the other 32 become
  // title lines. The minimum covers a list shorter than that.
  const std::size_t with_bodies = std::min<std::size_t>(memories.size(), pinned_kept + kRecentWithBodies);
  for (std::size_t i = 0; i < memories.size(); ++i) {
    // Fetched before the memory is moved from, because the lookup needs its sync id.
    auto entry_caveats = caveats_of(caveats, memories[i].sync_id);
    if (i < with_bodies) {
      auto o = preview_observation_output(observation_output(std::move(memories[i])));
      o.caveats = std::move(entry_caveats);
      out.observations.push_back(std::move(o));
    } else {
      out.also_remembered.push_back(
          {memories[i].id, std::move(memories[i].type), std::move(memories[i].title), std::move(entry_caveats)});
    }
  }
  for (auto& session : sessions) out.sessions.push_back(session_summary_output(std::move(session)));
  for (const auto& prompt : prompts) out.prompts.push_back(prompt_line_output(prompt));

  // Appended rather than assigned, so a note about other projects set above survives beside the
  // warning.
  append_hint(out.hint, caveats.warning);
  return output::fit_context_to_byte_limit(std::move(out), byte_bound);
}

}  // namespace velto::mcp::handlers
