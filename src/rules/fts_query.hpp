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
inline constexpr std::size_t FTS_MAX_OR_TERMS = 32;

// The word as one phrase: outer quotes removed, inner quotes doubled, then quoted.
std::string fts_quote_term(std::string_view word);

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

// The query restricted to one project, or nothing when the project has no letter or digit.
std::optional<std::string> fts_project_match(std::string_view query, std::string_view project);

// Up to `max_count` distinct lower-cased words of three or more characters, in order of first
// appearance; words are runs of letters, digits and "_". Stops reading once it has them all.
std::vector<std::string> distinct_term_stream(std::string_view text, std::size_t max_count);

// `distinct_term_stream` with 32 words, after removing NUL characters.
std::vector<std::string> distinct_terms(std::string_view text);

}  // namespace velto::rules
