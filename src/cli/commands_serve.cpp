// The serve command: the local HTTP API over the memory server, until Ctrl-C.

#include "cli/commands_serve.hpp"

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/workers.hpp"
#include "http/server.hpp"
#include "http/tool_host.hpp"
#include "mcp/server.hpp"
#include "platform/env.hpp"
#include "store/store.hpp"
#include "util/text.hpp"

namespace velto::cli {

namespace {

constexpr std::string_view kPrefix = "velto serve: ";
constexpr const char* kTokenVariable = "VELTO_SERVE_TOKEN";
constexpr std::string_view kNoReplication =
    "cloud replication is not configured, so only the HTTP API is running; run `velto cloud config set` to "
    "replicate as well";
constexpr std::string_view kReadOnlyServing =
    "the store is read without being written here, so only the HTTP API is running, without cloud replication, "
    "and the tools that write change nothing";

// stdio rather than iostream: the streams' set-up would run at every start of every command.
void notice(std::string_view line) {
  const std::string text = std::string(kPrefix).append(line) + '\n';
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

CliError serve_error(http::ServeError error) { return CliError(std::move(error.message), std::move(error.causes)); }

}  // namespace

// Everything that can refuse the start is checked before the port is bound, and the workers start
// only once it is: a refused start never listens, nor leaves a worker behind.
CliResult run_serve(store::Store& store, const std::filesystem::path& cloud_config, const Serve& command) {
  auto replication = read_autosync_config(cloud_config);
  if (!replication) return std::unexpected(std::move(replication.error()));

  auto resolved = http::HttpServer::resolve(command.bind);
  if (!resolved) return std::unexpected(serve_error(std::move(resolved.error())));
  http::HttpServer& listener = **resolved;

  // The header's value is compared trimmed, so blanks around the token could never be sent, and a
  // token of blanks alone would refuse every request: it counts as no token at all.
  std::optional<std::string> token_value;
  const auto token = platform::non_empty_env(kTokenVariable);
  if (token && !util::is_blank(*token)) token_value = std::string(util::trim(*token));
  // Any process that reaches a non-loopback address could read and write every memory, so
  // such an address is served only to callers that present the token; without one, only the
  // loopback addresses the name resolved to are tried.
  const std::string first_address = listener.first_address();
  if (!token_value && !listener.keep_loopback_only()) {
    std::vector<std::string> causes;
    if (token) causes.push_back(std::string(kTokenVariable) + " holds only white space, which is no token");
    causes.push_back(std::string("any process that can reach it could read and write every memory; set ") +
                     kTokenVariable +
                     " to a secret token and send it as Authorization: Bearer <token>, or bind to 127.0.0.1");
    return std::unexpected(
        CliError("refusing to serve on " + first_address + ", which is not the loopback", std::move(causes)));
  }

  if (auto bound = listener.bind(); !bound) return std::unexpected(serve_error(std::move(bound.error())));

  // The workers stop, and are waited for, however serving ends. A store that cannot be written
  // here is served for reading alone, with no worker that writes beside it.
  struct Workers {
    std::optional<BackgroundWorker> autosync;
    std::optional<BackfillWorker> backfill;
    // Kept until the keeper has stopped: the server's commits leave their checkpoints to it.
    std::shared_ptr<store::LogGrowth> growth;
    std::optional<CheckpointWorker> checkpoints;
    ~Workers() {
      if (autosync) stop_background_worker(std::move(*autosync));
      if (backfill) stop_backfill_worker(std::move(*backfill));
      if (checkpoints) stop_checkpoint_worker(std::move(*checkpoints));
    }
  } workers;
  if (store.write_block() != store::WriteBlock::None) {
    notice(kReadOnlyServing);
  } else {
    auto autosync = spawn_autosync_thread(store.options(), std::move(*replication));
    if (!autosync) return std::unexpected(std::move(autosync.error()));
    workers.autosync = std::move(*autosync);
    if (!workers.autosync) notice(kNoReplication);
    auto backfill = spawn_backfill_thread(store.options());
    if (!backfill) return std::unexpected(std::move(backfill.error()));
    workers.backfill = std::move(*backfill);
    workers.growth = watch_log_growth(store);
    auto checkpoints = spawn_checkpoint_thread(store.options(), workers.growth);
    if (!checkpoints) return std::unexpected(std::move(checkpoints.error()));
    workers.checkpoints = std::move(*checkpoints);
  }

  auto shared = std::make_shared<mcp::SharedStore>(store);
  mcp::MemoryServer server = mcp::build_memory_server(shared, mcp::ServerOptions{});

  if (auto listening = listener.listen(); !listening) return std::unexpected(serve_error(std::move(listening.error())));
  http::AccessRules access;
  access.loopback_bind = listener.is_loopback();
  access.token = std::move(token_value);
  notice(http::listening_line(listener.local_address(), listener.is_loopback()));
  auto state = http::http_tool_index(http::memory_server_host(std::move(server)), std::move(access));
  if (auto served = listener.serve(std::move(state)); !served)
    return std::unexpected(serve_error(std::move(served.error())));
  return {};
}

}  // namespace velto::cli
