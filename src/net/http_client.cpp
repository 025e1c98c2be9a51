#include "net/http_client.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <memory>

#include "util/gzip.hpp"

namespace velto::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

HttpError error(HttpError::Kind kind, std::string message, const Url& url) {
  return HttpError{kind, std::move(message), url_text(url)};
}

// Runs one asynchronous step on the exchange's own context until it completes, closing the
// connection when the deadline passes, the connect limit passes or the caller cancels, so a
// stalled peer never holds the caller longer than its deadline.
class Pump {
 public:
  enum class Stop { None, Deadline, ConnectLimit, Cancelled };

  Pump(asio::io_context& ioc, const Request& request, std::function<void()> close)
      : ioc_(ioc), request_(request), close_(std::move(close)) {}

  template <class Start>
  error_code wait(Start start, std::optional<Clock::time_point> connect_limit = std::nullopt) {
    bool done = false;
    error_code result;
    start([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    ioc_.restart();
    while (!done) {
      const auto now = Clock::now();
      if (stop_ == Stop::None) {
        if (now >= request_.deadline) {
          stop(Stop::Deadline);
        } else if (connect_limit && now >= *connect_limit) {
          stop(Stop::ConnectLimit);
        } else if (request_.cancelled && request_.cancelled()) {
          stop(Stop::Cancelled);
        }
      }
      auto slice = std::chrono::milliseconds(100);
      if (stop_ == Stop::None) {
        auto until = request_.deadline;
        if (connect_limit) until = std::min(until, *connect_limit);
        slice = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
                           std::chrono::milliseconds(1), slice);
      }
      ioc_.run_one_for(slice);
    }
    return result;
  }

  Stop stopped() const { return stop_; }

 private:
  void stop(Stop why) {
    stop_ = why;
    close_();
  }

  asio::io_context& ioc_;
  const Request& request_;
  std::function<void()> close_;
  Stop stop_ = Stop::None;
};

struct Hop {
  std::string method;
  std::vector<Header> headers;
  std::string body;
};

template <class Stream>
std::expected<Response, HttpError> exchange(Stream& stream, Pump& pump, const Url& url, const Hop& hop,
                                            const Request& request) {
  auto stopped_error = [&](error_code ec, HttpError::Kind otherwise, std::string what) -> HttpError {
    switch (pump.stopped()) {
      case Pump::Stop::Deadline: return error(HttpError::Kind::Timeout, "the deadline passed", url);
      case Pump::Stop::Cancelled: return error(HttpError::Kind::Cancelled, "the request was cancelled", url);
      case Pump::Stop::ConnectLimit: return error(HttpError::Kind::Connect, "the connection timed out", url);
      case Pump::Stop::None: break;
    }
    if (ec == http::error::body_limit) return error(HttpError::Kind::TooLarge, "the body is over the cap", url);
    return error(otherwise, what + ": " + ec.message(), url);
  };

  http::request<http::string_body> req;
  req.method_string(hop.method);
  req.target(url.target);
  req.version(11);
  const bool default_port = url.port == (url.https ? 443 : 80);
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  req.set(http::field::host, default_port ? host : host + ":" + std::to_string(url.port));
  if (!request.user_agent.empty()) req.set(http::field::user_agent, request.user_agent);
  if (request.decode_gzip) req.set(http::field::accept_encoding, "gzip");
  req.set(http::field::connection, "close");
  for (const Header& h : hop.headers) req.set(h.name, h.value);
  req.body() = hop.body;
  if (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT") req.prepare_payload();

  if (auto ec = pump.wait([&](auto handler) { http::async_write(stream, req, std::move(handler)); }))
    return std::unexpected(stopped_error(ec, HttpError::Kind::Connect, "the request could not be sent"));

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  parser.body_limit(request.body_cap);
  if (auto ec = pump.wait([&](auto handler) { http::async_read_header(stream, buffer, parser, std::move(handler)); }))
    return std::unexpected(stopped_error(ec, HttpError::Kind::Connect, "no response arrived"));
  // A declared length over the cap is refused before any of the body is read.
  if (parser.content_length() && *parser.content_length() > request.body_cap)
    return std::unexpected(error(HttpError::Kind::TooLarge, "the declared length is over the cap", url));
  const int status = static_cast<int>(parser.get().result_int());
  const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                        parser.get().find(http::field::location) != parser.get().end();
  Response response;
  response.status = status;
  response.url = url_text(url);
  response.reason = std::string(parser.get().reason());
  if (response.reason.empty()) response.reason = std::string(reason_phrase(status));
  for (const auto& field : parser.get())
    response.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  if (redirect) return response;  // the body of a redirect is never needed

  if (auto ec = pump.wait([&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });
      ec && !(ec == http::error::end_of_stream && parser.is_done()))
    return std::unexpected(stopped_error(ec, HttpError::Kind::Read, "the body broke off"));
  response.body = std::move(parser.get().body());
  if (request.decode_gzip) {
    auto encoding = response.header("Content-Encoding");
    if (encoding && iequals(*encoding, "gzip")) {
      auto decoded = util::gunzip(response.body, request.body_cap);
      if (!decoded) return std::unexpected(error(HttpError::Kind::Read, "the gzip body did not decode: " + decoded.error(), url));
      response.body = std::move(*decoded);
    }
  }
  return response;
}

std::expected<Response, HttpError> one_hop(const Url& url, const Hop& hop, const Request& request,
                                           std::unique_ptr<asio::ssl::context>& tls) {
  asio::io_context ioc;
  tcp::socket socket(ioc);
  tcp::resolver resolver(ioc);
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> secure;
  Pump pump(ioc, request, [&] {
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  });
  auto stopped_or = [&](error_code ec, std::string what) -> HttpError {
    switch (pump.stopped()) {
      case Pump::Stop::Deadline: return error(HttpError::Kind::Timeout, "the deadline passed", url);
      case Pump::Stop::Cancelled: return error(HttpError::Kind::Cancelled, "the request was cancelled", url);
      case Pump::Stop::ConnectLimit: return error(HttpError::Kind::Connect, "the connection timed out", url);
      case Pump::Stop::None: break;
    }
    return error(HttpError::Kind::Connect, what + ": " + ec.message(), url);
  };

  const auto connect_limit = Clock::now() + request.connect_timeout;
  tcp::resolver::results_type endpoints;
  if (auto ec = pump.wait(
          [&](auto handler) {
            resolver.async_resolve(url.host, std::to_string(url.port),
                                   [&, handler](error_code e, tcp::resolver::results_type r) mutable {
                                     endpoints = std::move(r);
                                     handler(e);
                                   });
          },
          connect_limit))
    return std::unexpected(stopped_or(ec, "the name did not resolve"));
  if (auto ec = pump.wait([&](auto handler) { asio::async_connect(socket, endpoints, std::move(handler)); },
                          connect_limit))
    return std::unexpected(stopped_or(ec, "the connection failed"));
  if (!url.https) return exchange(socket, pump, url, hop, request);

  // The TLS context is made only for an https call, never at start-up.
  if (!tls) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec) return std::unexpected(error(HttpError::Kind::Connect, "the certificate store could not be read: " + ec.message(), url));
    tls->set_verify_mode(asio::ssl::verify_peer);
  }
  secure = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, *tls);
  if (!SSL_set_tlsext_host_name(secure->native_handle(), url.host.c_str()))
    return std::unexpected(error(HttpError::Kind::Connect, "the server name could not be set", url));
  secure->set_verify_callback(asio::ssl::host_name_verification(url.host));
  if (auto ec = pump.wait([&](auto handler) { secure->async_handshake(asio::ssl::stream_base::client, std::move(handler)); },
                          connect_limit))
    return std::unexpected(stopped_or(ec, "the TLS handshake failed"));
  return exchange(*secure, pump, url, hop, request);
}

bool same_origin(const Url& a, const Url& b) { return a.https == b.https && iequals(a.host, b.host) && a.port == b.port; }

}  // namespace

std::expected<Url, std::string> parse_url(std::string_view text) {
  Url url;
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(std::string("the address has no scheme"));
  const std::string scheme = lower(text.substr(0, scheme_end));
  if (scheme == "https") {
    url.https = true;
  } else if (scheme != "http") {
    return std::unexpected("the scheme " + scheme + " is not http or https");
  }
  std::string_view rest = text.substr(scheme_end + 3);
  const auto authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  if (authority.find('@') != std::string_view::npos)
    return std::unexpected(std::string("an address with credentials in it is not accepted"));
  std::string_view port_text;
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("the IPv6 host is not closed"));
    url.host = std::string(authority.substr(1, close - 1));
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("the host is followed by junk"));
      port_text = after.substr(1);
    }
  } else {
    const auto colon = authority.rfind(':');
    url.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (url.host.empty()) return std::unexpected(std::string("the address has no host"));
  url.port = url.https ? 443 : 80;
  if (!port_text.empty()) {
    unsigned long port = 0;
    for (char c : port_text) {
      if (!std::isdigit(static_cast<unsigned char>(c)) || port > 65535)
        return std::unexpected(std::string("the port is not a number up to 65535"));
      port = port * 10 + static_cast<unsigned long>(c - '0');
    }
    if (port == 0 || port > 65535) return std::unexpected(std::string("the port is not a number up to 65535"));
    url.port = static_cast<std::uint16_t>(port);
  }
  tail = tail.substr(0, tail.find('#'));
  url.target = tail.empty() || tail.front() != '/' ? "/" + std::string(tail) : std::string(tail);
  return url;
}

std::expected<Url, std::string> resolve_location(const Url& base, std::string_view location) {
  location = location.substr(0, location.find('#'));
  if (location.find("://") != std::string_view::npos) return parse_url(location);
  if (location.starts_with("//")) return parse_url((base.https ? "https:" : "http:") + std::string(location));
  Url url = base;
  if (location.starts_with("/")) {
    url.target = std::string(location);
  } else {
    std::string dir = base.target.substr(0, base.target.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    url.target = dir + std::string(location);
  }
  return url;
}

std::string url_text(const Url& url) {
  const bool default_port = url.port == (url.https ? 443 : 80);
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return std::string(url.https ? "https://" : "http://") + host + (default_port ? "" : ":" + std::to_string(url.port)) +
         url.target;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

std::expected<Response, HttpError> fetch(const Request& request) {
  auto first = parse_url(request.url);
  if (!first) return std::unexpected(HttpError{HttpError::Kind::InvalidUrl, first.error(), request.url});
  Url url = *first;
  Hop hop{request.method, request.headers, request.body};
  std::unique_ptr<asio::ssl::context> tls;
  for (int redirects = 0;; ++redirects) {
    auto response = one_hop(url, hop, request, tls);
    if (!response) return response;
    const bool redirect = response->status == 301 || response->status == 302 || response->status == 303 ||
                          response->status == 307 || response->status == 308;
    auto location = response->header("Location");
    if (!redirect || !location) return response;
    if (redirects >= request.max_redirects)
      return std::unexpected(error(HttpError::Kind::Redirects, "too many redirects", url));
    auto next = resolve_location(url, *location);
    if (!next) return std::unexpected(HttpError{HttpError::Kind::InvalidUrl, "a redirect went to " + *location + ": " + next.error(), url_text(url)});
    if (response->status == 303 || ((response->status == 301 || response->status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
    }
    // Credentials meant for one server are not handed to another.
    if (!same_origin(url, *next))
      std::erase_if(hop.headers, [](const Header& h) { return iequals(h.name, "authorization") || iequals(h.name, "cookie"); });
    url = *next;
  }
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

}  // namespace velto::net
