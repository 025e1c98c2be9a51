#pragma once
// Calls to the sync server: the checked client, the three remote calls (pull page, push batch,
// health), the status check with the server's error envelope and the body limit. The token never
// reaches an error text: neither from the client nor echoed back by the server, whose text is
// shown with control characters escaped.

#include <cstdint>
#include <expected>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_client.hpp"
#include "sync/pulled_record.hpp"

namespace velto::cloud {

inline constexpr std::uint64_t REMOTE_BODY_LIMIT_BYTES = 67108864;
// Error bodies are read no further than this.
inline constexpr std::uint64_t kErrorBodyLimitBytes = 65536;
// What stands in an error for the token, in every form a server echoed it back in.
inline constexpr std::string_view kRedacted = "[redacted]";

struct HttpStatusError {
  std::string operation;
  std::uint16_t status = 0;
  std::string error_class;
  std::string error_code;
  std::string message;
};

struct RemoteError {
  enum class Kind { InvalidUrl, Build, Request, Status, InvalidResponse };
  Kind kind = Kind::Request;
  std::string text;        // the URL message, the client's error or the reader's message
  HttpStatusError status;  // Status only

  std::string message() const;
};

struct RemoteClient {
  net::Url base;  // its path ends in "/"
  std::string token;
  // Polled while a call waits; true abandons it at once.
  std::function<bool()> cancelled;
};

bool is_loopback_host(std::string_view host);
std::expected<RemoteClient, RemoteError> validate_cloud_server_url(std::string_view server, std::string_view token);
std::expected<std::string, RemoteError> endpoint_url(const RemoteClient& client, std::string_view path);
std::expected<std::string, RemoteError> endpoint_url_with_query(
    const RemoteClient& client, std::string_view path, const std::vector<std::pair<std::string, std::string>>& query);

// The Status error of a refused answer, from its status and body.
HttpStatusError status_error(std::string_view operation, int status, std::string_view body);

std::expected<nlohmann::ordered_json, RemoteError> fetch_server_health(const RemoteClient& client);

struct PullMutationsResponse {
  std::vector<sync::StoredMutation> mutations;
  bool has_more = false;
  std::int64_t latest_seq = 0;
};
std::expected<PullMutationsResponse, RemoteError> read_pull_response(std::string_view body);
std::expected<PullMutationsResponse, RemoteError> fetch_mutation_page(const RemoteClient& client,
                                                                      std::int64_t since_seq, std::uint64_t limit);

// Posts one push body; the accepted_seqs of the answer, in its order.
std::expected<std::vector<std::int64_t>, RemoteError> post_push_batch(const RemoteClient& client, std::string body);

}  // namespace velto::cloud
