/*
 * Serves the HTTP API's tool calls from a memory server held in this process. A name is looked up
 * among the server's tool routes, the route runs with the given arguments, and its outcome becomes
 * the HTTP response. A read-ahead worker shares the server's store and is told when each call
 * begins and ends.
 */
#include "http/tool_host.hpp"

#include <memory>
#include <nlohmann/json.hpp>

#include "http/request.hpp"
#include "mcp/read_ahead.hpp"
#include "mcp/server.hpp"
#include "mcp/stdio.hpp"
#include "mcp/tool_error.hpp"
#include "util/json_reader.hpp"

namespace velto::http {

namespace {

static_assert(kMaxBodyBytes == mcp::kMaxLineBytes,
              "a client's request has one size limit, whether it comes as a body or as a line on standard input");
static_assert(kMaxBodyValues == mcp::kMaxLineValues,
              "a client's request holds as many values, whether it comes as a body or as a line on standard input");

class MemoryServerHost final : public ToolHost {
 public:
  // Members initialize in declaration order, so the read-ahead takes the store from server_, which
  // is already filled, and not from the moved-from parameter.
  explicit MemoryServerHost(mcp::MemoryServer server)
      : server_(std::move(server)), read_ahead_(std::make_unique<mcp::ReadAhead>(server_.store)) {}

  std::set<std::string> tool_names() const override {
    std::set<std::string> names;
    for (const auto& [name, route] : server_.tool_router) names.insert(name);
    return names;
  }

  HttpResponse call_tool(std::string_view name, const nlohmann::ordered_json& arguments) override {
    const mcp::ToolRoute* route = mcp::find_tool_route(server_, name);
    if (!route) return http_unknown_endpoint_error(name);
    // Reading ahead waits while a call runs, and for a moment after.
    struct Call {
      mcp::ReadAhead& ahead;
      explicit Call(mcp::ReadAhead& a) : ahead(a) { ahead.call_began(); }
      // The destructor pairs every call_began with a call_ended, on the refused return and on an
      // exception too. An unknown name returns before either.
      ~Call() { ahead.call_ended(); }
    } call(*read_ahead_);
    const mcp::ToolOutcome outcome = mcp::call_tool_route(server_, *route, &arguments);
    if (const auto* refused = std::get_if<mcp::InvalidArguments>(&outcome))
      return http_invalid_arguments("the arguments are not valid: " + refused->message);
    const auto& result = std::get<mcp::ToolResult>(outcome);
    return tool_result_to_http({&result.structured, {}, result.is_error});
  }

  std::optional<std::string> store_unavailable_body() const override {
    // A server without a store gets nullopt here, just like one whose store mutex is not poisoned.
    if (!server_.store || !server_.store->mutex.poisoned()) return std::nullopt;
    return util::json_text(mcp::tool_error("store_unavailable", mcp::kStoreUnavailableMessage).structured);
  }

 private:
  mcp::MemoryServer server_;
  // Stopped first, while the store is open.
  std::unique_ptr<mcp::ReadAhead> read_ahead_;
};

}  // namespace

std::shared_ptr<ToolHost> memory_server_host(mcp::MemoryServer server) {
  return std::make_shared<MemoryServerHost>(std::move(server));
}

}  // namespace velto::http
