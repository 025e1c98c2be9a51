#pragma once
// Lifecycle hook registrations in the files of the agents that take them: written, recognised
// and taken out again. Every writer is a pure text transformation.

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "setup/agents.hpp"
#include "setup/jsonc.hpp"
#include "setup/plan.hpp"

namespace velto::setup {

// Whether a hook command runs velto's `hook` command, however the executable is spelled.
bool match_velto_hook_command(std::string_view command);

// Takes velto's hook commands out of the group arrays among the members of the object at
// `events` (a key path from the root): a group of velto's commands alone goes whole, a group
// that also runs the user's loses only velto's, and a member emptied that way goes unless it is
// named in `keep`. Whether anything was taken out; none when an edit failed.
std::optional<bool> strip_velto_hooks(JsoncEditor& editor, const std::vector<std::string>& events,
                                      std::span<const std::string_view> keep);

// Each writer's hook commands end with the store's words (SetupOptions::store_arguments), which
// only a path a shell would act on refuses (hook_store_suffix).
SetupResult<std::string> render_claude_hooks(const std::filesystem::path& path,
                                             const std::optional<std::string>& existing,
                                             std::span<const HookEventSpec> events,
                                             const std::filesystem::path& executable,
                                             const std::vector<std::string>& store_arguments = {});
SetupResult<std::string> render_zcode_hooks(const std::filesystem::path& path,
                                            const std::optional<std::string>& existing,
                                            std::span<const HookEventSpec> events,
                                            const std::filesystem::path& executable,
                                            const std::vector<std::string>& store_arguments = {});
SetupResult<std::string> render_codex_hooks(const std::optional<std::string>& existing,
                                            std::span<const HookEventSpec> events,
                                            const std::filesystem::path& executable,
                                            const std::vector<std::string>& store_arguments = {});

std::vector<std::string> strip_codex_hook_tables(const std::vector<std::string>& lines);
// Codex records the user's trust in one hook of `config` as a table [hooks.state."KEY"], KEY
// being "{file}:{event}:{block}:{hook}": the tables naming one of velto's hooks in these lines
// go, and [hooks.state] with them when they were all it held.
std::vector<std::string> strip_codex_trust_tables(const std::vector<std::string>& lines,
                                                  const std::filesystem::path& config);

// The settings text without velto's hook groups (and "hooks" when nothing else is left in it),
// every other byte as it was; the input bytes when it holds none.
SetupResult<std::string> remove_velto_json_hooks(std::string_view text);

std::string zcode_hooks_off_refusal(const std::filesystem::path& path);

}  // namespace velto::setup
