#pragma once
// The answer to one MCP request: protocol metadata checks, the method table, initialize with
// version negotiation, discovery, the tool listing and tool calls, shaped for the protocol
// version the request speaks.

#include <expected>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "mcp/server.hpp"

namespace velto::mcp {

struct RpcError {
  int code = 0;
  std::string message;
  std::optional<nlohmann::ordered_json> data;
};

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kUnsupportedProtocolVersion = -32022;

inline constexpr std::string_view kMetaProtocolVersion = "io.modelcontextprotocol/protocolVersion";
inline constexpr std::string_view kMetaClientCapabilities = "io.modelcontextprotocol/clientCapabilities";
inline constexpr std::string_view kMetaServerInfo = "io.modelcontextprotocol/serverInfo";
inline constexpr std::string_view kDeserializeFailurePrefix = "failed to deserialize parameters: ";

// One client's session: the peer information of its initialize, the version negotiated then,
// and whether it was opened without initialize. Requests of the session may run at once.
class McpSession {
 public:
  explicit McpSession(MemoryServer& server) : server_(server) {}

  MemoryServer& server() const { return server_; }
  void mark_opened_without_initialize();
  bool opened_without_initialize() const;
  std::optional<std::string> negotiated_version() const;
  // JSON-RPC batches are part of 2025-03-26 alone: the version before did not have them yet and
  // the later ones removed them.
  bool accepts_batches() const;
  void store_initialize(nlohmann::ordered_json peer_info, std::string negotiated);

 private:
  MemoryServer& server_;
  mutable std::mutex mutex_;
  std::optional<nlohmann::ordered_json> peer_info_;
  std::optional<std::string> negotiated_;
  bool without_initialize_ = false;
};

// The route of the tool a tools/call's params name, or null when the server offers none by that name.
const ToolRoute* called_tool_route(const McpSession& session, const nlohmann::ordered_json& params);

// The result of the request's method, or its JSON-RPC error. `params` may be null. A caller that
// has looked up a tools/call's route already (called_tool_route) passes it, found or null.
std::expected<nlohmann::ordered_json, RpcError> handle_mcp_request(
    McpSession& session, std::string_view method, const nlohmann::ordered_json& params,
    std::optional<const ToolRoute*> looked_up_route = std::nullopt);

// Both metadata keys are present and well formed in these params.
bool carries_full_meta(const nlohmann::ordered_json& params);

// The version an initialize that asked for `requested` is answered with.
std::string negotiate_protocol_version(const nlohmann::ordered_json& requested);

}  // namespace velto::mcp
