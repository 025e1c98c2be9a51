/*
 * Writes velto's entries into one agent's files, or takes them out again, and returns a plan with
 * the action for each file handled. Both directions first resolve the agent, the environment and
 * the paths, then go through the files one at a time. Most writes pass through a shared loop that
 * reads, computes and writes, and starts over once if the file changed meanwhile. The first
 * failure ends the run and steps already written are not undone, so installation gathers its
 * refusals before the first write. Pi takes a separate path for installation, with a package and
 * its registration.
 */
#include "setup/install.hpp"

#include <functional>

#include "mcp/selection.hpp"
#include "platform/fs.hpp"
#include "setup/agents.hpp"
#include "setup/dsh.hpp"
#include "setup/mcp.hpp"
#include "setup/pi.hpp"
#include "setup/plugins.hpp"
#include "setup/protocol.hpp"
#include "setup/render.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

namespace fs = std::filesystem;

namespace {

SetupError fail(std::string message) { return SetupError{std::move(message)}; }

// Reads the file, computes its new text and records the write. When someone rewrites the file
// between our read and our write, the edit is recomputed once from the new content.
using Compute = std::function<SetupResult<std::string>(const std::optional<std::string>&)>;

// The result is empty only when skip_missing is set and the file does not exist; callers that pass
// false may therefore dereference it without a check. The compute function can run twice, so it
// must work from the text it is given and overwrite whatever it stored outside on the first run.
SetupResult<std::optional<SetupAction>> edit_file(const fs::path& path, SetupActionKind kind, const AgentSpec& agent,
                                                  bool dry_run, bool skip_missing, const Compute& compute) {
  for (int attempt = 0;; ++attempt) {
    auto old = read_optional_file(path);
    if (!old) return std::unexpected(old.error());
    // Past this line a caller that set skip_missing is sure of a text, which is why the removal
    // callbacks dereference their argument unchecked.
    if (skip_missing && !*old) return std::optional<SetupAction>{};
    auto text = compute(*old);
    if (!text) return std::unexpected(text.error());
    // The text just read goes along with the new one, so that the writer can tell whether the file
    // still holds what the new text was computed from.
    auto action = write_planned_file(path, *old, *text, kind, dry_run);
    if (action) return std::optional<SetupAction>{std::move(*action)};
    if (!action.error().changed_on_disk) return std::unexpected(action.error());
    // Attempt 0 goes back to the read after a change on disk; a second change, on attempt 1, ends
    // in an error, so a file that keeps changing cannot hold the loop.
    if (attempt == 1) return std::unexpected(fail(changed_while_editing(path, agent.display_name)));
  }
}

// Compares whole path components: `/x/node_modules/velto` matches, `/x/my_node_modules/velto` does
// not.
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

// The agent is a pointer to the specification that the lookup refers to, not a copy, while the
// environment and the paths are owned here.
struct Prepared {
  const AgentSpec* agent;
  AgentEnvironment env;
  AgentPaths paths;
};

SetupResult<Prepared> prepare(std::string_view key) {
  auto agent = parse_agent_id(key);
  if (!agent) return std::unexpected(fail(agent.error()));
  auto env = setup_environment();
  if (!env) return std::unexpected(std::move(env.error()));
  Prepared p{&agent->get(), std::move(*env), {}};
  // The environment has been moved into p by now, so the paths must be resolved from p.env and not
  // from the local variable.
  p.paths = resolve_agent_paths(*p.agent, p.env);
  return p;
}

bool is_pi(const AgentSpec& agent) { return agent.config_kind == McpConfigKind::PiPackage; }

// Pi gets velto's package and its registration in place of an MCP entry.
SetupResult<SetupPlan> install_pi(const Prepared& p, const SetupOptions& options, const std::string& exe,
                                  const std::string& tools) {
  const AgentSpec& agent = *p.agent;
  const fs::path settings = pi_settings_path(p.env);
  const fs::path package_dir = pi_package_dir(p.env);
  auto old_settings = read_optional_file(settings);
  if (!old_settings) return std::unexpected(old_settings.error());
  auto npm = pi_packages_entries(settings, *old_settings);
  if (!npm) return std::unexpected(npm.error());
  // Two levels are checked apart: the outer one is a failure to read the entries, the inner one an
  // npm entry that is present. The message needs the entry itself, hence the double dereference.
  if (*npm)
    return std::unexpected(fail("Pi already loads Velto from npm (`" + **npm + "` in " + platform::path_text(settings) +
                                "), and a second copy would be refused at every start with `MCP server \"velto\" is "
                                "already registered`. Keep that one, or run `pi remove " +
                                **npm + "` and set up again."));
  // The new settings text is worked out before any file is written, so settings that cannot take
  // the entry stop the installation with everything as it was. The text is kept until the last
  // step.
  auto new_settings = add_local_pi_entry(settings, *old_settings, pi_agent_dir(p.env), package_dir);
  if (!new_settings) return std::unexpected(new_settings.error());
  const std::string extension = render_pi_extension(exe, tools, options.store_arguments);

  SetupPlan plan{std::string(agent.id), options.dry_run, {}};
  // An entry left in Pi's mcp.json by hand would register the server a second time.
  auto mcp = edit_file(p.paths.mcp_config, SetupActionKind::McpConfiguration, agent, options.dry_run, true,
                       [&](const std::optional<std::string>& old) -> SetupResult<std::string> {
                         // Without velto's entry the text goes back as it came, which spares the
                         // file a pass through the JSON remover.
                         if (!config_text_has_velto(*old, agent.config_kind)) return *old;
                         return remove_json_server_entry(*old, agent.config_kind);
                       });
  if (!mcp) return std::unexpected(mcp.error());
  // A missing mcp.json gives no action at all, and an unchanged one is left out of the plan, so
  // this file appears only when there was an entry to take out.
  if (*mcp && (*mcp)->change != SetupChange::Unchanged) plan.actions.push_back(std::move(**mcp));

  // The second pair views the text of `extension`, so that string has to outlive the loop.
  const std::pair<std::string_view, std::string_view> files[] = {{"package.json", kPiPackageJson},
                                                                 {"velto.ts", extension}};
  for (const auto& [name, content] : files) {
    // Both package files are velto's own and are replaced whole, whatever they held, so the
    // callback ignores the old text. A missing file is created, and the step then holds an action
    // to dereference.
    auto step =
        edit_file(package_dir / name, SetupActionKind::Package, agent, options.dry_run, false,
                  [&](const std::optional<std::string>&) -> SetupResult<std::string> { return std::string(content); });
    if (!step) return std::unexpected(step.error());
    plan.actions.push_back(std::move(**step));
  }
  // Registration comes last, so that the settings name the package only once its files are in
  // place. The write is direct, without the retry, because the new text was computed from the
  // settings read at the start; if they have changed since, the user is told instead.
  auto registration =
      write_planned_file(settings, *old_settings, *new_settings, SetupActionKind::PackageRegistration, options.dry_run);
  if (!registration && registration.error().changed_on_disk)
    return std::unexpected(fail(changed_while_editing(settings, agent.display_name)));
  if (!registration) return std::unexpected(registration.error());
  plan.actions.push_back(std::move(*registration));
  return plan;
}

}  // namespace

// A dry run goes through the same checks and computes the same texts as a real one; the flag is
// only handed on to the writers. What would be refused in earnest is therefore refused in a dry
// run too.
SetupResult<SetupPlan> install_agent(std::string_view key, const SetupOptions& options) {
  auto prepared = prepare(key);
  if (!prepared) return std::unexpected(prepared.error());
  // These names refer into `prepared`, which must stay in place until the function returns; the
  // callbacks below use them as well.
  const auto& [agent_ptr, env, paths] = *prepared;
  const AgentSpec& agent = *agent_ptr;
  // A selection `velto mcp` refuses would stop the agent's server at every start.
  if (options.tools)
    if (auto selection = mcp::parse_tool_selection(*options.tools); selection.kind == mcp::ToolSelection::Kind::Failure)
      return std::unexpected(fail(std::move(selection.message)));
  if (in_node_modules(env.executable)) return std::unexpected(fail(node_modules_refusal(env.executable)));
  // Refusals that need no file come before anything is written.
  if (options.instructions && !paths.instructions) return std::unexpected(fail(no_instruction_file_error(agent)));
  // This check is what allows the later code to dereference paths.hook_settings wherever
  // options.hooks is set.
  if (options.hooks && !paths.hook_settings) return std::unexpected(fail(no_hooks_error(agent)));
  if (options.hooks)
    if (auto bundle = find_plugin_hooks_file(env, agent.plugin_root))
      return std::unexpected(fail(plugin_hooks_refusal(*bundle)));
  // ZCode ignores every registration while its own file switches hooks off.
  if (options.hooks)
    if (auto off = zcode_hooks_switched_off(env, agent)) return std::unexpected(fail(zcode_hooks_off_refusal(*off)));
  // The shell runs hook commands, so their executable path must quote safely before anything is written.
  if (options.hooks)
    if (auto checked = hook_executable_text(env.executable); !checked) return std::unexpected(checked.error());
  // The store's path is written into the same files, JSON, TOML and YAML text alike.
  for (const std::string& word : options.store_arguments)
    if (!util::is_valid_utf8(word))
      return std::unexpected(fail("the store path is not valid UTF-8: " + util::lossy_utf8(word)));
  // The suffix itself is dropped here. The call is made for its refusal alone, which would
  // otherwise come up only after other files could have been written.
  if (options.hooks)
    if (auto checked = hook_store_suffix(options.store_arguments); !checked) return std::unexpected(checked.error());

  // The server entries take this text form of the executable, while the hook writers are given the
  // path and build their commands from it.
  auto exe = velto_executable_text(env.executable);
  if (!exe) return std::unexpected(exe.error());
  const std::string tools = options.tools.value_or(std::string(kDefaultTools));
  // Pi branches off only here, so every refusal above applies to it as well.
  if (is_pi(agent)) return install_pi(*prepared, options, *exe, tools);
  SetupPlan plan{std::string(agent.id), options.dry_run, {}};

  // The hook writer for the agent's hook settings file, given that file's text.
  auto render_hooks = [&](const std::optional<std::string>& old) -> SetupResult<std::string> {
    // Runs only when hooks were asked for, so the path is known to be there.
    const fs::path& file = *paths.hook_settings;
    switch (agent.config_kind) {
      case McpConfigKind::JsonMcpDotServers:
        return render_zcode_hooks(file, old, agent.hook_events, env.executable, options.store_arguments);
      case McpConfigKind::TomlMcpServers:
        return render_codex_hooks(old, agent.hook_events, env.executable, options.store_arguments);
      default:
        return render_claude_hooks(file, old, agent.hook_events, env.executable, options.store_arguments);
    }
  };
  // Codex and ZCode keep their hooks in the MCP file itself.
  const bool hooks_in_mcp_file = options.hooks && same_path(*paths.hook_settings, paths.mcp_config);

  // Both are filled by the callback of the MCP step and used after it: mcp_text has the server
  // entry alone, hooked_text has the hooks added to it. If the step runs again after a change on
  // disk, both are overwritten, so they belong to the text that was written last.
  std::optional<std::string> mcp_text, hooked_text;
  auto mcp = edit_file(paths.mcp_config, SetupActionKind::McpConfiguration, agent, options.dry_run, false,
                       [&](const std::optional<std::string>& old) -> SetupResult<std::string> {
                         auto text = agent.config_kind == McpConfigKind::TomlMcpServers
                                         ? write_codex_server_table(old, *exe, tools, options.store_arguments)
                                     : agent.config_kind == McpConfigKind::YamlPatch
                                         ? render_dsh_patch(old, *exe, tools, options.store_arguments)
                                         : apply_json_mcp_entry(paths.mcp_config, old, agent.config_kind, *exe, tools,
                                                                options.store_arguments);
                         if (!text) return text;
                         // The hook step edits this same text: whatever it refuses is refused
                         // before the file is written at all.
                         if (hooks_in_mcp_file) {
                           // The hooks are rendered from the text that already holds the server
                           // entry, so the later write of hooked_text keeps that entry.
                           auto hooked = render_hooks(*text);
                           if (!hooked) return std::unexpected(hooked.error());
                           hooked_text = std::move(*hooked);
                         }
                         mcp_text = *text;
                         return text;
                       });
  if (!mcp) return std::unexpected(mcp.error());
  plan.actions.push_back(std::move(**mcp));

  if (options.instructions) {
    const fs::path& file = *paths.instructions;
    auto step = edit_file(file, SetupActionKind::Instructions, agent, options.dry_run, false,
                          [&](const std::optional<std::string>& old) -> SetupResult<std::string> {
                            if (old && !util::is_valid_utf8(*old))
                              return std::unexpected(fail(platform::path_text(file) + " is not valid UTF-8"));
                            // The agent's preamble goes in only when the file does not exist yet;
                            // an existing file, even an empty one, keeps its own beginning.
                            return upsert_protocol_block(old ? *old : std::string(agent.instruction_preamble));
                          });
    if (!step) return std::unexpected(step.error());
    plan.actions.push_back(std::move(**step));
  }

  if (hooks_in_mcp_file) {
    // Compared with the text the MCP step produced, written or not.
    const fs::path& file = *paths.hook_settings;
    // With one shared file the plan gets two actions for the same path: from text A to B for the
    // server entry, then from B to C for the hooks. In a dry run the disk still holds A, so B has
    // to come from mcp_text and not from a new read. Both texts are fixed by now, so a change on
    // disk is reported without a retry.
    auto action = write_planned_file(file, mcp_text, *hooked_text, SetupActionKind::Hooks, options.dry_run);
    if (!action && action.error().changed_on_disk)
      return std::unexpected(fail(changed_while_editing(file, agent.display_name)));
    if (!action) return std::unexpected(action.error());
    plan.actions.push_back(std::move(*action));
  } else if (options.hooks) {
    // A hook file of its own goes through the usual loop, and the hooks are rendered afresh from
    // whatever text each attempt reads.
    auto step = edit_file(*paths.hook_settings, SetupActionKind::Hooks, agent, options.dry_run, false, render_hooks);
    if (!step) return std::unexpected(step.error());
    plan.actions.push_back(std::move(**step));
  }
  return plan;
}

// Of the options only dry_run counts here: instructions and hooks are looked for wherever the
// agent has a place for them, whether or not the options ask for them.
SetupResult<SetupPlan> remove_agent(std::string_view key, const SetupOptions& options) {
  auto prepared = prepare(key);
  if (!prepared) return std::unexpected(prepared.error());
  const auto& [agent_ptr, env, paths] = *prepared;
  const AgentSpec& agent = *agent_ptr;
  if (is_pi(agent)) {
    // A settings file that cannot be parsed stops the removal before any file is touched.
    const fs::path settings = pi_settings_path(env);
    // Only the success of this trial matters; the text it produces is thrown away, and the package
    // itself is removed as the last step.
    auto text = read_optional_file(settings);
    if (!text) return std::unexpected(text.error());
    if (*text)
      if (auto dropped = drop_local_pi_entries(settings, **text, pi_agent_dir(env), pi_package_dir(env)); !dropped)
        return std::unexpected(dropped.error());
  }
  SetupPlan plan{std::string(agent.id), options.dry_run, {}};

  // A file the removal leaves with nothing of the user's in it goes: nothing but blanks in
  // Codex's, no entry at all in the patch file (the harness starts without the file, and an
  // empty one stops it from starting).
  bool file_goes = false;
  if (agent.config_kind == McpConfigKind::YamlPatch || agent.config_kind == McpConfigKind::TomlMcpServers) {
    // This reading only decides between deleting the file and editing it. The edit below reads the
    // file again and computes its own text.
    auto content = read_optional_file(paths.mcp_config);
    if (!content) return std::unexpected(content.error());
    if (*content) {
      const bool toml = agent.config_kind == McpConfigKind::TomlMcpServers;
      auto next = toml ? remove_codex_server_table(**content, paths.mcp_config) : remove_dsh_patch_entry(**content);
      if (!next) return std::unexpected(next.error());
      // The first condition ties deletion to a real removal: a file that held only velto's table
      // goes, while one that was blank already comes back unchanged and stays.
      file_goes = *next != **content && (toml ? util::is_blank(*next) : dsh_patch_file_is_empty(*next));
    }
  }
  if (file_goes) {
    auto removed = remove_planned_path(paths.mcp_config, SetupActionKind::McpConfiguration, options.dry_run);
    if (!removed) return std::unexpected(removed.error());
    plan.actions.push_back(std::move(*removed));
  } else {
    // A missing file is skipped without an action. Kinds other than TOML and the YAML patch, Pi's
    // among them, take the JSON remover.
    auto mcp = edit_file(paths.mcp_config, SetupActionKind::McpConfiguration, agent, options.dry_run, true,
                         [&](const std::optional<std::string>& old) -> SetupResult<std::string> {
                           if (agent.config_kind == McpConfigKind::TomlMcpServers)
                             return remove_codex_server_table(*old, paths.mcp_config);
                           if (agent.config_kind == McpConfigKind::YamlPatch) return remove_dsh_patch_entry(*old);
                           return remove_json_server_entry(*old, agent.config_kind);
                         });
    if (!mcp) return std::unexpected(mcp.error());
    if (*mcp) plan.actions.push_back(std::move(**mcp));
  }

  if (paths.instructions) {
    const fs::path& file = *paths.instructions;
    auto content = read_optional_file(file);
    if (!content) return std::unexpected(content.error());
    if (*content) {
      if (!util::is_valid_utf8(**content))
        return std::unexpected(fail(platform::path_text(file) + " is not valid UTF-8"));
      const std::string next = remove_protocol_block(**content);
      // The block is recognised by the difference that its removal makes. Without one there is no
      // deletion and no search for other agents, and the edit below gets the same text back.
      const bool had_block = next != **content;
      // A file left with nothing in it goes, and velto's own file also when only its preamble is left.
      const bool delete_file =
          had_block && (util::trim(next).empty() || (agent.dedicated_instruction_file &&
                                                     util::trim(next) == util::trim(agent.instruction_preamble)));
      // The search for another agent that uses this file is made only when there is a block to
      // lose; otherwise an empty result stands in for it.
      auto shared = had_block ? instruction_file_shared_with(agent.id, file, env)
                              : SetupResult<std::optional<std::string>>{std::nullopt};
      if (!shared) return std::unexpected(shared.error());
      if (*shared) {
        // Sharing outranks deletion: the file is left alone, block included, and the plan records
        // it as unchanged with the text that the search returned.
        plan.actions.push_back({file, SetupActionKind::Instructions, SetupChange::Unchanged, **shared});
      } else if (delete_file) {
        auto removed = remove_planned_path(file, SetupActionKind::Instructions, options.dry_run);
        if (!removed) return std::unexpected(removed.error());
        plan.actions.push_back(std::move(*removed));
      } else {
        // The block is taken out of a fresh reading instead of writing `next`, so that the loop
        // can start over from new content if the file changes.
        auto step = edit_file(file, SetupActionKind::Instructions, agent, options.dry_run, true,
                              [&](const std::optional<std::string>& old) -> SetupResult<std::string> {
                                return remove_protocol_block(*old);
                              });
        if (!step) return std::unexpected(step.error());
        if (*step) plan.actions.push_back(std::move(**step));
      }
    }
  }

  // Codex and ZCode keep their hooks in the MCP file, which the first step already cleaned.
  if (paths.hook_settings && !same_path(*paths.hook_settings, paths.mcp_config)) {
    // The JSON remover serves every agent whose hooks have a file of their own; a file that does
    // not exist is skipped and adds no action.
    auto step = edit_file(*paths.hook_settings, SetupActionKind::Hooks, agent, options.dry_run, true,
                          [](const std::optional<std::string>& old) { return remove_velto_json_hooks(*old); });
    if (!step) return std::unexpected(step.error());
    if (*step) plan.actions.push_back(std::move(**step));
  }

  // The package goes after the entry in mcp.json, and it can add several actions to the plan, one
  // for each that the removal returns.
  if (is_pi(agent)) {
    auto package = remove_pi_package(options.dry_run, env);
    if (!package) return std::unexpected(package.error());
    for (auto& action : *package) plan.actions.push_back(std::move(action));
  }
  return plan;
}

}  // namespace velto::setup
