/*
 * Edits the harness's YAML patch file as lines of text, without a YAML parser. Rendering and
 * removal share a path: check the encoding, normalise line endings, cut out what the marker heads,
 * classify the rest, then build the new text and pass it with the old one to with_endings_of.
 * Since the old entry is cut before the new one is appended, rendering again replaces it. The
 * layout written by render_dsh_patch and the end found by velto_patch_entry_end depend on each
 * other and must change together.
 */
#include "setup/dsh.hpp"

#include <vector>

#include "setup/lines.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::setup {

namespace {

constexpr std::string_view kFlowReason =
    "holds a flow-style array (`[\u2026]`) with entries in it, and a row cannot be appended to one by line";
constexpr std::string_view kMappingReason =
    "is a mapping rather than the top-level array of patch entries this file is";
// An entry appended at column 0 under an indented sequence would not belong to it.
constexpr std::string_view kIndentedReason =
    "holds an indented array, and a row cannot be appended to one by line at the left margin";

bool starts_with_space(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// YAML's single-quoted style has one escape, the doubled quote: it's becomes 'it''s'. Backslashes
// stay literal, so Windows paths need no treatment.
std::string single_quoted(std::string_view text) {
  return std::string("'").append(util::replace_all(text, "'", "''")).append("'");
}

// Accepts "[]" alone or followed by a comment, as in "[] # none"; any other text after the
// brackets makes it false.
bool is_empty_flow_line(std::string_view trimmed) {
  if (!trimmed.starts_with("[]")) return false;
  const auto rest = util::trim_start(trimmed.substr(2));
  return rest.empty() || rest.front() == '#';
}

}  // namespace

std::size_t velto_patch_entry_end(const std::vector<std::string>& lines, std::size_t marker) {
  std::size_t i = marker + 1;
  if (i < lines.size() && util::trim_start(lines[i]).starts_with("- insert:")) {
    ++i;
    while (i < lines.size() && (lines[i].empty() || util::is_blank(lines[i]) || starts_with_space(lines[i]))) ++i;
  }
  return i;
}

// Removes every marked entry, not just the first, so duplicates disappear too. The end is at least
// one past the marker, which keeps the loop moving.
std::string strip_velto_patch_entry(std::string_view text) {
  const auto lines = split_lines_no_final(text);
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < lines.size();) {
    if (util::trim(lines[i]) != kDshPatchMarker) {
      kept.push_back(lines[i++]);
      continue;
    }
    i = velto_patch_entry_end(lines, i);
  }
  return join_lines(kept);
}

// The first line that is neither blank nor a comment decides; nothing after it is looked at.
PatchFileShape classify_patch_file(std::string_view text) {
  for (const auto& line : split_lines_no_final(text)) {
    const auto t = util::trim(line);
    if (t.empty() || t.front() == '#') continue;
    if (is_empty_flow_line(t)) return {PatchFileShape::Kind::EmptyFlowArray, {}};
    if (t.starts_with("- ") || t == "-") {
      // Tests the untrimmed line, since only a dash at column 0 can be a sibling of the entry
      // appended later.
      if (line.starts_with("- ") || util::trim_end(line) == "-") return {PatchFileShape::Kind::BlockArray, {}};
      return {PatchFileShape::Kind::Refused, std::string(kIndentedReason)};
    }
    if (t.front() == '[') return {PatchFileShape::Kind::Refused, std::string(kFlowReason)};
    return {PatchFileShape::Kind::Refused, std::string(kMappingReason)};
  }
  return {PatchFileShape::Kind::Empty, {}};
}

SetupResult<std::string> render_dsh_patch(const std::optional<std::string>& existing, std::string_view executable,
                                          std::string_view tools, const std::vector<std::string>& store_arguments) {
  const std::string old = existing.value_or("");
  if (!util::is_valid_utf8(old))
    return std::unexpected(SetupError{"patch file is not UTF-8: invalid UTF-8 byte sequence"});
  // Cutting comes before classifying, so the shape describes only what will stand above the new
  // entry.
  std::string body = strip_velto_patch_entry(to_lf(old));
  const auto shape = classify_patch_file(body);
  if (shape.kind == PatchFileShape::Kind::Refused)
    return std::unexpected(SetupError{
        "the DeepSeek Harness patch file " + shape.reason +
        ". Velto writes its row as a block entry (`- insert:`), and adding one here would leave a document the "
        "harness cannot parse \u2014 which would cost every profile its session, not just Velto's server. Make it a "
        "block-style array and run this again."});
  // A block item after "[]" would not be valid YAML, so that line goes, together with a comment on
  // it. A block array needs no such step.
  if (shape.kind == PatchFileShape::Kind::EmptyFlowArray) {
    std::vector<std::string> kept;
    bool dropped = false;
    for (const auto& line : split_lines_no_final(body)) {
      if (!dropped && is_empty_flow_line(util::trim(line))) {
        dropped = true;
        continue;
      }
      kept.push_back(line);
    }
    body = join_lines(kept);
  }
  std::string store_words;
  for (const std::string& word : store_arguments) store_words += ", " + single_quoted(word);
  // Every line below "- insert:" must stay indented, or velto_patch_entry_end would stop early and
  // leave a rest behind. The arguments stay on one line in single quotes because the entry reader
  // expects that form.
  const std::string entry = std::string(kDshPatchMarker) +
                            "\n- insert:\n"
                            "    - id: mcp-velto\n"
                            "      name: '@deepseek-ai/dsh-mcp-client'\n"
                            "      config:\n"
                            "        transport: stdio\n"
                            "        serverName: velto\n"
                            "        command: " +
                            single_quoted(executable) + "\n        args: ['mcp', " +
                            single_quoted("--tools=" + std::string(tools)) + store_words +
                            "]\n"
                            "        toolCallTimeoutMs: 60000\n"
                            "        failOnStartupError: false\n";
  // Trimming the end before adding one blank line keeps repeated runs from piling up blank lines.
  const std::string trimmed(util::trim_end(body));
  std::string out = trimmed.empty() ? entry + "\n" : trimmed + "\n\n" + entry + "\n";
  return with_endings_of(old, std::move(out));
}

SetupResult<std::string> remove_dsh_patch_entry(std::string_view text) {
  if (!util::is_valid_utf8(text)) return std::unexpected(SetupError{"DeepSeek Harness patch file is not valid UTF-8"});
  const std::string lf = to_lf(text);
  std::string s = strip_velto_patch_entry(lf);
  // Stripping also splits and joins the lines, so the comparison uses text that went through the
  // same steps. Equality means no marker was found, and the input is returned untouched.
  if (s == join_lines(split_lines_no_final(lf))) return std::string(text);
  // Only comments are left here, which YAML reads as null rather than an array. "# mine" therefore
  // becomes "# mine" followed by "[]".
  if (classify_patch_file(s).kind == PatchFileShape::Kind::Empty && !util::is_blank(s))
    s = std::string(util::trim_end(s)) + "\n[]";
  const std::string trimmed(util::trim_end(s));
  return with_endings_of(text, trimmed.empty() ? std::string() : trimmed + "\n");
}

// A comment or a second "[]" counts as content and gives false; empty text gives true.
bool dsh_patch_file_is_empty(std::string_view text) {
  bool array = false;
  for (const auto& line : split_lines(to_lf(text))) {
    const auto t = util::trim(line);
    if (t.empty()) continue;
    if (t != "[]" || array) return false;
    array = true;
  }
  return true;
}

}  // namespace velto::setup
