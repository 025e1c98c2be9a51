/*
 * Keeps Pi's settings.json and the files of velto's local package in step, and renders the
 * extension source from its template. Questions about the "packages" list are answered from a
 * parsed copy, while changes go through JsoncEditor and come back as new text for the caller to
 * write. Both sides recognise an entry through pi_entry_source, as either the local directory or
 * the npm package. Removal edits the settings first, then deletes the files, then the emptied
 * directories. The duplicate check reports when both kinds of entry are listed at once.
 */
#include "setup/pi.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/fs.hpp"
#include "setup/jsonc.hpp"
#include "setup/protocol.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The literal ends with a line feed because its closing delimiter stands on a line of its own. The
// extension's file name appears here under "pi" and "files" and again in kPackageFiles, so a
// rename has to change all three.
const std::string_view kPiPackageJson = R"({
  "name": "@brenvolask/velto-pi",
  "version": "0.5.0",
  "description": "Velto persistent memory for Pi: session lifecycle, prompt and tool capture, compaction recovery, and the memory tools.",
  "type": "module",
  "keywords": [
    "pi-package",
    "pi",
    "velto",
    "memory",
    "persistent-memory",
    "mcp",
    "coding-agent",
    "extension"
  ],
  "homepage": "https://github.com/brenvolask/velto/tree/main/plugin/pi",
  "repository": {
    "type": "git",
    "url": "https://github.com/brenvolask/velto.git",
    "directory": "plugin/pi"
  },
  "bugs": {
    "url": "https://github.com/brenvolask/velto/issues"
  },
  "author": "Brenvolask",
  "license": "MIT",
  "pi": {
    "extensions": [
      "./velto.ts"
    ]
  },
  "files": [
    "velto.ts",
    "README.md"
  ],
  "peerDependencies": {
    "@earendil-works/pi-coding-agent": "*"
  },
  "publishConfig": {
    "access": "public"
  },
  "scripts": {
    "test": "node --test velto.test.ts"
  }
}
)";

namespace {

// Removal deletes these names and no others. A file missing from this list stays on disk, and its
// presence also keeps the package directory from being removed.
constexpr std::string_view kPackageFiles[] = {"package.json", "velto.ts"};

// Empty text counts as blank too, since the search then finds nothing.
bool ascii_blank(std::string_view text) { return text.find_first_not_of(" \t\n\r\f") == std::string_view::npos; }

}  // namespace

// remove_pi_package takes the parent of this path to be the "packages" directory, so the depth
// matters as well as the name.
fs::path pi_package_dir(const AgentEnvironment& env) { return pi_agent_dir(env) / "packages" / "velto"; }
fs::path pi_settings_path(const AgentEnvironment& env) { return pi_agent_dir(env) / "settings.json"; }

// An entry is either a plain string or an object with a "source" string; anything else has no
// source. The result is trimmed, so {"source": " ./x "} gives "./x".
std::optional<std::string> pi_entry_source(const ordered_json& entry) {
  const ordered_json* source = &entry;
  if (entry.is_object()) {
    auto it = entry.find("source");
    if (it == entry.end()) return std::nullopt;
    source = &*it;
  }
  if (!source->is_string()) return std::nullopt;
  return std::string(util::trim(source->get_ref<const std::string&>()));
}

bool is_local_pi_entry(const ordered_json& entry, const fs::path& agent_dir, const fs::path& package_dir) {
  auto source = pi_entry_source(entry);
  // An empty source is turned away here, as it would otherwise resolve to the agent directory
  // itself.
  if (!source || source->empty()) return false;
  const fs::path path(*source);
  // A relative source counts from the agent directory, not the working directory: "packages/velto"
  // under /home/u/agent is compared as /home/u/agent/packages/velto.
  return same_path(path.is_absolute() ? path : agent_dir / path, package_dir);
}

bool is_npm_pi_entry(const ordered_json& entry) {
  auto source = pi_entry_source(entry);
  const std::string prefix = "npm:" + std::string(kPiNpmPackage);
  if (!source || !source->starts_with(prefix)) return false;
  // "npm:@brenvolask/velto-pi-extra" is another package; a version follows an "@".
  return source->size() == prefix.size() || (*source)[prefix.size()] == '@';
}

SetupResult<ordered_json> parse_pi_settings(const fs::path& settings, const std::optional<std::string>& text) {
  // A missing or blank file reads as an empty object, so callers find no "packages" in it instead
  // of reporting a parse error.
  if (!text || ascii_blank(*text)) return ordered_json::object();
  auto parsed = parse_jsonc(*text);
  if (!parsed) return std::unexpected(SetupError{"parse " + platform::path_text(settings), {parsed.error().message()}});
  return std::move(*parsed);
}

// Gives the source of the first npm entry, with its version if it has one. An error means the
// settings did not parse; an empty optional means they did but list no such entry, which includes
// a root or "packages" of another type. check_pi_duplicate depends on that difference.
SetupResult<std::optional<std::string>> pi_packages_entries(const fs::path& settings,
                                                            const std::optional<std::string>& text) {
  auto root = parse_pi_settings(settings, text);
  if (!root) return std::unexpected(root.error());
  if (!root->is_object()) return std::optional<std::string>{};
  auto packages = root->find("packages");
  if (packages == root->end() || !packages->is_array()) return std::optional<std::string>{};
  for (const auto& entry : *packages)
    if (is_npm_pi_entry(entry)) return pi_entry_source(entry);
  return std::optional<std::string>{};
}

SetupResult<std::string> drop_local_pi_entries(const fs::path& settings, const std::string& text,
                                               const fs::path& agent_dir, const fs::path& package_dir) {
  auto root = parse_pi_settings(settings, text);
  if (!root) return std::unexpected(root.error());
  // Blank text holds no entry to drop and goes back as it came, before an editor is opened on it.
  if (ascii_blank(text)) return text;
  auto editor = JsoncEditor::open(text);
  if (!editor) return std::unexpected(SetupError{"parse " + platform::path_text(settings), {editor.error().message()}});
  const std::vector<std::string> packages{"packages"};
  // One entry at a time, each taken out with the comma and line it came with.
  for (;;) {
    // The list is looked up afresh in each round because a removal changes the document and shifts
    // later indexes. With velto at 1 and 2 of four entries, the first round removes 1, the second
    // finds the other at 1 again, and the third finds none and ends the loop.
    const JsoncNode* list = editor->find(packages);
    if (!list || list->kind != JsoncNode::Kind::Array) break;
    std::optional<std::size_t> local;
    for (std::size_t i = 0; i < list->items.size() && !local; ++i)
      if (is_local_pi_entry(editor->value(list->items[i].value), agent_dir, package_dir)) local = i;
    if (!local) break;
    if (!editor->remove(*list, *local)) return std::unexpected(edit_failed(settings));
  }
  return editor->text();
}

SetupResult<std::string> add_local_pi_entry(const fs::path& settings, const std::optional<std::string>& text,
                                            const fs::path& agent_dir, const fs::path& package_dir) {
  auto editor = open_agent_json(settings, text);
  if (!editor) return std::unexpected(editor.error());
  const std::string path = platform::path_text(settings);
  const auto ensured = ensure_member(*editor, {}, "packages", JsoncNode::Kind::Array);
  if (ensured == Ensured::Failed) return std::unexpected(edit_failed(settings));
  if (ensured == Ensured::WrongType)
    return std::unexpected(SetupError{"packages in " + path + " must contain an array"});
  // This lookup has to follow ensure_member, which may only just have created the array.
  const JsoncNode* list = editor->find(std::vector<std::string>{"packages"});
  // When the package is already listed, the caller's own text is returned, so a second run changes
  // nothing.
  for (const auto& entry : list->items)
    if (is_local_pi_entry(editor->value(entry.value), agent_dir, package_dir)) return text ? *text : std::string();
  // A POSIX path may hold any bytes, but a JSON string must be UTF-8, so such a path is refused
  // before it reaches the editor.
  if (!util::is_valid_utf8(package_dir.native()))
    return std::unexpected(SetupError{platform::path_text(package_dir) + " is not valid UTF-8"});
  if (!editor->append(*list, std::nullopt, package_dir.native())) return std::unexpected(edit_failed(settings));
  return editor->text();
}

// Missing, unreadable and malformed settings all answer false. A caller that must tell "not
// listed" from "not known" has to read the file itself first, as check_pi_duplicate does.
bool pi_local_package_listed(const AgentEnvironment& env) {
  auto text = read_optional_file(pi_settings_path(env));
  if (!text || !*text) return false;
  auto root = parse_jsonc(**text);
  if (!root || !root->is_object()) return false;
  auto packages = root->find("packages");
  if (packages == root->end() || !packages->is_array()) return false;
  for (const auto& entry : *packages)
    if (is_local_pi_entry(entry, pi_agent_dir(env), pi_package_dir(env))) return true;
  return false;
}

std::string render_pi_extension(std::string_view executable, std::string_view tools,
                                const std::vector<std::string>& store_arguments) {
  // Each setting is matched together with its default literal, so other "" or "agent" strings in
  // the template stay as they are. The template must therefore spell those defaults exactly, or
  // the replacement finds nothing. Dumping through JSON adds the quotes and escapes: /opt/velto
  // becomes "/opt/velto".
  const std::string binary(kPiBinarySetting);
  const std::string selection(kPiToolsSetting);
  std::string text =
      util::replace_all(kPiExtensionTemplate, binary + "\"\"", binary + ordered_json(std::string(executable)).dump());
  text = util::replace_all(text, selection + "\"agent\"", selection + ordered_json(std::string(tools)).dump());
  if (store_arguments.empty()) return text;
  // Every word brings its own leading comma, so the run fits between an argument already in the
  // command and what follows it: words a and b become , "a", "b" between `before` and `after`.
  std::string words;
  for (const std::string& word : store_arguments) words += ", " + ordered_json(word).dump();
  for (const auto& [before, after] : kPiVeltoCommands)
    text = util::replace_all(text, std::string(before) + std::string(after),
                             std::string(before) + words + std::string(after));
  return text;
}

// Settings come first so that a failure there returns before any file is deleted, and Pi is not
// left listing a package whose files are gone. A later failure does not undo the steps already
// taken.
SetupResult<std::vector<SetupAction>> remove_pi_package(bool dry_run, const AgentEnvironment& env) {
  std::vector<SetupAction> actions;
  const fs::path settings = pi_settings_path(env);
  auto text = read_optional_file(settings);
  if (!text) return std::unexpected(text.error());
  if (*text) {
    // An npm entry stays: the user put it there, and Pi's own tool removes it.
    auto next = drop_local_pi_entries(settings, **text, pi_agent_dir(env), pi_package_dir(env));
    if (!next) return std::unexpected(next.error());
    auto action = write_planned_file(settings, *text, *next, SetupActionKind::PackageRegistration, dry_run);
    if (!action) return std::unexpected(action.error());
    actions.push_back(std::move(*action));
  }
  const fs::path dir = pi_package_dir(env);
  for (auto name : kPackageFiles) {
    std::error_code ec;
    const fs::path file = dir / name;
    // symlink_status looks at the link itself, so a link whose target is gone still counts as
    // present and is removed.
    if (!fs::exists(fs::symlink_status(file, ec))) continue;
    auto removed = remove_planned_path(file, SetupActionKind::Package, dry_run);
    if (!removed) return std::unexpected(removed.error());
    actions.push_back(std::move(*removed));
  }
  // rmdir refuses a directory that still has content, and that refusal is ignored on purpose. The
  // package directory goes before its parent, which can only be empty once it is gone. A dry run
  // must skip this, as these calls act at once.
  if (!dry_run) {
    // Only empty directories go; another package beside velto's keeps "packages".
    (void)::rmdir(dir.c_str());
    (void)::rmdir(dir.parent_path().c_str());
  }
  return actions;
}

// No value means there is nothing to report, including when there is no environment or no settings
// file. Settings that cannot be read or parsed give a message of their own, so a failed check is
// not taken for a good result.
std::optional<std::string> check_pi_duplicate(const SetupOptions&) {
  auto env = setup_environment();
  if (!env) return std::nullopt;
  const fs::path settings = pi_settings_path(*env);
  const std::string unknown = "Pi's settings could not be read, so whether Pi lists Velto twice is unknown: ";
  auto text = read_optional_file(settings);
  if (!text) return unknown + text.error().one_line();
  if (!*text) return std::nullopt;
  auto npm = pi_packages_entries(settings, *text);
  if (!npm) return unknown + npm.error().one_line();
  // Either entry alone is fine; only both together are reported. The test also guarantees that
  // `**npm` below has a value.
  if (!*npm || !pi_local_package_listed(*env)) return std::nullopt;
  // The two commands are alternatives, each dropping one of the entries: uninstalling through
  // setup leaves the npm one in place.
  return "Pi lists Velto twice in " + platform::path_text(settings) + ": `" + **npm +
         "` and the package `velto setup pi` wrote, so it refuses the second at every start with `MCP server "
         "\"velto\" is already registered`. Run `pi remove " +
         **npm + "`, or `velto setup pi --uninstall`.";
}

}  // namespace velto::setup
