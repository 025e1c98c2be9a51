#pragma once
// velto's entry read back from an agent's file, one reader for each format the agents keep it in:
// the MCP server's command and arguments, and the hook commands. The writers, the removers and
// every survey of the agents' files go by these readings, so that they agree on what is velto's.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/agents.hpp"

namespace velto::setup {

// The keys from a JSON file's root to the object that holds the "velto" entry.
std::vector<std::string_view> container_path(McpConfigKind kind);

// What a line of Codex's TOML file is to velto's server table, its comment left out. The header
// is read as TOML reads one: blanks around the brackets and the dots, each key bare, "basic" (with
// its escapes) or 'literal'.
struct CodexHeader {
  enum class Kind : std::uint8_t {
    None,     // no table header: a key, a comment, a blank line
    Other,    // the header of another table
    Servers,  // [mcp_servers], the table of every server
    Server,   // velto's table itself, [mcp_servers.velto]
    Inside,   // a table inside it, such as [mcp_servers.velto.env]
    Array,    // [[mcp_servers.velto]], an array of tables, which no server is
  };
  Kind kind = Kind::None;
  // Spelt without blanks inside the brackets, mcp_servers bare and velto bare or in double quotes:
  // the spellings the writer edits.
  bool plain = false;
};
CodexHeader codex_header(std::string_view line);
// The line heads velto's table or one inside it: what goes when velto's entry goes.
bool is_codex_server_header(std::string_view line);

// The line sets velto's server, or something in it, by a dotted key or an inline table instead of
// in velto's table: `velto = {…}` in [mcp_servers], `mcp_servers.velto.command = …` before any
// table. `table` is the kind of the header the line stands under, None before the first.
bool sets_codex_server_by_key(std::string_view line, CodexHeader::Kind table);

struct VeltoEntry {
  bool unreadable = false;  // the text is not the format at all (JSON that does not parse)
  bool server = false;      // velto's server entry is there
  std::optional<std::string> command;
  // The words after the program: the entry's arguments, then the rest of a command array. A word
  // that is not a string reads as empty.
  std::vector<std::string> args;
  std::vector<std::string> hook_commands;  // velto's own, whole, in the order met
};

// velto's entry in an agent's MCP configuration or hook settings, read in the kind's format:
// Codex's TOML, the DeepSeek Harness patch file's YAML, and JSON for the others (Pi's mcp.json
// among them).
VeltoEntry read_velto_entry(std::string_view text, McpConfigKind kind);
// velto's entry in the extension of its Pi package: the program and the server's arguments.
VeltoEntry read_pi_extension(std::string_view text);

}  // namespace velto::setup
