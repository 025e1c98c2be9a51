#include "net/http_client.hpp"

#include <gtest/gtest.h>

#include "fixture_model.hpp"
#include "support/http_stand_in.hpp"

namespace velto::net {
namespace {

using testing::HttpStandIn;
using testing::StandInRoute;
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
  for (const char* bad : {"ftp://h/x", "file:///etc/passwd", "h/x", "http:///x", "http://h:0/", "http://h:70000/",
                          "http://user:pw@h/"})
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
  for (auto [path, mode] : {std::pair{"/length", StandInRoute::Body::Length},
                            std::pair{"/close", StandInRoute::Body::UntilClose},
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
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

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
  server.route("/gz", StandInRoute{.headers = {{"Content-Encoding", "gzip"}}, .body = tools::deterministic_gzip(plain)});
  Request raw = get(server.base() + "/gz");
  auto r = fetch(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, tools::deterministic_gzip(plain));
  raw.decode_gzip = true;
  r = fetch(raw);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, plain);
  EXPECT_NE(server.requests().back().find("Accept-Encoding: gzip"), std::string::npos);
  raw.body_cap = 1000;  // the cap holds for the decoded body too
  r = fetch(raw);
  ASSERT_FALSE(r);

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

}  // namespace
}  // namespace velto::net
