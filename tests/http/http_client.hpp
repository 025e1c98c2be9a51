/*
 * Runs one request per connection: exchange connects, sends, optionally half-closes, gathers the
 * reply and closes the descriptor. Status and body are cut out only after reading has ended, so a
 * partial reply still yields its raw bytes. The request builders return complete text, blank line
 * included, ready to be handed to exchange or altered first.
 */
#pragma once
// A raw loopback HTTP client for the serve tests: sends exactly the bytes given, so malformed
// heads, partial bodies and half-closes reach the server as written.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>

#include "support/timing.hpp"

namespace velto::testing {

struct RawReply {
  // True whenever no byte arrived, which includes a timeout and a failed connect.
  bool closed_without_reply = false;
  std::string bytes;
  int status = 0;
  std::string body;
};

// The caller owns the returned descriptor and must close it; -1 means the connection was not made.
inline int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

inline void send_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the test process.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Everything the server sends until it closes, or until the time runs out.
inline RawReply read_reply(int fd, int timeout_ms) {
  RawReply reply;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // Recomputed on each round, so the timeout bounds the whole reply and not each single read.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    reply.bytes.append(chunk, static_cast<std::size_t>(n));
  }
  reply.closed_without_reply = reply.bytes.empty();
  // "HTTP/1.1 " is nine characters long, so the three status digits start at index 9. A shorter
  // reply leaves the status 0.
  if (reply.bytes.size() > 12) reply.status = std::stoi(reply.bytes.substr(9, 3));
  if (const auto blank = reply.bytes.find("\r\n\r\n"); blank != std::string::npos)
    reply.body = reply.bytes.substr(blank + 4);
  return reply;
}

// Sends the bytes, optionally shuts the sending side, and reads the reply.
inline RawReply exchange(int port, const std::string& bytes, bool shut_write = true,
                         int timeout_ms = kHangGuard.count()) {
  const int fd = connect_loopback(port);
  if (fd < 0) return {true, "", 0, ""};
  send_all(fd, bytes);
  // Only the sending side is shut, so the server sees the end of input while its reply can still
  // be read.
  if (shut_write) ::shutdown(fd, SHUT_WR);
  RawReply reply = read_reply(fd, timeout_ms);
  ::close(fd);
  return reply;
}

// Each line in extra_headers must bring its own \r\n, because the text is pasted in directly
// before Content-Length.
inline std::string post(std::string_view path, std::string_view body, std::string_view extra_headers = "") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
         std::string(extra_headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

inline std::string get(std::string_view path, std::string_view extra_headers = "") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra_headers) + "\r\n";
}

}  // namespace velto::testing
