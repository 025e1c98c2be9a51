#pragma once
// Line handling shared by the writers that edit TOML, YAML and Markdown files by lines.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::setup {

bool has_crlf(std::string_view text);
std::string to_lf(std::string_view text);
// Every line feed as CRLF, when the text that was read had any CRLF.
std::string with_endings_of(std::string_view original, std::string text);
// Lines at line feeds; a final line feed gives a last, empty line.
std::vector<std::string> split_lines(std::string_view text);
// The same, except that a final line feed gives no extra empty line.
std::vector<std::string> split_lines_no_final(std::string_view text);
std::string join_lines(const std::vector<std::string>& lines);

// A TOML line without the `#` comment that lies outside its quoted strings.
std::string_view without_toml_comment(std::string_view line);
// The line, its comment left out, is a TOML table header: "[name]" or "[[name]]", trimmed.
std::optional<std::string_view> toml_header(std::string_view line);

}  // namespace velto::setup
