/*
 * Adds velto's hook commands to an agent's settings text and takes them out again, as JSON edited
 * in place through JsoncEditor or as TOML handled line by line. The render functions refuse a
 * configuration they cannot extend, strip velto's earlier registrations and then add the current
 * ones, so a second run does not pile up duplicates. Recognition in both formats rests on
 * match_velto_hook_command, so whatever hook_command writes must stay a command it accepts. On the
 * TOML side hook_blocks splits the lines into blocks, which the hook stripper and the trust
 * stripper both read. Results come back as text or an error, and writing them is left to the
 * caller.
 */
#include "setup/render.hpp"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>

#include "platform/fs.hpp"
#include "setup/jsonc.hpp"
#include "setup/lines.hpp"
#include "setup/protocol.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

SetupError fail(std::string message) { return SetupError{std::move(message)}; }

// Looks at the word that ends right before "hook EVENT". For `"/opt/bin/velto.exe" ` the space and
// the closing quote go, the cut after the last slash leaves velto.exe, and dropping .exe leaves
// velto. Backslashes are peeled off with the quotes because a TOML line arrives undecoded, with
// its inner quotes written as \". The whole word has to match, so "myvelto" does not.
bool occurrence_is_velto(std::string_view before) {
  std::string_view s = util::trim_end(before);
  while (!s.empty() && (s.back() == '"' || s.back() == '\'' || s.back() == '\\')) s.remove_suffix(1);
  const auto cut = s.find_last_of("/\\ \t\"'");
  if (cut != std::string_view::npos) s = s.substr(cut + 1);
  if (s.ends_with(".exe")) s.remove_suffix(4);
  return s.size() == 5 && util::ascii_iequals(s, "velto");
}

// Anything that is not an object with a string "command" counts as the user's, which keeps its
// group from being removed whole.
bool hook_object_is_velto(const ordered_json& hook) {
  if (!hook.is_object()) return false;
  const auto it = hook.find("command");
  return it != hook.end() && it->is_string() && match_velto_hook_command(it->get_ref<const std::string&>());
}

// The store's words come after the event, where recognising a command as velto's never looks.
std::string hook_command(std::string_view exe, const HookEventSpec& event, std::string_view store_suffix) {
  // The quotes keep an executable path with spaces one word for the shell; occurrence_is_velto
  // peels them off again.
  return std::string("\"").append(exe).append("\" hook ").append(event.hook_name).append(store_suffix);
}

// An event without a matcher gets no "matcher" member at all, rather than an empty one.
ordered_json registration_group(std::string_view exe, const HookEventSpec& event, std::string_view store_suffix) {
  ordered_json group = ordered_json::object();
  if (event.matcher) group["matcher"] = std::string(*event.matcher);
  group["hooks"] = ordered_json::array({ordered_json{
      {"type", "command"}, {"command", hook_command(exe, event, store_suffix)}, {"timeout", event.timeout_seconds}}});
  return group;
}

// Cleans velto's earlier groups out of the object at `events` and appends the current ones.
SetupResult<void> register_groups(JsoncEditor& editor, const std::vector<std::string>& events,
                                  std::span<const HookEventSpec> entries, std::string_view exe,
                                  std::string_view store_suffix, std::string_view prefix, const fs::path& path) {
  std::vector<std::string_view> names;
  for (const auto& entry : entries) names.push_back(entry.agent_event);
  // The result is an optional, so this tests for a failed edit; finding nothing to strip is fine.
  // Passing the names to keep leaves an array that is about to be refilled in its place among the
  // user's members, even when stripping empties it.
  if (!strip_velto_hooks(editor, events, names)) return std::unexpected(edit_failed(path));
  for (const auto& entry : entries) {
    const auto ensured = ensure_member(editor, events, std::string(entry.agent_event), JsoncNode::Kind::Array);
    if (ensured == Ensured::Failed) return std::unexpected(edit_failed(path));
    if (ensured == Ensured::WrongType)
      return std::unexpected(fail(std::string(prefix) + std::string(entry.agent_event) + " in " +
                                  platform::path_text(path) + " must contain an array"));
  }
  for (const auto& entry : entries) {
    std::vector<std::string> list = events;
    list.emplace_back(entry.agent_event);
    // Looked up again for each entry, because the append before it replaced the tree that earlier
    // nodes belonged to.
    const JsoncNode* at = editor.find(list);
    if (!at || !editor.append(*at, std::nullopt, registration_group(exe, entry, store_suffix)))
      return std::unexpected(edit_failed(path));
  }
  return {};
}

// JSON's escapes for quotes, backslashes and line breaks mean the same in a TOML basic string, so
// a JSON dump serves as the TOML value.
std::string toml_quoted(std::string_view text) { return ordered_json(std::string(text)).dump(); }

// The order of the two headers matters: TOML attaches [[hooks.X.hooks]] to the latest [[hooks.X]]
// above it. Each call therefore yields one group holding one hook, even when the file already has
// other groups for that event.
std::string codex_block(std::string_view exe, const HookEventSpec& entry, std::string_view store_suffix) {
  const std::string event(entry.agent_event);
  std::string block = "[[hooks." + event + "]]\n";
  if (entry.matcher) block += "matcher = " + toml_quoted(*entry.matcher) + "\n";
  block += "\n[[hooks." + event + ".hooks]]\n";
  block += "type = \"command\"\n";
  block += "command = " + toml_quoted(hook_command(exe, entry, store_suffix)) + "\n";
  block += "timeout = " + std::to_string(entry.timeout_seconds) + "\n";
  return block;
}

// The name of a `[[hooks.NAME]]` block opener, or nothing.
std::optional<std::string> hook_block_name(std::string_view line) {
  const auto header = toml_header(line);
  if (!header || header->size() < 10 || !header->starts_with("[[hooks.") || !header->ends_with("]]"))
    return std::nullopt;
  // Eight characters of "[[hooks." and two of "]]" come off: "[[hooks.Stop]]" has 14, so 4 are
  // left, "Stop". The size check above keeps the subtraction from wrapping.
  const auto name = header->substr(8, header->size() - 10);
  // A further dot means a sub-table such as [[hooks.Stop.hooks]], which belongs to a block but
  // does not open one.
  if (name.find('.') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

// The "=" must follow the key directly or after white space, so a longer key such as command_dir
// is not taken for it. The line is matched as written, without decoding its TOML string.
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
  // Holds until the first table header. After that a key named hooks belongs to the table above it
  // and clashes with nothing.
  bool top_level = true;
  for (const auto& line : lines) {
    const auto t = util::trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (t.front() == '[') {
      top_level = false;
      const std::string_view header = toml_header(line).value_or(t);
      std::string compact;
      for (char c : header)
        if (c != ' ' && c != '\t') compact += c;
      // Must come before the next test, which would refuse [hooks.state] tables as well, since
      // they too start with "[hooks.".
      if (is_codex_trust_table(compact)) continue;
      if (compact == "[hooks]" || (compact.starts_with("[hooks.") && !compact.starts_with("[[")))
        return "Codex config has a " + std::string(header) +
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

// One `[[hooks.NAME]]` block: its lines, its sub-tables and which of them run velto.
struct HookBlock {
  // Line numbers index the vector given to hook_blocks, and the ranges are half open: `end` and
  // the second number of a segment are one past the last line.
  std::string name;
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t head_end = 0;  // where its first sub-table starts
  std::vector<std::pair<std::size_t, std::size_t>> segments;
  std::vector<bool> velto;  // per segment
  bool whole = false;       // nothing of the user's is left in it
  bool any = false;         // something of velto's is
};

// Take seven lines: [[hooks.Stop]], a blank, [[hooks.Stop.hooks]] with two lines of which one runs
// velto, and [[hooks.Stop.hooks]] with one line of the user's. The block is 0 to 7, head_end is 2,
// the segments are (2,5) and (5,7), velto is {true, false}, any is true and whole is false. The
// blocks come in file order and never overlap, which the strippers rely on.
std::vector<HookBlock> hook_blocks(const std::vector<std::string>& lines) {
  std::vector<HookBlock> blocks;
  std::size_t i = 0;
  while (i < lines.size()) {
    auto name = hook_block_name(lines[i]);
    if (!name) {
      ++i;
      continue;
    }
    HookBlock block;
    block.name = std::move(*name);
    block.begin = i;
    // The dot at the end matters: [[hooks.Stop.hooks]] stays inside the block, while a second
    // [[hooks.Stop]] ends it and opens the next one.
    const std::string own = "[[hooks." + block.name + ".";
    std::size_t end = i + 1;
    while (end < lines.size()) {
      const auto header = toml_header(lines[end]);
      if (header && !header->starts_with(own)) break;
      ++end;
    }
    block.end = end;
    // The block's own lines up to its first sub-table, then one segment per sub-table: only
    // the segments that run velto go, and the block with them when none of the user's is left.
    for (std::size_t j = i + 1; j < end; ++j)
      if (toml_header(lines[j])) block.segments.emplace_back(j, end);
    // Segments were recorded as running to the end of the block; here each but the last is cut
    // back to where the next one starts.
    for (std::size_t s = 0; s + 1 < block.segments.size(); ++s) block.segments[s].second = block.segments[s + 1].first;
    block.velto.assign(block.segments.size(), false);
    std::size_t left = 0;
    for (std::size_t s = 0; s < block.segments.size(); ++s) {
      for (std::size_t j = block.segments[s].first; j < block.segments[s].second; ++j)
        if (command_line_is_velto(lines[j])) block.velto[s] = true;
      block.any = block.any || block.velto[s];
      if (!block.velto[s]) ++left;
    }
    block.head_end = block.segments.empty() ? end : block.segments.front().first;
    // A velto command among the block's own lines marks the block whole, whatever its segments
    // hold.
    for (std::size_t j = i; j < block.head_end; ++j) {
      if (!command_line_is_velto(lines[j])) continue;
      block.any = true;
      left = 0;
    }
    // `any` is needed here: a block without sub-tables has nothing left over either, and without
    // this test a user's block of that shape would count as velto's.
    block.whole = block.any && left == 0;
    blocks.push_back(std::move(block));
    i = end;
  }
  return blocks;
}

// The event as Codex names it in a trust key: SessionStart is session_start.
std::string snake_case(std::string_view name) {
  // Each ASCII capital after the first character gets an underscore of its own: PreToolUse becomes
  // pre_tool_use, and a run such as ABc becomes a_bc.
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      if (i) out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  return out;
}

// The key of a `[hooks.state."KEY"]` header, or nothing.
std::optional<std::string> trust_key(std::string_view header) {
  if (header.starts_with("[[") || !header.starts_with("[") || !header.ends_with("]")) return std::nullopt;
  auto inner = util::trim(header.substr(1, header.size() - 2));
  if (!inner.starts_with("hooks.state.")) return std::nullopt;
  inner = util::trim(inner.substr(12));
  // A lone quote would pass as both the opening and the closing one, and the length below would
  // wrap.
  if (inner.size() < 2) return std::nullopt;
  // A single-quoted key is a TOML literal string, in which backslashes are plain characters, so it
  // is taken without decoding.
  if (inner.front() == '\'' && inner.back() == '\'') return std::string(inner.substr(1, inner.size() - 2));
  if (inner.front() != '"' || inner.back() != '"') return std::nullopt;
  // A basic string: the same escapes as JSON's, which is how it reads here.
  auto decoded = parse_jsonc(inner);
  if (!decoded || !decoded->is_string()) return std::nullopt;
  return decoded->get<std::string>();
}

// The cheap comparison by components comes first. Only when it fails is the file system asked,
// which lets a path through a symbolic link match; an error there counts as a different file.
bool same_file(const fs::path& a, const fs::path& b) {
  if (same_path(a, b)) return true;
  std::error_code ec_a, ec_b;
  const auto ca = fs::weakly_canonical(a, ec_a);
  const auto cb = fs::weakly_canonical(b, ec_b);
  return !ec_a && !ec_b && ca == cb;
}

}  // namespace

// Needs the lines while velto's hook blocks are still in them, since their positions name the
// tables to drop. After strip_codex_hook_tables there would be nothing to look for and the lines
// would come back unchanged.
std::vector<std::string> strip_codex_trust_tables(const std::vector<std::string>& lines, const fs::path& config) {
  // Velto's hooks by the place Codex counts them at: the event, the block among that event's
  // blocks, the hook among the block's sub-tables.
  std::set<std::string> ours;
  std::map<std::string, std::size_t> seen;
  for (const auto& block : hook_blocks(lines)) {
    // The user's blocks are counted too, because the number is a position among all blocks of the
    // event. If a user's SessionStart block comes first and velto's second, velto's first hook is
    // "session_start:1:0".
    const std::size_t group = seen[block.name]++;
    const std::string prefix = snake_case(block.name) + ":" + std::to_string(group) + ":";
    for (std::size_t s = 0; s < block.segments.size(); ++s)
      if (block.whole || block.velto[s]) ours.insert(prefix + std::to_string(s));
    // A command written directly in the block, with no sub-table, is looked up as hook 0.
    if (block.whole && block.segments.empty()) ours.insert(prefix + "0");
  }
  if (ours.empty()) return lines;
  auto names_ours = [&](const std::string& key) {
    // {file}:{event}:{block}:{hook}, where the file may hold colons of its own.
    std::size_t cut = key.size();
    // Walks back over three colons: in "C:/x/config.toml:stop:0:1" the cut ends up before "stop",
    // which gives "stop:0:1" and the file "C:/x/config.toml". A key with fewer colons is not
    // velto's, and the test for 0 keeps cut - 1 from wrapping.
    for (int colons = 0; colons < 3; ++colons) {
      if (cut == 0 || (cut = key.rfind(':', cut - 1)) == std::string::npos) return false;
    }
    return ours.contains(key.substr(cut + 1)) && same_file(fs::path(key.substr(0, cut)), config);
  };
  std::vector<std::string> kept;
  bool dropping = false;
  bool dropped = false;
  for (const auto& line : lines) {
    if (const auto header = toml_header(line)) {
      const auto key = trust_key(*header);
      // Set anew at each header and held until the next, so the lines of a dropped table go with
      // it.
      dropping = key && names_ours(*key);
      dropped = dropped || dropping;
    }
    if (!dropping) kept.push_back(line);
  }
  // If no trust table was dropped, an empty [hooks.state] stays too, as it did not become empty
  // here.
  if (!dropped) return lines;
  // The [hooks.state] table Codex opened for them, when nothing else is left in it.
  std::optional<std::size_t> state;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const auto header = toml_header(kept[i]);
    if (!header) continue;
    std::string compact;
    for (char c : *header)
      if (c != ' ' && c != '\t') compact += c;
    if (compact.starts_with("[hooks.state.")) return kept;
    if (compact == "[hooks.state]") state = i;
  }
  if (!state) return kept;
  std::size_t end = *state + 1;
  while (end < kept.size() && !toml_header(kept[end])) {
    // Any line that is not blank, even a comment, keeps the table.
    if (!util::is_blank(kept[end])) return kept;
    ++end;
  }
  kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(*state), kept.begin() + static_cast<std::ptrdiff_t>(end));
  return kept;
}

std::string zcode_hooks_off_refusal(const fs::path& path) {
  return platform::path_text(path) +
         " sets hooks.enabled to false, which tells this client to run no configuration hooks at all \u2014 Velto's "
         "registrations would be written and then ignored. Turn it back on there and run this again.";
}

// Every occurrence is tried, since "hook EVENT" may first appear as part of another command, with
// velto's call further along the line. What follows the event is not looked at.
bool match_velto_hook_command(std::string_view command) {
  for (const auto& event : HOOK_EVENTS) {
    const std::string needle = "hook " + std::string(event.hook_name);
    for (auto at = command.find(needle); at != std::string_view::npos; at = command.find(needle, at + 1))
      if (occurrence_is_velto(command.substr(0, at))) return true;
  }
  return false;
}

std::optional<bool> strip_velto_hooks(JsoncEditor& editor, const std::vector<std::string>& events,
                                      std::span<const std::string_view> keep) {
  const JsoncNode* object = editor.find(events);
  if (!object || object->kind != JsoncNode::Kind::Object) return false;
  // The names are copied because the edits below free the tree that `object` points into.
  std::vector<std::string> names;
  for (const auto& item : object->items) names.push_back(item.key);
  bool removed_any = false;
  for (const auto& name : names) {
    std::vector<std::string> list = events;
    list.push_back(name);
    bool touched = false;
    // One hook object or group at a time, each edit reading the text anew.
    for (;;) {
      const JsoncNode* groups = editor.find(list);
      if (!groups || groups->kind != JsoncNode::Kind::Array) break;
      bool edited = false;
      // An edit parses the text anew and frees the tree `groups` points into: the loop stops
      // before it reads `groups` again.
      for (std::size_t g = 0; !edited && g < groups->items.size(); ++g) {
        const JsoncItem* hooks = find_member(groups->items[g].value, "hooks");
        if (!hooks || hooks->value.kind != JsoncNode::Kind::Array || hooks->value.items.empty()) continue;
        std::optional<std::size_t> velto;
        bool others = false;
        // One round takes out one hook or one group. For [velto, user, velto] the first round
        // removes index 0, the second removes index 1 of what is left, and the third finds
        // nothing. For [velto, velto] there are no others, so the group goes at once.
        for (std::size_t h = 0; h < hooks->value.items.size(); ++h) {
          const bool ours = hook_object_is_velto(editor.value(hooks->value.items[h].value));
          if (ours && !velto) velto = h;
          others = others || !ours;
        }
        if (!velto) continue;
        // The user's own commands keep their group; a group of velto's alone goes whole.
        if (!(others ? editor.remove(hooks->value, *velto) : editor.remove(*groups, g))) return std::nullopt;
        edited = true;
      }
      if (!edited) break;
      touched = true;
    }
    // Only members that lost something of velto's are tidied up; an empty array the user already
    // had stays.
    if (!touched) continue;
    removed_any = true;
    const JsoncNode* groups = editor.find(list);
    if (!groups || !groups->items.empty() || std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    const JsoncNode* parent = editor.find(events);
    if (!editor.remove(*parent, *member_index(*parent, name))) return std::nullopt;
  }
  return removed_any;
}

SetupResult<std::string> render_claude_hooks(const fs::path& path, const std::optional<std::string>& existing,
                                             std::span<const HookEventSpec> events, const fs::path& executable,
                                             const std::vector<std::string>& store_arguments) {
  const std::string shown = platform::path_text(path);
  auto editor = open_agent_json(path, existing);
  if (!editor) return std::unexpected(editor.error());
  const std::vector<std::string> hooks{"hooks"};
  const auto ensured = ensure_member(*editor, {}, "hooks", JsoncNode::Kind::Object);
  if (ensured == Ensured::Failed) return std::unexpected(edit_failed(path));
  if (ensured == Ensured::WrongType) return std::unexpected(fail("hooks in " + shown + " must contain a JSON object"));
  auto exe = hook_executable_text(executable);
  if (!exe) return std::unexpected(exe.error());
  auto suffix = hook_store_suffix(store_arguments);
  if (!suffix) return std::unexpected(suffix.error());
  // The editor works on its own copy of the text, so a failure at any step returns an error and no
  // half-edited settings.
  if (auto done = register_groups(*editor, hooks, events, *exe, *suffix, "hooks.", path); !done)
    return std::unexpected(done.error());
  return editor->text();
}

SetupResult<std::string> render_zcode_hooks(const fs::path& path, const std::optional<std::string>& existing,
                                            std::span<const HookEventSpec> events, const fs::path& executable,
                                            const std::vector<std::string>& store_arguments) {
  const std::string shown = platform::path_text(path);
  auto editor = open_agent_json(path, existing);
  if (!editor) return std::unexpected(editor.error());
  const std::vector<std::string> hooks{"hooks"};
  // Checked before the first edit, as the code below sets the member to true and would override
  // the user's choice. Only the boolean false is refused; another value, such as a string, is
  // replaced.
  if (const JsoncNode* at = editor->find(hooks); at && at->kind == JsoncNode::Kind::Object)
    if (const JsoncItem* enabled = find_member(*at, "enabled"); enabled && editor->value(enabled->value) == false)
      return std::unexpected(fail(zcode_hooks_off_refusal(path)));
  auto ensured = ensure_member(*editor, {}, "hooks", JsoncNode::Kind::Object);
  if (ensured == Ensured::Failed) return std::unexpected(edit_failed(path));
  if (ensured == Ensured::WrongType) return std::unexpected(fail("hooks in " + shown + " must contain a JSON object"));
  // Switched on where the user has the member, added after the others where they have not.
  const JsoncNode* at = editor->find(hooks);
  const JsoncItem* enabled = find_member(*at, "enabled");
  if (!(enabled ? editor->replace(enabled->value, true) : editor->append(*at, "enabled", true)))
    return std::unexpected(edit_failed(path));
  // Comes after the "enabled" edit, so settings that had neither member get "enabled" first. The
  // edit also makes `at` and `enabled` above stale.
  ensured = ensure_member(*editor, hooks, "events", JsoncNode::Kind::Object);
  if (ensured == Ensured::Failed) return std::unexpected(edit_failed(path));
  if (ensured == Ensured::WrongType)
    return std::unexpected(fail("hooks.events in " + shown + " must contain a JSON object"));
  auto exe = hook_executable_text(executable);
  if (!exe) return std::unexpected(exe.error());
  auto suffix = hook_store_suffix(store_arguments);
  if (!suffix) return std::unexpected(suffix.error());
  if (auto done = register_groups(*editor, {"hooks", "events"}, events, *exe, *suffix, "hooks.events.", path); !done)
    return std::unexpected(done.error());
  return editor->text();
}

std::vector<std::string> strip_codex_hook_tables(const std::vector<std::string>& lines) {
  std::vector<std::string> kept;
  std::size_t i = 0;
  for (const auto& block : hook_blocks(lines)) {
    for (; i < block.begin; ++i) kept.push_back(lines[i]);
    if (!block.any) {
      for (std::size_t j = block.begin; j < block.end; ++j) kept.push_back(lines[j]);
    } else if (!block.whole) {
      for (std::size_t j = block.begin; j < block.head_end; ++j) kept.push_back(lines[j]);
      for (std::size_t s = 0; s < block.segments.size(); ++s)
        if (!block.velto[s])
          for (std::size_t j = block.segments[s].first; j < block.segments[s].second; ++j) kept.push_back(lines[j]);
    }
    i = block.end;
  }
  for (; i < lines.size(); ++i) kept.push_back(lines[i]);
  return kept;
}

SetupResult<std::string> render_codex_hooks(const std::optional<std::string>& existing,
                                            std::span<const HookEventSpec> events, const fs::path& executable,
                                            const std::vector<std::string>& store_arguments) {
  const std::string old = existing.value_or("");
  if (!util::is_valid_utf8(old)) return std::unexpected(fail("Codex config is not valid UTF-8"));
  const auto lines = split_lines_no_final(to_lf(old));
  // Refused on the lines as found, before anything is stripped, so the message can quote the
  // user's own header or key.
  if (auto refusal = codex_hooks_refusal(lines)) return std::unexpected(fail(*refusal));
  const auto kept = strip_codex_hook_tables(lines);
  auto exe = hook_executable_text(executable);
  if (!exe) return std::unexpected(exe.error());
  auto suffix = hook_store_suffix(store_arguments);
  if (!suffix) return std::unexpected(suffix.error());
  std::string blocks;
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) blocks += '\n';
    blocks += codex_block(*exe, events[i], *suffix);
  }
  // Trailing blank lines go, so one blank line separates the user's text from the blocks however
  // often this runs. The blocks belong at the end: a top-level key placed after them would be read
  // as part of the last hook table.
  const std::string body(util::trim_end(join_lines(kept)));
  return with_endings_of(old, body.empty() ? blocks : body + "\n\n" + blocks);
}

SetupResult<std::string> remove_velto_json_hooks(std::string_view text) {
  auto editor = JsoncEditor::open(std::string(text));
  if (!editor) return std::unexpected(SetupError{"hook settings are not valid JSON", {editor.error().message()}});
  const std::vector<std::string> hooks{"hooks"};
  // Not a real file, just the name that edit_failed is given for its message.
  const fs::path file("hook settings");
  // Nothing is kept here, so event arrays that velto's removal empties go as well.
  auto stripped = strip_velto_hooks(*editor, hooks, {});
  if (!stripped) return std::unexpected(edit_failed(file));
  // "hooks" goes when velto's groups were all it held; a file without them keeps its bytes.
  if (const JsoncNode* at = editor->find(hooks); *stripped && at && at->items.empty())
    if (!editor->remove(editor->root(), *member_index(editor->root(), "hooks")))
      return std::unexpected(edit_failed(file));
  return editor->text();
}

}  // namespace velto::setup
