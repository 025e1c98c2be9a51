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
#include "setup/plan.hpp"

namespace velto::setup {

inline constexpr std::string_view kDefaultTools = "agent";

// The keys from the file's root to the object that holds the "velto" entry.
std::vector<std::string_view> container_path(McpConfigKind kind);

SetupResult<nlohmann::ordered_json> build_mcp_entry(McpConfigKind kind, std::string_view executable,
                                                    std::string_view tools);
SetupResult<std::string> apply_json_mcp_entry(const std::filesystem::path& path,
                                              const std::optional<std::string>& old_content, McpConfigKind kind,
                                              std::string_view executable, std::string_view tools);
// Comments and trailing commas out, strings untouched.
std::string strip_jsonc(std::string_view text);

bool is_codex_server_header(std::string_view line);
SetupResult<std::string> write_codex_server_table(const std::optional<std::string>& old_content,
                                                  std::string_view executable, std::string_view tools);
// The Codex file without velto's server table and hook blocks; the same bytes when it holds neither.
SetupResult<std::string> remove_codex_server_table(std::string_view text);

// The text without velto's entry; the input bytes unchanged when it holds none. `jsonc` reads
// the text through the comment stripper first.
SetupResult<std::string> remove_json_server_entry(std::string_view text, McpConfigKind kind, bool jsonc = false);

bool config_text_has_velto(std::string_view text, McpConfigKind kind, bool jsonc = false);
bool agent_has_velto_server(std::string_view agent_key, const SetupOptions& options);
// The value of "--tools=" in the agent's velto entry, so that rewriting the entry keeps the
// selection the user made; none when there is no entry or it names no selection.
std::optional<std::string> configured_tools(std::string_view agent_key);

bool is_jsonc_path(const std::filesystem::path& path);
// A file its agent reads as JSON with comments and trailing commas: any .jsonc file, and VS
// Code's mcp.json. Finding and removing velto's entry reads it through the comment stripper.
bool mcp_config_is_jsonc(McpConfigKind kind, const std::filesystem::path& path);

}  // namespace velto::setup
