/*
 * Reads back what an agent's config says about velto: whether a server entry exists, its command
 * and arguments, and the hook commands recognised as velto's. read_velto_entry picks the TOML,
 * YAML or JSON reader by config kind, while Pi's extension has its own reader. JSON goes through a
 * parser; the other formats are scanned as text, and only the forms the helpers know are
 * understood. A value that cannot be read is left out of the result, and a JSON text that fails to
 * parse is marked unreadable. The Codex header functions are also offered to callers that work
 * line by line.
 */
#include "setup/entry_reader.hpp"

#include <nlohmann/json.hpp>

#include "setup/dsh.hpp"
#include "setup/jsonc.hpp"
#include "setup/lines.hpp"
#include "setup/pi.hpp"
#include "setup/render.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

using nlohmann::ordered_json;

namespace {

constexpr std::string_view kServersTable = "mcp_servers";
constexpr std::string_view kServerName = "velto";
constexpr std::string_view kCommandKey = "command";
constexpr std::string_view kArgsKey = "args";

// --- TOML, as far as a line of it goes ---------------------------------------------------------

bool is_blank_char(char c) { return c == ' ' || c == '\t'; }

void skip_blanks(std::string_view s, std::size_t& i) {
  while (i < s.size() && is_blank_char(s[i])) ++i;
}

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Returns -1 for anything but a hex digit, which the escape reader uses to reject the string.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A basic string from its opening quote at `i`, its escapes decoded; `i` ends past the closing quote.
std::optional<std::string> read_basic_string(std::string_view s, std::size_t& i) {
  std::string out;
  // The first increment steps over the opening quote. Reaching the end of the text without a
  // closing quote falls out of the loop to the nullopt below.
  for (++i; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '"') {
      ++i;
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case 'b':
        out += '\b';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'f':
        out += '\f';
        break;
      case 'r':
        out += '\r';
        break;
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case 'u':
      case 'U': {
        const std::size_t digits = s[i] == 'u' ? 4 : 8;
        if (s.size() - i <= digits) return std::nullopt;
        char32_t cp = 0;
        for (std::size_t d = 1; d <= digits; ++d) {
          const int value = hex_digit(s[i + d]);
          if (value < 0) return std::nullopt;
          cp = cp * 16 + static_cast<char32_t>(value);
        }
        // TOML allows only Unicode scalar values, so surrogates and numbers past 0x10FFFF fail.
        // Eight hex digits still fit in char32_t, so the sum cannot wrap before this test.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
        util::append_utf8(out, cp);
        // Leaves i on the last digit; the loop's own increment moves past it.
        i += digits;
        break;
      }
      // An unknown escape fails the whole string rather than being copied through.
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;
}

// A one-line string at `i`, basic or literal; `i` ends past it.
std::optional<std::string> read_string(std::string_view s, std::size_t& i) {
  if (i >= s.size()) return std::nullopt;
  const char quote = s[i];
  if (quote != '"' && quote != '\'') return std::nullopt;
  // A multi-line string spans lines, which a reader of one line cannot follow.
  if (s.substr(i, 3) == std::string(3, quote)) return std::nullopt;
  if (quote == '"') return read_basic_string(s, i);
  // A literal string has no escapes, so the next single quote ends it and backslashes are kept:
  // 'C:\v' reads as C:\v.
  const auto end = s.find('\'', i + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string out(s.substr(i + 1, end - i - 1));
  i = end + 1;
  return out;
}

// The quote character is kept beside the name because codex_header needs to know how a key was
// written, not only what it says.
struct KeyPart {
  std::string name;
  char quote = 0;  // 0 for a bare key
};

// The dotted key at `i`, blanks allowed around its dots; `spaced` is set by any blank met in it or
// before and after it.
std::optional<std::vector<KeyPart>> read_dotted_key(std::string_view s, std::size_t& i, bool& spaced) {
  // For mcp_servers . "velto" = the parts are mcp_servers with quote 0 and velto with a double
  // quote, spaced is true, and i ends on the equals sign. Blanks after the last part are consumed
  // as well, so callers can test the next character directly. A successful result holds at least
  // one part.
  std::vector<KeyPart> parts;
  for (;;) {
    std::size_t from = i;
    skip_blanks(s, i);
    spaced = spaced || i != from;
    KeyPart part;
    if (i < s.size() && (s[i] == '"' || s[i] == '\'')) {
      part.quote = s[i];
      auto name = read_string(s, i);
      if (!name) return std::nullopt;
      part.name = std::move(*name);
    } else {
      const std::size_t start = i;
      while (i < s.size() && is_bare_key_char(s[i])) ++i;
      // Nothing was read where a name must stand, as in a..b or a line starting with an equals
      // sign.
      if (i == start) return std::nullopt;
      part.name = std::string(s.substr(start, i - start));
    }
    parts.push_back(std::move(part));
    from = i;
    skip_blanks(s, i);
    spaced = spaced || i != from;
    if (i < s.size() && s[i] == '.') {
      ++i;
      continue;
    }
    return parts;
  }
}

// Keeps the spelling of a header along with its keys; codex_header derives its `plain` flag from
// it.
struct TomlHeader {
  std::vector<KeyPart> keys;
  bool array = false;
  bool spaced = false;
};

// "[key]" or "[[key]]" with nothing after it, the comment already left out; none for anything else.
std::optional<TomlHeader> read_header(std::string_view code) {
  TomlHeader header;
  header.array = code.starts_with("[[");
  // Assumes that the text starts with a bracket and does not check it; read_dotted_key then starts
  // right after one or two of them.
  std::size_t i = header.array ? 2 : 1;
  auto keys = read_dotted_key(code, i, header.spaced);
  // The rest must be exactly the matching close, so [[a] is refused, as is anything after the
  // final bracket.
  if (!keys || code.substr(i) != (header.array ? "]]" : "]")) return std::nullopt;
  header.keys = std::move(*keys);
  return header;
}

// The value is a view into the text it was cut from and must not outlive it.
struct Assignment {
  std::vector<std::string> keys;
  std::string_view value;  // trimmed, its comment left out
};

std::optional<Assignment> read_assignment(std::string_view line) {
  const auto code = util::trim(without_toml_comment(line));
  // A table header is turned away here. The lines of a multi-line array may come through as well,
  // but fail below for lack of a key and an equals sign.
  if (code.empty() || code.front() == '[') return std::nullopt;
  std::size_t i = 0;
  bool spaced = false;
  auto keys = read_dotted_key(code, i, spaced);
  if (!keys || i >= code.size() || code[i] != '=') return std::nullopt;
  Assignment out;
  for (auto& part : *keys) out.keys.push_back(std::move(part.name));
  out.value = util::trim(code.substr(i + 1));
  return out;
}

std::optional<std::string> string_value(std::string_view value) {
  std::size_t i = 0;
  auto text = read_string(value, i);
  // The string must fill the whole value; text after the closing quote makes it unreadable.
  if (!text || i != value.size()) return std::nullopt;
  return text;
}

// The elements of a one-line array: its strings, and anything else as an empty word.
std::optional<std::vector<std::string>> string_array_value(std::string_view value) {
  if (!value.starts_with('[')) return std::nullopt;
  std::vector<std::string> words;
  std::size_t i = 1;
  for (;;) {
    skip_blanks(value, i);
    if (i >= value.size()) return std::nullopt;
    // Reached for an empty array and also after a trailing comma, which TOML permits.
    if (value[i] == ']') break;
    if (value[i] == '"' || value[i] == '\'') {
      auto word = read_string(value, i);
      if (!word) return std::nullopt;
      words.push_back(std::move(*word));
    } else {
      // Skips one element that is not a string. Commas inside nested brackets belong to it, so
      // ["mcp", {a = 1, b = 2}] yields two words, "mcp" and an empty one.
      int depth = 0;
      while (i < value.size() && (depth > 0 || (value[i] != ',' && value[i] != ']'))) {
        const char c = value[i];
        // Strings are read as a unit so that a bracket or comma inside quotes does not disturb the
        // depth.
        if (c == '"' || c == '\'') {
          if (!read_string(value, i)) return std::nullopt;
          continue;
        }
        if (c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
        ++i;
      }
      // The empty word holds the element's place, so the words after it keep their positions.
      words.emplace_back();
    }
    skip_blanks(value, i);
    if (i < value.size() && value[i] == ',') {
      ++i;
      continue;
    }
    if (i < value.size() && value[i] == ']') break;
    // Neither a comma nor the closing bracket follows, as when the array goes on over further
    // lines.
    return std::nullopt;
  }
  if (i + 1 != value.size()) return std::nullopt;
  return words;
}

// Codex's file: velto's table holds the server's command and args; velto's hook commands are the
// `command` of the hook tables.
VeltoEntry read_codex(std::string_view text) {
  VeltoEntry entry;
  // Tracks whether the current line belongs to velto's own table; each header line sets it anew.
  bool in_server = false;
  for (const auto& line : split_lines(to_lf(text))) {
    const auto header = codex_header(line);
    if (header.kind != CodexHeader::Kind::None) {
      in_server = header.kind == CodexHeader::Kind::Server;
      // A subtable such as [mcp_servers.velto.env] proves that the server exists, but in_server
      // stays false in it, so its keys are not taken for the server's command or args.
      entry.server = entry.server || in_server || header.kind == CodexHeader::Kind::Inside;
      continue;
    }
    const auto assigned = read_assignment(line);
    if (!assigned || assigned->keys.size() != 1) continue;
    const std::string& key = assigned->keys.front();
    if (key == kCommandKey) {
      auto command = string_value(assigned->value);
      if (!command) continue;
      if (in_server) {
        // The first readable command wins, and later ones are ignored.
        if (!entry.command) entry.command = std::move(*command);
      } else if (match_velto_hook_command(*command)) {
        entry.hook_commands.push_back(std::move(*command));
      }
    } else if (key == kArgsKey && in_server && entry.args.empty()) {
      if (auto words = string_array_value(assigned->value)) entry.args = std::move(*words);
    }
  }
  return entry;
}

// --- JSON ------------------------------------------------------------------------------------

// The object at the kind's container path; none when a key is missing or not an object.
const ordered_json* json_container(const ordered_json& root, McpConfigKind kind) {
  // Walks inwards from the root: for the kind with two keys it goes through "mcp" and then
  // "servers". The pointer refers into root, which has to outlive it.
  const ordered_json* at = &root;
  for (auto key : container_path(kind)) {
    const auto it = at->find(std::string(key));
    if (it == at->end() || !it->is_object()) return nullptr;
    at = &*it;
  }
  return at;
}

// An element that is not a string becomes an empty word, so the positions of the others hold, as
// in the TOML reader.
void add_words(const ordered_json& array, std::size_t from, std::vector<std::string>& out) {
  for (std::size_t i = from; i < array.size(); ++i)
    out.push_back(array[i].is_string() ? array[i].get<std::string>() : std::string());
}

void read_json_server(const ordered_json& velto, VeltoEntry& entry) {
  if (auto args = velto.find(kArgsKey); args != velto.end() && args->is_array()) add_words(*args, 0, entry.args);
  const auto command = velto.find(kCommandKey);
  if (command == velto.end()) return;
  if (command->is_string()) {
    entry.command = command->get<std::string>();
  } else if (command->is_array() && !command->empty()) {
    // The command-array form: the program first, its words after it.
    if ((*command)[0].is_string()) entry.command = (*command)[0].get<std::string>();
    add_words(*command, 1, entry.args);
  }
}

// The groups under each event of "hooks", or of "hooks"."events", where ZCode keeps them.
void read_json_hooks(const ordered_json& root, VeltoEntry& entry) {
  const auto hooks = root.find("hooks");
  if (hooks == root.end() || !hooks->is_object()) return;
  const ordered_json* events = &*hooks;
  // An object named "events" takes over as the event map; without one the keys of "hooks" are the
  // events themselves.
  if (auto inner = hooks->find("events"); inner != hooks->end() && inner->is_object()) events = &*inner;
  // Each level is checked for its type before going deeper, so an oddly shaped group or hook is
  // skipped and its neighbours are still read.
  for (const auto& [name, groups] : events->items()) {
    if (!groups.is_array()) continue;
    for (const auto& group : groups) {
      if (!group.is_object()) continue;
      const auto list = group.find("hooks");
      if (list == group.end() || !list->is_array()) continue;
      for (const auto& hook : *list) {
        if (!hook.is_object()) continue;
        const auto command = hook.find(kCommandKey);
        if (command != hook.end() && command->is_string() &&
            match_velto_hook_command(command->get_ref<const std::string&>()))
          entry.hook_commands.push_back(command->get<std::string>());
      }
    }
  }
}

VeltoEntry read_json(std::string_view text, McpConfigKind kind) {
  VeltoEntry entry;
  auto root = parse_jsonc(text);
  if (!root) {
    // Only a failed parse sets this. Valid JSON whose root is not an object gives an empty entry
    // instead.
    entry.unreadable = true;
    return entry;
  }
  if (!root->is_object()) return entry;
  if (const ordered_json* container = json_container(*root, kind))
    if (const auto velto = container->find(std::string(kServerName)); velto != container->end()) {
      // The key alone counts as a server, even if its value is no object and yields no command.
      entry.server = true;
      if (velto->is_object()) read_json_server(*velto, entry);
    }
  // Runs even when no server was found, since hooks can be present without one.
  read_json_hooks(*root, entry);
  return entry;
}

// --- YAML ------------------------------------------------------------------------------------

std::optional<std::string_view> yaml_value(std::string_view line, std::string_view key) {
  // The colon test keeps longer keys apart: looking for "command", the line "commander: x" leaves
  // "er: x" and is refused, while "command : x" passes.
  if (!line.starts_with(key)) return std::nullopt;
  const auto rest = util::trim_start(line.substr(key.size()));
  if (!rest.starts_with(':')) return std::nullopt;
  return util::trim(rest.substr(1));
}

// A single-quoted scalar, its doubled quotes read as one; none for any other value.
std::optional<std::string> single_quoted(std::string_view value) {
  // The length test stops a lone quote from serving as both the opening and the closing one.
  if (value.size() < 2 || value.front() != '\'' || value.back() != '\'') return std::nullopt;
  return util::replace_all(value.substr(1, value.size() - 2), "''", "'");
}

// A flow sequence of single-quoted words on one line, as velto writes the arguments.
std::optional<std::vector<std::string>> flow_words(std::string_view value) {
  if (!value.starts_with('[') || !value.ends_with(']')) return std::nullopt;
  std::vector<std::string> words;
  std::string word;
  bool quoted = false;
  // Runs between the brackets. Outside quotes characters are only skipped, separators included;
  // ['mcp', 'it''s'] gives mcp and it's.
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    const char c = value[i];
    if (!quoted) {
      if (c == '\'') {
        quoted = true;
        word.clear();
      }
      continue;
    }
    // A doubled quote stands for one quote and does not end the word. The bound keeps the
    // character looked at ahead of the closing bracket.
    if (c == '\'' && i + 2 < value.size() && value[i + 1] == '\'') {
      word += '\'';
      ++i;
    } else if (c == '\'') {
      quoted = false;
      words.push_back(word);
    } else {
      word += c;
    }
  }
  return words;
}

// The patch file's entries are sequence items; velto's is the one its marker comment heads (as far
// as the removal takes it), or in a file without the marker the first that names velto as its
// server or names none.
VeltoEntry read_dsh_patch(std::string_view text) {
  VeltoEntry entry;
  const auto lines = split_lines_no_final(to_lf(text));
  // Without a marker the whole file is searched and entry.server stays false, so a caller can tell
  // a marked entry from a merely similar one.
  std::size_t begin = 0;
  std::size_t end = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (util::trim(lines[i]) != kDshPatchMarker) continue;
    entry.server = true;
    begin = i + 1;
    end = velto_patch_entry_end(lines, i);
    break;
  }
  std::optional<std::string> server;  // the serverName of the item read
  for (std::size_t i = begin; i < end; ++i) {
    std::string_view line = util::trim(lines[i]);
    if (line == "-" || line.starts_with("- ")) {
      // A dash starts a new item, so the server name seen in the one before no longer applies.
      server.reset();
      line = util::trim(line.substr(1));
    }
    if (auto name = yaml_value(line, "serverName")) {
      server = single_quoted(*name).value_or(std::string(*name));
      continue;
    }
    // Lines of an item that names another server are passed over. This works from the serverName
    // line downwards, which suits the rendered layout, where serverName stands above command and
    // args.
    if (server && *server != kServerName) continue;
    if (auto command = yaml_value(line, kCommandKey); command && !entry.command) {
      // A command not in single quotes leaves this unset, and a later one can still fill it.
      entry.command = single_quoted(*command);
    } else if (auto args = yaml_value(line, kArgsKey); args && entry.args.empty()) {
      if (auto words = flow_words(*args)) entry.args = std::move(*words);
    }
  }
  return entry;
}

// --- Pi's extension ----------------------------------------------------------------------------

// The string a constant of the extension is set to, on the line that sets it.
std::optional<std::string> pi_constant(std::string_view text, std::string_view setting) {
  const auto at = text.find(setting);
  if (at == std::string_view::npos) return std::nullopt;
  const auto from = at + setting.size();
  // When no newline follows, find returns npos and substr clips the huge length to the end of the
  // text.
  auto value = util::trim(text.substr(from, text.find('\n', from) - from));
  if (value.ends_with(';')) value.remove_suffix(1);
  // Parsing the value as JSON decodes its escapes. With exceptions off a bad value comes back
  // discarded, which is not a string and so gives none.
  auto parsed = ordered_json::parse(value, nullptr, false);
  if (!parsed.is_string()) return std::nullopt;
  return parsed.get<std::string>();
}

}  // namespace

// Keys are listed from the outside in. Kinds without a case of their own get "mcpServers".
std::vector<std::string_view> container_path(McpConfigKind kind) {
  switch (kind) {
    case McpConfigKind::JsonServers:
      return {"servers"};
    case McpConfigKind::JsonMcpLocal:
      return {"mcp"};
    case McpConfigKind::JsonMcpDotServers:
      return {"mcp", "servers"};
    default:
      return {"mcpServers"};
  }
}

CodexHeader codex_header(std::string_view line) {
  const auto bracketed = toml_header(line);
  if (!bracketed) return {};
  const auto header = read_header(*bracketed);
  // A header that cannot be read is still reported as one, so it ends the table before it instead
  // of passing for a line inside it.
  if (!header || header->keys[0].name != kServersTable) return {CodexHeader::Kind::Other};
  if (header->keys.size() == 1 && !header->array) return {CodexHeader::Kind::Servers};
  if (header->keys.size() < 2 || header->keys[1].name != kServerName) return {CodexHeader::Kind::Other};
  CodexHeader out;
  // [mcp_servers.velto] is Server, [[mcp_servers.velto]] is Array, and anything deeper, like
  // [mcp_servers.velto.env], is Inside.
  out.kind = header->keys.size() > 2 ? CodexHeader::Kind::Inside
             : header->array         ? CodexHeader::Kind::Array
                                     : CodexHeader::Kind::Server;
  // True for [mcp_servers.velto] and [mcp_servers."velto"]; blanks within the brackets, a quoted
  // first key or a single-quoted second one make it false.
  out.plain = !header->spaced && header->keys[0].quote == 0 && header->keys[1].quote != '\'';
  return out;
}

// Subtables count as part of the server here, the array form does not.
bool is_codex_server_header(std::string_view line) {
  const auto kind = codex_header(line).kind;
  return kind == CodexHeader::Kind::Server || kind == CodexHeader::Kind::Inside;
}

// `table` is the kind of the header the line stands under, None when there is none above it. Under
// [mcp_servers] a line like velto.command = "x" sets the server; at the top level it takes
// mcp_servers.velto at the start of the key.
bool sets_codex_server_by_key(std::string_view line, CodexHeader::Kind table) {
  const auto assigned = read_assignment(line);
  if (!assigned) return false;
  const auto& keys = assigned->keys;
  if (table == CodexHeader::Kind::Servers) return keys[0] == kServerName;
  return table == CodexHeader::Kind::None && keys.size() > 1 && keys[0] == kServersTable && keys[1] == kServerName;
}

VeltoEntry read_velto_entry(std::string_view text, McpConfigKind kind) {
  switch (kind) {
    case McpConfigKind::TomlMcpServers:
      return read_codex(text);
    case McpConfigKind::YamlPatch:
      return read_dsh_patch(text);
    default:
      return read_json(text, kind);
  }
}

VeltoEntry read_pi_extension(std::string_view text) {
  VeltoEntry entry;
  // The server's arguments (the second place the template starts velto): the tool selection,
  // then the store's words as JSON strings.
  const std::string_view before = kPiVeltoCommands[1].first;
  const auto at = text.find(before);
  if (at == std::string_view::npos) return entry;
  // Finding the start command in the text is enough; the constants read next may be missing
  // without changing this.
  entry.server = true;
  // An empty setting is treated like a missing one and leaves the command unset.
  if (auto program = pi_constant(text, kPiBinarySetting); program && !program->empty()) entry.command = *program;
  entry.args = {"mcp", "--tools=" + pi_constant(text, kPiToolsSetting).value_or("")};
  std::size_t i = at + before.size();
  // Each further word must look like a comma, one blank and a double-quoted string; the first
  // thing that does not ends the list, and the words read so far are kept.
  while (text.substr(i, 2) == ", " && i + 2 < text.size() && text[i + 2] == '"') {
    std::size_t end = i + 3;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    if (end >= text.size()) break;
    // The slice includes both quotes, as JSON needs them. For , "ab" with i at 0 the closing quote
    // is at 5, so four characters are taken from position 2.
    auto word = ordered_json::parse(text.substr(i + 2, end - i - 1), nullptr, false);
    if (!word.is_string()) break;
    entry.args.push_back(word.get<std::string>());
    i = end + 1;
  }
  return entry;
}

}  // namespace velto::setup
