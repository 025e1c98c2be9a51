/*
 * Checks the configured server address, builds endpoint addresses from it and makes the health,
 * pull and push calls over HTTP. Validation yields a RemoteClient whose base path ends in a slash,
 * and the endpoint builders rely on that. Each remote call then passes through one template: it
 * takes the address or its error, sends the request, parses the body, and masks the token in
 * whatever error came out. The loopback test serves both the configured address and redirects, so
 * plain http follows one rule in both places. Failures travel as RemoteError values, whose
 * message() gives the text for people.
 */
#include "cloud/remote.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "util/escape.hpp"
#include "util/json_reader.hpp"
#include "util/text.hpp"

namespace velto::cloud {
namespace {

RemoteError error_of(RemoteError::Kind kind, std::string text) {
  RemoteError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

RemoteError invalid_url(std::string text) { return error_of(RemoteError::Kind::InvalidUrl, std::move(text)); }

// Tab and bytes from 128 up are accepted. The loop variable is unsigned because a signed char
// would make those high bytes negative, and so less than 32.
bool has_control_byte(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 32 && c != '\t') || c == 127) return true;
  return false;
}

// Escapes every byte but the letters, digits and `kept` as %XX, and a space as "+" when asked:
// the form encoding of a query, and the percent encoding of an address.
std::string escaped(std::string_view text, std::string_view kept, bool space_as_plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Works byte by byte on unsigned values, which isalnum and the hex shifts need. A two-byte
  // character becomes two escapes, and "a b/c" becomes a+b%2Fc with space_as_plus or a%20b%2Fc
  // without it.
  for (unsigned char c : text) {
    if (std::isalnum(c) || kept.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space_as_plus) {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Keeps the four marks that form encoding leaves alone; a tilde becomes %7E here, whereas
// percent_encoded keeps it.
std::string form_encode(std::string_view text) { return escaped(text, "*-._", true); }

// The request error text of the client, without the address (it may carry credentials).
RemoteError request_error(const net::HttpError& e) {
  // An oversized body is filed under InvalidResponse, since the server did answer; other transport
  // failures become Request errors.
  if (e.kind == net::HttpError::Kind::TooLarge)
    return error_of(RemoteError::Kind::InvalidResponse,
                    "response body exceeds the " + std::to_string(REMOTE_BODY_LIMIT_BYTES) + " byte limit");
  return error_of(RemoteError::Kind::Request, e.message);
}

// Sends one call and returns the success body, or the call's error.
std::expected<std::string, RemoteError> send(const RemoteClient& client, std::string method, std::string url,
                                             std::string_view operation, bool authorize, std::string body) {
  net::Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.decode_gzip = true;
  // Success and error bodies have separate caps, because an error body only feeds a message.
  request.body_cap = REMOTE_BODY_LIMIT_BYTES;
  request.error_body_cap = kErrorBodyLimitBytes;
  request.cancelled = client.cancelled;
  // A redirect may not lead where the configured address could not: http only to the loopback.
  request.allow_redirect = [](const net::Url& next) -> std::expected<void, std::string> {
    if (!next.https && !is_loopback_host(next.host))
      return std::unexpected(std::string("http is allowed only for localhost or loopback IP addresses"));
    return {};
  };
  request.headers.push_back({"Accept", "*/*"});
  // An empty token sends no Authorization header at all, and the health call passes authorize as
  // false so the token stays out of it.
  if (authorize && !client.token.empty()) {
    // A header value cannot hold control bytes; refused before anything is sent.
    if (has_control_byte(client.token))
      return std::unexpected(error_of(RemoteError::Kind::Request, "the token holds a control character"));
    request.headers.push_back({"Authorization", "Bearer " + client.token});
  }
  // A POST declares JSON even when its body is empty; a GET without a body gets no Content-Type.
  if (!body.empty() || request.method == "POST") {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(body);
  }
  auto response = net::fetch(request);
  if (!response) return std::unexpected(request_error(response.error()));
  // Whatever lies outside 200 to 299 is an error, including a redirect status that comes back as
  // the final answer. The body is turned into the status details, and text stays empty because
  // message() does not use it for this kind.
  if (response->status < 200 || response->status > 299) {
    RemoteError e = error_of(RemoteError::Kind::Status, {});
    e.status = status_error(operation, response->status, response->body);
    return std::unexpected(std::move(e));
  }
  return std::move(response->body);
}

RemoteError invalid_response(const util::JsonError& e) {
  return error_of(RemoteError::Kind::InvalidResponse, e.message());
}

// The search resumes after the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, since an empty one matches at every
// position and the loop would not advance properly.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

std::string percent_encoded(std::string_view text) { return escaped(text, "-._~", false); }

// The forms in which a server that echoes its request hands the token back: as sent, inside a
// JSON string (with "/" escaped or not) and inside an address. Longest first, so that no form
// is cut apart by a shorter one it contains.
std::vector<std::string> token_forms(std::string_view token) {
  std::string json = util::json_text(util::json_string_value(token));
  // Drops the surrounding quotes, because an echoed token may sit in the middle of a longer JSON
  // string. For the token a/b"c the forms are a/b"c, a/b\"c, a\/b\"c and a%2Fb%22c.
  json = json.substr(1, json.size() - 2);
  std::string json_slashes = json;
  replace_all(json_slashes, "/", "\\/");
  std::vector<std::string> forms{std::string(token), std::move(json), std::move(json_slashes), percent_encoded(token),
                                 form_encode(token)};
  // Ordering by size and then by text also puts equal forms side by side, as std::unique needs. A
  // token of plain letters and digits gives five equal forms, of which one remains.
  std::sort(forms.begin(), forms.end(),
            [](const auto& a, const auto& b) { return a.size() != b.size() ? a.size() > b.size() : a < b; });
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

// Server-supplied text reaches an error through the envelope, the body, a redirect's address and
// the reader's quote of a value; whatever the server was sent may come back in it.
RemoteError without_token(RemoteError e, std::string_view token) {
  // An empty token has nothing to hide, and replace_all cannot take an empty search text.
  if (token.empty()) return e;
  for (const std::string& form : token_forms(token)) {
    for (std::string* text : {&e.text, &e.status.error_class, &e.status.error_code, &e.status.message}) {
      // The form with the scheme word goes first; replacing the bare token before it would leave
      // the word Bearer standing in front of the mark.
      replace_all(*text, "Bearer " + form, kRedacted);
      replace_all(*text, form, kRedacted);
    }
  }
  return e;
}

// One remote call from its address to the caller's record, every error of it without the token:
// nothing the server said can leave this file with it.
template <class T>
std::expected<T, RemoteError> call(const RemoteClient& client, std::string method,
                                   std::expected<std::string, RemoteError> url, std::string_view operation,
                                   bool authorize, std::string body,
                                   const std::function<std::expected<T, RemoteError>(std::string_view)>& read) {
  // The lambda gathers the failures of all three stages, address, transport and parsing, into one
  // result, so a single masking step after it covers them. The address arrives as an expected
  // value for the same reason: callers need not check it themselves.
  auto result = [&]() -> std::expected<T, RemoteError> {
    if (!url) return std::unexpected(std::move(url.error()));
    auto answer = send(client, std::move(method), std::move(*url), operation, authorize, std::move(body));
    if (!answer) return std::unexpected(std::move(answer.error()));
    return read(*answer);
  }();
  if (!result) return std::unexpected(without_token(std::move(result.error()), client.token));
  return result;
}

// Yields at least one part, even for an empty host, so callers may use back() directly. A trailing
// dot gives an empty last part: "a.b." splits into a, b and an empty string.
std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    const auto dot = host.find('.', at);
    parts.push_back(host.substr(at, dot == std::string_view::npos ? std::string_view::npos : dot - at));
    if (dot == std::string_view::npos) return parts;
    at = dot + 1;
  }
}

// One part of an IPv4 host: decimal, octal after a leading 0, hexadecimal after 0x. Values past
// 2^32 are cut there; they fail the range checks all the same.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  unsigned radix = 10;
  // The size tests keep a lone 0 decimal. 010 is read as octal 8, 0x7f as 127, and a bare 0x as 0
  // because no digits are left to read.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (char c : part) {
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (radix == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      digit = static_cast<unsigned>(std::tolower(static_cast<unsigned char>(c)) - 'a' + 10);
    } else {
      return std::nullopt;
    }
    // Refuses digits the radix does not have, such as the 8 in 08.
    if (digit >= radix) return std::nullopt;
    // The cap keeps long digit strings from overflowing 64 bits, yet stays above the largest value
    // an address can hold, so a capped number is still refused later.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Whether a URL parser takes the host for an IPv4 address: its last part (a trailing dot
// aside) is a number.
bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  // Digits alone are enough, even where ipv4_number refuses them. A host ending in 09 thus counts
  // as numeric, then fails in ipv4_address, and is rejected instead of being treated as a name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return ipv4_number(last).has_value();
}

// The IPv4 address of a host as a WHATWG URL parser reads it: one to four numbers, the last
// filling the bytes the others leave, so 127.1 and 0x7f.0.0.1 are 127.0.0.1.
std::optional<std::uint32_t> ipv4_address(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  // Each number before the last stands for exactly one byte; only the last may be larger.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last number fills the bytes left over. For 127.1 there are two numbers, so room is 2^24
  // and the address is 1 + 127 * 2^24 = 2130706433, which is 127.0.0.1. A single number may use
  // all 32 bits.
  const std::uint64_t room = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= room) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return static_cast<std::uint32_t>(address);
}

// Writes the bytes from the highest down, so 2130706433 gives 127.0.0.1.
std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

}  // namespace

std::string RemoteError::message() const {
  switch (kind) {
    case Kind::InvalidUrl:
      return "invalid cloud remote URL: " + text;
    case Kind::Build:
      return "build cloud HTTP client: " + text;
    case Kind::Request:
      return "cloud HTTP request: " + text;
    case Kind::Status:
      // The message may be the server's raw body, so control characters are escaped before it can
      // reach a terminal or a log.
      return "cloud " + status.operation + " returned " + std::to_string(status.status) + ": " +
             util::escape_control_characters(status.message);
    case Kind::InvalidResponse:
      return "invalid cloud response: " + text;
  }
  return text;
}

// Decides from the text alone, without a name lookup: localhost in any letter case, an IPv4
// address starting with 127, or the IPv6 loopback. Other names give false, even if they would
// resolve to this machine.
bool is_loopback_host(std::string_view host) {
  if (host.size() == 9) {
    bool same = true;
    for (std::size_t i = 0; i < 9; ++i)
      if (std::tolower(static_cast<unsigned char>(host[i])) != "localhost"[i]) same = false;
    if (same) return true;
  }
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // A numeric host is settled here. If it does not form a valid address the answer is false, and
  // it does not go on to the IPv6 test.
  if (!host.empty() && host.find(':') == std::string_view::npos && ends_in_number(host)) {
    const auto v4 = ipv4_address(host);
    return v4 && (*v4 >> 24) == 127;
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string bare(host);
  in6_addr v6{};
  if (inet_pton(AF_INET6, bare.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::expected<RemoteClient, RemoteError> validate_cloud_server_url(std::string_view server, std::string_view token) {
  const std::string_view text = util::trim(server);
  if (text.empty()) return std::unexpected(invalid_url("URL is required"));
  const auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return std::unexpected(invalid_url("relative URL without a base"));
  std::string scheme(text.substr(0, scheme_end));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https")
    return std::unexpected(invalid_url("scheme must be http or https and host is required"));
  // Endpoint paths are appended to the end of this address; after a query or fragment they would
  // no longer be part of the path.
  if (text.find_first_of("?#") != std::string_view::npos)
    return std::unexpected(invalid_url("query and fragment are not allowed"));
  auto url = net::parse_url(scheme + std::string(text.substr(scheme_end)));
  if (!url) {
    // The parser's message may quote the address, credentials included: say only what failed.
    const bool credentials = text.substr(scheme_end + 3).find('@') != std::string_view::npos;
    return std::unexpected(invalid_url(credentials ? "a user name or password in the address is not supported"
                                                   : "the address is not a valid URL"));
  }
  for (char& c : url->host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (url->host.empty()) return std::unexpected(invalid_url("scheme must be http or https and host is required"));
  // An IPv4 host in any of its forms is called by its dotted-decimal address, as a browser would.
  if (url->host.find(':') == std::string::npos && ends_in_number(url->host)) {
    const auto v4 = ipv4_address(url->host);
    if (!v4) return std::unexpected(invalid_url("the address is not a valid URL"));
    url->host = dotted(*v4);
  }
  if (!url->https && !is_loopback_host(url->host))
    return std::unexpected(
        invalid_url("http is allowed only for localhost or loopback IP addresses; use https for remote cloud servers"));
  // The slash lets endpoint_url append without a separator: a base of /api becomes /api/, and
  // health then gives /api/health.
  if (url->target.empty() || url->target.back() != '/') url->target += '/';
  RemoteClient client;
  client.base = std::move(*url);
  // An empty token is not an error here; send() then leaves the Authorization header out.
  client.token = std::string(util::trim(token));
  return client;
}

std::expected<std::string, RemoteError> endpoint_url(const RemoteClient& client, std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Keeps the call beneath the base path and leaves the query to endpoint_url_with_query. The test
  // for two dots is purely textual, so a name like a..b is refused too.
  if (path.find_first_of("?#") != std::string_view::npos || path.find("..") != std::string_view::npos)
    return std::unexpected(invalid_url("the endpoint path is not a plain path"));
  net::Url url = client.base;
  url.target += std::string(path);
  return net::url_text(url);
}

std::expected<std::string, RemoteError> endpoint_url_with_query(
    const RemoteClient& client, std::string_view path, const std::vector<std::pair<std::string, std::string>>& query) {
  // The plain path is checked before the question mark is added, since endpoint_url refuses one.
  // Names and values are both encoded, so an & or = inside a value cannot start a new parameter.
  auto url = endpoint_url(client, path);
  if (!url) return url;
  std::string out = *url + "?";
  bool first = true;
  for (const auto& [name, value] : query) {
    if (!first) out += '&';
    first = false;
    out += form_encode(name) + "=" + form_encode(value);
  }
  return out;
}

HttpStatusError status_error(std::string_view operation, int status, std::string_view body) {
  HttpStatusError e;
  e.operation = std::string(operation);
  e.status = static_cast<std::uint16_t>(status);
  // The cut may fall inside a multi-byte character; the conversion that follows turns the broken
  // remainder into a replacement character.
  if (body.size() > kErrorBodyLimitBytes) body = body.substr(0, kErrorBodyLimitBytes);
  // Invalid bytes become U+FFFD through the JSON string writer.
  const std::string text = util::json_string_value(body).get<std::string>();
  std::string error_class, error_code, error;
  const bool readable = util::read_record(text, {"struct ErrorEnvelope", util::JsonArrayForm::UpToAll},
                                          {util::field("error_class", error_class),
                                           util::field("error_code", error_code), util::field("error", error)})
                            .has_value();
  // The reader may have filled some fields before it failed, so all three are cleared and an
  // unreadable envelope leaves no half-read details behind.
  if (!readable) error_class.clear(), error_code.clear(), error.clear();
  e.error_class = std::move(error_class);
  // A 404 without a code of its own is taken to mean that the server lacks the endpoint. A code
  // sent by the server is kept, also for a 404.
  e.error_code = error_code.empty() && status == 404 ? "server_unsupported" : std::move(error_code);
  // Without an error text in the envelope, the trimmed body becomes the message, so a plain-text
  // or HTML answer still shows up.
  e.message = !error.empty() ? std::move(error) : std::string(util::trim(text));
  return e;
}

// Sent without the token, and the answer may be any valid JSON; its content is left to the caller.
std::expected<nlohmann::ordered_json, RemoteError> fetch_server_health(const RemoteClient& client) {
  return call<nlohmann::ordered_json>(client, "GET", endpoint_url(client, "health"), "health", false, {},
                                      [](std::string_view body) -> std::expected<nlohmann::ordered_json, RemoteError> {
                                        auto value = util::parse_json(body);
                                        if (!value) return std::unexpected(invalid_response(value.error()));
                                        return std::move(*value);
                                      });
}

std::expected<PullMutationsResponse, RemoteError> read_pull_response(std::string_view body) {
  PullMutationsResponse page;
  // Read only so that the reader checks their types; the values are dropped when the function
  // returns.
  std::string project, project_path, project_source;
  const util::JsonFieldReader mutations = [&](util::JsonCursor& in,
                                              std::string_view) -> std::expected<void, util::JsonError> {
    auto list = sync::read_stored_mutations(in);
    if (!list) return std::unexpected(std::move(list.error()));
    page.mutations = std::move(*list);
    return {};
  };
  // has_more and latest_seq are marked required because a page without them gives no reliable
  // point to continue from. An array in place of the object is refused.
  auto read =
      util::read_record(body, {"struct PullMutationsResponse", util::JsonArrayForm::Refused},
                        {util::field("mutations", mutations), util::required(util::field("has_more", page.has_more)),
                         util::required(util::field("latest_seq", page.latest_seq)), util::field("project", project),
                         util::field("project_path", project_path), util::field("project_source", project_source)});
  if (!read) return std::unexpected(invalid_response(read.error()));
  return page;
}

std::expected<PullMutationsResponse, RemoteError> fetch_mutation_page(const RemoteClient& client,
                                                                      std::int64_t since_seq, std::uint64_t limit) {
  // Both numbers go out in decimal: since_seq 5 and limit 100 give ?since_seq=5&limit=100. The
  // token is sent with this call.
  return call<PullMutationsResponse>(
      client, "GET",
      endpoint_url_with_query(client, "sync/mutations/pull",
                              {{"since_seq", std::to_string(since_seq)}, {"limit", std::to_string(limit)}}),
      "pull mutations", true, {}, read_pull_response);
}

std::expected<std::vector<std::int64_t>, RemoteError> post_push_batch(const RemoteClient& client, std::string body) {
  // The body is sent as the caller built it, without a check here. accepted_seqs is marked
  // required, so a success status whose answer lacks it becomes an InvalidResponse error and does
  // not pass for a batch with nothing accepted.
  return call<std::vector<std::int64_t>>(
      client, "POST", endpoint_url(client, "sync/mutations/push"), "push mutations", true, std::move(body),
      [](std::string_view answer) -> std::expected<std::vector<std::int64_t>, RemoteError> {
        std::vector<std::int64_t> accepted;
        std::string project, project_path, project_source;
        auto read = util::read_record(
            answer, {"struct PushMutationsResponse", util::JsonArrayForm::UpToAll},
            {util::required(util::field("accepted_seqs", accepted)), util::field("project", project),
             util::field("project_path", project_path), util::field("project_source", project_source)});
        if (!read) return std::unexpected(invalid_response(read.error()));
        return accepted;
      });
}

}  // namespace velto::cloud
