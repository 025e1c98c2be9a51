/*
 * Builds the marked instruction block and splices it into, or cuts it out of, text that the user
 * also owns. upsert_protocol_block and remove_protocol_block take a file's text and return the new
 * text: both search an LF copy, cut with strip_protocol_blocks and give a changed result the line
 * endings of the input. instruction_file_shared_with answers whether another agent still relies on
 * the same instruction file, comparing paths with same_path and reading that agent's MCP config;
 * it does not touch the instruction file itself.
 */
#include "setup/protocol.hpp"

#include <vector>

#include "setup/lines.hpp"
#include "setup/mcp.hpp"
#include "util/text.hpp"

namespace velto::setup {

namespace fs = std::filesystem;

// The text must contain neither marker: a block ends at the first end marker after its begin
// marker, so a marker in here would cut the next renewal or removal short.
const std::string_view PROTOCOL_TEXT = R"(## Velto Persistent Memory - Protocol

Velto is persistent memory for coding agents. Its MCP tools survive sessions and context compaction.

### Save important work

Call `mem_save` immediately after completing a bug fix, making an architecture or design decision,
discovering a non-obvious constraint, changing configuration, or establishing a reusable convention.
Use a short searchable title and structure the content as What, Why, Where, and Learned.

Write dense rather than short. Spend nothing on filler, hedging, repeating the title, or what the
repository already records. Spend freely on names, paths, numbers and error strings quoted verbatim:
those are what a later search matches on. Write full sentences with their articles, because a person
reads these memories in the terminal interface as well as an agent.

### Recall before acting

When prior work may be relevant, call `mem_search` with the words of the thing asked about, then
`mem_get_observation` when the complete observation is needed.

`mem_context` answers a different question: everything a project holds. It is what a session opens
with where velto installs hooks. Measured on a real store, that opening block named thirty memories
as titles in 3.4 KB, while `mem_context` returned the same thirty with previews in 8.4 KB. So call it
when the session did not open with one, when it was lost, or for another project, and not as the
first step of looking something up.

### Close sessions

Before ending substantial work, call `mem_session_summary` with the goal, discoveries,
accomplishments, next steps and relevant files. Open the summary with what the session was for: the
first line that is not a heading becomes the memory's title, and a summary that starts with a date
cannot be found again. After context compaction, persist the compacted summary first, then restore
context with `mem_context`.

### Report memory work as Zubel

Velto is the store; Zubel is the cat who tends it. When telling the user what became of their
memories, say who did it: "Zubel kept that one", "Zubel remembers three notes about this from
March", "Zubel merged it with the earlier decision". Use your own wording: this is a register, not a
script. Do it at most once per reply and only when there is something worth reporting, and never
inside an error, which has to stay precise and actionable.)";

namespace {

// Doubled and trailing separators disappear, but ".." stays a part: "a//b/./c/" gives a, b, c,
// while "a/../b" does not equal "b".
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) {
    const auto text = part.native();
    if (text.empty() || text == ".") continue;
    parts.push_back(text);
  }
  return parts;
}

}  // namespace

bool same_path(const fs::path& a, const fs::path& b) {
  return a.is_absolute() == b.is_absolute() && components(a) == components(b);
}

std::string protocol_block() {
  return std::string(PROTOCOL_BEGIN_MARKER) + "\n\n" + std::string(util::trim(PROTOCOL_TEXT)) + "\n\n" +
         std::string(PROTOCOL_END_MARKER);
}

// Text before a block loses its trailing white space and text after it stays as it stands:
// "a\n\n", a block and "\nb" become "a\nb". A begin marker with no end marker after it stops the
// loop and the rest is kept, since nothing tells where that block would end.
std::string strip_protocol_blocks(std::string_view s) {
  std::string out;
  for (;;) {
    const auto begin = s.find(PROTOCOL_BEGIN_MARKER);
    if (begin == std::string_view::npos) break;
    const auto end = s.find(PROTOCOL_END_MARKER, begin);
    if (end == std::string_view::npos) break;
    out += util::trim_end(s.substr(0, begin));
    s = s.substr(end + PROTOCOL_END_MARKER.size());
  }
  out += s;
  return out;
}

// The first block is renewed where it stands and later complete ones are dropped. If its end
// marker is missing, just the begin marker is replaced and the text behind it stays, as it may be
// the user's.
std::string upsert_protocol_block(std::string_view existing) {
  const std::string n = to_lf(existing);
  std::string result;
  if (const auto b = n.find(PROTOCOL_BEGIN_MARKER); b != std::string::npos) {
    const auto e = n.find(PROTOCOL_END_MARKER, b);
    const auto old_end = e == std::string::npos ? b + PROTOCOL_BEGIN_MARKER.size() : e + PROTOCOL_END_MARKER.size();
    result = n.substr(0, b) + protocol_block() + strip_protocol_blocks(std::string_view(n).substr(old_end));
  } else {
    const auto t = util::trim_end(n);
    result = t.empty() ? protocol_block() + "\n" : std::string(t) + "\n\n" + protocol_block() + "\n";
  }
  return with_endings_of(existing, std::move(result));
}

std::string remove_protocol_block(std::string_view text) {
  const std::string n = to_lf(text);
  const std::string s = strip_protocol_blocks(n);
  // Without a complete block the original bytes go back rather than the LF copy, so mixed line
  // endings survive.
  if (s == n) return std::string(text);
  const auto t = util::trim(s);
  return with_endings_of(text, t.empty() ? std::string() : std::string(t) + "\n");
}

SetupResult<std::optional<std::string>> instruction_file_shared_with(std::string_view agent_id,
                                                                     const fs::path& instructions,
                                                                     const AgentEnvironment& env) {
  for (const auto& agent : AGENT_TABLE) {
    if (agent.id == agent_id) continue;
    const auto paths = resolve_agent_paths(agent, env);
    // Paths are compared before the config is read, so an unreadable config fails the lookup only
    // when its agent uses this same instruction file.
    if (!paths.instructions || !same_path(*paths.instructions, instructions)) continue;
    auto content = read_optional_file(paths.mcp_config);
    if (!content) return std::unexpected(content.error());
    if (!*content) continue;
    if (config_text_has_velto(**content, agent.config_kind)) return std::optional<std::string>(std::string(agent.id));
  }
  return std::optional<std::string>{};
}

}  // namespace velto::setup
