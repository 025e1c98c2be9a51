#pragma once
// Line handling shared by the writers that edit TOML, YAML and Markdown files by lines.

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

}  // namespace velto::setup
