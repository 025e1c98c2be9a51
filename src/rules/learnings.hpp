#pragma once
// Learnings and headlines read out of session summaries.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::rules {

class Regex;

// The first line of a text that reads like a sentence, cut to `max_chars` characters with "…".
std::optional<std::string> headline(std::string_view text, std::size_t max_chars);

// The numbered (else bulleted) items under the last learning heading that has any.
std::vector<std::string> extract_key_learnings(std::string_view text);

// Every fenced code block, fence lines included, blanked out; same byte length and line feeds.
std::string strip_code_fences(std::string_view text);

// Bold, back-quote and italic marks removed, white space collapsed.
std::string strip_emphasis(std::string_view text);

// The first group of every match, without emphasis, kept when it has 20 bytes and 4 words.
std::vector<std::string> collect_learning_items(const Regex& expression, std::string_view text);

// The learning-heading expression, built once from the heading table.
const Regex& learning_header_regex();
// Its pattern text.
const std::string& learning_header_pattern();
const Regex& numbered_learning_regex();
const Regex& bullet_learning_regex();

}  // namespace velto::rules
