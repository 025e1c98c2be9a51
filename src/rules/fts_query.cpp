/*
 * Builds FTS5 MATCH strings in two steps: text is cut into words, then the words are quoted and
 * joined. plain_terms cuts at white space and leaves the words unquoted until fts_terms_match or
 * fts_terms_prefix writes them; query_terms returns them already quoted, the form
 * fts_match_expression joins as it stands. distinct_term_stream cuts differently, into lower-cased
 * runs of word characters, and parse_query runs both cuts over one cleaned copy. The functions
 * share no state and return strings of their own, except unquoted_word, whose result points into
 * its argument.
 */
#include "rules/fts_query.hpp"

#include <algorithm>
#include <unordered_set>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::rules {
namespace {

// FTS5 reads a query only up to its first NUL, so a NUL inside a phrase would leave the
// phrase unterminated and fail the search.
std::string without_nul(std::string_view text) {
  std::string out(text);
  std::erase(out, '\0');
  return out;
}

std::string quote_doubled(std::string_view inner) {
  std::string out = "\"";
  // A quote inside a phrase is written twice, or it would end the phrase early: a"b becomes
  // "a""b".
  for (char c : inner) {
    if (c == '\0') continue;
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

template <typename Terms>
std::string join(const Terms& terms, std::size_t limit, std::string_view separator, std::string_view suffix = {}) {
  std::string out;
  const std::size_t n = std::min(limit, static_cast<std::size_t>(terms.size()));
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.append(separator);
    out.append(terms[i]);
    out.append(suffix);
  }
  return out;
}

// The words of a text without NULs, split at white space and unquoted, the first spelling of
// each lower-case form kept. A quoted form lowers as its word does (a double quote is neither a
// letter nor skipped by the case rules), so this keeps the terms the quoted forms would.
PlainTerms plain_terms(std::string_view clean) {
  PlainTerms terms;
  std::unordered_set<std::string> seen;
  for (std::string_view word : util::split_white_space(clean)) {
    const std::string_view inner = unquoted_word(word);
    // The set holds lower-case forms but the list takes the word as typed, so Foo "foo" bar gives
    // Foo and bar. Words are copied, so the result outlives the text it was cut from.
    if (seen.insert(util::to_lower(inner)).second) terms.words.emplace_back(inner);
  }
  return terms;
}

}  // namespace

std::string_view unquoted_word(std::string_view word) {
  std::size_t begin = 0, end = word.size();
  while (begin < end && word[begin] == '"') ++begin;
  while (end > begin && word[end - 1] == '"') --end;
  return word.substr(begin, end - begin);
}

std::string fts_quote_term(std::string_view word) { return quote_doubled(unquoted_word(word)); }

std::string fts_or_query(const std::vector<std::string>& words) {
  std::vector<std::string> quoted;
  const std::size_t n = std::min(words.size(), kFtsMaxOrTerms);
  quoted.reserve(n);
  // Outer quotes are not stripped and repeats are not dropped here, unlike in plain_terms.
  for (std::size_t i = 0; i < n; ++i) quoted.push_back(quote_doubled(words[i]));
  return join(quoted, n, " OR ");
}

std::string fts_all_terms_query(std::string_view text) {
  const std::string clean = without_nul(text);
  std::vector<std::string> terms;
  for (std::string_view word : util::split_white_space(clean)) {
    std::string term = fts_quote_term(word);
    // A word made only of quotes comes out as a bare pair of quotes, two bytes long, and is
    // dropped.
    if (term.size() > 2) terms.push_back(std::move(term));
  }
  if (terms.empty()) return {};
  // The star goes outside the closing quote, where FTS5 reads it as a prefix mark: foo ba becomes
  // "foo" "ba"*.
  terms.back() += '*';
  return join(terms, terms.size(), " ");
}

std::vector<std::string> query_terms(std::string_view text) {
  const PlainTerms plain = plain_terms(without_nul(text));
  std::vector<std::string> terms;
  terms.reserve(plain.words.size());
  for (const auto& word : plain.words) terms.push_back(quote_doubled(word));
  return terms;
}

std::string fts_prefix_query(std::string_view text) { return fts_terms_prefix(plain_terms(without_nul(text))); }

ParsedQuery parse_query(std::string_view text) {
  ParsedQuery parsed;
  parsed.text = without_nul(text);
  parsed.terms = plain_terms(parsed.text);
  // The text has lost its NULs already, so this equals distinct_terms without a second cleaning.
  parsed.title_words = distinct_term_stream(parsed.text, kFtsMaxOrTerms);
  return parsed;
}

std::string fts_terms_match(const PlainTerms& terms, bool any) {
  const std::size_t n = any ? std::min(terms.words.size(), kFtsMaxOrTerms) : terms.words.size();
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i > 0) out.append(any ? " OR " : " ");
    out.append(fts_quote_term(terms.words[i]));
  }
  return out;
}

std::string fts_terms_prefix(const PlainTerms& terms) {
  std::string out;
  for (const auto& word : terms.words) {
    if (!out.empty()) out += ' ';
    out.append(fts_quote_term(word));
    out += '*';
  }
  return out;
}

std::string fts_match_expression(const std::vector<std::string>& terms, bool any) {
  if (any) return join(terms, kFtsMaxOrTerms, " OR ");
  return join(terms, terms.size(), " ");
}

std::optional<std::string> fts_project_filter(std::string_view project) {
  bool usable = false;
  for (std::size_t pos = 0; pos < project.size() && !usable;) {
    // One letter or digit is enough and ends the loop; a name such as "--" or "_" gives no filter.
    usable = util::is_letter_or_digit(util::next_code_point(project, pos));
  }
  if (!usable) return std::nullopt;
  return "project : " + quote_doubled(project);
}

std::optional<std::string> fts_project_match(std::string_view query, std::string_view project) {
  auto filter = fts_project_filter(project);
  if (!filter) return std::nullopt;
  // The parentheses keep an OR inside the query from escaping the project test, since AND binds
  // tighter: (project : "app") AND ("a" OR "b"). The query is pasted in unchanged, so it must
  // already be valid FTS5 text.
  std::string out = "(";
  out += *filter;
  out += ") AND (";
  out.append(query);
  out += ')';
  return out;
}

std::vector<std::string> distinct_term_stream(std::string_view text, std::size_t max_count) {
  std::vector<std::string> words;
  // The limit is tested by equality after a word is added, so zero would never stop the loop.
  if (max_count == 0) return words;
  std::unordered_set<std::string> seen;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Find the next word: a run of letters, digits and underscores.
    std::size_t start = pos, chars = 0;
    for (;;) {
      if (pos >= text.size()) break;
      std::size_t next = pos;
      const char32_t cp = util::next_code_point(text, next);
      const bool in_word = cp == U'_' || util::is_letter_or_digit(cp);
      if (!in_word) {
        if (chars > 0) break;
        // Separators before a word move its start along; one after a word ends it and is skipped
        // on the next round.
        start = pos = next;
        continue;
      }
      pos = next;
      ++chars;
    }
    // Length counts code points, not bytes.
    if (chars < 3) continue;
    std::string word = util::to_lower(text.substr(start, pos - start));
    if (!seen.insert(word).second) continue;
    words.push_back(std::move(word));
    if (words.size() == max_count) break;
  }
  return words;
}

std::vector<std::string> distinct_terms(std::string_view text) {
  // Removing NULs first joins what they split: "ab", NUL, "cd" gives abcd, where the stream alone
  // would see two words too short to keep.
  return distinct_term_stream(without_nul(text), kFtsMaxOrTerms);
}

}  // namespace velto::rules
