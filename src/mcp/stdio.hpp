#pragma once
// The MCP service on standard input and output: one JSON-RPC 2.0 message per line each way.
// One reader takes the lines in, one writer owns standard output (the log goes to standard
// error), and tool calls run on a small pool so that listings and pings never wait behind a
// slow call. At the end of input every call in flight is answered before the service returns.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "mcp/server.hpp"

namespace velto::mcp {

// The longest line a client may send, the same bound as the HTTP API's request body. A longer
// line is answered with kLineTooLong (Invalid Request, id null) and the service goes on.
inline constexpr std::size_t kMaxLineBytes = 8388608;
inline constexpr std::string_view kLineTooLong = "Invalid Request: the line is longer than 8388608 bytes";

// What reading a line may cost is bounded by the values it holds (member names counted) and by
// how deep it nests, whatever its bytes: a line past either is refused with Invalid Request and
// its own id, counted while it is read, before anything of it is built.
inline constexpr std::size_t kMaxLineValues = 100000;
inline constexpr std::size_t kMaxLineDepth = 512;
inline constexpr std::string_view kLineTooManyValues = "Invalid Request: the line holds more than 100000 JSON values";
inline constexpr std::string_view kLineTooDeep = "Invalid Request: the line nests deeper than 512 levels";
inline constexpr std::string_view kInvalidRequestMessage = "Invalid Request";

// Checks the selection, builds the server and serves until input ends. A failure is returned
// for a bad selection, and when the client's first message cannot open a session.
std::expected<void, std::string> serve_stdio(std::shared_ptr<SharedStore> store, const ServerOptions& options);

// The service itself on the given descriptors, for a server already built.
std::expected<void, std::string> serve_mcp_stream(MemoryServer& server, int in_fd, int out_fd);

}  // namespace velto::mcp
