/*
 * Finds repository paths and commit names in free text by looking at characters alone, without
 * touching the file system or git. The path scan goes line by line, tracks fenced blocks, and
 * hands each piece between backticks to a normaliser that either rejects it or returns one
 * relative form with forward slashes. The commit scan instead cuts the whole text into tokens,
 * fenced blocks included, and accepts short hexadecimal names only when their surroundings mark
 * them. Both results keep first-seen order without duplicates.
 */
#include "citations/extract.hpp"

#include <algorithm>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::citations {
namespace {

constexpr std::size_t kMaxPathBytes = 260;
// One of these anywhere rejects the candidate. Colon and backslash are absent because
// normalize_candidate treats them separately.
constexpr std::string_view kRejectedChars = "*?[]{}<>$|;\"&=,!#%^'()@~";

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// "12" or "12-40" after the last colon.
bool is_line_suffix(std::string_view s) {
  if (all_digits(s)) return true;
  const std::size_t dash = s.find('-');
  return dash != std::string_view::npos && all_digits(s.substr(0, dash)) && all_digits(s.substr(dash + 1));
}

// Turns one backticked piece into a root-relative path, or nothing. For example ".\src\a.cpp:12:5"
// becomes "./src/a.cpp:12:5", loses ":5" and then ":12", loses "./", and ends as "src/a.cpp".
std::optional<std::string> normalize_candidate(std::string_view raw) {
  const std::string_view t = util::trim(raw);
  if (t.empty() || t.size() > kMaxPathBytes) return std::nullopt;
  // Refusing ".." anywhere keeps a path from climbing out of the root; it also drops names such as
  // "a..b".
  if (t.find("://") != std::string_view::npos || t.find("..") != std::string_view::npos) return std::nullopt;
  if (t.find_first_of(kRejectedChars) != std::string_view::npos) return std::nullopt;
  for (std::size_t pos = 0; pos < t.size();) {
    const char32_t cp = util::next_code_point(t, pos);
    if (util::is_white_space(cp) || util::is_control(cp)) return std::nullopt;
  }
  std::string p(t);
  std::replace(p.begin(), p.end(), '\\', '/');
  // Two rounds cover a line and a column. A third numeric suffix stays and fails the colon test
  // below, as does a drive prefix such as "C:/".
  for (int cuts = 0; cuts < 2; ++cuts) {
    const std::size_t colon = p.rfind(':');
    if (colon == std::string::npos || !is_line_suffix(std::string_view(p).substr(colon + 1))) break;
    p.resize(colon);
  }
  if (p.find(':') != std::string::npos) return std::nullopt;
  if (p.empty() || p.front() == '/' || p.front() == '-') return std::nullopt;
  if (p.starts_with("./")) p.erase(0, 2);
  if (p.empty()) return std::nullopt;
  // Without this, "src/citations/" and "src/citations" would count as two paths.
  if (p.back() == '/') p.pop_back();
  if (p.empty()) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = p.find('/', start);
    const std::string_view part =
        std::string_view(p).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Doubled slashes and inner "." parts reject the path instead of being collapsed.
    if (part.empty() || part == ".") return std::nullopt;
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // A single word needs a known extension: "main.cpp" passes, while "README" and "src/" (by now
  // "src") do not.
  if (p.find('/') == std::string::npos && !has_source_extension(p)) return std::nullopt;
  return p;
}

void add_once(std::vector<std::string>& list, std::string item) {
  if (std::find(list.begin(), list.end(), item) == list.end()) list.push_back(std::move(item));
}

bool is_token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The code point that ends just before `end`.
char32_t code_point_before(std::string_view text, std::size_t end) {
  // Needs end > 0. Stepping back stops after four bytes, the longest UTF-8 sequence.
  std::size_t start = end - 1;
  while (start > 0 && end - start < 4 && !util::is_char_boundary(text, start)) --start;
  std::size_t pos = start;
  return util::next_code_point(text.substr(0, end), pos);
}

// Reads backwards from the token: blanks, an optional colon, more blanks, then a run of ASCII
// letters. "Commit: 1a2b3c4" matches; a line break in between does not, since only spaces and tabs
// are skipped.
bool follows_commit_word(std::string_view text, std::size_t token_start) {
  std::size_t i = token_start;
  bool separated = false;
  while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) {
    --i;
    separated = true;
  }
  if (i > 0 && text[i - 1] == ':') {
    --i;
    separated = true;
    while (i > 0 && (text[i - 1] == ' ' || text[i - 1] == '\t')) --i;
  }
  if (!separated) return false;
  const std::size_t word_end = i;
  while (i > 0 && is_ascii_letter(text[i - 1])) --i;
  if (i == word_end) return false;
  // The letter run stops at digits, underscores and non-ASCII letters, so this test keeps
  // "x_commit" from passing as "commit".
  if (i > 0) {
    const char32_t before = code_point_before(text, i);
    if (before == U'_' || util::is_letter_or_digit(before)) return false;
  }
  const std::string_view word = text.substr(i, word_end - i);
  for (std::string_view w : {"sha", "merge", "commit", "commits"}) {
    if (util::ascii_iequals(word, w)) return true;
  }
  return false;
}

}  // namespace

bool has_source_extension(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const std::size_t dot = last.rfind('.');
  // A leading dot starts a hidden name, not an extension, so ".md" has none.
  if (dot == std::string_view::npos || dot == 0) return false;
  const std::string_view ext = last.substr(dot + 1);
  return std::any_of(SOURCE_EXTENSIONS.begin(), SOURCE_EXTENSIONS.end(),
                     [&](std::string_view e) { return util::ascii_iequals(ext, e); });
}

std::vector<std::string> extract_cited_paths(std::string_view text) {
  std::vector<std::string> found;
  bool in_fence = false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    // Any line opening with three backticks flips the state, so an unclosed fence hides the rest
    // of the text.
    if (util::trim_start(line).starts_with("```")) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence || line.find("```") != std::string_view::npos) continue;

    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
      const std::size_t tick = line.find('`', start);
      pieces.push_back(line.substr(start, tick == std::string_view::npos ? std::string_view::npos : tick - start));
      if (tick == std::string_view::npos) break;
      start = tick + 1;
    }
    // An even count means the last backtick is never closed on this line.
    if (pieces.size() % 2 == 0) pieces.pop_back();
    // Splitting at backticks puts quoted text at odd indexes: "see `a.cpp` or `b.h`" gives five
    // pieces, with the paths at 1 and 3.
    for (std::size_t i = 1; i < pieces.size(); i += 2) {
      if (auto path = normalize_candidate(pieces[i])) add_once(found, std::move(*path));
    }
  }
  return found;
}

std::vector<std::string> extract_cited_commits(std::string_view text) {
  std::vector<std::string> found;
  std::size_t i = 0;
  while (i < text.size()) {
    if (!is_token_char(text[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && is_token_char(text[i])) ++i;
    const std::string_view token = text.substr(start, i - start);
    // The token is the longest run including "-" and "_", so "1a2b3c4-dirty" fails as a whole
    // instead of yielding its first part. Uppercase digits fail too.
    const bool hex = std::all_of(token.begin(), token.end(),
                                 [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
    if (!hex) continue;
    const std::size_t n = token.size();
    if (n == 40) {
      add_once(found, std::string(token));
      continue;
    }
    // A token of 32 digits is dropped even when it is marked.
    if (n < 7 || n > 39 || n == 32) continue;
    // Needing both kinds rules out plain numbers such as "1234567" and words such as "defaced".
    const bool digit = std::any_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; });
    const bool letter = std::any_of(token.begin(), token.end(), [](char c) { return c >= 'a' && c <= 'f'; });
    if (!digit || !letter) continue;
    const bool ticked = start > 0 && i < text.size() && text[start - 1] == '`' && text[i] == '`';
    if (ticked || (start > 0 && follows_commit_word(text, start))) add_once(found, std::string(token));
  }
  return found;
}

}  // namespace velto::citations
