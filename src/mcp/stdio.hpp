#pragma once
// The MCP service on standard input and output: one JSON-RPC 2.0 message per line each way.
// One reader takes the lines in, one writer owns standard output (the log goes to standard
// error), and tool calls run on a small pool so that listings and pings never wait behind a
// slow call. At the end of input every call in flight is answered before the service returns.

#include <expected>
#include <memory>
#include <string>

#include "mcp/server.hpp"

namespace velto::mcp {

// Checks the selection, builds the server and serves until input ends. A failure is returned
// for a bad selection, and when the client's first message cannot open a session.
std::expected<void, std::string> serve_stdio(std::shared_ptr<SharedStore> store, const ServerOptions& options);

// The service itself on the given descriptors, for a server already built.
std::expected<void, std::string> serve_mcp_stream(MemoryServer& server, int in_fd, int out_fd);

}  // namespace velto::mcp
