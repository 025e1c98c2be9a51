/*
 * Splits text at line feeds, joins it again, and finds TOML comments and table headers one line at
 * a time; text with CRLF goes through to_lf first, or each line keeps its carriage return.
 */
#include "setup/lines.hpp"

#include "util/text.hpp"

namespace velto::setup {

bool has_crlf(std::string_view text) { return text.find("\r\n") != std::string_view::npos; }
std::string to_lf(std::string_view text) { return util::replace_all(text, "\r\n", "\n"); }

std::string with_endings_of(std::string_view original, std::string text) {
  // `text` must hold bare line feeds: a CRLF already in it would come out with two carriage
  // returns.
  return has_crlf(original) ? util::replace_all(text, "\n", "\r\n") : text;
}

std::vector<std::string> split_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Empty text still yields one empty line, so joining the result with join_lines gives back the
  // input.
  for (;;) {
    const auto end = text.find('\n', start);
    lines.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

std::vector<std::string> split_lines_no_final(std::string_view text) {
  if (text.empty()) return {};
  if (text.back() == '\n') text.remove_suffix(1);
  return split_lines(text);
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string_view without_toml_comment(std::string_view line) {
  char quote = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      // A backslash escapes only between double quotes: in "a\"#b" the # stays inside the string,
      // while 'a\' closes at its last quote.
      if (quote == '"' && c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      return line.substr(0, i);
    }
  }
  return line;
}

std::optional<std::string_view> toml_header(std::string_view line) {
  const auto t = util::trim(without_toml_comment(line));
  if (t.empty() || t.front() != '[' || t.back() != ']') return std::nullopt;
  return t;
}

}  // namespace velto::setup
