#include "cloud/remote.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixture_model.hpp"
#include "support/http_stand_in.hpp"
#include "support/sync_server.hpp"
#include "support/timing.hpp"

namespace velto::cloud {
namespace remote_test {

using testing::HttpStandIn;
using testing::StandInRoute;
using testing::SyncServerDouble;
using Fault = SyncServerDouble::Fault;

TEST(ValidateCloudServerUrl, AcceptsLoopbackHttpAndAnyHttpsAndRefusesTheRest) {
  struct Case {
    std::string server;
    std::string result;  // the pull URL, or the error message
  };
  const std::vector<Case> cases = {
      {"  https://sync.example/api  ", "https://sync.example/api/sync/mutations/pull?since_seq=42&limit=100"},
      {"https://sync.example", "https://sync.example/sync/mutations/pull?since_seq=42&limit=100"},
      {"HTTP://LocalHost:8080", "http://localhost:8080/sync/mutations/pull?since_seq=42&limit=100"},
      {"http://127.1.2.3/", "http://127.1.2.3/sync/mutations/pull?since_seq=42&limit=100"},
      {"http://[::1]:9/", "http://[::1]:9/sync/mutations/pull?since_seq=42&limit=100"},
      // IPv4 as a URL parser reads it: short, hexadecimal, octal and single-number forms.
      {"http://127.1:8080", "http://127.0.0.1:8080/sync/mutations/pull?since_seq=42&limit=100"},
      {"http://0x7f.0.0.1:9/", "http://127.0.0.1:9/sync/mutations/pull?since_seq=42&limit=100"},
      {"http://0177.0.0.01/", "http://127.0.0.1/sync/mutations/pull?since_seq=42&limit=100"},
      {"http://2130706433/", "http://127.0.0.1/sync/mutations/pull?since_seq=42&limit=100"},
      {"http://127.0.0.1./", "http://127.0.0.1/sync/mutations/pull?since_seq=42&limit=100"},
      {"https://10.1/", "https://10.0.0.1/sync/mutations/pull?since_seq=42&limit=100"},
      {"http://0x0a.0.0.1",
       "invalid cloud remote URL: http is allowed only for localhost or loopback IP addresses; use "
       "https for remote cloud servers"},
      {"http://127.0.0.256/", "invalid cloud remote URL: the address is not a valid URL"},
      {"http://127.0.0.0.1/", "invalid cloud remote URL: the address is not a valid URL"},
      {"http://127.example/",
       "invalid cloud remote URL: http is allowed only for localhost or loopback IP addresses; use "
       "https for remote cloud servers"},
      {"", "invalid cloud remote URL: URL is required"},
      {"   ", "invalid cloud remote URL: URL is required"},
      {"ftp://sync.example", "invalid cloud remote URL: scheme must be http or https and host is required"},
      {"http://10.0.0.1",
       "invalid cloud remote URL: http is allowed only for localhost or loopback IP addresses; use "
       "https for remote cloud servers"},
      {"http://sync.example",
       "invalid cloud remote URL: http is allowed only for localhost or loopback IP "
       "addresses; use https for remote cloud servers"},
      {"http://localhost./",
       "invalid cloud remote URL: http is allowed only for localhost or loopback IP "
       "addresses; use https for remote cloud servers"},
      {"https://sync.example/?", "invalid cloud remote URL: query and fragment are not allowed"},
      {"https://sync.example/#", "invalid cloud remote URL: query and fragment are not allowed"},
  };
  for (const auto& c : cases) {
    auto client = validate_cloud_server_url(c.server, " token ");
    if (!client) {
      EXPECT_EQ(client.error().message(), c.result) << c.server;
      continue;
    }
    EXPECT_EQ(client->token, "token");
    auto url = endpoint_url_with_query(*client, "//sync/mutations/pull", {{"since_seq", "42"}, {"limit", "100"}});
    ASSERT_TRUE(url);
    EXPECT_EQ(*url, c.result) << c.server;
  }
  // Credentials in the address never reach the message.
  auto refused = validate_cloud_server_url("https://user:pa55@sync.example/", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().find("pa55"), std::string::npos);
}

TEST(StatusError, ReadsTheEnvelopeOrFallsBackToTheBody) {
  struct Case {
    int status;
    std::string body;
    std::string error_class, error_code, message;
  };
  const std::vector<Case> cases = {
      {500, R"({"error_class":"server","error_code":"internal","error":"boom","extra":1})", "server", "internal",
       "boom"},
      {404, "  <html>not here</html>\n", "", "server_unsupported", "<html>not here</html>"},
      {404, R"({"error_code":"not_found"})", "", "not_found", R"({"error_code":"not_found"})"},
      {404, R"({"error_code":""})", "", "server_unsupported", R"({"error_code":""})"},
      {401, "", "", "", ""},
      {500, R"({"error_class":"x","error":null})", "", "", R"({"error_class":"x","error":null})"},
      {500, R"({"error":"a"} tail)", "", "", R"({"error":"a"} tail)"},
      {500, R"({"error":"a","error":"b"})", "", "", R"({"error":"a","error":"b"})"},
      {500, R"({"error":"   "})", "", "", "   "},
      {500, "bad \xff byte", "", "", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    const auto e = status_error("push mutations", c.status, c.body);
    EXPECT_EQ(e.error_class, c.error_class) << c.body;
    EXPECT_EQ(e.error_code, c.error_code) << c.body;
    EXPECT_EQ(e.message, c.message) << c.body;
  }
  RemoteError shown;
  shown.kind = RemoteError::Kind::Status;
  shown.status = status_error("push mutations", 409, "conflict\x1b[31m");
  EXPECT_EQ(shown.message(), "cloud push mutations returned 409: conflict\\u{1b}[31m");
}

TEST(RemoteCalls, PullThroughEveryTransportFaultTheClientCopesWith) {
  SyncServerDouble server;
  server.allow("t", {"work"});
  server.add({0, "work", "observation", "k1", "upsert", {{"b", 1}, {"a", 2}}, "m"});
  for (const Fault fault : {Fault::None, Fault::Gzip, Fault::Redirect}) {
    server.set_fault(fault);
    auto client = validate_cloud_server_url(server.base(), "t");
    ASSERT_TRUE(client);
    auto page = fetch_mutation_page(*client, 0, 100);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(page->mutations.size(), 1u);
    EXPECT_EQ(page->mutations[0].payload, R"({"b":1,"a":2})");
    EXPECT_FALSE(page->has_more);
    EXPECT_EQ(page->latest_seq, 1);
  }
  server.set_fault(Fault::Truncated);
  auto client = validate_cloud_server_url(server.base(), "t");
  auto broken = fetch_mutation_page(*client, 0, 100);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, RemoteError::Kind::InvalidResponse);
}

TEST(RemoteCalls, TheBodyLimitHoldsForTheBodyAsDecoded) {
  // A JSON string one byte over the limit once decoded, a few kilobytes on the wire.
  const std::string json = "\"" + std::string(REMOTE_BODY_LIMIT_BYTES - 1, 'a') + "\"";
  HttpStandIn http;
  StandInRoute gzipped;
  gzipped.headers = {{"Content-Encoding", "gzip"}};
  gzipped.body = tools::deterministic_gzip(json);
  http.route("/health", gzipped);
  auto client = validate_cloud_server_url(http.base(), "");
  ASSERT_TRUE(client);
  auto health = fetch_server_health(*client);
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().kind, RemoteError::Kind::InvalidResponse);
  EXPECT_EQ(health.error().message(), "invalid cloud response: response body exceeds the 67108864 byte limit");
}

TEST(RemoteCalls, RefusalsAndTokensOnTheWire) {
  SyncServerDouble server;
  // Not a word of the server's messages: every occurrence of the token in them is redacted.
  server.allow("k3y-0f-work", {"work"});
  auto wrong = validate_cloud_server_url(server.base(), "nope");
  auto page = fetch_mutation_page(*wrong, 0, 100);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().message(), "cloud pull mutations returned 401: invalid or missing token");
  EXPECT_EQ(page.error().status.error_code, "unauthorized");

  // A token that cannot be a header value is refused before anything is sent.
  const auto sent = server.requests().size();
  auto bad = validate_cloud_server_url(server.base(), "to\nken");
  auto refused = fetch_mutation_page(*bad, 0, 100);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RemoteError::Kind::Request);
  EXPECT_EQ(refused.error().message().find("to\nken"), std::string::npos);
  EXPECT_EQ(server.requests().size(), sent);

  // The probe never carries the token.
  auto good = validate_cloud_server_url(server.base(), "k3y-0f-work");
  auto health = fetch_server_health(*good);
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["authorization"], "");
  EXPECT_EQ(server.requests().back().find("Authorization"), std::string::npos);

  auto pushed = post_push_batch(
      *good,
      R"({"entries":[{"project":"other","entity":"e","entity_key":"k","op":"upsert","payload":{}}],"created_by":"me"})");
  ASSERT_FALSE(pushed);
  EXPECT_EQ(pushed.error().message(), "cloud push mutations returned 403: the token may not write this project");
}

TEST(RemoteCalls, ACancelEndsAStalledCallAtOnce) {
  SyncServerDouble server;
  server.allow("t", {"work"});
  server.set_fault(Fault::Slow);
  auto client = validate_cloud_server_url(server.base(), "t");
  std::atomic<bool> stop{false};
  client->cancelled = [&] { return stop.load(); };
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  const auto start = std::chrono::steady_clock::now();
  auto page = fetch_mutation_page(*client, 0, 100);
  stopper.join();
  EXPECT_FALSE(page);
  // Left alone, the stalled call would end only at its time limit of 30 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start,
            testing::halfway(std::chrono::seconds(0), std::chrono::milliseconds(200), std::chrono::seconds(30)));
}

}  // namespace remote_test
}  // namespace velto::cloud
