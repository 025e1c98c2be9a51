// The serve command: the local HTTP API over the memory server, until Ctrl-C.

#include <iostream>

#include "cli/run.hpp"
#include "cloud/config.hpp"
#include "http/server.hpp"
#include "http/tool_host.hpp"
#include "mcp/server.hpp"
#include "platform/env.hpp"
#include "store/store.hpp"

namespace velto::cli {

namespace {

constexpr std::string_view kPrefix = "velto serve: ";
constexpr const char* kTokenVariable = "VELTO_SERVE_TOKEN";

void notice(std::string_view line) { std::cerr << kPrefix << line << '\n' << std::flush; }

CliError serve_error(http::ServeError error) { return CliError(std::move(error.message), std::move(error.causes)); }

}  // namespace

CliResult run_serve(store::Store& store, const std::filesystem::path& cloud_config, const Serve& command) {
  // Replication runs beside the API only when cloud.json enables it; this build has no sync
  // client, so it says what does run either way.
  const auto config = cloud::load_cloud_config(cloud_config);
  if (config && cloud::cloud_config_runnable(*config))
    notice("cloud replication is configured, but this build cannot replicate yet, so only the HTTP API is running");
  else
    notice(
        "cloud replication is not configured, so only the HTTP API is running; run `velto cloud config set` to "
        "replicate as well");

  auto shared = std::make_shared<mcp::SharedStore>(store);
  mcp::MemoryServer server = mcp::build_memory_server(shared, mcp::ServerOptions{});

  auto bound = http::HttpServer::bind(command.bind);
  if (!bound) return std::unexpected(serve_error(std::move(bound.error())));
  http::HttpServer& listener = **bound;

  http::AccessRules access;
  access.loopback_bind = listener.is_loopback();
  access.token = platform::non_empty_env(kTokenVariable);
  // Any process that reaches a non-loopback address could read and write every memory, so
  // such an address is served only to callers that present the token.
  if (!access.loopback_bind && !access.token)
    return std::unexpected(CliError(
        "refusing to serve on " + listener.local_address() + ", which is not the loopback",
        {std::string("any process that can reach it could read and write every memory; set ") + kTokenVariable +
         " to a secret token and send it as Authorization: Bearer <token>, or bind to 127.0.0.1"}));

  notice(http::listening_line(listener.local_address(), listener.is_loopback()));
  auto state = http::http_tool_index(http::memory_server_host(std::move(server)), std::move(access));
  if (auto served = listener.serve(std::move(state)); !served) return std::unexpected(serve_error(std::move(served.error())));
  return {};
}

}  // namespace velto::cli
