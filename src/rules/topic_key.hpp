#pragma once
// Topic keys proposed to agents: family "/" slug, e.g. "bug/null-pointer-in-parser".

#include <string>
#include <string_view>

namespace velto::rules {

// Lower-case ASCII letters, digits, ".", "/" and "-", at most 100 bytes, or the empty text.
std::string slugify(std::string_view text);

// The suggested key for a memory's type, title and content (any may be empty).
std::string suggest_topic_key(std::string_view type, std::string_view title, std::string_view content);

}  // namespace velto::rules
