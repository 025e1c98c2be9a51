#pragma once
// What a request means: the three endpoints, the browser refusals, and the tool calls handed
// to the MCP layer through `ToolHost`.

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace velto::http {

// The tools behind the API. The MCP layer implements it over its memory server, so a call
// runs through the same parameter readers, handlers and output records as over stdio.
class ToolHost {
 public:
  virtual ~ToolHost() = default;
  virtual std::set<std::string> tool_names() const = 0;
  // Reads the arguments into the tool's parameter record, runs the tool and answers its output
  // record (200), the reader's refusal (400 "the arguments are not valid: …") or its tool
  // error. May throw when the handler aborted: the caller answers 500.
  virtual HttpResponse call_tool(std::string_view name, const nlohmann::ordered_json& arguments) = 0;
  // The `store_unavailable` tool error body once a handler aborted while it held the store.
  virtual std::optional<std::string> store_unavailable_body() const = 0;
};

// Who may talk to the API. Browsers must not: a page could otherwise read and write every
// memory through a DNS-rebound name or a cross-site request.
struct AccessRules {
  bool loopback_bind = true;         // check the Host header against the loopback names
  std::optional<std::string> token;  // when set, every request needs "Authorization: Bearer <token>"
};

struct HttpState {
  std::shared_ptr<ToolHost> host;
  std::set<std::string> tool_names;  // byte order
  AccessRules access;
  std::string version_line;
};

std::shared_ptr<HttpState> http_tool_index(std::shared_ptr<ToolHost> host, AccessRules access);

// The refusals that come before routing, or nothing when the request may go on.
std::optional<HttpResponse> check_access(const HttpState& state, const HttpRequest& request);

// A request that passed `check_access` is routed without its tool call.
enum class RouteKind { Reply, ToolCall };
struct Route {
  RouteKind kind = RouteKind::Reply;
  HttpResponse reply;  // with Reply
  std::string tool;    // with ToolCall
};
Route route_http_request(const HttpState& state, const HttpRequest& request);

// The tool call itself: reads the body as a JSON object and hands it to the host. Runs on the
// blocking pool; throws when the handler aborted.
HttpResponse dispatch_http_tool_call(const HttpState& state, std::string_view tool, std::string_view body);

// A host name of the Host header that names this machine's loopback: localhost, an IPv4
// address in 127.0.0.0/8 or [::1], each with or without a port.
bool is_loopback_host(std::string_view host);

// Equal texts, compared in time that does not depend on where they differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}  // namespace velto::http
