/*
 * Performs one HTTP or HTTPS request synchronously, following redirects within limits. fetch
 * parses the address and loops over hops; one_hop resolves, connects, checks the peer or sets up
 * the tunnel and TLS, and hands the open stream to exchange, which writes the request and reads
 * the response. Every network step goes through the Pump of its hop, which watches the deadline
 * and cancellation. A hop opens a fresh connection, while the TLS context and the deadline are
 * shared by the whole redirect chain.
 */
#include "net/http_client.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <memory>
#include <vector>

#include "net/address.hpp"
#include "platform/accounts.hpp"
#include "platform/env.hpp"
#include "platform/socket_owner.hpp"
#include "util/gzip.hpp"

namespace velto::net {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

// The cast to unsigned char matters: tolower is undefined for a negative char, which bytes above
// 127 are where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool iequals(std::string_view a, std::string_view b) { return lower(a) == lower(b); }

// The address recorded is that of the hop at hand, so after a redirect it differs from the one the
// caller asked for.
HttpError error(HttpError::Kind kind, std::string message, const Url& url) {
  return HttpError{kind, std::move(message), url_text(url)};
}

// Runs one asynchronous step on the exchange's own context until it completes, closing the
// connection when the deadline passes, the connect limit passes or the caller cancels, so a
// stalled peer never holds the caller longer than its deadline.
class Pump {
 public:
  // Why the connection was closed. Callers look here before at the error code, since a closed
  // socket only reports that its operation was aborted.
  enum class Stop { None, Deadline, ConnectLimit, Cancelled };

  // The request is held by reference and must outlive the Pump; close has to make any pending
  // operation complete, or wait would go on looping.
  Pump(asio::io_context& ioc, const Request& request, std::function<void()> close)
      : ioc_(ioc), request_(request), close_(std::move(close)) {}

  // Starts the operation with a handler that records its error code and drops any further
  // arguments. It returns only once that handler has run, even after a stop, because the handler
  // refers to the locals of this call.
  template <class Start>
  error_code wait(Start start, std::optional<Clock::time_point> connect_limit = std::nullopt) {
    bool done = false;
    error_code result;
    start([&](error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    // A context that ran out of work in the previous step stays stopped until it is restarted;
    // without this, run_one_for would return at once and the loop would spin.
    ioc_.restart();
    while (!done) {
      const auto now = Clock::now();
      if (stop_ == Stop::None) {
        // The deadline is tested first, so when both limits have passed the caller sees a timeout
        // rather than a connect failure.
        if (now >= request_.deadline) {
          stop(Stop::Deadline);
        } else if (connect_limit && now >= *connect_limit) {
          stop(Stop::ConnectLimit);
        } else if (request_.cancelled && request_.cancelled()) {
          stop(Stop::Cancelled);
        }
      }
      // Waking at least every 100 ms is what lets the cancelled callback be noticed while the
      // network is silent.
      auto slice = std::chrono::milliseconds(100);
      if (stop_ == Stop::None) {
        auto until = request_.deadline;
        if (connect_limit) until = std::min(until, *connect_limit);
        // The slice shrinks as a limit nears: 30 ms left gives 30 ms, and 0.4 ms truncates to 0
        // and is raised to 1 ms, so the loop does not poll without waiting.
        slice = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(until - now),
                           std::chrono::milliseconds(1), slice);
      }
      ioc_.run_one_for(slice);
    }
    return result;
  }

  Stop stopped() const { return stop_; }

 private:
  // Runs at most once per Pump, since wait calls it only while stop_ is None. The reason is not
  // reset afterwards, so a Pump serves a single connection.
  void stop(Stop why) {
    stop_ = why;
    close_();
  }

  asio::io_context& ioc_;
  const Request& request_;
  std::function<void()> close_;
  Stop stop_ = Stop::None;
};

// The parts of the request a redirect may change, copied so that the caller's Request stays
// untouched; caps, deadline and callbacks are still read from the Request.
struct Hop {
  std::string method;
  std::vector<Header> headers;
  std::string body;
};

// Sends the request and reads the answer over a stream that is already connected, a plain socket
// or a TLS stream alike. The header is read on its own first, so that status and declared length
// decide how, and whether, the body is read.
template <class Stream>
std::expected<Response, HttpError> exchange(Stream& stream, Pump& pump, const Url& url, const Hop& hop,
                                            const Request& request) {
  // Picks the error for a failed step: a stop by the Pump outranks the error code, then the body
  // cap, and only then the kind the caller passes.
  auto stopped_error = [&](error_code ec, HttpError::Kind otherwise, std::string what) -> HttpError {
    switch (pump.stopped()) {
      case Pump::Stop::Deadline:
        return error(HttpError::Kind::Timeout, "the deadline passed", url);
      case Pump::Stop::Cancelled:
        return error(HttpError::Kind::Cancelled, "the request was cancelled", url);
      case Pump::Stop::ConnectLimit:
        return error(HttpError::Kind::Connect, "the connection timed out", url);
      case Pump::Stop::None:
        break;
    }
    if (ec == http::error::body_limit) return error(HttpError::Kind::TooLarge, "the body is over the cap", url);
    return error(otherwise, what + ": " + ec.message(), url);
  };

  http::request<http::string_body> req;
  req.method_string(hop.method);
  req.target(url.target);
  req.version(11);
  const bool default_port = url.port == (url.https ? 443 : 80);
  // A colon in the host means an IPv6 address, which needs its brackets back: "::1" on port 8080
  // becomes "[::1]:8080".
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  req.set(http::field::host, default_port ? host : host + ":" + std::to_string(url.port));
  if (!request.user_agent.empty()) req.set(http::field::user_agent, request.user_agent);
  if (request.decode_gzip) req.set(http::field::accept_encoding, "gzip");
  req.set(http::field::connection, "close");
  // set replaces a field of the same name, so a caller's header overrides the ones above, and of
  // two caller headers with one name the last is sent.
  for (const Header& h : hop.headers) req.set(h.name, h.value);
  req.body() = hop.body;
  // Adds the Content-Length. An empty POST or PUT also gets one, of 0, so the server does not have
  // to guess whether a body follows.
  if (!hop.body.empty() || hop.method == "POST" || hop.method == "PUT") req.prepare_payload();

  if (auto ec = pump.wait([&](auto handler) { http::async_write(stream, req, std::move(handler)); }))
    return std::unexpected(stopped_error(ec, HttpError::Kind::Connect, "the request could not be sent"));

  // The same buffer must serve the header and body reads, because reading the header may already
  // pull in the first bytes of the body.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.header_limit(64 * 1024);
  // Caps the body as it arrives, which also covers a response that declares no length.
  parser.body_limit(request.body_cap);
  if (auto ec = pump.wait([&](auto handler) { http::async_read_header(stream, buffer, parser, std::move(handler)); }))
    return std::unexpected(stopped_error(ec, HttpError::Kind::Connect, "no response arrived"));
  // A declared length over the cap is refused before any of the body is read.
  if (parser.content_length() && *parser.content_length() > request.body_cap)
    return std::unexpected(error(HttpError::Kind::TooLarge, "the declared length is over the cap", url));
  const int status = static_cast<int>(parser.get().result_int());
  // A redirect status without a Location cannot be followed, so it is treated as an ordinary
  // response and its body is read.
  const bool redirect = (status == 301 || status == 302 || status == 303 || status == 307 || status == 308) &&
                        parser.get().find(http::field::location) != parser.get().end();
  Response response;
  response.status = status;
  response.url = url_text(url);
  response.reason = std::string(parser.get().reason());
  if (response.reason.empty()) response.reason = std::string(reason_phrase(status));
  // Repeated fields are kept as separate entries in the order the parser gives them.
  for (const auto& field : parser.get())
    response.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
  if (redirect) return response;  // the body of a redirect is never needed

  // Without an error_body_cap a refusal takes the ordinary path below, where body_cap applies and
  // a broken body is an error.
  if (request.error_body_cap && (status < 200 || status > 299)) {
    // A refusal's body only explains it: read a bounded start of it, and a break in it is no
    // failure of its own.
    const std::uint64_t cap = *request.error_body_cap;
    while (!parser.is_done() && parser.get().body().size() < cap) {
      if (pump.wait([&](auto handler) { http::async_read_some(stream, buffer, parser, std::move(handler)); })) {
        // A deadline or a cancellation still fails the call; only a break from the peer's side
        // keeps what has been read so far.
        if (pump.stopped() != Pump::Stop::None) return std::unexpected(stopped_error({}, HttpError::Kind::Read, ""));
        break;
      }
    }
    std::string body = std::move(parser.get().body());
    auto encoding = response.header("Content-Encoding");
    if (request.decode_gzip && encoding && iequals(*encoding, "gzip")) {
      // A body that does not decode is replaced by an empty one, so the caller still gets the
      // status and headers.
      auto decoded = util::gunzip(body, cap);
      body = decoded ? std::move(*decoded) : std::string();
    }
    // The loop tests the size only between reads, so the last read may have gone past the cap.
    if (body.size() > cap) body.resize(cap);
    response.body = std::move(body);
    return response;
  }

  // An end of stream is accepted if the parser already has the complete message; otherwise it
  // means the body was cut short.
  if (auto ec = pump.wait([&](auto handler) { http::async_read(stream, buffer, parser, std::move(handler)); });
      ec && !(ec == http::error::end_of_stream && parser.is_done()))
    return std::unexpected(stopped_error(ec, HttpError::Kind::Read, "the body broke off"));
  response.body = std::move(parser.get().body());
  // Other encodings are passed on undecoded. After decoding, the headers still show the
  // Content-Encoding and Content-Length the server sent, which no longer describe the body.
  if (request.decode_gzip) {
    auto encoding = response.header("Content-Encoding");
    if (encoding && iequals(*encoding, "gzip")) {
      auto decoded = util::gunzip_bounded(response.body, request.body_cap);
      // The cap holds for the body as delivered: a small body that decodes past it is as
      // large as a plain one that passes it.
      if (!decoded && decoded.error().too_large)
        return std::unexpected(error(HttpError::Kind::TooLarge, "the decoded body is over the cap", url));
      if (!decoded)
        return std::unexpected(
            error(HttpError::Kind::Read, "the gzip body did not decode: " + decoded.error().message, url));
      response.body = std::move(*decoded);
    }
  }
  return response;
}

// The proxy an https call goes through, from the settings other HTTP clients honour.
struct Proxy {
  // Held without brackets when it is an IPv6 address, as parse_url leaves it.
  std::string host;
  std::uint16_t port = 0;
  std::string authorization;  // "Basic …" when the setting carries a user name
};

// The lower-case name wins; the upper-case one is read only when the first gives nothing.
std::optional<std::string> first_env(const char* lower_name, const char* upper_name) {
  if (auto value = platform::non_empty_env(lower_name)) return value;
  return platform::non_empty_env(upper_name);
}

// Turns %XX into its byte, so "p%40ss" becomes "p@ss". A percent sign without two hex digits after
// it is copied as it stands, and a plus sign is not made a blank.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool escape = text[i] == '%' && i + 2 < text.size() &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                        std::isxdigit(static_cast<unsigned char>(text[i + 2]));
    if (!escape) {
      out += text[i];
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

std::string base64(std::string_view bytes) {
  // EVP_EncodeBlock writes a terminating NUL after the text, hence the extra byte. For 5 bytes the
  // buffer is 4 * 2 + 1 = 9, and the resize below cuts it to the 8 characters returned.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// no_proxy: names (a leading dot or not, both match subdomains), addresses, or "*" for all;
// a port given with an entry is not compared.
bool bypasses_proxy(std::string_view host) {
  const auto list = first_env("no_proxy", "NO_PROXY");
  if (!list) return false;
  const std::string name = lower(host);
  std::string_view rest = *list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string entry = lower(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // An entry of blanks alone becomes empty here and is skipped further down; npos as a count
    // erases everything.
    entry.erase(0, entry.find_first_not_of(" \t"));
    entry.erase(entry.find_last_not_of(" \t") + 1);
    if (entry == "*") return true;
    // Brackets are removed so that "[::1]:8080" compares as "::1". Outside brackets, exactly one
    // colon marks a port, while several mean a bare IPv6 address, which is left whole.
    if (!entry.empty() && entry.front() == '[') {
      entry = entry.substr(1, entry.find(']') - 1);
    } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
      entry = entry.substr(0, entry.find(':'));
    }
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    // The added dot keeps the match on a label boundary: "example.com" covers "api.example.com"
    // but not "notexample.com".
    if (name == entry || (name.size() > entry.size() && name.ends_with("." + entry))) return true;
  }
  return false;
}

// Nothing when the call goes straight to its server. The setting may carry a password, so no
// error quotes it.
std::expected<std::optional<Proxy>, std::string> proxy_for(const Url& url) {
  // Plain http takes no proxy, since it may only reach the loopback.
  if (!url.https) return std::nullopt;
  auto setting = first_env("https_proxy", "HTTPS_PROXY");
  if (!setting || bypasses_proxy(url.host)) return std::nullopt;
  std::string text = *setting;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const auto scheme_end = text.find("://");
  if (lower(std::string_view(text).substr(0, scheme_end)) != "http")
    return std::unexpected(std::string("the https_proxy setting names a proxy that is not reached over http"));
  const auto authority_start = scheme_end + 3;
  const auto authority_end = text.find_first_of("/?#", authority_start);
  // The last @ within the authority ends the user part, so an @ inside the password does not cut
  // it short.
  const auto at = text.rfind('@', authority_end == std::string::npos ? std::string::npos : authority_end);
  Proxy proxy;
  if (at != std::string::npos && at >= authority_start) {
    const std::string_view userinfo = std::string_view(text).substr(authority_start, at - authority_start);
    // The first colon separates name from password, so the password may contain more of them. A
    // name alone still yields "name:", as Basic credentials need the colon.
    const auto colon = userinfo.find(':');
    std::string credentials =
        percent_decoded(userinfo.substr(0, colon)) + ":" +
        (colon == std::string_view::npos ? std::string() : percent_decoded(userinfo.substr(colon + 1)));
    proxy.authorization = "Basic " + base64(credentials);
    // The user part has to be cut out before the parse below, because parse_url refuses an address
    // with an @ in its authority.
    text.erase(authority_start, at + 1 - authority_start);
  }
  auto parsed = parse_url(text);
  if (!parsed) return std::unexpected(std::string("the https_proxy setting is not a usable proxy address"));
  proxy.host = parsed->host;
  proxy.port = parsed->port;
  // Without a port of its own a proxy is on the customary 1080, not on http's 80.
  const std::string_view authority =
      std::string_view(text).substr(authority_start, text.find_first_of("/?#", authority_start) - authority_start);
  const auto last_colon = authority.rfind(':');
  // A colon that has a closing bracket after it belongs to an IPv6 address such as "[::1]" and is
  // no port separator.
  if (last_colon == std::string_view::npos || authority.find(']', last_colon) != std::string_view::npos)
    proxy.port = 1080;
  return proxy;
}

// Plain http carries the token and the memories in the clear over the loopback, where any local
// user may listen on a port the server left free: the program at the other end must be the
// user's own. Root's is let through too, since root can read the user's files, token included.
std::optional<std::string> other_listener(int fd, const tcp::endpoint& peer) {
  const std::string address =
      peer.address().is_v6() ? "[" + peer.address().to_string() + "]" : peer.address().to_string();
  const std::string to = "refusing to send to " + address + ":" + std::to_string(peer.port()) + ": ";
  const auto owner = platform::tcp_server_owner(fd);
  if (!owner) return to + std::string(kListenerOwnerUnknown);
  if (*owner == platform::current_user() || *owner == 0) return std::nullopt;
  // A name that already begins with "uid " is printed as it is, to avoid "user uid 1000".
  const std::string name = platform::user_name(*owner);
  return to + "the program listening there belongs to " + (name.starts_with("uid ") ? name : "user " + name) +
         ", not you";
}

// Makes one connection and one exchange on it. The TLS context belongs to fetch and is filled on
// the first hop that needs it, so later hops reuse it.
std::expected<Response, HttpError> one_hop(const Url& url, const Hop& hop, const Request& request,
                                           std::unique_ptr<asio::ssl::context>& tls) {
  // The context is declared first so that it outlives the socket, the resolver and the TLS stream,
  // which all depend on it.
  asio::io_context ioc;
  tcp::socket socket(ioc);
  tcp::resolver resolver(ioc);
  std::unique_ptr<asio::ssl::stream<tcp::socket&>> secure;
  // A stop may come while either the lookup or a socket operation is pending, so both are ended;
  // cancelling an idle resolver or closing an unopened socket does no harm.
  Pump pump(ioc, request, [&] {
    resolver.cancel();
    error_code ignored;
    socket.close(ignored);
  });
  auto stopped_or = [&](error_code ec, std::string what) -> HttpError {
    switch (pump.stopped()) {
      case Pump::Stop::Deadline:
        return error(HttpError::Kind::Timeout, "the deadline passed", url);
      case Pump::Stop::Cancelled:
        return error(HttpError::Kind::Cancelled, "the request was cancelled", url);
      case Pump::Stop::ConnectLimit:
        return error(HttpError::Kind::Connect, "the connection timed out", url);
      case Pump::Stop::None:
        break;
    }
    return error(HttpError::Kind::Connect, what + ": " + ec.message(), url);
  };

  auto proxy = proxy_for(url);
  if (!proxy) return std::unexpected(error(HttpError::Kind::Connect, proxy.error(), url));
  const std::string& peer_host = *proxy ? (*proxy)->host : url.host;
  const std::uint16_t peer_port = *proxy ? (*proxy)->port : url.port;

  // One point in time covers lookup, connect, tunnel and TLS handshake together: with a timeout of
  // 10 s, a lookup of 4 s leaves 6 s for the rest. The exchange is bound by the deadline alone,
  // and each redirect hop gets a new limit.
  const auto connect_limit = Clock::now() + request.connect_timeout;
  tcp::resolver::results_type endpoints;
  if (auto ec = pump.wait(
          [&](auto handler) {
            resolver.async_resolve(peer_host, std::to_string(peer_port),
                                   [&, handler](error_code e, tcp::resolver::results_type r) mutable {
                                     // The Pump's handler drops the results, so they are stored
                                     // here, before it is called and lets wait return.
                                     endpoints = std::move(r);
                                     handler(e);
                                   });
          },
          connect_limit))
    return std::unexpected(stopped_or(ec, "the name did not resolve"));
  std::vector<tcp::endpoint> candidates;
  for (const auto& entry : endpoints) candidates.push_back(entry.endpoint());
  // Plain http carries the request in the clear, so it goes to the loopback alone: judged by the
  // addresses the name resolved to, not the name, and once connected by the peer itself.
  if (!url.https) {
    std::string first;
    // Remembered before the filter runs, since the error has to name an address that the filter
    // removes.
    if (!candidates.empty()) first = candidates.front().address().to_string();
    // With mixed results only the loopback addresses are tried, so a name that also resolves
    // elsewhere still works.
    std::erase_if(candidates, [](const tcp::endpoint& e) { return !is_loopback_address(e.address()); });
    if (candidates.empty())
      return std::unexpected(error(HttpError::Kind::Connect,
                                   std::string(kPlainHttpLoopbackOnly) + "; " + url.host + " resolved to " + first,
                                   url));
  }
  if (auto ec =
          pump.wait([&](auto handler) { asio::async_connect(socket, candidates, std::move(handler)); }, connect_limit))
    return std::unexpected(stopped_or(ec, "the connection failed"));
  if (!url.https) {
    error_code ec;
    const tcp::endpoint peer = socket.remote_endpoint(ec);
    // If the peer's address cannot be read, the connection is refused just as for a peer outside
    // the loopback.
    if (ec || !is_loopback_address(peer.address())) {
      socket.close(ec);
      return std::unexpected(
          error(HttpError::Kind::Connect, std::string(kPlainHttpLoopbackOnly) + "; the peer was not one", url));
    }
    // This has to come before exchange, while no byte of the request has been sent.
    if (auto refused = other_listener(socket.native_handle(), peer)) {
      socket.close(ec);
      return std::unexpected(error(HttpError::Kind::Connect, std::move(*refused), url));
    }
    return exchange(socket, pump, url, hop, request);
  }
  if (*proxy) {
    // A tunnel to the server through the proxy; TLS then runs end to end inside it.
    const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    // CONNECT names its target with the port always written out, even 443.
    const std::string authority = host + ":" + std::to_string(url.port);
    http::request<http::empty_body> connect{http::verb::connect, authority, 11};
    connect.set(http::field::host, authority);
    // The proxy's credentials go into this request alone; the one sent through the tunnel is built
    // separately from the hop's headers.
    if (!(*proxy)->authorization.empty()) connect.set(http::field::proxy_authorization, (*proxy)->authorization);
    if (auto ec =
            pump.wait([&](auto handler) { http::async_write(socket, connect, std::move(handler)); }, connect_limit))
      return std::unexpected(stopped_or(ec, "the proxy could not be asked for a tunnel"));
    beast::flat_buffer buffer;
    http::response_parser<http::empty_body> answer;
    answer.skip(true);  // a tunnel's answer has no body
    if (auto ec = pump.wait([&](auto handler) { http::async_read_header(socket, buffer, answer, std::move(handler)); },
                            connect_limit))
      return std::unexpected(stopped_or(ec, "the proxy did not answer the tunnel request"));
    const int status = static_cast<int>(answer.get().result_int());
    // Any 2xx status opens the tunnel; everything else, a redirect included, ends the call.
    if (status < 200 || status > 299)
      return std::unexpected(
          error(HttpError::Kind::Connect, "the proxy refused the tunnel with status " + std::to_string(status), url));
  }

  // The TLS context is made only for an https call, never at start-up.
  if (!tls) {
    tls = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    error_code ec;
    tls->set_default_verify_paths(ec);
    if (ec)
      return std::unexpected(
          error(HttpError::Kind::Connect, "the certificate store could not be read: " + ec.message(), url));
    tls->set_verify_mode(asio::ssl::verify_peer);
  }
  // The stream only refers to the socket, so closing the socket from the Pump also ends a pending
  // TLS operation.
  secure = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket, *tls);
  // Tells the server which host is wanted, so that one serving several can choose its certificate.
  // The callback below then matches that certificate against the same name, which is the server's
  // and not the proxy's.
  if (!SSL_set_tlsext_host_name(secure->native_handle(), url.host.c_str()))
    return std::unexpected(error(HttpError::Kind::Connect, "the server name could not be set", url));
  secure->set_verify_callback(asio::ssl::host_name_verification(url.host));
  if (auto ec =
          pump.wait([&](auto handler) { secure->async_handshake(asio::ssl::stream_base::client, std::move(handler)); },
                    connect_limit))
    return std::unexpected(stopped_or(ec, "the TLS handshake failed"));
  return exchange(*secure, pump, url, hop, request);
}

bool same_origin(const Url& a, const Url& b) {
  return a.https == b.https && iequals(a.host, b.host) && a.port == b.port;
}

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
  // The authority may end at a query or fragment as well as at a slash, and an @ beyond that point
  // does not count as credentials.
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
  // The default stands when there is no port, and also after a lone colon with nothing behind it.
  url.port = url.https ? 443 : 80;
  if (!port_text.empty()) {
    unsigned long port = 0;
    for (char c : port_text) {
      // Testing the value before each further digit keeps it from overflowing however long the
      // text is: "999999" is refused at its sixth digit, when port is 99999. A value that passes
      // the limit on its last digit is caught after the loop.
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
  // A location with two slashes names a new host and keeps the scheme. It must be tested before
  // the single slash, which it also begins with.
  if (location.starts_with("//")) return parse_url((base.https ? "https:" : "http:") + std::string(location));
  Url url = base;
  if (location.starts_with("/")) {
    url.target = std::string(location);
  } else {
    // The query is cut off first because it may contain slashes of its own. From "/a/b?p=/x" the
    // directory is "/a/", so the location "c" becomes "/a/c".
    std::string dir = base.target.substr(0, base.target.find('?'));
    dir = dir.substr(0, dir.rfind('/') + 1);
    url.target = dir + std::string(location);
  }
  return url;
}

// Puts an address back together for errors and Response::url, leaving out a default port and
// restoring the brackets of an IPv6 host.
std::string url_text(const Url& url) {
  const bool default_port = url.port == (url.https ? 443 : 80);
  const std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  return std::string(url.https ? "https://" : "http://") + host + (default_port ? "" : ":" + std::to_string(url.port)) +
         url.target;
}

// Names match without regard to case, and the first of several equal fields is returned.
std::optional<std::string> Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (iequals(h.name, name)) return h.value;
  return std::nullopt;
}

// Follows redirects until a response is final, a check refuses the next address or a hop fails.
// The deadline is a fixed point in time, so further hops do not extend it.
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
    // Counts the redirects already followed: with a maximum of 2, the third is an error, and with
    // 0 the first one is.
    if (redirects >= request.max_redirects)
      return std::unexpected(error(HttpError::Kind::Redirects, "too many redirects", url));
    auto next = resolve_location(url, *location);
    if (!next)
      return std::unexpected(HttpError{HttpError::Kind::InvalidUrl,
                                       "a redirect went to " + *location + ": " + next.error(), url_text(url)});
    // What was asked over TLS is never fetched in the clear.
    if (url.https && !next->https)
      return std::unexpected(error(HttpError::Kind::InvalidUrl, "a redirect would leave https for http", url));
    // The callback sees the resolved address of each redirect before anything is sent there.
    if (request.allow_redirect) {
      if (auto refused = request.allow_redirect(*next); !refused)
        return std::unexpected(error(HttpError::Kind::InvalidUrl, "a redirect was refused: " + refused.error(), url));
    }
    // A 303 always turns into a GET, a 301 or 302 only after a POST; 307 and 308 repeat the method
    // and body unchanged.
    if (response->status == 303 || ((response->status == 301 || response->status == 302) && hop.method == "POST")) {
      hop.method = "GET";
      hop.body.clear();
    }
    // Credentials meant for one server are not handed to another.
    if (!same_origin(url, *next))
      std::erase_if(hop.headers,
                    [](const Header& h) { return iequals(h.name, "authorization") || iequals(h.name, "cookie"); });
    // Headers erased above stay gone for the rest of the chain, even if a later redirect leads
    // back to the first server.
    url = *next;
  }
}

// Stands in when a server sends no reason text. An unlisted status gives an empty view; the views
// point at string literals and so remain valid.
std::string_view reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace velto::net
