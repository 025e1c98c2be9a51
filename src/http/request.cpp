#include "http/request.hpp"

#include <charconv>

#include "util/text.hpp"
#include "util/utf8.hpp"

namespace velto::http {

namespace {

constexpr std::string_view kBlankLine = "\r\n\r\n";

// An unsigned decimal that fits in 64 bits, with an optional leading "+".
std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  if (!value.empty() && value.front() == '+') value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  for (char c : value)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  std::optional<std::string_view> found;
  for (const auto& [key, value] : headers)
    if (util::ascii_iequals(key, name)) found = value;
  return found;
}

std::size_t HttpRequest::header_count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [key, value] : headers)
    if (util::ascii_iequals(key, name)) ++n;
  return n;
}

RequestReader::State RequestReader::fail(std::string_view message) {
  failure_ = message;
  buffer_.clear();
  return state_ = State::Failed;
}

RequestReader::State RequestReader::feed(std::string_view bytes) {
  if (state_ != State::NeedMore) return state_;
  buffer_.append(bytes);
  return in_body_ ? check_body() : scan_head();
}

RequestReader::State RequestReader::end_of_stream() {
  if (state_ != State::NeedMore) return state_;
  // A client that gave up before its head was complete gets no answer at all; one that cut
  // its body short is told so.
  if (!in_body_) return state_ = State::EndedEarly;
  return fail(kBodyCut);
}

RequestReader::State RequestReader::scan_head() {
  // The blank line is looked for over everything collected, so a head that ends in the same
  // read that carries the buffer past the limit is still accepted.
  const auto end = buffer_.find(kBlankLine);
  if (end == std::string::npos) {
    if (buffer_.size() > kMaxHeadBytes) return fail(kHeadTooLarge);
    return State::NeedMore;
  }
  const std::string head = buffer_.substr(0, end);
  buffer_.erase(0, end + kBlankLine.size());
  if (!util::is_valid_utf8(head)) return fail(kHeadNotUtf8);
  if (head.size() > kMaxHeadBytes) return fail(kHeadTooLarge);
  if (auto s = parse_head(head); s != State::NeedMore) return s;
  in_body_ = true;
  return check_body();
}

RequestReader::State RequestReader::parse_head(std::string_view head) {
  std::vector<std::string_view> lines;
  for (std::size_t start = 0;;) {
    const auto crlf = head.find("\r\n", start);
    lines.push_back(head.substr(start, crlf == std::string_view::npos ? std::string_view::npos : crlf - start));
    if (crlf == std::string_view::npos) break;
    start = crlf + 2;
  }
  // Request line: pieces split at each single blank; only the first two are read.
  const std::string_view line = lines.front();
  const auto first_blank = line.find(' ');
  if (first_blank == std::string_view::npos || first_blank == 0) return fail(kRequestLineMalformed);
  const auto target_end = line.find(' ', first_blank + 1);
  const auto target = line.substr(
      first_blank + 1, target_end == std::string_view::npos ? std::string_view::npos : target_end - first_blank - 1);
  if (target.empty()) return fail(kRequestLineMalformed);
  request_.method = std::string(line.substr(0, first_blank));
  request_.target = std::string(target);

  std::optional<std::uint64_t> length;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = util::trim(lines[i].substr(0, colon));
    const auto value = util::trim(lines[i].substr(colon + 1));
    if (util::ascii_iequals(name, "content-length")) {
      const auto n = parse_content_length(value);
      if (!n) return fail(kContentLengthNotNumber);
      length = n;  // the last one counts
    } else if (util::ascii_iequals(name, "transfer-encoding")) {
      return fail(kChunkedRefused);
    }
    request_.headers.emplace_back(std::string(name), std::string(value));
  }
  const std::uint64_t n = length.value_or(0);
  if (n > kMaxBodyBytes) return fail(kBodyTooLarge);
  body_length_ = static_cast<std::size_t>(n);
  return State::NeedMore;
}

RequestReader::State RequestReader::check_body() {
  if (buffer_.size() < body_length_) return state_ = State::NeedMore;
  // Bytes past the announced body (a pipelined second request) are dropped.
  buffer_.resize(body_length_);
  request_.body = std::move(buffer_);
  buffer_.clear();
  return state_ = State::Done;
}

RequestReader::State read_request_bytes(std::string_view bytes, RequestReader& reader) {
  while (!bytes.empty() && reader.state() == RequestReader::State::NeedMore) {
    const auto n = std::min(bytes.size(), kReadChunk);
    reader.feed(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  if (reader.state() == RequestReader::State::NeedMore) reader.end_of_stream();
  return reader.state();
}

}  // namespace velto::http
