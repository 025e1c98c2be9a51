// hook: one agent lifecycle event, answered on standard output whatever goes wrong.

#include "cli/commands_hook.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "cli/bootstrap.hpp"
#include "hooks/handler.hpp"
#include "hooks/input.hpp"
#include "hooks/outcome.hpp"
#include "hooks/spool_replay.hpp"
#include "platform/env.hpp"
#include "platform/standard_input.hpp"
#include "store/checkpoint.hpp"
#include "store/store.hpp"
#include "util/escape.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::cli {

namespace {

static_assert(static_cast<int>(HookEvent::SessionStop) == static_cast<int>(hooks::HookEvent::SessionStop) &&
                  static_cast<int>(HookEvent::UserPromptSubmit) == static_cast<int>(hooks::HookEvent::UserPromptSubmit),
              "the command line lists the hook events in the hooks' own order");

// The hook leaves the write-ahead log behind on exit (no disk sync per prompt), and with no
// other connection open each hook's first read rebuilds the log's index from the whole log, which
// no later hook then resets. Past this size the log is folded into the database and emptied.
constexpr std::uintmax_t kHookLogFoldBytes = 256 * 1024;

// A page cache of this many pages: a prompt's recall on a store of ten thousand memories takes
// about 560 KiB of heap with it.
constexpr int kHookCachePages = 24;

// Folds a long log in without waiting: a store in use by anyone else is left for later.
void fold_long_log(store::Store& store) {
  // A log that cannot be measured counts as none, as a short one does: nothing to fold.
  if (store::log_file_size(store.options().database_path) < kHookLogFoldBytes) return;
  auto use = store.use();
  if (!use.db().exec("PRAGMA busy_timeout = 0")) return;
  (void)use.db().exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

hooks::HookEvent hook_event(HookEvent event) { return static_cast<hooks::HookEvent>(event); }

// A variable whose value is not UTF-8 counts as unset.
std::optional<std::string> unicode_env(const char* name) {
  auto value = platform::env_var(name);
  if (value && !util::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Nothing printed may fail the agent's hook: a reader that went away just misses the answer.
void answer(const nlohmann::ordered_json& value) { (void)print_json_value(value); }
void answer_empty() { std::fputs("{}\n", stdout); }

void stderr_line(std::string_view text) { fmt::print(stderr, "{}\n", util::escape_control_characters(text)); }

// Ends the process once the hook has answered and its writes are committed: closing the store,
// freeing its memory and running the libraries' exit handlers would change nothing on disk (the
// kernel releases the store's locks), and would cost a process that runs on every prompt a good
// share of its own work. A transaction still open takes the orderly way, which rolls it back.
void end_answered_hook(store::Store& store) {
  {
    auto use = store.use();
    if (use.db().in_transaction()) return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

// The store did not open: a sub-agent's learnings wait in the spool when it was busy.
void answer_unopened(const Hook& command, const std::filesystem::path& data_dir, const hooks::HookInput& input,
                     const store::StoreError& error) {
  const CliError chain = CliError::from_store(error);
  std::string message;
  for (const auto& part : chain.chain()) message += (message.empty() ? "" : ": ") + part;
  // A data directory this user cannot make keeps memory off until the user acts, like a refused
  // place: said once, with the ways out, as the command line says it.
  const bool refused = error.kind() == store::StoreError::Kind::UnsafePlace;
  std::optional<std::string> unmakeable = refused ? std::nullopt : unmakeable_data_dir(data_dir);
  if (unmakeable) message = *unmakeable;
  stderr_line("velto hook: the store could not be opened: " + message);

  const hooks::HookEvent event = hook_event(command.event);
  if (store::is_store_busy(error) && event == hooks::HookEvent::SubagentStop) {
    if (auto capture = hooks::spool_entry_from_input(input)) {
      auto appended = hooks::append_to_spool(data_dir, hooks::agent_event_name(event), capture->first, capture->second);
      if (!appended) {
        stderr_line(fmt::format("velto hook: the capture spool {} could not take this subagent's learnings: {}",
                                util::lossy_utf8(hooks::spool_dir(data_dir).string()), appended.error().message()));
      }
    }
  }
  if (store::is_store_busy(error) && event == hooks::HookEvent::UserPromptSubmit && !util::is_blank(input.prompt)) {
    stderr_line(
        "velto hook: this prompt was not recorded and is not kept for later, because the store stayed busy "
        "past the hook's deadline");
  }
  if (store::is_store_busy(error) && event == hooks::HookEvent::SessionStop) {
    stderr_line(
        "velto hook: the end of this session was not recorded and is not kept for later, because the store "
        "stayed busy past the hook's deadline");
  }

  // A refused place keeps memory off until the user acts, and a hook's standard error is not shown
  // to the agent or its user when the hook succeeds: the session's opening answer says so instead.
  if (!command.verbose && event == hooks::HookEvent::SessionStart && (refused || unmakeable)) {
    hooks::HookOutcome off;
    off.event = std::string(hooks::agent_event_name(event));
    off.additional_context = hooks::memory_off_message(message);
    off.system_message = off.additional_context;
    answer(hooks::agent_hook_response(off));
    return;
  }
  if (command.verbose) {
    nlohmann::ordered_json warnings = nlohmann::ordered_json::array();
    warnings.push_back(util::json_string_value("open Velto store: " + message));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["warnings"] = std::move(warnings);
    answer(out);
  } else {
    answer_empty();
  }
}

void answer_run(const Hook& command, store::Store& store, const hooks::HookInput& input,
                const std::optional<std::string>& payload_note) {
  auto outcome = hooks::run_hook_event(store, hook_event(command.event), input, hooks::HookEnvironment::process());
  if (!outcome) {
    stderr_line("velto hook: " + outcome.error().message);
    answer_empty();
    return;
  }
  if (payload_note) outcome->warnings.push_back(*payload_note);
  for (const auto& warning : outcome->warnings) stderr_line(fmt::format("velto hook {}: {}", outcome->event, warning));
  answer(command.verbose ? hooks::hook_outcome_json(*outcome) : hooks::agent_hook_response(*outcome));
}

}  // namespace

CliOutcome run_hook(const Cli& cli, const Hook& command) {
  // The event's budget runs from here: waiting for the payload spends it as much as waiting for
  // the store does, so the agent never waits longer than the one budget in all.
  const auto started = std::chrono::steady_clock::now();
  platform::ignore_broken_pipe();
  const auto hook_client = unicode_env("VELTO_HOOK_CLIENT");
  if (hooks::skip_hook_inside_pi(unicode_env("PI_CODING_AGENT"), hook_client)) {
    // Inside Pi the agent waits for these hooks too, so an input left open ends the same way.
    platform::discard_standard_input(started + hooks::hook_store_deadline(hook_event(command.event)));
    answer_empty();
    return 0;
  }
  auto options = resolve_bootstrap_paths(cli);
  if (!options) return std::unexpected(std::move(options.error()));
  auto data_dir = database_data_dir(options->database_path);
  if (!data_dir) return std::unexpected(std::move(data_dir.error()));
  try {
    const std::chrono::nanoseconds budget =
        hooks::hook_store_deadline(hook_event(command.event), hooks::is_pi_client(hook_client));
    const auto deadline = started + budget;
    options->fixed_deadline = true;
    options->checkpoint_on_close = false;
    options->cache_pages = kHookCachePages;
    // An agent on a store it cannot write still gets its memories: the events that hand back
    // context open it for reading, and what they would have written is refused as a warning.
    options->read_only_when_unwritable = true;

    std::optional<std::string> payload_note;
    hooks::HookInput input;
    if (auto read = hooks::read_hook_input(deadline, budget)) {
      input = std::move(*read);
    } else {
      payload_note = hooks::payload_warning(read.error());
    }
    // The store gets what the payload left of the budget; with nothing left it still opens and
    // works when no one else holds it, and gives up at once when someone does.
    options->busy_timeout =
        std::max(std::chrono::nanoseconds::zero(),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now()));
    auto store = store::open_store(std::move(*options));
    if (!store) {
      answer_unopened(command, *data_dir, input, store.error());
    } else {
      answer_run(command, *store, input, payload_note);
      fold_long_log(*store);
      end_answered_hook(*store);
    }
  } catch (...) {
    // The agent reads an empty answer as "nothing to add"; a failed hook would stop it.
    answer_empty();
  }
  std::fflush(stdout);
  return 0;
}

}  // namespace velto::cli
