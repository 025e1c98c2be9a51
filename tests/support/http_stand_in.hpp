#pragma once
// A small HTTP/1.1 server on 127.0.0.1 (or another IPv4 address of this host) for tests of the HTTP client and the
// model download: each path answers as its route says (a status with a body sent with its length, without one, or
// chunked; a redirect; a body that stalls half way). Connections are served one at a time on one thread, which the
// destructor stops and joins.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace velto::testing {

struct StandInRoute {
  enum class Body { Length, UntilClose, Chunked, Stall };
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Body mode = Body::Length;
};

// One request as received, for a handler that answers by what was asked.
struct StandInRequest {
  std::string method;
  std::string target;  // path and query
  std::string head;    // the request line and headers
  std::string body;    // read by its Content-Length
  // The value of the first header of that name (any case), or empty.
  std::string header(const std::string& name) const;
};
using StandInHandler = std::function<StandInRoute(const StandInRequest&)>;

class HttpStandIn {
 public:
  explicit HttpStandIn(const std::string& address = "127.0.0.1");
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  void route(const std::string& path, StandInRoute route);
  // A 302 to `location`.
  void redirect(const std::string& path, const std::string& location);
  // Every request is answered by the handler in place of the routes.
  void handle(StandInHandler handler);
  // "http://ADDRESS:PORT"
  std::string base() const;
  std::uint16_t port() const { return port_; }
  // The request heads received so far, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  std::string address_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, StandInRoute> routes_;
  StandInHandler handler_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace velto::testing
