#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include "fixture_model.hpp"
#include "support/http_stand_in.hpp"
#include "support/scoped_env.hpp"
#include "support/timing.hpp"
#include "support/tls_stand_in.hpp"

namespace velto::net {
namespace http_client_test {

using testing::ConnectProxy;
using testing::HttpStandIn;
using testing::ScopedEnv;
using testing::StandInRoute;
using testing::TlsStandIn;
using Kind = HttpError::Kind;

Request get(const std::string& url, std::uint64_t cap = 1 << 20) {
  Request r;
  r.url = url;
  r.body_cap = cap;
  r.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  return r;
}

TEST(ParseUrl, AcceptsHttpAndHttpsOnly) {
  auto u = parse_url("HTTPS://Example.com:8443/a/b?x=1#frag");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->https);
  EXPECT_EQ(u->host, "Example.com");
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->target, "/a/b?x=1");
  EXPECT_EQ(parse_url("http://[::1]/m")->host, "::1");
  EXPECT_EQ(parse_url("http://h")->target, "/");
  EXPECT_EQ(parse_url("http://h")->port, 80);
  for (const char* bad :
       {"ftp://h/x", "file:///etc/passwd", "h/x", "http:///x", "http://h:0/", "http://h:70000/", "http://user:pw@h/"})
    EXPECT_FALSE(parse_url(bad)) << bad;
  const Url base = *parse_url("http://h:81/dir/file?q");
  EXPECT_EQ(url_text(*resolve_location(base, "other")), "http://h:81/dir/other");
  EXPECT_EQ(url_text(*resolve_location(base, "/top")), "http://h:81/top");
  EXPECT_EQ(url_text(*resolve_location(base, "https://x/y")), "https://x/y");
  EXPECT_EQ(url_text(*resolve_location(base, "//z/w")), "http://z/w");
}

TEST(Fetch, ReadsEveryBodyFramingAndFollowsRedirectsByHand) {
  HttpStandIn server;
  const std::string body(10000, 'b');
  for (auto [path, mode] :
       {std::pair{"/length", StandInRoute::Body::Length}, std::pair{"/close", StandInRoute::Body::UntilClose},
        std::pair{"/chunked", StandInRoute::Body::Chunked}}) {
    server.route(path, StandInRoute{.body = body, .mode = mode});
    auto r = fetch(get(server.base() + path));
    ASSERT_TRUE(r) << path << ": " << r.error().message;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, body) << path;
  }
  server.redirect("/moved", "/length");
  server.redirect("/hop", "moved");
  auto r = fetch(get(server.base() + "/hop"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->body, body);
  EXPECT_EQ(r->url, server.base() + "/length");

  auto missing = fetch(get(server.base() + "/nothing"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");

  server.redirect("/loop", "/loop");
  auto loop = fetch(get(server.base() + "/loop"));
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().kind, Kind::Redirects);
  server.redirect("/elsewhere", "file:///etc/passwd");
  auto scheme = fetch(get(server.base() + "/elsewhere"));
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().kind, Kind::InvalidUrl);
  // The User-Agent goes out; no content coding is asked for unless the caller decodes gzip.
  Request agent = get(server.base() + "/length");
  agent.user_agent = "velto/0.5.0";
  ASSERT_TRUE(fetch(agent));
  const std::string head = server.requests().back();
  EXPECT_NE(head.find("User-Agent: velto/0.5.0"), std::string::npos) << head;
  EXPECT_EQ(head.find("Accept-Encoding"), std::string::npos) << head;
}

TEST(Fetch, CapsTheBodyOnItsDeclaredLengthAndWhileReading) {
  HttpStandIn server;
  server.route("/exact", StandInRoute{.body = std::string(100, 'x')});
  server.route("/over", StandInRoute{.body = std::string(101, 'x')});
  server.route("/chunked-over", StandInRoute{.body = std::string(20000, 'x'), .mode = StandInRoute::Body::Chunked});
  server.route("/close-over", StandInRoute{.body = std::string(20000, 'x'), .mode = StandInRoute::Body::UntilClose});
  EXPECT_TRUE(fetch(get(server.base() + "/exact", 100)));
  for (const char* path : {"/over", "/chunked-over", "/close-over"}) {
    auto r = fetch(get(server.base() + path, path == std::string("/over") ? 100 : 10000));
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().kind, Kind::TooLarge) << path << ": " << r.error().message;
  }
}

TEST(Fetch, TheDeadlineTheCancelHookAndARefusedConnection) {
  HttpStandIn server;
  server.route("/stall", StandInRoute{.body = "half", .mode = StandInRoute::Body::Stall});
  Request stalled = get(server.base() + "/stall");
  stalled.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(700);
  const auto started = std::chrono::steady_clock::now();
  auto r = fetch(stalled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Timeout);
  // The request's own deadline, not the 30 s a request has when it names none.
  EXPECT_LT(std::chrono::steady_clock::now() - started,
            testing::halfway(std::chrono::seconds(0), std::chrono::milliseconds(700), std::chrono::seconds(30)));

  Request cancelled = get(server.base() + "/stall");
  cancelled.cancelled = [polls = 0]() mutable { return ++polls > 3; };
  r = fetch(cancelled);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Cancelled);

  std::uint16_t closed_port;
  {
    HttpStandIn gone;
    closed_port = gone.port();
  }
  r = fetch(get("http://127.0.0.1:" + std::to_string(closed_port) + "/x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Connect);
  // TLS to a server that speaks plain HTTP fails the handshake; certificates are checked.
  r = fetch(get("https://127.0.0.1:" + std::to_string(server.port()) + "/stall"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Connect) << r.error().message;
}

TEST(Fetch, DecodesGzipOnlyWhenAskedAndKeepsCredentialsOnTheirServer) {
  HttpStandIn server;
  const std::string plain(5000, 'z');
  server.route("/gz",
               StandInRoute{.headers = {{"Content-Encoding", "gzip"}}, .body = tools::deterministic_gzip(plain)});
  Request raw = get(server.base() + "/gz");
  auto r = fetch(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, tools::deterministic_gzip(plain));
  raw.decode_gzip = true;
  r = fetch(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, plain);
  EXPECT_NE(server.requests().back().find("Accept-Encoding: gzip"), std::string::npos);
  raw.body_cap = 5000;  // the cap holds for the decoded body too
  ASSERT_TRUE(fetch(raw));
  raw.body_cap = 4999;
  r = fetch(raw);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::TooLarge) << r.error().message;

  HttpStandIn other;
  other.route("/landing", StandInRoute{.body = "ok"});
  server.redirect("/away", other.base() + "/landing");
  server.redirect("/here", "/gz");
  Request authorised = get(server.base() + "/away");
  authorised.headers = {{"Authorization", "Bearer secret"}};
  ASSERT_TRUE(fetch(authorised));
  EXPECT_EQ(other.requests().back().find("Authorization"), std::string::npos);
  authorised.url = server.base() + "/here";
  ASSERT_TRUE(fetch(authorised));
  EXPECT_NE(server.requests().back().find("Authorization: Bearer secret"), std::string::npos);
}

TEST(Fetch, AnErrorBodyIsReadOnlyToItsOwnCap) {
  HttpStandIn server;
  server.route("/big",
               StandInRoute{.status = 500, .reason = "Internal Server Error", .body = std::string(100000, 'e')});
  server.route("/ok", StandInRoute{.body = std::string(100000, 'k')});
  Request r = get(server.base() + "/big");
  r.error_body_cap = 65536;
  auto answer = fetch(r);
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 500);
  EXPECT_EQ(answer->body, std::string(65536, 'e'));
  r.url = server.base() + "/ok";  // a success body keeps the whole cap
  answer = fetch(r);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body.size(), 100000u);
}

// No proxy or certificate setting of the machine running the tests leaks in.
class FetchTls : public ::testing::Test {
 protected:
  std::string url(std::string_view host = "127.0.0.1") const {
    return "https://" + std::string(host) + ":" + std::to_string(tls_.port()) + "/health";
  }
  TlsStandIn tls_;
  ScopedEnv proxy_lower_{"https_proxy", std::nullopt};
  ScopedEnv proxy_upper_{"HTTPS_PROXY", std::nullopt};
  ScopedEnv no_proxy_lower_{"no_proxy", std::nullopt};
  ScopedEnv no_proxy_upper_{"NO_PROXY", std::nullopt};
  ScopedEnv cert_file_{"SSL_CERT_FILE", std::nullopt};
};

TEST_F(FetchTls, ASelfSignedCertificateOrAnotherNameIsRefusedAndATrustedOneServes) {
  auto refused = fetch(get(url()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Connect);
  EXPECT_NE(refused.error().message.find("TLS handshake failed"), std::string::npos) << refused.error().message;
  EXPECT_EQ(tls_.answered(), 0);

  ScopedEnv trusted("SSL_CERT_FILE", tls_.certificate().string());
  auto served = fetch(get(url()));
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(served->body, "\"ok\"");
  // The certificate names 127.0.0.1 only.
  auto other_name = fetch(get(url("localhost")));
  ASSERT_FALSE(other_name);
  EXPECT_EQ(other_name.error().kind, Kind::Connect);

  // What was asked over TLS is never fetched in the clear, even on the same host.
  HttpStandIn plain;
  plain.route("/x", StandInRoute{.body = "plain"});
  tls_.redirect(plain.base() + "/x");
  auto downgraded = fetch(get(url()));
  ASSERT_FALSE(downgraded);
  EXPECT_EQ(downgraded.error().kind, Kind::InvalidUrl);
  EXPECT_TRUE(plain.requests().empty());
}

TEST_F(FetchTls, HttpsGoesThroughTheProxyTunnelUnlessNoProxyNamesTheHost) {
  ScopedEnv trusted("SSL_CERT_FILE", tls_.certificate().string());
  ConnectProxy proxy;
  ScopedEnv setting("https_proxy", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
  auto tunnelled = fetch(get(url()));
  ASSERT_TRUE(tunnelled) << tunnelled.error().message;
  EXPECT_EQ(tunnelled->body, "\"ok\"");
  ASSERT_EQ(proxy.requests().size(), 1u);
  EXPECT_TRUE(proxy.requests()[0].starts_with("CONNECT 127.0.0.1:" + std::to_string(tls_.port()) + " HTTP/1.1\r\n"));
  EXPECT_NE(proxy.requests()[0].find("Proxy-Authorization: Basic dXNlcjpwQHNz\r\n"), std::string::npos);

  // Plain http is never sent to it.
  HttpStandIn plain;
  plain.route("/x", StandInRoute{.body = "plain"});
  ASSERT_TRUE(fetch(get(plain.base() + "/x")));

  for (const char* bypass : {"example.com, 127.0.0.1", "*", ".0.0.1"}) {
    ScopedEnv no_proxy("no_proxy", bypass);
    auto direct = fetch(get(url()));
    ASSERT_TRUE(direct) << bypass << ": " << direct.error().message;
  }
  EXPECT_EQ(proxy.requests().size(), 1u);
  {
    // The upper-case names count as well; here the proxy is bypassed by NO_PROXY.
    ScopedEnv no_lower("https_proxy", std::nullopt);
    ScopedEnv upper("HTTPS_PROXY", "127.0.0.1:" + std::to_string(proxy.port()));
    ASSERT_TRUE(fetch(get(url())));
    EXPECT_EQ(proxy.requests().size(), 2u);
    ScopedEnv no_upper("NO_PROXY", "127.0.0.1");
    ASSERT_TRUE(fetch(get(url())));
    EXPECT_EQ(proxy.requests().size(), 2u);
  }

  ConnectProxy refusing(true);
  ScopedEnv refused_setting("https_proxy", "http://user:p%40ss@127.0.0.1:" + std::to_string(refusing.port()));
  auto refused = fetch(get(url()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Connect);
  EXPECT_NE(refused.error().message.find("407"), std::string::npos) << refused.error().message;
  ScopedEnv tls_proxy("https_proxy", "https://user:p%40ss@127.0.0.1:1");
  auto unusable = fetch(get(url()));
  ASSERT_FALSE(unusable);
  for (const auto& e : {refused.error(), unusable.error()}) {
    EXPECT_EQ(e.message.find("p%40ss"), std::string::npos) << e.message;
    EXPECT_EQ(e.url.find("user"), std::string::npos) << e.url;
  }
}

}  // namespace http_client_test
}  // namespace velto::net
