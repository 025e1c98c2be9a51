/*
 * Pins down the text the server sends and the access checks on a request, all by direct calls
 * without a socket. Replies are compared byte for byte, and tool results are followed from their
 * JSON to status and body. The access tests cover which Host values count as loopback and how
 * secrets are compared.
 */
#include "http/reply.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "http/routes.hpp"

namespace velto::http {
namespace reply_test {

TEST(HttpReply, RendersExactlyThreeHeadersAndTheByteLength) {
  // The accented letter takes two bytes in UTF-8, so the body is 15 characters but 16 bytes, and
  // Content-Length must say 16.
  const HttpResponse reply{200, "{\"name\":\"caf\xc3\xa9\"}"};
  EXPECT_EQ(render_http_reply(reply),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 16\r\nConnection: close\r\n\r\n"
            "{\"name\":\"caf\xc3\xa9\"}");
  EXPECT_EQ(render_http_reply(http_request_timeout_error()).substr(0, 30), "HTTP/1.1 408 Request Timeout\r\n");
  EXPECT_EQ(http_unknown_endpoint_error("").body,
            R"({"error":{"code":"not_found","message":"no endpoint or tool is named "}})");
}

TEST(HttpReply, ToolResultsTakeTheirStatusFromTheErrorCode) {
  struct Case {
    std::string structured;  // empty: none
    std::string text;
    bool is_error;
    std::uint16_t status;
    std::string body;
  };
  // Structured JSON is used when present, then text that parses as JSON, and a success with
  // neither gives "{}". Among errors, the two store codes give 503 and the other code shown gives
  // 400.
  const std::vector<Case> cases = {
      {R"({"id":1})", "", false, 200, R"({"id":1})"},
      {"", R"({"a":2})", false, 200, R"({"a":2})"},
      {"", "not json", false, 200, "{}"},
      {R"({"error":{"code":"store_busy","message":"m"}})", "", true, 503,
       R"({"error":{"code":"store_busy","message":"m"}})"},
      {R"({"error":{"code":"store_unavailable","message":"m"}})", "", true, 503,
       R"({"error":{"code":"store_unavailable","message":"m"}})"},
      {R"({"error":{"code":"observation_not_found","message":"m"},"extra":1})", "", true, 400,
       R"({"error":{"code":"observation_not_found","message":"m"},"extra":1})"},
  };
  for (const auto& c : cases) {
    const auto structured =
        c.structured.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json::parse(c.structured);
    // A null pointer stands for no structured result. The parsed value is a local that outlives
    // the call.
    const auto reply = tool_result_to_http({c.structured.empty() ? nullptr : &structured, c.text, c.is_error});
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.body);
  }
}

TEST(HttpAccess, LoopbackHostNames) {
  for (const char* host :
       {"127.0.0.1", "127.0.0.1:7437", "localhost", "LOCALHOST:80", "[::1]", "[::1]:7437", "127.1.2.3:9"})
    EXPECT_TRUE(is_loopback_host(host)) << host;
  // Near misses: a loopback name as a mere prefix, an address of three parts, and ports or endings
  // with stray characters.
  for (const char* host : {"evil.example", "localhost.evil.example", "127.0.0.1.evil", "128.0.0.1", "[::2]",
                           "localhost:80x", "127.0.0", "", "[::1]x"})
    EXPECT_FALSE(is_loopback_host(host)) << host;
}

TEST(HttpAccess, ConstantTimeEquals) {
  EXPECT_TRUE(constant_time_equals("secret", "secret"));
  EXPECT_FALSE(constant_time_equals("secret", "secreT"));
  // A common prefix is not enough; the lengths must match too.
  EXPECT_FALSE(constant_time_equals("secret", "secret2"));
  EXPECT_FALSE(constant_time_equals("", "x"));
}

}  // namespace reply_test
}  // namespace velto::http
