// user-prompt-submit: the prompt is stored, the memories its words call up that the session has
// not seen are injected, and the agent is reminded to save after a quiet spell.

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "hooks/hook_run.hpp"
#include "memory/listings.hpp"
#include "memory/prompts.hpp"
#include "memory/review.hpp"
#include "recall/recall.hpp"
#include "rules/normalize.hpp"
#include "search/search.hpp"
#include "settings/voice.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace velto::hooks {

namespace {

constexpr std::size_t kPromptHits = 3;
constexpr std::size_t kTitlePreview = 140;
// Agents pass messages of their own through the prompt hook; they are not the user's words.
constexpr std::array<std::string_view, 3> kMachinePrefixes = {"<task-notification>", "<cross-session-message",
                                                              "<agent-message"};
constexpr std::string_view kLongHeader =
    "Velto may have something on this. These are matches on the words of the prompt, so ignore any that do not "
    "fit.\n";
constexpr std::string_view kShortHeader = "Velto, more on this (ignore any that do not fit):\n";
constexpr std::string_view kPromptNotRecorded =
    "this prompt was not recorded and is not kept for later, because the store stayed busy past the hook's deadline";

bool is_machine_message(std::string_view prompt) {
  const std::string_view start = util::trim_start(prompt);
  return std::any_of(kMachinePrefixes.begin(), kMachinePrefixes.end(),
                     [&](std::string_view prefix) { return start.starts_with(prefix); });
}

std::string caveat_key(std::int64_t id, const relations::RelationCaveat& caveat) {
  return fmt::format("{}>{}>{}", id, caveat.other_id, detail::caveat_phrase(caveat.kind));
}

// A hit is worth injecting when the session has not seen it, or when it has a caveat the
// session has not been shown.
bool caveat_is_new(const SessionState& state, const recall::CaveatMap& caveats, const search::HookHit& hit) {
  if (std::find(state.shown.begin(), state.shown.end(), hit.id) == state.shown.end()) return true;
  auto it = caveats.find(hit.sync_id);
  if (it == caveats.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(), [&](const relations::RelationCaveat& c) {
    return std::find(state.caveats.begin(), state.caveats.end(), caveat_key(hit.id, c)) == state.caveats.end();
  });
}

std::optional<std::chrono::sys_seconds> read_time(std::string_view text) {
  return memory::parse_store_time(util::trim(text));
}

// Injects the prompt's matches; returns how many were kept.
std::size_t inject_matches(detail::HookRun& run, SessionState& state) {
  auto hits = search::hook_memory_search(run.store, run.input.prompt, run.project, kPromptHits);
  if (!hits || hits->empty()) return 0;
  std::vector<std::string> sync_ids;
  for (const auto& hit : *hits) sync_ids.push_back(hit.sync_id);
  const recall::CaveatLookup lookup = recall::relation_caveats(run.store, sync_ids);

  std::vector<const search::HookHit*> kept;
  for (const auto& hit : *hits) {
    if (caveat_is_new(state, lookup.caveats, hit)) kept.push_back(&hit);
  }
  if (kept.empty()) return 0;

  std::string text(state.headed ? kShortHeader : kLongHeader);
  if (lookup.warning) text += *lookup.warning + "\n";
  std::vector<std::int64_t> ids;
  std::vector<std::string> keys;
  for (const auto* hit : kept) {
    text += fmt::format("- #{} [{}] {}\n", hit->id, hit->type, rules::one_line_preview(hit->title, kTitlePreview));
    recall::caveat_line(text, lookup.caveats, hit->sync_id);
    ids.push_back(hit->id);
    if (auto it = lookup.caveats.find(hit->sync_id); it != lookup.caveats.end()) {
      for (const auto& c : it->second) keys.push_back(caveat_key(hit->id, c));
    }
  }
  run.outcome.additional_context = std::move(text);
  if (!run.input.transient_hints) {
    add_shown_ids(state.shown, ids);
    add_caveat_keys(state.caveats, keys);
    state.headed = true;
  }
  return kept.size();
}

std::optional<std::string> save_reminder(detail::HookRun& run, SessionState& state) {
  if (run.settings.voice == settings::Voice::Quiet) return std::nullopt;
  // A session this run created is too young for one.
  const auto& session = run.session;
  if (!session) return std::nullopt;
  const auto now = std::chrono::floor<std::chrono::seconds>(run.env.now());
  // A young session needs no reminder, so the newest memory is not even read.
  const auto start = read_time(session->started_at);
  if (!start || (now - *start).count() < kReminderMinSessionAge) return std::nullopt;
  const auto newest = memory::newest_observation_time(run.store, run.project);
  if (!newest) return std::nullopt;
  std::optional<std::string_view> newest_at;
  if (*newest) newest_at = **newest;
  const auto idle = save_reminder_idle_seconds(now, session->started_at, newest_at, state.last_nudge);
  if (!idle) return std::nullopt;
  state.last_nudge = memory::store_time_text(now);
  return settings::voice_save_reminder(run.persona(), detail::json_quoted(run.project.view()), *idle / 60);
}

}  // namespace

std::optional<std::int64_t> save_reminder_idle_seconds(std::chrono::sys_seconds now, std::string_view started_at,
                                                       std::optional<std::string_view> newest_memory_at,
                                                       const std::optional<std::string>& last_nudge) {
  const auto start = read_time(started_at);
  if (!start) return std::nullopt;
  if ((now - *start).count() < kReminderMinSessionAge) return std::nullopt;
  auto baseline = *start;
  if (newest_memory_at) {
    if (const auto newest = read_time(*newest_memory_at); newest && *newest > baseline) baseline = *newest;
  }
  const std::int64_t idle = (now - baseline).count();
  if (idle < kReminderMinIdle) return std::nullopt;
  if (last_nudge) {
    if (const auto last = read_time(*last_nudge); last && (now - *last).count() < kReminderMinInterval) {
      return std::nullopt;
    }
  }
  return idle;
}

namespace detail {

void handle_user_prompt_submit(HookRun& run) {
  run.create_session();
  const std::string& prompt = run.input.prompt;
  const bool machine = is_machine_message(prompt);
  if (!machine && !util::is_blank(prompt)) {
    auto saved = memory::save_prompt_sized(run.store, run.session_id, prompt, run.project);
    if (saved) {
      run.outcome.prompt_saved = true;
      // A pasted log cut to its start loses the question at its end: the agent is told.
      if (auto cut = rules::cut_text_notice("prompt", saved->redacted_bytes, saved->prompt.content.size(),
                                            run.store.options().max_text_bytes))
        run.outcome.warnings.push_back("save prompt: " + *cut);
    } else {
      const store::StoreError& error = run.cause_of(saved.error());
      run.outcome.warnings.push_back(store_step_warning("save prompt", error));
      if (store::is_store_busy(error)) run.outcome.warnings.push_back(std::string(kPromptNotRecorded));
    }
  }
  const auto path = run.nudge_path();
  SessionState state = read_session_state(path);
  std::size_t kept = 0;
  std::optional<std::string> reminder;
  {
    // The candidate check alone runs a statement per candidate.
    const store::ReadSnapshot snapshot(run.store);
    if (!machine && !util::is_blank(prompt)) kept = inject_matches(run, state);
    reminder = save_reminder(run, state);
  }
  // Every run writes the state back; a file that already holds it only has its time moved.
  if (!path || !touch_written_session_state(*path, state)) run.write_state(state);
  if (reminder) {
    run.outcome.system_message = std::move(*reminder);
  } else if (run.settings.voice == settings::Voice::All && kept > 0) {
    run.outcome.system_message = settings::voice_count_message(
        run.persona(), settings::VoiceText::MightFitOne, settings::kEmojiMightFit, static_cast<std::int64_t>(kept));
  }
}

}  // namespace detail

}  // namespace velto::hooks
