#pragma once
// The server's description of itself for initialize and server/discover: default protocol
// version, capabilities, identity and the instructions that tell an agent how to use the tools.

#include <array>
#include <nlohmann/json_fwd.hpp>
#include <string_view>

namespace velto::mcp {

inline constexpr std::array<std::string_view, 5> SUPPORTED_PROTOCOL_VERSIONS = {
    "2024-11-05", "2025-03-26", "2025-06-18", "2025-11-25", "2026-07-28"};
inline constexpr std::string_view kDefaultProtocolVersion = "2025-11-25";

extern const std::string_view SERVER_INSTRUCTIONS;

// {"name":"velto","title":"Velto","version":<version line>}
nlohmann::ordered_json server_identity();
// protocolVersion (the default), capabilities {"tools":{}}, serverInfo, instructions.
nlohmann::ordered_json server_info();

}  // namespace velto::mcp
