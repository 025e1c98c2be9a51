#pragma once
// The HTTP API's listener: binding, the accept loop with its connection permits, one request
// per connection under the read and write deadlines, and Ctrl-C. Asio stays in the .cpp.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/routes.hpp"

namespace velto::http {

struct HttpLimits {
  std::size_t max_connections = 128;
  std::chrono::milliseconds read_timeout{10000};
  std::chrono::milliseconds write_timeout{10000};
};

struct ServeError {
  std::string message;
  std::vector<std::string> causes;
};

// The listening line: loopback addresses plainly, any other with its warning.
std::string listening_line(std::string_view address, bool loopback);

class HttpServer {
 public:
  // Resolves "host:port" into the addresses to try, in order; nothing is bound yet, so a start
  // that is refused after this never held the port.
  static std::expected<std::unique_ptr<HttpServer>, ServeError> resolve(std::string_view bind_text,
                                                                        HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The first address to try, in socket-address form; empty when none resolved.
  std::string first_address() const;
  // Keeps only the loopback addresses to try; false when that leaves none of those resolved.
  bool keep_loopback_only();

  // Binds the first address that works, without listening; from then on SIGINT and SIGTERM are
  // watched.
  std::expected<void, ServeError> bind();
  // Starts listening on the bound address.
  std::expected<void, ServeError> listen();

  // The bound address in socket-address form ("127.0.0.1:7437", "[::1]:7437").
  const std::string& local_address() const;
  // 127.0.0.0/8 or exactly ::1.
  bool is_loopback() const;

  // Serves until SIGINT or SIGTERM; then accepts nothing more, closes the connections whose
  // request has not been read in full, answers the others and returns. A second signal returns
  // at once.
  std::expected<void, ServeError> serve(std::shared_ptr<HttpState> state);

 private:
  struct Impl;
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velto::http
