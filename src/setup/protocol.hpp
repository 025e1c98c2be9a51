#pragma once
// The memory protocol: standing instructions for an agent, kept between two marker lines in its
// instruction file so that setup can renew or remove them without touching the user's text.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "setup/agents.hpp"
#include "setup/plan.hpp"

namespace velto::setup {

inline constexpr std::string_view PROTOCOL_BEGIN_MARKER =
    "<!-- BEGIN VELTO MEMORY PROTOCOL - managed by velto setup -->";
inline constexpr std::string_view PROTOCOL_END_MARKER = "<!-- END VELTO MEMORY PROTOCOL -->";
extern const std::string_view PROTOCOL_TEXT;

std::string protocol_block();
std::string strip_protocol_blocks(std::string_view text);
std::string upsert_protocol_block(std::string_view existing);
std::string remove_protocol_block(std::string_view text);

// Another agent that uses the same instruction file and still has velto configured.
SetupResult<std::optional<std::string>> instruction_file_shared_with(std::string_view agent_id,
                                                                     const std::filesystem::path& instructions,
                                                                     const AgentEnvironment& env);

// Paths equal component by component: doubled separators and "." components do not count.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace velto::setup
