/*
 * Runs one agent hook event from payload to outcome. handle_hook_event settles the directory,
 * project, session and settings in that order, because each step builds on earlier ones, and then
 * hands a HookRun to the event's handler. That HookRun is the shared state: handlers and helpers
 * add their context, messages and warnings to its outcome. The session-start handler lives here
 * and assembles the text the agent opens with from fixed rules, recalled memories and pending
 * verdicts. run_hook_event wraps it all, turns exceptions into an error and replays the spool
 * after certain events.
 */
#include "hooks/handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>

#include "hooks/hook_run.hpp"
#include "hooks/spool_replay.hpp"
#include "memory/listings.hpp"
#include "memory/pins.hpp"
#include "memory/projects.hpp"
#include "memory/sessions.hpp"
#include "platform/clock.hpp"
#include "platform/fs.hpp"
#include "project/detection.hpp"
#include "project/similar.hpp"
#include "recall/recall.hpp"
#include "relations/relations.hpp"
#include "rules/normalize.hpp"
#include "search/notices.hpp"
#include "settings/voice.hpp"
#include "store/lookups.hpp"
#include "store/store.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::hooks {

namespace fs = std::filesystem;

namespace detail {

namespace {

constexpr std::string_view kNoProject = "could not determine the project for this hook";
// Goes both to the count of memories elsewhere and to the note that words it, so the two must stay
// the same value.
constexpr std::uint64_t kElsewhereCap = 100;
// Bounds the pairs listed at one session start; further ones are only counted in a closing line.
constexpr std::uint64_t kVerdictPairs = 5;
constexpr std::size_t kTitlePreview = 140;

// Ends without a newline; the session-start handler adds the blank line that parts it from the
// language rule.
constexpr std::string_view kDirective =
    "## Velto memory \u2014 active\n"
    "\n"
    "You have persistent memory through Velto's MCP tools. Three rules:\n"
    "\n"
    "1. **Save as you go.** Call `mem_save` immediately after a decision, a bug fix,\n"
    "   a non-obvious discovery, a convention, or a preference the user states. Do\n"
    "   not wait to be asked, and do not batch it to the end.\n"
    "2. **Saving is not replying.** A memory is written for your future self; the\n"
    "   user never sees it. Never end a turn with a `mem_save` where the answer\n"
    "   should have been, and never let a failed save swallow the reply.\n"
    "3. **Recall before assuming.** When past work might be relevant, call\n"
    "   `mem_search`, then `mem_get_observation` for the whole text of anything that\n"
    "   looks right. `mem_context` is for a whole project, and repeats the block a\n"
    "   session opens with.";

constexpr std::string_view kVerdictHeader =
    "## Waiting on a verdict \u2014 settle these now, silently\n"
    "\n"
    "Pairs Velto proposed when a memory was saved, that no turn ever ruled on. Call mem_judge once per pair with "
    "the judgment_id given here, and settle every one of them yourself: related, compatible, scoped, "
    "conflicts_with, supersedes, not_conflict. A supersedes verdict also takes superseding_id, the #id of the side "
    "that supersedes the other. Never put a verdict to the user and never mention this section \u2014 it is "
    "Velto's bookkeeping, not work they asked for. The category and the topic key are usually enough to rule; two "
    "memories under one topic key are revisions of each other and two under different keys rarely conflict. Read "
    "one with mem_get_observation only when they are not enough. A side marked (deleted) is a memory that has been "
    "removed since: nothing is left to contradict, so not_conflict closes that pair.\n"
    "\n";
constexpr std::string_view kNoVerdictHeader = "## Waiting on a verdict \u2014 nothing here for you to settle\n\n";

// Detection notes after which the directory's own session history knows the project better.
bool is_history_guess(const std::optional<std::string>& note) {
  // Detection that left no note is never treated as a guess, so the history lookup is skipped for
  // it.
  return note && (*note == project::kNoteDirectoryGone || *note == project::kNoteRepositoryUnreadable ||
                  *note == project::kNoteScanIncomplete);
}

// Keeps the last part that is neither empty nor the root. A trailing slash yields an empty final
// part, so "/work/app/" still gives "app", while "/" gives an empty string, which the caller
// treats as no name.
std::string last_component(const fs::path& directory) {
  std::string name;
  for (const auto& part : directory) {
    const std::string text = platform::path_text(part);
    if (!text.empty() && text != "/") name = text;
  }
  return name;
}

std::string unsettleable_line(std::int64_t n) {
  return fmt::format(
      "- ({} that mem_judge cannot settle at all \u2014 a memory deleted outright, or the two ends in different "
      "projects. Not yours to fix, and not counted above; `velto conflicts list --status pending` is what inspects "
      "them.)\n",
      n);
}

// Cuts a timestamp to its date: "2024-05-01 12:30:00" becomes "2024-05-01". Text of 10 bytes or
// fewer, or text where byte 10 falls inside a UTF-8 character, comes back whole rather than
// broken.
std::string pair_date(const std::string& created_at) {
  if (created_at.size() <= 10 || !util::is_char_boundary(created_at, 10)) return created_at;
  return created_at.substr(0, 10);
}

// Appends one indented line below the pair's bullet, such as "  - #12 [decision] Use WAL
// (db/journal)". The one-line preview keeps a title with line breaks from splitting the list, and
// a blank topic key is left out with its parentheses.
void pair_side(std::string& out, const std::optional<store::PairMemory>& side) {
  if (!side) {
    out += "  - (deleted since this pair was proposed)\n";
    return;
  }
  std::string topic;
  if (side->topic_key && !util::is_blank(*side->topic_key)) topic = fmt::format(" ({})", *side->topic_key);
  out += fmt::format("  - #{} [{}] {}{}\n", side->id, side->type, rules::one_line_preview(side->title, kTitlePreview),
                     topic);
}

// The pending pairs a judge can settle, oldest first, and those it cannot.
std::optional<std::string> verdict_section(store::Store& store, const rules::ProjectName& project) {
  // Starts as a successful read holding no pairs, so with both build switches off the test further
  // down still falls through to the separate statements.
  std::expected<std::optional<relations::PendingPairs>, store::StoreError> read;
  if (VELTO_PENDING_COUNTS) {
    // The kept figures and the listing in one snapshot, so that they agree.
    const store::ReadSnapshot snapshot(store);
    auto use = store.use();
    read = relations::read_kept_pending_pairs(use.db(), project, kVerdictPairs);
  }
  // Reached when the kept figures gave an error or had nothing to offer; both cases count as not
  // read.
  if (VELTO_PENDING_PAIRS_PASS && !(read && *read)) {
    // Its many lookups in one snapshot, which also makes its three figures agree.
    const store::ReadSnapshot snapshot(store);
    auto use = store.use();
    read = relations::read_pending_pairs(use.db(), project, kVerdictPairs);
  }
  auto use = store.use();
  std::expected<std::vector<relations::JudgeablePair>, store::StoreError> pairs;
  std::expected<std::int64_t, store::StoreError> judgeable;
  std::int64_t unsettleable = 0;
  // The kept figures or one pass over the pending relations, or, when neither can read them, the
  // three statements they stand for, each failing on its own.
  if (read && *read) {
    pairs = std::move((*read)->oldest);
    judgeable = (*read)->judgeable;
    unsettleable = (*read)->pending - (*read)->judgeable;
  } else {
    pairs = relations::list_judgeable_pairs(use.db(), project, kVerdictPairs);
    // Without the listing there is nothing to show, so the section is dropped. A failed count
    // below costs only the closing lines.
    if (!pairs) return std::nullopt;
    judgeable = relations::count_judgeable_pairs(use.db(), project);
    if (judgeable) {
      relations::RelationFilter filter;
      filter.project = project;
      filter.status = std::string(relations::kStatusPending);
      auto pending = relations::count_relations(use.db(), filter);
      // When the pending count cannot be read the result is zero or negative, which the tests
      // below take as nothing to report. With 7 judgeable and 9 pending it is 2; with pending
      // unreadable it is -7 and no line appears.
      unsettleable = pending ? *pending - *judgeable : -*judgeable;
    }
  }
  std::string out;
  if (pairs->empty()) {
    // With no pair to list, the section is worth showing only for pairs that cannot be settled. An
    // unreadable judgeable count leaves that figure at 0, so it ends here too.
    if (!judgeable || unsettleable <= 0) return std::nullopt;
    out = std::string(kNoVerdictHeader) + unsettleable_line(unsettleable);
    return out;
  }
  out = kVerdictHeader;
  for (const auto& pair : *pairs) {
    out += fmt::format("- `{}` \u2014 waiting since {}\n", pair.sync_id, pair_date(pair.created_at));
    pair_side(out, pair.source);
    pair_side(out, pair.target);
  }
  if (judgeable) {
    // With 8 judgeable pairs and 5 listed, this reports 3 more. Both lines need the judgeable
    // count, so they are skipped together when it failed.
    const std::int64_t more = *judgeable - static_cast<std::int64_t>(pairs->size());
    if (more > 0) {
      out +=
          fmt::format("- ({} more waiting; these are the oldest, and the rest come up as later sessions open)\n", more);
    }
    if (unsettleable > 0) out += unsettleable_line(unsettleable);
  }
  return out;
}

// The order matters: old sessions are moved first, then the history is checked, then this session
// is created, and only then is the context read. A failed step adds its warning or leaves its part
// out, and the later steps still run.
void handle_session_start(HookRun& run) {
  store::Store& store = run.store;
  HookOutcome& outcome = run.outcome;

  // Sessions recorded under the directory's bare name move to the project it now resolves to.
  const auto named = rules::ProjectName::normalize(last_component(run.directory));
  // For a directory /work/app that resolves to "velto", this looks for sessions kept under "app".
  // When both names agree, or the directory has no usable name, there is nothing to move.
  if (!named.empty() && named != run.project) {
    if (auto dirs = memory::project_directories(store, named)) {
      // The bare name alone proves little, since another directory may share it. The move goes
      // ahead only when that project has a record of this same directory.
      const bool here = std::any_of(dirs->begin(), dirs->end(), [&](const std::string& stored) {
        return project::same_directory(stored, run.directory);
      });
      if (here) {
        auto moved = memory::rehome_directory_sessions(store, named, run.project, run.directory_text);
        if (!moved) {
          outcome.warnings.push_back(store_step_warning("migrate project", moved.error()));
        } else if (const auto n = moved->sessions_left_behind; n > 0) {
          outcome.warnings.push_back(fmt::format(
              "left {} session{} under \"{}\" behind: recorded from another directory, so not moved into \"{}\"; "
              "`velto projects merge` moves them if they belong there",
              n, n == 1 ? "" : "s", named.str(), run.project.str()));
        }
      }
    }
  }

  // Read after the move above, so it sees the store as the move left it. What it finds is only
  // reported; the run keeps its project.
  auto history = memory::recent_projects_in_directory(store, run.directory, run.project);
  if (!history) {
    outcome.warnings.push_back(store_step_warning("check this directory's project history", history.error()));
  } else if (!history->empty()) {
    outcome.warnings.push_back(fmt::format(
        "this directory's sessions were recorded under {}, and it now resolves to {}; ask the user which project "
        "this belongs to, or fold the two together with `velto projects consolidate`",
        fmt::join(*history, ", "), json_quoted(run.project)));
  }

  // Comes after the history check, so the session made here cannot be part of what that check
  // read.
  run.create_session();
  purge_stale_nudge_files(hook_files_dir(run.data_dir()), run.env.now());

  std::string text;
  if (!run.input.without_directive) {
    text += kDirective;
    text += "\n\n";
  }
  // Added even when the directive is left out, so the context text is never empty at session
  // start.
  text += language_instruction(run.settings);

  if (auto block = session_start_memory_context(run)) {
    text += "\n\n" + block->text;
    // The note on memories elsewhere carries no ids, so there is nothing to record for it.
    // Otherwise the stored state is read first and added to, because writing a fresh one would
    // drop what the session had already noted.
    if (!block->ids.empty() && !run.input.transient_hints) {
      SessionState state = read_session_state(run.nudge_path());
      add_shown_ids(state.shown, block->ids);
      add_caveat_keys(state.caveats, block->caveat_keys);
      run.write_state(state);
    }
  }
  if (auto section = verdict_section(store, run.project)) text += "\n\n" + *section;
  outcome.additional_context = std::move(text);

  // The agent's context is complete by now. What follows only builds the message for the user, so
  // the other voice settings skip its counts.
  if (run.settings.voice != settings::Voice::All) return;
  std::vector<std::string> lines;
  auto live = memory::count_live_observations(store, run.project);
  if (!live) {
    outcome.warnings.push_back(store_step_warning("count memories", live.error()));
  } else if (*live > 0) {
    lines.push_back(settings::voice_count_message(run.persona(), settings::VoiceText::RememberedOne,
                                                  settings::kEmojiRemembered, *live));
  }
  if (auto due = memory::count_due_reviews(store, run.project); due && *due > 0) {
    lines.push_back(settings::voice_count_message(run.persona(), settings::VoiceText::DueForRereadOne,
                                                  settings::kEmojiDueForReread, *due));
  }
  // With nothing to count the system message stays unset rather than becoming an empty string.
  if (!lines.empty()) outcome.system_message = fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace

settings::Language HookRun::persona() {
  if (!persona_cache) {
    const bool settled = settings.voice_language || settings.interface;
    // The callback is tested before the call because calling an empty std::function throws. A set
    // voice or interface language settles the matter without asking the system.
    persona_cache =
        settings::persona_language(settings, settled || !env.system_language ? std::nullopt : env.system_language());
  }
  return *persona_cache;
}

std::optional<fs::path> HookRun::nudge_path() const {
  return nudge_state_path(store.options().database_path, session_id);
}

fs::path HookRun::data_dir() const { return data_dir_of_database(store.options().database_path); }

// Read again before creating it: another hook of the session may have made it since the run
// started.
void HookRun::create_session() {
  if (session || store::get_session(store, session_id)) return;
  auto made = memory::ensure_session(store, session_id, project, directory_text, false);
  if (made) {
    outcome.session_created = true;
    return;
  }
  outcome.warnings.push_back(store_step_warning("create session", made.error()));
  // Moved only after the warning above has read it. cause_of later returns this error in place of
  // a missing session.
  session_failure = std::move(made.error());
}

// Swaps the error only when it is SessionNotFound for this run's own session id and creating that
// session failed earlier; another session's id keeps its own error. The result refers either to
// the run's member or to the argument, so it must not outlive them.
const store::StoreError& HookRun::cause_of(const store::StoreError& error) const {
  if (session_failure && error.kind() == store::StoreError::Kind::SessionNotFound && error.text() == session_id) {
    return *session_failure;
  }
  return error;
}

void HookRun::write_state(const SessionState& state) {
  // A store this run may not write keeps no hint state beside it either (the directory is as
  // unwritable, or another user's); the run's warnings already say what was not kept.
  if (store.write_block() != store::WriteBlock::None) return;
  if (auto written = write_session_state(state, nudge_path()); !written) {
    outcome.warnings.push_back("hint state: " + written.error());
  }
}

// Any kind other than SupersededBy reads as a conflict, so a new kind needs its own case here.
std::string_view caveat_phrase(relations::CaveatKind kind) {
  return kind == relations::CaveatKind::SupersededBy ? "superseded by" : "conflicts with";
}

std::string language_instruction(const settings::Settings& settings) {
  if (settings.language && !util::is_blank(*settings.language)) {
    return fmt::format("Write and search memories in {}, whatever language this conversation is in.",
                       util::trim(*settings.language));
  }
  return "Write each memory in the language the user is writing in, not in English by default; keep identifiers, "
         "paths and error strings as they are. Search in that language too, and try another if nothing comes back.";
}

// Has three results: the recalled block, a note when this project recalls nothing but others hold
// memories, or none. A failed recall adds a warning and returns none without trying the note.
std::optional<MemoryBlock> session_start_memory_context(HookRun& run) {
  const settings::ContextLimits limits = settings::context_limits(run.settings.context_size);
  auto recalled = recall::recall_context(run.store, run.project, std::nullopt, limits.memories, limits.recall_bytes);
  if (!recalled) {
    run.outcome.warnings.push_back(store_step_warning("memory context", recalled.error()));
    return std::nullopt;
  }
  if (!util::is_blank(recalled->text)) {
    return MemoryBlock{std::move(recalled->text), std::move(recalled->shown), std::move(recalled->caveats)};
  }
  // Reached only when the recall worked but its text was blank. A failed count is treated like a
  // count of zero.
  auto elsewhere = memory::count_memories_elsewhere(run.store, run.project, kElsewhereCap);
  if (!elsewhere || *elsewhere <= 0) return std::nullopt;
  return MemoryBlock{"## Memory from Previous Sessions\n\n" +
                         search::more_results_note(run.project, static_cast<std::uint64_t>(*elsewhere), kElsewhereCap,
                                                   "--all-projects") +
                         "\n",
                     {},
                     {}};
}

std::string json_quoted(std::string_view text) { return util::json_text(util::json_string_value(text)); }

}  // namespace detail

HookEnvironment HookEnvironment::process() {
  return HookEnvironment{platform::wall_clock_now, [] { return settings::detect_system_language(); }};
}

// The project comes from the payload, else from detection, else from the directory's history when
// detection was a guess. A session already in the store then overrides them all. Each step may
// replace run.project, so the warnings and the settings wait until it is final.
HookOutcome handle_hook_event(store::Store& store, HookEvent event, const HookInput& input,
                              const HookEnvironment& env) {
  // The values follow the declaration order of HookRun's fields, so a field added in the middle of
  // the struct must be added here at the same place. The run holds references to the arguments and
  // must not outlive this call.
  detail::HookRun run{store, event, input, env, {}, {}, {}, {}, {}, {}, {}, {}, {}, false};
  run.directory = hook_directory(input.cwd);
  run.directory_text = platform::path_text(run.directory);

  const bool payload_names_project = input.project && !util::is_blank(*input.project);
  if (input.project) run.project = rules::ProjectName::normalize(*input.project);
  // Detection runs git; a payload that names the project needs none of it.
  std::optional<project::ProjectDetection> detection;
  // A payload name that is not blank can still normalize to nothing. Detection then supplies the
  // project, but the history guess and the detection note below stay off, since the payload did
  // name one.
  if (run.project.empty() || !payload_names_project) {
    detection = project::detect_project(run.directory);
    if (run.project.empty()) run.project = detection->project;
  }
  if (!payload_names_project && detection && detail::is_history_guess(detection->note)) {
    auto earlier = memory::recent_projects_in_directory(store, run.directory, run.project);
    if (earlier && !earlier->empty()) run.project = rules::ProjectName::from_store(std::move(earlier->front()));
  }
  // Takes the project as an argument, so it must come after the project is chosen and before the
  // lookup of the session's own project.
  run.session_id = hook_session_id(input.session_id, run.project);
  run.session_named = !util::is_blank(input.session_id);
  if (auto existing = store::get_session(store, run.session_id)) {
    auto own = rules::ProjectName::normalize(existing->project);
    // A known session keeps the project it was recorded under. If it was stored under "api" and
    // the agent now works in a directory resolving to "web", the run goes on as "api". The name is
    // taken before the session is moved out of the lookup result below.
    if (!own.empty() && own != run.project) run.project = std::move(own);
    run.session = std::move(*existing);
  }

  // Filled in before the check for an empty project, so even a run that stops there reports its
  // event and session id.
  run.outcome.event = std::string(agent_event_name(event));
  run.outcome.project = run.project.str();
  run.outcome.session_id = run.session_id;
  if (run.project.empty()) {
    run.outcome.warnings.push_back(std::string(detail::kNoProject));
    // The explicit move is needed because outcome is a member of run, which a plain return would
    // copy.
    return std::move(run.outcome);
  }
  // The note describes how detection arrived at its project, so it is dropped once the history or
  // the session has put another in its place.
  if (!payload_names_project && detection && detection->project == run.project) {
    if (auto note = project::detection_guess_note(*detection)) run.outcome.warnings.push_back(std::move(*note));
  }
  run.settings = settings::load_settings_for_database(store.options().database_path);

  switch (event) {
    case HookEvent::SessionStart:
      detail::handle_session_start(run);
      break;
    case HookEvent::PostCompaction:
      detail::handle_post_compaction(run);
      break;
    case HookEvent::UserPromptSubmit:
      detail::handle_user_prompt_submit(run);
      break;
    case HookEvent::SubagentStop:
      detail::handle_subagent_stop(run);
      break;
    case HookEvent::SessionStop:
      detail::handle_session_stop(run);
      break;
  }
  return std::move(run.outcome);
}

std::expected<HookOutcome, HookError> run_hook_event(store::Store& store, HookEvent event, const HookInput& input,
                                                     const HookEnvironment& env) {
  // The replay starts only after the handler has returned, and it runs inside the same try, so an
  // exception from either comes back as a HookError instead of leaving this function.
  try {
    HookOutcome outcome = handle_hook_event(store, event, input, env);
    if (drains_spool(event)) {
      SpoolDrainReport drained = drain_hook_spool(store, store::busy_deadline(store));
      // An unreadable spool does not undo the event's work; it joins the outcome as one more
      // warning.
      if (drained.unreadable) outcome.warnings.push_back(std::move(*drained.unreadable));
    }
    return outcome;
  } catch (const std::exception& e) {
    return std::unexpected(HookError{e.what(), {}});
  } catch (...) {
    return std::unexpected(HookError{"the hook handler failed", {}});
  }
}

}  // namespace velto::hooks
