#include "setup/install.hpp"

#include <functional>

#include "platform/fs.hpp"
#include "setup/agents.hpp"
#include "setup/mcp.hpp"
#include "setup/protocol.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

namespace fs = std::filesystem;

namespace {

SetupError fail(std::string message) { return SetupError{std::move(message)}; }

// Reads the file, computes its new text and records the write. When someone rewrites the file
// between our read and our write, the edit is recomputed once from the new content.
using Compute = std::function<SetupResult<std::string>(const std::optional<std::string>&)>;

SetupResult<std::optional<SetupAction>> edit_file(const fs::path& path, SetupActionKind kind, const AgentSpec& agent,
                                                  bool dry_run, bool skip_missing, const Compute& compute) {
  for (int attempt = 0;; ++attempt) {
    auto old = read_optional_file(path);
    if (!old) return std::unexpected(old.error());
    if (skip_missing && !*old) return std::optional<SetupAction>{};
    auto text = compute(*old);
    if (!text) return std::unexpected(text.error());
    auto action = write_planned_file(path, *old, *text, kind, dry_run);
    if (action) return std::optional<SetupAction>{std::move(*action)};
    if (!action.error().changed_on_disk) return std::unexpected(action.error());
    if (attempt == 1) return std::unexpected(fail(changed_while_editing(path, agent.display_name)));
  }
}

bool in_node_modules(const fs::path& path) {
  for (const auto& part : path)
    if (part == "node_modules") return true;
  return false;
}

std::string node_modules_refusal(const fs::path& exe) {
  // The suggested wrapper names a fixed release, so an agent start never fetches unreviewed code.
  return "this Velto is the one npm is holding, at " + platform::path_text(exe) +
         ", and that path is deleted by `npm cache clean` or by the next version \u2014 the hooks written against it "
         "would then fail silently. Point your client at the wrapper instead, which stays put:\n\n"
         "  \"command\": \"npx\", \"args\": [\"-y\", \"@brenvolask/velto@0.5.0\", \"mcp\"]\n\n"
         "Or install Velto itself and run this again: see the installation instructions in the README";
}

struct Prepared {
  const AgentSpec* agent;
  AgentEnvironment env;
  AgentPaths paths;
};

SetupResult<Prepared> prepare(std::string_view key) {
  auto agent = parse_agent_id(key);
  if (!agent) return std::unexpected(fail(agent.error()));
  auto env = setup_environment();
  if (!env) return std::unexpected(fail(env.error()));
  Prepared p{&agent->get(), std::move(*env), {}};
  p.paths = resolve_agent_paths(*p.agent, p.env);
  return p;
}

bool not_built(const AgentSpec& agent) {
  return agent.config_kind == McpConfigKind::PiPackage || agent.config_kind == McpConfigKind::YamlPatch;
}

std::string not_built_message(const AgentSpec& agent) {
  return std::string(agent.display_name) + " cannot be set up by this build yet";
}

}  // namespace

SetupResult<SetupPlan> install_agent(std::string_view key, const SetupOptions& options) {
  auto prepared = prepare(key);
  if (!prepared) return std::unexpected(prepared.error());
  const auto& [agent_ptr, env, paths] = *prepared;
  const AgentSpec& agent = *agent_ptr;
  if (in_node_modules(env.executable)) return std::unexpected(fail(node_modules_refusal(env.executable)));
  // Refusals that need no file come before anything is written.
  if (options.instructions && !paths.instructions) return std::unexpected(fail(no_instruction_file_error(agent)));
  if (options.hooks && !paths.hook_settings) return std::unexpected(fail(no_hooks_error(agent)));
  if (options.hooks) return std::unexpected(fail("Velto lifecycle hooks cannot be registered by this build yet"));
  if (not_built(agent)) return std::unexpected(fail(not_built_message(agent)));

  auto exe = velto_executable_text(env.executable);
  if (!exe) return std::unexpected(exe.error());
  const std::string tools = options.tools.value_or(std::string(kDefaultTools));
  SetupPlan plan{std::string(agent.id), options.dry_run, {}};

  auto mcp = edit_file(paths.mcp_config, SetupActionKind::McpConfiguration, agent, options.dry_run, false,
                       [&](const std::optional<std::string>& old) -> SetupResult<std::string> {
                         if (agent.config_kind == McpConfigKind::TomlMcpServers)
                           return write_codex_server_table(old, *exe, tools);
                         return apply_json_mcp_entry(paths.mcp_config, old, agent.config_kind, *exe, tools);
                       });
  if (!mcp) return std::unexpected(mcp.error());
  plan.actions.push_back(std::move(**mcp));

  if (options.instructions) {
    const fs::path& file = *paths.instructions;
    auto step = edit_file(file, SetupActionKind::Instructions, agent, options.dry_run, false,
                          [&](const std::optional<std::string>& old) -> SetupResult<std::string> {
                            if (old && !util::is_valid_utf8(*old))
                              return std::unexpected(fail(platform::path_text(file) + " is not valid UTF-8"));
                            return upsert_protocol_block(old ? *old : std::string(agent.instruction_preamble));
                          });
    if (!step) return std::unexpected(step.error());
    plan.actions.push_back(std::move(**step));
  }
  return plan;
}

SetupResult<SetupPlan> remove_agent(std::string_view key, const SetupOptions& options) {
  auto prepared = prepare(key);
  if (!prepared) return std::unexpected(prepared.error());
  const auto& [agent_ptr, env, paths] = *prepared;
  const AgentSpec& agent = *agent_ptr;
  if (not_built(agent)) return std::unexpected(fail(not_built_message(agent)));
  SetupPlan plan{std::string(agent.id), options.dry_run, {}};

  auto mcp = edit_file(paths.mcp_config, SetupActionKind::McpConfiguration, agent, options.dry_run, true,
                       [&](const std::optional<std::string>& old) -> SetupResult<std::string> {
                         if (agent.config_kind == McpConfigKind::TomlMcpServers)
                           return remove_codex_server_table(*old);
                         return remove_json_server_entry(*old, agent.config_kind, is_jsonc_path(paths.mcp_config));
                       });
  if (!mcp) return std::unexpected(mcp.error());
  if (*mcp) plan.actions.push_back(std::move(**mcp));

  if (paths.instructions) {
    const fs::path& file = *paths.instructions;
    auto content = read_optional_file(file);
    if (!content) return std::unexpected(content.error());
    if (*content) {
      if (!util::is_valid_utf8(**content))
        return std::unexpected(fail(platform::path_text(file) + " is not valid UTF-8"));
      const std::string next = remove_protocol_block(**content);
      const bool had_block = next != **content;
      const bool delete_file = agent.dedicated_instruction_file && had_block &&
                               (util::trim(next).empty() || util::trim(next) == util::trim(agent.instruction_preamble));
      auto shared = had_block ? instruction_file_shared_with(agent.id, file, env)
                              : SetupResult<std::optional<std::string>>{std::nullopt};
      if (!shared) return std::unexpected(shared.error());
      if (*shared) {
        plan.actions.push_back({file, SetupActionKind::Instructions, SetupChange::Unchanged, **shared});
      } else if (delete_file) {
        auto removed = remove_planned_path(file, SetupActionKind::Instructions, options.dry_run);
        if (!removed) return std::unexpected(removed.error());
        plan.actions.push_back(std::move(*removed));
      } else {
        auto step = edit_file(file, SetupActionKind::Instructions, agent, options.dry_run, true,
                              [&](const std::optional<std::string>& old) -> SetupResult<std::string> {
                                return remove_protocol_block(*old);
                              });
        if (!step) return std::unexpected(step.error());
        if (*step) plan.actions.push_back(std::move(**step));
      }
    }
  }
  return plan;
}

}  // namespace velto::setup
