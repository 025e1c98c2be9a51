#include "setup/render.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "platform/fs.hpp"
#include "setup/lines.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

SetupError fail(std::string message) { return SetupError{std::move(message)}; }

bool ascii_blank(std::string_view text) { return text.find_first_not_of(" \t\n\f\r") == std::string_view::npos; }

bool occurrence_is_velto(std::string_view before) {
  std::string_view s = util::trim_end(before);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'' || s.back() == '\\')) s.remove_suffix(1);
  const auto cut = s.find_last_of("/\\ \t\"'");
  if (cut != std::string_view::npos) s = s.substr(cut + 1);
  if (s.ends_with(".exe")) s.remove_suffix(4);
  return s.size() == 5 && util::ascii_iequals(s, "velto");
}

bool hook_object_is_velto(const ordered_json& hook) {
  if (!hook.is_object()) return false;
  const auto it = hook.find("command");
  return it != hook.end() && it->is_string() && match_velto_hook_command(it->get_ref<const std::string&>());
}

std::string hook_command(std::string_view exe, const HookEventSpec& event) {
  return std::string("\"").append(exe).append("\" hook ").append(event.hook_name);
}

ordered_json registration_group(std::string_view exe, const HookEventSpec& event) {
  ordered_json group = ordered_json::object();
  if (event.matcher) group["matcher"] = std::string(*event.matcher);
  group["hooks"] = ordered_json::array(
      {ordered_json{{"type", "command"}, {"command", hook_command(exe, event)}, {"timeout", event.timeout_seconds}}});
  return group;
}

SetupResult<ordered_json> parse_settings_root(const fs::path& path, const std::optional<std::string>& existing) {
  const std::string shown = platform::path_text(path);
  if (!existing || ascii_blank(*existing)) return ordered_json::object();
  auto parsed = util::parse_json(*existing);
  if (!parsed) return std::unexpected(SetupError{"parse " + shown, {parsed.error().message()}});
  if (!parsed->is_object()) return std::unexpected(fail(shown + " must contain a JSON object"));
  return std::move(*parsed);
}

// Makes `parent[key]` an object: added at the end when missing, replaced in place when null.
bool ensure_object(ordered_json& parent, const std::string& key) {
  ordered_json& member = parent[key];
  if (member.is_null()) member = ordered_json::object();
  return member.is_object();
}

// Cleans velto's earlier groups out of `events` and appends the current ones.
SetupResult<void> register_groups(ordered_json& events, std::span<const HookEventSpec> entries, std::string_view exe,
                                  std::string_view prefix, const std::string& shown) {
  std::vector<std::string_view> names;
  for (const auto& entry : entries) names.push_back(entry.agent_event);
  strip_velto_hook_groups(events, names);
  for (const auto& entry : entries) {
    ordered_json& list = events[std::string(entry.agent_event)];
    if (list.is_null()) list = ordered_json::array();
    if (!list.is_array())
      return std::unexpected(
          fail(std::string(prefix) + std::string(entry.agent_event) + " in " + shown + " must contain an array"));
  }
  for (const auto& entry : entries) events[std::string(entry.agent_event)].push_back(registration_group(exe, entry));
  return {};
}

SetupResult<std::string> render_root(const fs::path& path, const std::optional<std::string>& existing,
                                     const ordered_json& root) {
  std::optional<std::string> style;
  if (existing && util::is_valid_utf8(*existing)) style = existing;
  auto text = render_json_keeping_style(style, root);
  if (!text) return std::unexpected(std::move(text.error()).under("serialize " + platform::path_text(path)));
  return text;
}

std::string toml_quoted(std::string_view text) { return ordered_json(std::string(text)).dump(); }

std::string codex_block(std::string_view exe, const HookEventSpec& entry) {
  const std::string event(entry.agent_event);
  std::string block = "[[hooks." + event + "]]\n";
  if (entry.matcher) block += "matcher = " + toml_quoted(*entry.matcher) + "\n";
  block += "\n[[hooks." + event + ".hooks]]\n";
  block += "type = \"command\"\n";
  block += "command = " + toml_quoted(hook_command(exe, entry)) + "\n";
  block += "timeout = " + std::to_string(entry.timeout_seconds) + "\n";
  return block;
}

bool is_header(std::string_view trimmed) { return !trimmed.empty() && trimmed.front() == '[' && trimmed.back() == ']'; }

// The name of a `[[hooks.NAME]]` block opener, or nothing.
std::optional<std::string> hook_block_name(std::string_view trimmed) {
  if (trimmed.size() < 10 || !trimmed.starts_with("[[hooks.") || !trimmed.ends_with("]]")) return std::nullopt;
  const auto name = trimmed.substr(8, trimmed.size() - 10);
  if (name.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

bool command_line_is_velto(std::string_view line) {
  const auto t = util::trim(line);
  if (!t.starts_with("command")) return false;
  const auto rest = util::trim_start(t.substr(7));
  return rest.starts_with("=") && match_velto_hook_command(line);
}

// Where Codex records which hooks the user trusts: its own tables, which sit beside
// `[[hooks.X]]` blocks without clashing.
bool is_codex_trust_table(std::string_view compact) {
  return compact == "[hooks.state]" || compact.starts_with("[hooks.state.");
}

// A user's own `[hooks]` table or `hooks` key would clash with appended `[[hooks.X]]` blocks and
// leave a file Codex cannot parse.
std::optional<std::string> codex_hooks_refusal(const std::vector<std::string>& lines) {
  bool top_level = true;
  for (const auto& line : lines) {
    const auto t = util::trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[') {
      top_level = false;
      std::string compact;
      for (char c : t)
        if (c != ' ' && c != '\t') compact += c;
      if (is_codex_trust_table(compact)) continue;
      if (compact == "[hooks]" || (compact.starts_with("[hooks.") && !compact.starts_with("[[")))
        return "Codex config has a " + std::string(t) +
               " table, and setup writes its hooks as [[hooks.EVENT]] blocks, which would clash with it: move those "
               "hooks into [[hooks.EVENT]] blocks and run this again";
      continue;
    }
    if (top_level &&
        (t.starts_with("hooks.") || (t.starts_with("hooks") && util::trim_start(t.substr(5)).starts_with("="))))
      return "Codex config sets hooks with a key (" + std::string(t) +
             "), and setup writes its hooks as [[hooks.EVENT]] blocks, which would clash with it: move those hooks "
             "into [[hooks.EVENT]] blocks and run this again";
  }
  return std::nullopt;
}

}  // namespace

std::string zcode_hooks_off_refusal(const fs::path& path) {
  return platform::path_text(path) +
         " sets hooks.enabled to false, which tells this client to run no configuration hooks at all \u2014 Velto's "
         "registrations would be written and then ignored. Turn it back on there and run this again.";
}

bool match_velto_hook_command(std::string_view command) {
  for (const auto& event : HOOK_EVENTS) {
    const std::string needle = "hook " + std::string(event.hook_name);
    for (auto at = command.find(needle); at != std::string_view::npos; at = command.find(needle, at + 1))
      if (occurrence_is_velto(command.substr(0, at))) return true;
  }
  return false;
}

void erase_swap(ordered_json& object, const std::string& key) {
  if (!object.is_object() || !object.contains(key)) return;
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  const std::string last = keys.back();
  ordered_json rebuilt = ordered_json::object();
  for (const auto& k : keys) {
    if (k == key) {
      if (last != key) rebuilt[last] = std::move(object[last]);
    } else if (k != last || last == key) {
      rebuilt[k] = std::move(object[k]);
    }
  }
  object = std::move(rebuilt);
}

bool strip_velto_hook_groups(ordered_json& events, std::span<const std::string_view> keep) {
  if (!events.is_object()) return false;
  bool removed_any = false;
  std::vector<std::string> emptied;
  for (auto& [name, list] : events.items()) {
    if (!list.is_array() || list.empty()) continue;
    ordered_json kept = ordered_json::array();
    bool changed = false;
    for (auto& group : list) {
      if (group.is_object() && group.contains("hooks") && group["hooks"].is_array() && !group["hooks"].empty()) {
        auto& hooks = group["hooks"];
        const auto before = hooks.size();
        ordered_json others = ordered_json::array();
        for (auto& hook : hooks)
          if (!hook_object_is_velto(hook)) others.push_back(std::move(hook));
        if (others.size() != before) changed = true;
        if (others.empty()) continue;  // nothing of the user's left in this group
        hooks = std::move(others);
      }
      kept.push_back(std::move(group));
    }
    list = std::move(kept);
    if (!changed) continue;
    removed_any = true;
    if (list.empty() && std::find(keep.begin(), keep.end(), name) == keep.end()) emptied.push_back(name);
  }
  for (const auto& name : emptied) erase_swap(events, name);
  return removed_any;
}

bool json_hooks_hold_velto(const ordered_json& events) {
  if (!events.is_object()) return false;
  for (const auto& [name, list] : events.items()) {
    if (!list.is_array()) continue;
    for (const auto& group : list) {
      if (!group.is_object() || !group.contains("hooks") || !group["hooks"].is_array()) continue;
      for (const auto& hook : group["hooks"])
        if (hook_object_is_velto(hook)) return true;
    }
  }
  return false;
}

SetupResult<std::string> render_claude_hooks(const fs::path& path, const std::optional<std::string>& existing,
                                             std::span<const HookEventSpec> events, const fs::path& executable) {
  const std::string shown = platform::path_text(path);
  auto root = parse_settings_root(path, existing);
  if (!root) return std::unexpected(root.error());
  if (!ensure_object(*root, "hooks")) return std::unexpected(fail("hooks in " + shown + " must contain a JSON object"));
  auto exe = hook_executable_text(executable);
  if (!exe) return std::unexpected(exe.error());
  if (auto done = register_groups((*root)["hooks"], events, *exe, "hooks.", shown); !done)
    return std::unexpected(done.error());
  return render_root(path, existing, *root);
}

SetupResult<std::string> render_zcode_hooks(const fs::path& path, const std::optional<std::string>& existing,
                                            std::span<const HookEventSpec> events, const fs::path& executable) {
  const std::string shown = platform::path_text(path);
  auto root = parse_settings_root(path, existing);
  if (!root) return std::unexpected(root.error());
  if (auto it = root->find("hooks"); it != root->end() && it->is_object()) {
    if (auto en = it->find("enabled"); en != it->end() && en->is_boolean() && !en->get<bool>())
      return std::unexpected(fail(zcode_hooks_off_refusal(path)));
  }
  if (!ensure_object(*root, "hooks")) return std::unexpected(fail("hooks in " + shown + " must contain a JSON object"));
  ordered_json& hooks = (*root)["hooks"];
  hooks["enabled"] = true;
  if (!ensure_object(hooks, "events"))
    return std::unexpected(fail("hooks.events in " + shown + " must contain a JSON object"));
  auto exe = hook_executable_text(executable);
  if (!exe) return std::unexpected(exe.error());
  if (auto done = register_groups(hooks["events"], events, *exe, "hooks.events.", shown); !done)
    return std::unexpected(done.error());
  return render_root(path, existing, *root);
}

std::vector<std::string> strip_codex_hook_tables(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::size_t i = 0;
  while (i < lines.size()) {
    const auto name = hook_block_name(util::trim(lines[i]));
    if (!name) {
      kept.push_back(lines[i++]);
      continue;
    }
    const std::string own = "[[hooks." + *name + ".";
    std::size_t end = i + 1;
    while (end < lines.size()) {
      const auto t = util::trim(lines[end]);
      if (is_header(t) && !t.starts_with(own)) break;
      ++end;
    }
    // The block's own lines up to its first sub-table, then one segment per sub-table: only
    // the segments that run velto go, and the block with them when none of the user's is left.
    std::vector<std::pair<std::size_t, std::size_t>> segments;
    for (std::size_t j = i + 1; j < end; ++j)
      if (is_header(util::trim(lines[j]))) segments.emplace_back(j, end);
    for (std::size_t s = 0; s + 1 < segments.size(); ++s) segments[s].second = segments[s + 1].first;
    std::vector<bool> drop(segments.size(), false);
    bool any = false;
    std::size_t left = 0;
    for (std::size_t s = 0; s < segments.size(); ++s) {
      for (std::size_t j = segments[s].first; j < segments[s].second; ++j)
        if (command_line_is_velto(lines[j])) drop[s] = true;
      any = any || drop[s];
      if (!drop[s]) ++left;
    }
    const std::size_t head_end = segments.empty() ? end : segments.front().first;
    for (std::size_t j = i; j < head_end; ++j) {
      if (!command_line_is_velto(lines[j])) continue;
      any = true;
      left = 0;
    }
    if (!any) {
      for (std::size_t j = i; j < end; ++j) kept.push_back(lines[j]);
    } else if (left > 0) {
      for (std::size_t j = i; j < head_end; ++j) kept.push_back(lines[j]);
      for (std::size_t s = 0; s < segments.size(); ++s)
        if (!drop[s])
          for (std::size_t j = segments[s].first; j < segments[s].second; ++j) kept.push_back(lines[j]);
    }
    i = end;
  }
  return kept;
}

SetupResult<std::string> render_codex_hooks(const std::optional<std::string>& existing,
                                            std::span<const HookEventSpec> events, const fs::path& executable) {
  const std::string old = existing.value_or("");
  if (!util::is_valid_utf8(old)) return std::unexpected(fail("Codex config is not valid UTF-8"));
  const auto lines = split_lines_no_final(to_lf(old));
  if (auto refusal = codex_hooks_refusal(lines)) return std::unexpected(fail(*refusal));
  const auto kept = strip_codex_hook_tables(lines);
  auto exe = hook_executable_text(executable);
  if (!exe) return std::unexpected(exe.error());
  std::string blocks;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) blocks += '\n';
    blocks += codex_block(*exe, events[i]);
  }
  const std::string body(util::trim_end(join_lines(kept)));
  return with_endings_of(old, body.empty() ? blocks : body + "\n\n" + blocks);
}

SetupResult<std::string> remove_velto_json_hooks(std::string_view text) {
  auto parsed = util::parse_json(text);
  if (!parsed) return std::unexpected(SetupError{"hook settings are not valid JSON", {parsed.error().message()}});
  ordered_json root = std::move(*parsed);
  if (!root.is_object() || !root.contains("hooks") || !root["hooks"].is_object()) return std::string(text);
  // A file that never held velto is left byte for byte.
  if (!strip_velto_hook_groups(root["hooks"])) return std::string(text);
  if (root["hooks"].empty()) erase_swap(root, "hooks");
  std::optional<std::string> style;
  if (util::is_valid_utf8(text)) style = std::string(text);
  auto out = render_json_keeping_style(style, root);
  if (!out) return std::unexpected(out.error());
  return out;
}

}  // namespace velto::setup
