#pragma once
// The replies of the HTTP API: a status and a compact JSON body, rendered with exactly the
// three headers every reply carries.

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace velto::http {

struct HttpResponse {
  std::uint16_t status = 200;
  std::string body;  // compact JSON
};

// {"error": {"code": code, "message": message}} with the status.
HttpResponse error_reply(std::uint16_t status, std::string_view code, std::string_view message);

HttpResponse http_request_timeout_error();
HttpResponse http_method_not_allowed_error();
HttpResponse http_tool_failed_error();
HttpResponse http_unknown_endpoint_error(std::string_view name);
HttpResponse http_invalid_arguments(std::string_view message);
HttpResponse http_invalid_request(std::string_view format_message);
HttpResponse http_too_many_connections();
HttpResponse http_other_user_error();

// A tool result: its structured content when it has one (an output record or a tool error
// body), else its first text item, and the error flag.
struct ToolResultView {
  const nlohmann::ordered_json* structured = nullptr;
  std::string_view first_text;
  bool is_error = false;
};
HttpResponse tool_result_to_http(const ToolResultView& result);

std::string_view reason_phrase(std::uint16_t status);

// Status line, Content-Type, Content-Length and Connection: close, then the body.
std::string render_http_reply(const HttpResponse& response);

}  // namespace velto::http
