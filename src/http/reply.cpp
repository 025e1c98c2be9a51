/*
 * Builds the status and JSON body of each reply and turns a finished one into the bytes sent to
 * the client. The named errors all go through `error_reply`, so they share one body shape, while
 * `tool_result_to_http` keeps the tool's own body and only picks the status. Nothing is kept
 * between calls; rendering comes last, because it measures the finished body.
 */
#include "http/reply.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/json_reader.hpp"

namespace velto::http {

namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& value) { return util::json_text(value); }

}  // namespace

HttpResponse error_reply(std::uint16_t status, std::string_view code, std::string_view message) {
  // The ordered JSON type keeps insertion order, so "code" is written before "message".
  Json error = Json::object();
  error["code"] = std::string(code);
  error["message"] = std::string(message);
  Json body = Json::object();
  body["error"] = std::move(error);
  return {status, dump(body)};
}

HttpResponse http_request_timeout_error() {
  return error_reply(408, "request_timeout", "the request did not arrive in full in time");
}
HttpResponse http_method_not_allowed_error() {
  return error_reply(405, "method_not_allowed", "the endpoints are GET /health, GET /tools and POST /tools/<name>");
}
HttpResponse http_tool_failed_error() { return error_reply(500, "internal_error", "the tool call did not finish"); }
HttpResponse http_unknown_endpoint_error(std::string_view name) {
  return error_reply(404, "not_found", std::string("no endpoint or tool is named ").append(name));
}
HttpResponse http_invalid_arguments(std::string_view message) { return error_reply(400, "invalid_request", message); }
HttpResponse http_invalid_request(std::string_view format_message) {
  return error_reply(400, "invalid_request", format_message);
}
HttpResponse http_too_many_connections() {
  return error_reply(503, "too_many_connections", "the server is serving as many connections as it allows; retry");
}

HttpResponse http_other_user_error() {
  return error_reply(403, "user_not_allowed",
                     "this server answers only the user it runs as, and the connection comes from a process of "
                     "another user; to serve other users, start it with VELTO_SERVE_TOKEN set and send "
                     "Authorization: Bearer <token>");
}

HttpResponse tool_result_to_http(const ToolResultView& result) {
  Json body = Json::object();
  if (result.structured) {
    body = *result.structured;
  } else if (!result.first_text.empty()) {
    // Parsing with exceptions off yields a discarded value for text that is not JSON; it becomes
    // {}, so plain text such as "done" is not passed on.
    body = Json::parse(result.first_text, nullptr, false);
    if (body.is_discarded()) body = Json::object();
  }
  std::uint16_t status = 200;
  if (result.is_error) {
    status = 400;
    // Parsed text may also be an array or a number, which has no error code to look up and stays
    // 400. An error whose code is "store_busy" gives 503; the same body without the error flag
    // gives 200.
    if (body.is_object()) {
      const auto error = body.find("error");
      if (error != body.end() && error->is_object()) {
        const auto code = error->find("code");
        if (code != error->end() && code->is_string() && (*code == "store_busy" || *code == "store_unavailable"))
          status = 503;
      }
    }
  }
  return {status, dump(body)};
}

// A status without a case still renders, as "Unknown", so a new status needs its phrase added
// here.
std::string_view reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200:
      return "OK";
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
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Unknown";
  }
}

std::string render_http_reply(const HttpResponse& response) {
  // The length counts bytes, not characters: a body with one two-byte UTF-8 letter counts two for
  // it.
  std::string out =
      fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                  response.status, reason_phrase(response.status), response.body.size());
  out += response.body;
  return out;
}

}  // namespace velto::http
