#pragma once
// Pi takes velto as a package of its own: a package.json and an extension module in Pi's agent
// directory, listed in the "packages" of Pi's settings.json. The same package is published to
// npm, and Pi refuses the server name twice, so the two entries are told apart here.

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "setup/agents.hpp"
#include "setup/plan.hpp"

namespace velto::setup {

inline constexpr std::string_view kPiNpmPackage = "@brenvolask/velto-pi";
extern const std::string_view kPiExtensionTemplate;
// The lines of the template that set the program and the tool selection, up to their values.
inline constexpr std::string_view kPiBinarySetting = "const INSTALLED_BINARY = ";
inline constexpr std::string_view kPiToolsSetting = "const MCP_TOOLS = ";
// Where the template starts velto (the hooks, the server, the summary it saves), as the text
// before and after the point a store's words go: before any "--", which would make them positionals.
inline constexpr std::pair<std::string_view, std::string_view> kPiVeltoCommands[] = {
    {"[\"hook\", event", "]"}, {"\"--tools=\" + MCP_TOOLS", "]"}, {"\"--session\", id", ", \"--\""}};
extern const std::string_view kPiPackageJson;

std::filesystem::path pi_package_dir(const AgentEnvironment& env);
std::filesystem::path pi_settings_path(const AgentEnvironment& env);

std::optional<std::string> pi_entry_source(const nlohmann::ordered_json& entry);
bool is_local_pi_entry(const nlohmann::ordered_json& entry, const std::filesystem::path& agent_dir,
                       const std::filesystem::path& package_dir);
bool is_npm_pi_entry(const nlohmann::ordered_json& entry);

// No text or only blanks is an empty object.
SetupResult<nlohmann::ordered_json> parse_pi_settings(const std::filesystem::path& settings,
                                                      const std::optional<std::string>& text);
// The source of the first npm entry of velto's package, if any.
SetupResult<std::optional<std::string>> pi_packages_entries(const std::filesystem::path& settings,
                                                            const std::optional<std::string>& text);
// The settings text without velto's local entries; the same bytes when there were none.
SetupResult<std::string> drop_local_pi_entries(const std::filesystem::path& settings, const std::string& text,
                                               const std::filesystem::path& agent_dir,
                                               const std::filesystem::path& package_dir);
// The settings text with the package directory listed; the same bytes when it already is.
SetupResult<std::string> add_local_pi_entry(const std::filesystem::path& settings,
                                            const std::optional<std::string>& text,
                                            const std::filesystem::path& agent_dir,
                                            const std::filesystem::path& package_dir);
bool pi_local_package_listed(const AgentEnvironment& env);

// The store's words go into every velto command the extension starts: the hooks, the server and
// the summary it saves.
std::string render_pi_extension(std::string_view executable, std::string_view tools,
                                const std::vector<std::string>& store_arguments = {});

SetupResult<std::vector<SetupAction>> remove_pi_package(bool dry_run, const AgentEnvironment& env);

// The doctor's warning when Pi lists both the npm package and the local one.
std::optional<std::string> check_pi_duplicate(const SetupOptions& options);

}  // namespace velto::setup
