#pragma once
// Reading one HTTP/1.1 request from the bytes a connection delivers. The reader is pure: the
// connection feeds it what each read returned, so every limit and message is testable
// without a socket.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::http {

inline constexpr std::size_t kMaxHeadBytes = 16384;
inline constexpr std::size_t kMaxBodyBytes = 8388608;
inline constexpr std::size_t kReadChunk = 4096;
// What a tool call's body may cost to read is bounded by the values it holds (member names
// counted), whatever its bytes; past that it is refused before anything of it is built.
inline constexpr std::size_t kMaxBodyValues = 100000;
inline constexpr std::string_view kBodyTooManyValues = "the request body holds more than 100000 JSON values";

// The request-format failures; each becomes the message of a 400 reply.
inline constexpr std::string_view kHeadTooLarge = "the request headers are too large";
inline constexpr std::string_view kHeadNotUtf8 = "the request headers are not UTF-8";
inline constexpr std::string_view kRequestLineMalformed = "the request line is malformed";
inline constexpr std::string_view kContentLengthNotNumber = "the Content-Length is not a number";
inline constexpr std::string_view kChunkedRefused =
    "the request body must carry Content-Length; chunked transfer encoding is not supported";
inline constexpr std::string_view kBodyTooLarge = "the request body is too large";
inline constexpr std::string_view kBodyCut = "the request body ended before Content-Length bytes";

struct HttpRequest {
  std::string method;
  std::string target;
  std::string body;
  // Every header line that has a colon, name and value trimmed, in order. The routes check a
  // few of them (Host, Origin, Content-Type, Authorization).
  std::vector<std::pair<std::string, std::string>> headers;

  // The last value of a header, its name compared without regard to ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
  // How many lines carry the header.
  std::size_t header_count(std::string_view name) const;
};

// Collects one request. Feed it each read's bytes until it is no longer waiting; a read of
// zero bytes is `end_of_stream`.
class RequestReader {
 public:
  enum class State { NeedMore, Done, Failed, EndedEarly };

  // The bytes of one read (at most kReadChunk of them from a connection).
  State feed(std::string_view bytes);
  // The peer closed its sending side.
  State end_of_stream();

  State state() const { return state_; }
  // With State::Done.
  HttpRequest& request() { return request_; }
  // With State::Failed: one of the format messages above.
  std::string_view failure() const { return failure_; }

 private:
  State scan_head();
  State parse_head(std::string_view head);
  State check_body();
  State fail(std::string_view message);

  State state_ = State::NeedMore;
  bool in_body_ = false;
  std::string buffer_;
  std::size_t body_length_ = 0;
  HttpRequest request_;
  std::string_view failure_;
};

// A whole request parsed at once, for tests and for callers that already hold every byte.
RequestReader::State read_request_bytes(std::string_view bytes, RequestReader& reader);

}  // namespace velto::http
