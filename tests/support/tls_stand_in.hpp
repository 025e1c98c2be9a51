#pragma once
// TLS and proxy stand-ins on 127.0.0.1 for the HTTPS client: a server whose certificate is
// self-signed (made fresh for each stand-in, valid for 127.0.0.1 only) answering every request
// with 200 "ok" (or a redirect), and a CONNECT proxy that tunnels to any loopback port or refuses with 407.
// Each serves one connection at a time on one thread, stopped and joined on destruction.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.hpp"

namespace velto::testing {

class TlsStandIn {
 public:
  TlsStandIn();
  ~TlsStandIn();
  TlsStandIn(const TlsStandIn&) = delete;
  TlsStandIn& operator=(const TlsStandIn&) = delete;

  std::uint16_t port() const { return port_; }
  // The certificate in PEM: a client that trusts it (SSL_CERT_FILE) can finish a handshake.
  std::filesystem::path certificate() const { return dir_.path() / "cert.pem"; }
  // How many requests were answered after a completed handshake.
  int answered() const { return answered_.load(); }
  // From now on every request is answered with a 302 to this address.
  void redirect(std::string location);

 private:
  void serve();

  TempDir dir_;
  void* context_ = nullptr;  // SSL_CTX
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0};
  std::mutex mutex_;
  std::string location_;
  std::thread thread_;
};

class ConnectProxy {
 public:
  explicit ConnectProxy(bool refuse = false);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // The request heads received, in order.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void tunnel(int client);

  bool refuse_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace velto::testing
