#pragma once
// The repository paths and commits a memory names.

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace velto::citations {

inline constexpr std::array<std::string_view, 36> SOURCE_EXTENSIONS = {
    "rs",    "ts",   "tsx",  "js",  "jsx",  "mjs",  "cjs",  "py",  "go",   "java", "kt",     "kts",
    "swift", "c",    "h",    "cc",  "cpp",  "hpp",  "cs",   "rb",  "php",  "sh",   "ps1",    "sql",
    "md",    "toml", "json", "yml", "yaml", "lock", "html", "css", "scss", "vue",  "svelte", "gradle"};

// Paths written between inline backticks, outside fenced blocks, normalised; each once.
std::vector<std::string> extract_cited_paths(std::string_view text);
// Full 40-digit commit names anywhere, and marked short ones; each once.
std::vector<std::string> extract_cited_commits(std::string_view text);
// The last component's extension is one of SOURCE_EXTENSIONS (ASCII case ignored).
bool has_source_extension(std::string_view path);

}  // namespace velto::citations
