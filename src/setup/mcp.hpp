#pragma once
// The entry that makes an agent start velto's MCP server: built, written, found and removed in
// each agent's own configuration format.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/agents.hpp"
#include "setup/entry_reader.hpp"
#include "setup/plan.hpp"

namespace velto::setup {

inline constexpr std::string_view kDefaultTools = "agent";

// `store_arguments` (SetupOptions) follow the tool selection in the server's arguments.
SetupResult<nlohmann::ordered_json> build_mcp_entry(McpConfigKind kind, std::string_view executable,
                                                    std::string_view tools,
                                                    const std::vector<std::string>& store_arguments = {});
// The file with velto's entry written in: a new member goes after the container's last one in
// the file's own layout, an entry already there is replaced in place, and every other byte stays.
SetupResult<std::string> apply_json_mcp_entry(const std::filesystem::path& path,
                                              const std::optional<std::string>& old_content, McpConfigKind kind,
                                              std::string_view executable, std::string_view tools,
                                              const std::vector<std::string>& store_arguments = {});

SetupResult<std::string> write_codex_server_table(const std::optional<std::string>& old_content,
                                                  std::string_view executable, std::string_view tools,
                                                  const std::vector<std::string>& store_arguments = {});
// The Codex file at `config` without velto's server table, its hook blocks and the trust Codex
// recorded for those; the same bytes when it holds none of them.
SetupResult<std::string> remove_codex_server_table(std::string_view text, const std::filesystem::path& config);

// The text without velto's entry and the comma and line it came with, every other byte as it
// was; the input bytes unchanged when it holds none.
SetupResult<std::string> remove_json_server_entry(std::string_view text, McpConfigKind kind);

// Every JSON file is read as its agent reads it, comments and trailing commas allowed.
bool config_text_has_velto(std::string_view text, McpConfigKind kind);
bool agent_has_velto_server(std::string_view agent_key, const SetupOptions& options);
// The value of "--tools=" in the agent's velto entry, so that rewriting the entry keeps the
// selection the user made; none when there is no entry or it names no selection.
std::optional<std::string> configured_tools(std::string_view agent_key);

}  // namespace velto::setup
