#pragma once
// The program's one HTTP(S) client: a request in, a whole response out, for the model download
// and the cloud client. http and https only; TLS (created only when an https address is
// called) verifies the certificate and the host name; redirects are followed by hand with the
// same rules on every hop; one deadline covers the whole exchange, redirects included; the body
// is capped on its declared length and while it is read; the body is decoded only when the
// caller asks for gzip; a cancel hook is polled while waiting. An https call goes through the
// proxy of https_proxy (or HTTPS_PROXY) in a CONNECT tunnel unless no_proxy names its host. A
// plain http call connects only to a loopback address, whatever its host name resolves to, and
// sends nothing to a peer that is not one, nor to a program there that another user runs.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velto::net {

inline constexpr std::string_view kPlainHttpLoopbackOnly = "plain http is sent only to a loopback address";
inline constexpr std::string_view kListenerOwnerUnknown =
    "the user running the program listening there could not be found, so nothing is sent to it in the clear; use "
    "https";

struct Header {
  std::string name;
  std::string value;
};

struct Url {
  bool https = false;
  std::string host;  // without brackets for IPv6
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};

// http or https, an authority with a host, an optional port; everything else is refused.
std::expected<Url, std::string> parse_url(std::string_view text);
// `location` resolved against the address it was answered for.
std::expected<Url, std::string> resolve_location(const Url& base, std::string_view location);
std::string url_text(const Url& url);

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
  // The whole exchange must end by then, every redirect included.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Each connection attempt must succeed within this.
  std::chrono::milliseconds connect_timeout{15000};
  // The largest body accepted, before and after decoding.
  std::uint64_t body_cap = std::uint64_t{64} << 20;
  // When set, the body of an answer outside 200 to 299 is read no further than this, and a
  // body that breaks off is kept as far as it came.
  std::optional<std::uint64_t> error_body_cap;
  // Ask for gzip and decode it; off, the body is the bytes as sent.
  bool decode_gzip = false;
  int max_redirects = 10;
  std::string user_agent;
  // Polled while waiting; true abandons the exchange.
  std::function<bool()> cancelled;
  // Each redirect's address must pass this too (a redirect from https to http never does).
  std::function<std::expected<void, std::string>(const Url&)> allow_redirect;
};

struct Response {
  int status = 0;
  std::string reason;  // the status line's phrase, else the standard one
  std::vector<Header> headers;
  std::string body;
  std::string url;  // the address that answered, after redirects

  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind {
    InvalidUrl,  // not an http or https address (also a redirect to one)
    Connect,     // name resolution, connection, TLS handshake or sending failed
    Timeout,     // the deadline passed
    Cancelled,
    TooLarge,   // the body passed the cap (declared or while reading)
    Read,       // the response broke off or could not be parsed
    Redirects,  // too many redirects
  };
  Kind kind = Kind::Connect;
  std::string message;
  // The address being fetched when it happened.
  std::string url;
};

std::expected<Response, HttpError> fetch(const Request& request);

// The standard phrase of a status code ("Not Found"); empty when unknown.
std::string_view reason_phrase(int status);

}  // namespace velto::net
