/*
 * Decides whether a request may go on, what it asks for, and runs the tool call it names. The
 * connection task calls `check_access` first, then `route_http_request`, and only a ToolCall route
 * reaches `dispatch_http_tool_call`, on a pool thread. All three read the one `HttpState` that
 * `http_tool_index` fills before serving. Refusals travel back as ordinary replies; an exception
 * from the host passes through to the caller.
 */
#include "http/routes.hpp"

#include <nlohmann/json.hpp>

#include "store/schema.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::http {

namespace {

using Json = nlohmann::ordered_json;

std::string dump(const Json& value) { return util::json_text(value); }

// Empty text is not a number here, so "localhost:" with no port after the colon is refused.
bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_loopback_ipv4(std::string_view text) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The digit and length checks must come before `std::stoi`, which throws on text without
    // digits and on values too large for an int.
    if (!all_digits(piece) || piece.size() > 3 || std::stoi(std::string(piece)) > 255) return false;
    if (parts == 0 && piece != "127") return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// The media type of a Content-Type value, parameters dropped.
bool is_json_media_type(std::string_view value) {
  // Without a semicolon the position is npos and the whole value is taken; "application/json;
  // charset=utf-8" is cut to "application/json".
  const auto semicolon = value.find(';');
  return util::ascii_iequals(util::trim(value.substr(0, semicolon)), "application/json");
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  if (host.starts_with('[')) {
    // For "[::1]:8080" the bracket closes at 4, the text between is "::1" and the rest is ":8080".
    // Other spellings of the same IPv6 address are not matched.
    const auto close = host.find(']');
    if (close == std::string_view::npos || host.substr(1, close - 1) != "::1") return false;
    const auto rest = host.substr(close + 1);
    return rest.empty() || (rest.front() == ':' && all_digits(rest.substr(1)));
  }
  const auto colon = host.find(':');
  const auto name = host.substr(0, colon);
  // Splitting at the first colon refuses an unbracketed "::1", since ":1" is not all digits.
  if (colon != std::string_view::npos && !all_digits(host.substr(colon + 1))) return false;
  return util::ascii_iequals(name, "localhost") || is_loopback_ipv4(name);
}

bool constant_time_equals(std::string_view a, std::string_view b) {
  // The length is not secret; the bytes are compared in full whatever they hold.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const std::size_t n = std::max(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    // The shorter text is padded with zero bytes so the loop runs over the longer length; the
    // length mismatch already set in `diff` keeps "ab" from equalling "ab" plus a zero byte.
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

std::shared_ptr<HttpState> http_tool_index(std::shared_ptr<ToolHost> host, AccessRules access) {
  auto state = std::make_shared<HttpState>();
  // The names must be taken before `host` is moved from on the next line. They are a snapshot:
  // routing and GET /tools use this set and do not ask the host again.
  state->tool_names = host->tool_names();
  state->host = std::move(host);
  state->access = std::move(access);
  state->version_line = store::schema::version_text();
  return state;
}

// The checks run in a fixed order and the first refusal wins: Origin, Host, token, then content
// type. A POST with a wrong token and a text/plain body therefore gets 401, not 403.
std::optional<HttpResponse> check_access(const HttpState& state, const HttpRequest& request) {
  // Pages in a browser send Origin on every cross-site request and on any POST; nothing that
  // legitimately calls this API does.
  if (request.header_count("origin") > 0)
    return error_reply(403, "origin_not_allowed",
                       "requests from web pages are refused: this API serves local programs only, and a request "
                       "that carries an Origin header comes from a browser");
  if (state.access.loopback_bind) {
    // A DNS-rebound name reaches a loopback server with its own name in Host.
    const auto host = request.header("host");
    // `header` returns only the last value, so a repeated Host is refused rather than judged by
    // one of its lines.
    if (request.header_count("host") > 1 || (host && !is_loopback_host(*host)))
      return error_reply(403, "host_not_allowed",
                         "the Host header must name this machine's loopback (127.0.0.1, localhost or [::1]); "
                         "the request was refused");
  }
  if (state.access.token) {
    const auto given = request.header("authorization");
    const std::string_view prefix = "Bearer ";
    // The scheme matches in any ASCII case and blanks around the token are dropped, so "bearer
    // abc" is compared as "abc". The size test comes first so that a bare scheme is refused.
    const bool ok = given && given->size() > prefix.size() &&
                    util::ascii_iequals(given->substr(0, prefix.size()), prefix) &&
                    constant_time_equals(util::trim(given->substr(prefix.size())), *state.access.token);
    if (!ok)
      return error_reply(401, "unauthorized",
                         "this server requires the header Authorization: Bearer followed by the token in "
                         "VELTO_SERVE_TOKEN");
  }
  // An empty POST needs no content type, as it is later run with an empty argument object.
  if (request.method == "POST" && !request.body.empty()) {
    const auto type = request.header("content-type");
    if (!type || !is_json_media_type(*type))
      return error_reply(403, "content_type_not_json",
                         "a request body must be sent with Content-Type: application/json; nothing was done");
  }
  return std::nullopt;
}

Route route_http_request(const HttpState& state, const HttpRequest& request) {
  const std::string_view target = request.target;
  // The query string is ignored: "/health?x=1" routes as "/health".
  const std::string_view path = target.substr(0, target.find('?'));
  Route route;
  if (request.method == "GET") {
    if (path == "/health") {
      // The host supplies this body already serialized, so it is sent as it stands.
      if (auto unavailable = state.host->store_unavailable_body()) {
        route.reply = {503, std::move(*unavailable)};
        return route;
      }
      Json body = Json::object();
      body["status"] = "ok";
      body["version"] = state.version_line;
      route.reply = {200, dump(body)};
    } else if (path == "/tools") {
      Json names = Json::array();
      for (const auto& name : state.tool_names) names.push_back(name);
      Json body = Json::object();
      body["tools"] = std::move(names);
      route.reply = {200, dump(body)};
    } else {
      route.reply = http_unknown_endpoint_error(path);
    }
    return route;
  }
  if (request.method == "POST") {
    constexpr std::string_view kPrefix = "/tools/";
    if (!path.starts_with(kPrefix)) {
      route.reply = http_unknown_endpoint_error(path);
      return route;
    }
    const std::string_view name = path.substr(kPrefix.size());
    // The name is matched byte for byte, with no percent-decoding, so an encoded spelling of a
    // tool's name gets 404.
    if (!state.tool_names.contains(std::string(name))) {
      route.reply = http_unknown_endpoint_error(name);
      return route;
    }
    route.kind = RouteKind::ToolCall;
    route.tool = std::string(name);
    return route;
  }
  // The method is judged before the path here, so a DELETE to an unknown path gets 405, not 404.
  route.reply = http_method_not_allowed_error();
  return route;
}

HttpResponse dispatch_http_tool_call(const HttpState& state, std::string_view tool, std::string_view body) {
  Json arguments = Json::object();
  if (!body.empty()) {
    // Read as the stdio server reads a request, so both transports take the same arguments.
    auto parsed = util::parse_standard_json(body, util::kMaxJsonValueDepth, kMaxBodyValues);
    // This limit has to be tested before the general failure below, which would otherwise report
    // an oversized body as not being JSON.
    if (!parsed && parsed.error().limit == util::JsonLimit::Values) return http_invalid_arguments(kBodyTooManyValues);
    if (!parsed) return http_invalid_arguments("the request body is not JSON: " + parsed.error().message());
    arguments = std::move(*parsed);
    // Valid JSON such as [] or 5 gets this far and is refused, so the host receives only objects.
    if (!arguments.is_object()) return http_invalid_arguments("the request body must be a JSON object");
  }
  return state.host->call_tool(tool, arguments);
}

}  // namespace velto::http
