#pragma once
// Lifecycle hook registrations in the files of the agents that take them: written, recognised
// and taken out again. Every writer is a pure text transformation.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "setup/agents.hpp"
#include "setup/plan.hpp"

namespace velto::setup {

// Whether a hook command runs velto's `hook` command, however the executable is spelled.
bool match_velto_hook_command(std::string_view command);

// Deletes one member; the object's last member takes its place, the others keep theirs.
void erase_swap(nlohmann::ordered_json& object, const std::string& key);

// Takes velto's hook objects out of every group array among the members of `events`, dropping
// a group only when nothing else is left in its "hooks" and an event only when it became empty
// that way (unless it is in `keep`). Returns whether anything was removed.
bool strip_velto_hook_groups(nlohmann::ordered_json& events, std::span<const std::string_view> keep = {});

SetupResult<std::string> render_claude_hooks(const std::filesystem::path& path,
                                             const std::optional<std::string>& existing,
                                             std::span<const HookEventSpec> events,
                                             const std::filesystem::path& executable);
SetupResult<std::string> render_zcode_hooks(const std::filesystem::path& path,
                                            const std::optional<std::string>& existing,
                                            std::span<const HookEventSpec> events,
                                            const std::filesystem::path& executable);
SetupResult<std::string> render_codex_hooks(const std::optional<std::string>& existing,
                                            std::span<const HookEventSpec> events,
                                            const std::filesystem::path& executable);

std::vector<std::string> strip_codex_hook_tables(const std::vector<std::string>& lines);

// The settings text without velto's hook groups; the input bytes when it holds none.
SetupResult<std::string> remove_velto_json_hooks(std::string_view text);

std::string zcode_hooks_off_refusal(const std::filesystem::path& path);

// Whether the JSON hook container (Claude's "hooks", ZCode's "hooks"."events") holds a velto command.
bool json_hooks_hold_velto(const nlohmann::ordered_json& events);

}  // namespace velto::setup
