#pragma once
// velto's entry in the DeepSeek Harness patch file: a top-level YAML sequence edited by lines,
// the entry found by the marker comment above it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "setup/plan.hpp"

namespace velto::setup {

inline constexpr std::string_view kDshPatchMarker = "# velto-mcp-client (managed by velto setup)";

struct PatchFileShape {
  enum class Kind { Empty, EmptyFlowArray, BlockArray, Refused } kind;
  std::string reason;  // set when refused
};

// One past the last line of the entry the marker at `marker` heads: the `- insert:` item under it
// with the indented and blank lines that follow; the line after the marker when no item follows.
std::size_t velto_patch_entry_end(const std::vector<std::string>& lines, std::size_t marker);
std::string strip_velto_patch_entry(std::string_view text);
PatchFileShape classify_patch_file(std::string_view text);
SetupResult<std::string> render_dsh_patch(const std::optional<std::string>& existing, std::string_view executable,
                                          std::string_view tools, const std::vector<std::string>& store_arguments = {});
// The patch file without velto's entry; the input bytes when it holds none.
SetupResult<std::string> remove_dsh_patch_entry(std::string_view text);
// Nothing but blanks, or an empty array "[]" and blanks: nothing the user wrote is left, so
// the file can go.
bool dsh_patch_file_is_empty(std::string_view text);

}  // namespace velto::setup
