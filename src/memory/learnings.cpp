// Placeholder until the content rules land.
#include "memory/learnings.hpp"

namespace velto::memory {

std::optional<std::string> headline(std::string_view, std::size_t) { return std::nullopt; }

}  // namespace velto::memory
