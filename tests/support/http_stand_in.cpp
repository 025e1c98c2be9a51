/*
 * Serves prepared HTTP/1.1 answers over a real IPv4 socket from a background thread, one
 * connection and one request at a time. The constructor binds and listens before it starts the
 * thread, so a client can connect as soon as the object exists. serve() accepts and hands the
 * connection to answer(), which reads the request, takes the reply from the handler or the routes,
 * and leaves the closing to serve(). The test's thread and the server's share routes, handler and
 * request log under mutex_; stop_ is atomic and is checked between waits of at most 50 ms.
 */
#include "support/http_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace velto::testing {
namespace {

bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has
    // hung up into an error return instead of a SIGPIPE that would kill the test process.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

std::string StandInRequest::header(const std::string& name) const {
  // The leading line break ties the name to the start of a line, so "Length" does not match inside
  // "Content-Length".
  const std::string wanted = "\r\n" + lower(name) + ":";
  const std::string folded = lower(head);
  const auto at = folded.find(wanted);
  if (at == std::string::npos) return {};
  auto start = at + wanted.size();
  auto end = head.find("\r\n", start);
  while (start < end && head[start] == ' ') ++start;
  return head.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

HttpStandIn::HttpStandIn(const std::string& address) : address_(address) {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) throw std::runtime_error("not an IPv4 address");
  // Port 0 lets the kernel pick a free port; getsockname() below reads back which one.
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 16) != 0)
    throw std::runtime_error("bind or listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HttpStandIn::~HttpStandIn() {
  // The order matters: the thread must have ended before the listener it polls is closed.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

// Replaces an earlier route for the same path. The lookup compares the whole request target, so a
// route for "/a" does not answer "/a?x=1".
void HttpStandIn::route(const std::string& path, StandInRoute route) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(route);
}

void HttpStandIn::redirect(const std::string& path, const std::string& location) {
  StandInRoute r;
  r.status = 302;
  r.reason = "Found";
  r.headers = {{"Location", location}};
  r.body = "moved";
  // route() takes the mutex itself, and std::mutex is not recursive, so it must not be held here.
  route(path, std::move(r));
}

void HttpStandIn::handle(StandInHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

std::string HttpStandIn::base() const { return "http://" + address_ + ":" + std::to_string(port_); }

std::vector<std::string> HttpStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpStandIn::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept(listener_, nullptr, nullptr);
    if (fd < 0) continue;
    answer(fd);
    ::close(fd);
  }
}

void HttpStandIn::answer(int fd) {
  std::string head;
  // One deadline covers head and body together, so a slow client cannot hold the only serving
  // thread for long.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    if (stop_ || std::chrono::steady_clock::now() > give_up) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
    // Not HTTP (a TLS hello, say): hang up at once.
    if (head[0] < 'A' || head[0] > 'Z') return;
  }
  const auto first_space = head.find(' ');
  const auto second_space = head.find(' ', first_space + 1);
  // For "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which gives the 6 characters "/a?b=1".
  const std::string path = head.substr(first_space + 1, second_space - first_space - 1);
  StandInRequest request;
  const auto head_end = head.find("\r\n\r\n");
  request.method = head.substr(0, first_space);
  request.target = path;
  request.head = head.substr(0, head_end);
  // The reads above may already have taken part of the body; the 4 skips the blank line's
  // "\r\n\r\n".
  request.body = head.substr(head_end + 4);
  const std::string length = request.header("Content-Length");
  const std::size_t wanted = length.empty() ? 0 : std::stoul(length);
  while (request.body.size() < wanted) {
    if (stop_ || std::chrono::steady_clock::now() > give_up) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[65536];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.body.append(buffer, static_cast<std::size_t>(n));
  }
  StandInHandler handler;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the handler runs without the mutex and may itself call route() or requests().
    handler = handler_;
  }
  StandInRoute r;
  if (handler) {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request.head);
    }
    r = handler(request);
  } else {
    std::lock_guard lock(mutex_);
    requests_.push_back(request.head);
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      r.status = 404;
      r.reason = "Not Found";
      r.body = "no such file";
    } else {
      r = it->second;
    }
  }
  std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\n";
  for (const auto& [name, value] : r.headers) out += name + ": " + value + "\r\n";
  switch (r.mode) {
    case StandInRoute::Body::Length:
      out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n" + r.body;
      send_all(fd, out);
      return;
    // With no length given, the body ends where serve() closes the connection.
    case StandInRoute::Body::UntilClose:
      out += "Connection: close\r\n\r\n" + r.body;
      send_all(fd, out);
      return;
    case StandInRoute::Body::Chunked: {
      out += "Transfer-Encoding: chunked\r\n\r\n";
      // A body of 5000 bytes goes out as pieces of 4096 and 904, with the hexadecimal sizes "1000"
      // and "388".
      for (std::size_t at = 0; at < r.body.size(); at += 4096) {
        const std::string piece = r.body.substr(at, 4096);
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
        out += size + piece + "\r\n";
      }
      out += "0\r\n\r\n";
      send_all(fd, out);
      return;
    }
    case StandInRoute::Body::Stall: {
      // Promises twice what is sent: after a 10-byte body the client still waits for 10 more.
      out += "Content-Length: " + std::to_string(r.body.size() * 2) + "\r\n\r\n" + r.body;
      if (!send_all(fd, out)) return;
      // Holds the connection open, sending nothing more, until the client gives up.
      while (!stop_) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) > 0) {
          char buffer[256];
          if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
        }
      }
      return;
    }
  }
}

}  // namespace velto::testing
