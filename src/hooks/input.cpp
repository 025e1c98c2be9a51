/*
 * Turns the bytes an agent sends on standard input into a HookInput or a HookError, and settles
 * what a hook run derives from the event, the payload and the client: deadline, directory, session
 * id, whether to run. The reader fetches the bytes under a cap and a deadline, then hands them to
 * the parser, which checks encoding, JSON and content in that order. Errors travel as values with
 * their causes, and payload_warning turns one into a line of text. No state is kept between calls.
 */
#include "hooks/input.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "memory/sessions.hpp"
#include "platform/standard_input.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::hooks {

namespace {

// Tenths of a second per event, one byte each, lowest byte first: 81, 81, 36, 81, 18.
constexpr std::uint64_t kDeadlineTenths = 0x1251245151;

}  // namespace

std::string_view agent_event_name(HookEvent event) {
  switch (event) {
    case HookEvent::SessionStart:
    case HookEvent::PostCompaction:
      return "SessionStart";
    case HookEvent::UserPromptSubmit:
      return "UserPromptSubmit";
    case HookEvent::SubagentStop:
      return "SubagentStop";
    case HookEvent::SessionStop:
      return "SessionEnd";
  }
  // Reached only by a value outside the five enumerators, since the switch returns for each of
  // those; it keeps the function from ending without a result.
  return "SessionStart";
}

std::chrono::nanoseconds hook_store_deadline(HookEvent event, bool pi_client) {
  // The enumerator's position picks the byte, so reordering HookEvent would silently change the
  // deadlines: UserPromptSubmit is 2, the shift is 16 bits, and the byte is 0x24, or 36 tenths.
  const auto tenths = (kDeadlineTenths >> (8 * static_cast<unsigned>(event))) & 0xFF;
  // Whole seconds and the remaining tenths are added as integers, so no rounding enters: 36
  // becomes 3 s plus 600,000,000 ns.
  const std::chrono::nanoseconds budget =
      std::chrono::seconds(tenths / 10) + std::chrono::nanoseconds((tenths % 10) * 100'000'000);
  // The cap only ever shortens: 8.1 s becomes 3.6 s, while the 1.8 s of SessionStop stays.
  if (pi_client && budget > kPiDeadlineCap) return kPiDeadlineCap;
  return budget;
}

bool drains_spool(HookEvent event) {
  return event == HookEvent::SessionStart || event == HookEvent::SubagentStop || event == HookEvent::SessionStop;
}

// An optional counts by its presence, so one that holds an empty string already makes the payload
// non-empty.
bool HookInput::empty() const {
  return session_id.empty() && cwd.empty() && prompt.empty() && stdout_text.empty() && last_assistant_message.empty() &&
         !project && !source && !agent_type && !without_directive && !summary_stored && !transient_hints;
}

// Two levels read as "read hook input: stream did not contain valid UTF-8".
std::string HookError::chain() const {
  std::string out = message;
  for (const auto& cause : causes) out += ": " + cause;
  return out;
}

std::expected<HookInput, HookError> parse_hook_input(std::string_view text) {
  if (!util::is_valid_utf8(text)) {
    return std::unexpected(HookError{std::string(kReadHookInput), {"stream did not contain valid UTF-8"}});
  }
  HookInput input;
  // Blank input must return before the JSON reader, which would refuse it as no object.
  if (util::is_blank(text)) return input;
  // A lone surrogate escape reads as U+FFFD, as the MCP and HTTP readers take it: the agent's JSON
  // library wrote it, and the prompt around it is worth keeping.
  const util::JsonReadOptions options{.max_depth = kMaxHookInputDepth, .lone_surrogates_replaced = true};
  const auto read = util::read_record(text, {"struct HookInput", util::JsonArrayForm::Refused},
                                      {
                                          util::field("session_id", input.session_id),
                                          util::field("cwd", input.cwd),
                                          util::field("prompt", input.prompt),
                                          util::field("stdout", input.stdout_text),
                                          util::field("last_assistant_message", input.last_assistant_message),
                                          util::field("project", input.project),
                                          util::field("source", input.source),
                                          util::field("agent_type", input.agent_type),
                                          util::field("without_directive", input.without_directive),
                                          util::field("summary_stored", input.summary_stored),
                                          util::field("transient_hints", input.transient_hints),
                                      },
                                      options);
  if (!read) return std::unexpected(HookError{std::string(kHookInputNotJson), {read.error().message()}});
  // A record still at its defaults is ambiguous: the object was {}, or it had names that set
  // nothing. The text is parsed a second time to tell these apart.
  if (!input.empty()) return input;
  // An object of names this record does not know is most likely a misspelt payload.
  auto any = util::JsonCursor::parse(text, options);
  // One key is enough to refuse, so {"sesion_id": "x"} gives the error, and {} falls through to
  // the empty payload.
  if (any && any->enter_object("a map") && any->next_key()) {
    return std::unexpected(HookError{std::string(kHookInputCarriedNothing), {}});
  }
  return HookInput{};
}

std::expected<HookInput, HookError> read_hook_input(std::chrono::steady_clock::time_point deadline,
                                                    std::chrono::nanoseconds budget) {
  auto read = platform::read_standard_input(kMaxHookInputBytes, deadline);
  // A timeout gets its own wording with the budget in it, such as "did not end within 8.1 s";
  // other read failures carry the system's message.
  if (!read && read.error() == std::errc::timed_out) {
    const double seconds = std::chrono::duration<double>(budget).count();
    return std::unexpected(
        HookError{std::string(kReadHookInput), {fmt::format("standard input did not end within {:.1f} s", seconds)}});
  }
  if (!read) return std::unexpected(HookError{std::string(kReadHookInput), {read.error().message()}});
  // Must come before parsing, because the kept bytes are then only the front of the payload and
  // would be reported as broken JSON.
  if (read->over_cap) {
    return std::unexpected(HookError{std::string(kReadHookInput), {"the payload is larger than 32 MiB"}});
  }
  return parse_hook_input(read->bytes);
}

std::filesystem::path hook_directory(std::string_view cwd) {
  // The blank test decides only whether cwd is used; its surrounding spaces stay, since they can
  // belong to a real path.
  if (!util::is_blank(cwd)) return std::filesystem::path(std::string(cwd));
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return ".";
  return here;
}

std::string hook_session_id(std::string_view session_id, const rules::ProjectName& project) {
  const std::string_view trimmed = util::trim(session_id);
  if (!trimmed.empty()) return std::string(trimmed);
  return memory::manual_save_session(project);
}

std::string payload_warning(const HookError& error) { return std::string(kPayloadWarningPrefix) + error.chain(); }

bool is_pi_client(const std::optional<std::string>& hook_client) {
  return hook_client && util::trim(*hook_client) == "pi";
}

bool skip_hook_inside_pi(const std::optional<std::string>& pi_coding_agent,
                         const std::optional<std::string>& hook_client) {
  // Unset and blank both mean the run is not inside Pi, so the hook goes ahead whatever the client
  // is.
  if (!pi_coding_agent || util::is_blank(*pi_coding_agent)) return false;
  return !is_pi_client(hook_client);
}

}  // namespace velto::hooks
