#pragma once
// Shared by the event handlers only: the resolved facts of one run and the steps several
// events take.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "hooks/handler.hpp"
#include "hooks/nudge.hpp"
#include "relations/caveats.hpp"
#include "settings/language.hpp"
#include "settings/settings.hpp"
#include "store/records.hpp"

namespace velto::hooks::detail {

struct HookRun {
  store::Store& store;
  HookEvent event;
  const HookInput& input;
  const HookEnvironment& env;
  std::filesystem::path directory;
  std::string directory_text;
  rules::ProjectName project;
  std::string session_id;
  settings::Settings settings;
  HookOutcome outcome;
  // The session as read when the run started; none when it was not found (a session the run
  // creates is not read back).
  std::optional<store::Session> session;

  // The persona's language, the system's asked once and only when needed.
  settings::Language persona();
  std::optional<std::filesystem::path> nudge_path() const;
  std::filesystem::path data_dir() const;
  // Adds the warning when the nudge state could not be written.
  void write_state(const SessionState& state);
  // Makes sure the session row exists unless it was found when the run started; sets
  // session_created when this run made (or found it just made) it, else adds the "create session"
  // warning.
  void create_session();
  // The error a store step met, or the one that kept this run from creating its session when
  // the step failed only for want of it: a full disk or a busy store is the news, not the
  // missing session.
  const store::StoreError& cause_of(const store::StoreError& error) const;

  std::optional<settings::Language> persona_cache;
  std::optional<store::StoreError> session_failure;
  // The payload named a session; without one the run files under the project's shared
  // manual-save session, which no run may end for the others.
  bool session_named = false;
};

// "superseded by" or "conflicts with": the phrase of caveat keys and lines.
std::string_view caveat_phrase(relations::CaveatKind kind);

// The language rule for memories: the setting when not blank, else the user's own language.
std::string language_instruction(const settings::Settings& settings);

// The session-start block of recalled memories, else the note on memories elsewhere.
std::optional<MemoryBlock> session_start_memory_context(HookRun& run);

// A text as a JSON string: quotes and backslashes escaped.
std::string json_quoted(std::string_view text);

void handle_user_prompt_submit(HookRun& run);
void handle_post_compaction(HookRun& run);
void handle_subagent_stop(HookRun& run);
void handle_session_stop(HookRun& run);

}  // namespace velto::hooks::detail
