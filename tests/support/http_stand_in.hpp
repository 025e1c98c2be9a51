#pragma once
// A small HTTP/1.1 server on 127.0.0.1 for tests of the HTTP client and the model download:
// each path answers as its route says (a status with a body sent with its length, without one,
// or chunked; a redirect; a body that stalls half way). Connections are served one at a time on
// one thread, which the destructor stops and joins.

#include <atomic>
#include <cstdint>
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

class HttpStandIn {
 public:
  HttpStandIn();
  ~HttpStandIn();
  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  void route(const std::string& path, StandInRoute route);
  // A 302 to `location`.
  void redirect(const std::string& path, const std::string& location);
  // "http://127.0.0.1:PORT"
  std::string base() const;
  std::uint16_t port() const { return port_; }
  // The request heads received so far, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, StandInRoute> routes_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace velto::testing
