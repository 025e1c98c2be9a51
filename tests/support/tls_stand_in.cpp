/*
 * Runs a small TLS server and a CONNECT proxy, each on a loopback port the kernel picks and on a
 * thread of its own. Both loops wait for a connection in short poll slices, handle it to its end
 * and look at the stop flag again, which is how the destructors get their threads back. The TLS
 * side makes its key and certificate first, writes the certificate out for the client and then
 * answers one request per connection. The proxy records each request head, then refuses it or
 * copies bytes both ways. The mutex in each class guards what the test thread and the serving
 * thread share beyond the atomics.
 */
#include "support/tls_stand_in.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace velto::testing {
namespace {

// The port in addr stays 0, so bind picks a free one; getsockname then reads back which it was,
// and the caller gets it through port.
int loopback_listener(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0)
    throw std::runtime_error("bind or listen failed");
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  return fd;
}

// Accepts the next connection, or -1 when none came within a poll slice.
int accept_one(int listener) {
  pollfd p{listener, POLLIN, 0};
  // The 50 ms slice bounds how long an idle serve loop takes to notice stop_; a poll error also
  // comes back as -1 and is simply tried again.
  if (::poll(&p, 1, 50) <= 0) return -1;
  const int fd = ::accept(listener, nullptr, nullptr);
  if (fd >= 0) {
    // Without these 5 s limits a client that connects and stays silent would block the only
    // serving thread in a read, and the destructor's join with it.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; a SIGPIPE would end the
    // whole test process. A send may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A request head read byte by byte, so nothing after it is taken from the socket.
std::string read_head(int fd) {
  std::string head;
  char c = 0;
  while (head.size() < 65536 && !head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

// Builds a fresh P-256 key and a certificate signed with it, writes the certificate to pem and
// gives back a context the caller must free.
SSL_CTX* self_signed_context(const std::filesystem::path& pem) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago until a day from now, so a small clock difference does not make the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // The address goes into the subject alternative name because clients match an IP host against
  // that; CA:TRUE lets the same certificate serve as the client's trust anchor.
  for (const auto& [nid, value] :
       {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  if (FILE* out = std::fopen(pem.c_str(), "w")) {
    PEM_write_X509(out, cert);
    std::fclose(out);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  // The context holds its own references to both, so these calls drop only this function's.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ctx;
}

}  // namespace

TlsStandIn::TlsStandIn() {
  // The context, the PEM file and the listener must exist before the thread starts, as serve uses
  // the context and the listener without a lock.
  context_ = self_signed_context(certificate());
  listener_ = loopback_listener(port_);
  thread_ = std::thread([this] { serve(); });
}

TlsStandIn::~TlsStandIn() {
  // The flag is set before the join, and the socket and context are released only after it, when
  // serve can no longer touch them.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  SSL_CTX_free(static_cast<SSL_CTX*>(context_));
}

void TlsStandIn::redirect(std::string location) {
  std::lock_guard lock(mutex_);
  location_ = std::move(location);
}

void TlsStandIn::serve() {
  while (!stop_) {
    const int fd = accept_one(listener_);
    if (fd < 0) continue;
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(context_));
    SSL_set_fd(ssl, fd);
    // A client that breaks off the handshake gets no answer and is not counted; the loop goes on
    // with the next connection.
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char c = 0;
      while (head.size() < 65536 && !head.ends_with("\r\n\r\n") && SSL_read(ssl, &c, 1) == 1) head += c;
      std::string location;
      {
        // Copied out so that the lock is not held during the write, where a slow client could
        // block redirect().
        std::lock_guard lock(mutex_);
        location = location_;
      }
      // Content-Length is 4 because the body is the JSON string "ok" with its two quotes.
      const std::string answer =
          location.empty()
              ? "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4\r\n"
                "Connection: close\r\n\r\n\"ok\""
              : "HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      if (SSL_write(ssl, answer.data(), static_cast<int>(answer.size())) > 0) ++answered_;
      SSL_shutdown(ssl);
    }
    // OpenSSL's error queue belongs to the thread, so errors of this connection would otherwise
    // still be there when the next one is handled.
    ERR_clear_error();
    SSL_free(ssl);
    ::close(fd);
  }
}

ConnectProxy::ConnectProxy(bool refuse) : refuse_(refuse) {
  listener_ = loopback_listener(port_);
  thread_ = std::thread([this] { serve(); });
}

ConnectProxy::~ConnectProxy() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
}

std::vector<std::string> ConnectProxy::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void ConnectProxy::serve() {
  while (!stop_) {
    const int fd = accept_one(listener_);
    if (fd < 0) continue;
    tunnel(fd);
    ::close(fd);
  }
}

void ConnectProxy::tunnel(int client) {
  const std::string head = read_head(client);
  {
    // Recorded before the refusal check, so requests() also lists the heads that were turned down.
    std::lock_guard lock(mutex_);
    requests_.push_back(head);
  }
  if (refuse_) {
    send_all(client, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  // "CONNECT 127.0.0.1:PORT HTTP/1.1": only loopback targets are reached.
  const auto colon = head.find(':');
  const auto space = head.find(' ', colon);
  if (!head.starts_with("CONNECT 127.0.0.1:") || space == std::string::npos) {
    send_all(client, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    return;
  }
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(std::stoi(head.substr(colon + 1, space - colon - 1))));
  if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    send_all(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
    ::close(server);
    return;
  }
  send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
  // A tunnel lasts at most 10 s, and the 50 ms poll below lets stop_ end it sooner.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char buffer[16384];
  while (!stop_ && std::chrono::steady_clock::now() < give_up) {
    pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    if (::poll(p, 2, 50) <= 0) continue;
    bool closed = false;
    for (int i = 0; i < 2 && !closed; ++i) {
      // Hang-ups and errors are read too, so that recv hands over any bytes still waiting before
      // it reports the end.
      if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::recv(p[i].fd, buffer, sizeof buffer, 0);
      // p[1 - i] is the other side. The n <= 0 test comes first, so a failed recv's -1 never
      // reaches the cast. An end on either side closes the whole tunnel.
      closed = n <= 0 || !send_all(p[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    if (closed) break;
  }
  ::close(server);
}

}  // namespace velto::testing
