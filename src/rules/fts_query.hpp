#pragma once
// FTS5 query texts built from a user's words. Every word becomes a quoted phrase, so no
// input can be read as FTS5 syntax (operators, column filters, NEAR, prefixes, carets).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::rules {

// The any-terms join takes at most this many terms.
inline constexpr std::size_t kFtsMaxOrTerms = 32;

// The word with its leading and trailing double quotes taken off.
std::string_view unquoted_word(std::string_view word);

// The word as one phrase: outer quotes removed, inner quotes doubled, then quoted.
std::string fts_quote_term(std::string_view word);

// Query terms as typed, never quoted: a type of their own, so that a list of quoted phrases
// cannot be handed where they are expected. A MATCH text quotes them where it is built.
struct PlainTerms {
  std::vector<std::string> words;

  bool operator==(const PlainTerms&) const = default;
};

// A search query read once into what its stages look for, and handed to each of them.
struct ParsedQuery {
  // The query with its NUL characters removed.
  std::string text;
  // The distinct words of the text split at white space, each `unquoted_word`; a word whose
  // lower-case form came before is left out, its first spelling kept.
  PlainTerms terms;
  // `distinct_terms` of the text: the words the title test looks for.
  std::vector<std::string> title_words;
};

ParsedQuery parse_query(std::string_view text);

// Each term quoted, joined for "any" (first 32 with " OR ") or "all" (blanks).
std::string fts_terms_match(const PlainTerms& terms, bool any);

// Each term quoted as a prefix, all required; empty without terms.
std::string fts_terms_prefix(const PlainTerms& terms);

// The first 32 words, each quoted (inner quotes doubled, outer ones kept), joined with " OR ".
std::string fts_or_query(const std::vector<std::string>& words);

// Every word of the text as a required phrase, the last one a prefix; empty without words.
std::string fts_all_terms_query(std::string_view text);

// The distinct quoted terms of the text (compared lower-cased), first spelling kept.
std::vector<std::string> query_terms(std::string_view text);

// `query_terms`, each as a prefix, all required.
std::string fts_prefix_query(std::string_view text);

// Quoted terms joined for "any" (first 32 with " OR ") or "all" (blanks).
std::string fts_match_expression(const std::vector<std::string>& terms, bool any);

// The column filter that keeps a match to one project, or nothing when the project has no letter
// or digit.
std::optional<std::string> fts_project_filter(std::string_view project);

// The query restricted to one project by that filter, or nothing when there is none.
std::optional<std::string> fts_project_match(std::string_view query, std::string_view project);

// Up to `max_count` distinct lower-cased words of three or more characters, in order of first
// appearance; words are runs of letters, digits and "_". Stops reading once it has them all.
std::vector<std::string> distinct_term_stream(std::string_view text, std::size_t max_count);

// `distinct_term_stream` with 32 words, after removing NUL characters.
std::vector<std::string> distinct_terms(std::string_view text);

}  // namespace velto::rules
