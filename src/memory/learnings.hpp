#pragma once
// Learnings and headlines read out of session summaries.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velto::memory {

// The first line of a text that reads like a sentence, cut to `max_chars` characters with "…".
std::optional<std::string> headline(std::string_view text, std::size_t max_chars);

}  // namespace velto::memory
